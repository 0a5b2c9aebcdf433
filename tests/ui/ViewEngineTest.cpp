// A recorded plane wave played through the engine (file input, "Ambisonics 1st order" output,
// renderRecent at 24 kHz, as the document timer feeds the view) peaks within 3 pixels of the
// pixel its direction projects to.
#include "tests/support/ViewSpot.h"
#include "ui/ViewComponent.h"
#include "ui/gallery/Feed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
// Keeps JUCE alive for the whole suite, since the view is a component. The unnamed namespace lets
// other test sources define a fixture of the same name without a clash.
struct JuceFixture : ::testing::Test
{
    static void SetUpTestSuite() { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { juce.reset(); }
    static std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};
std::unique_ptr<juce::ScopedJuceInitialiser_GUI> JuceFixture::juce;
using ViewThroughEngine = JuceFixture;
} // namespace

TEST_F(ViewThroughEngine, RecordedPlaneWavePeaksAtItsDirection)
{
    // Angles are in degrees. Azimuth grows from the front towards the left, so 90 is left and 200
    // is behind and to the right; positive elevation is above the horizon.
    struct Case
    {
        const char* name;
        double azimuth, elevation, hz;
    } cases[] = {{"front left, above", 45, 30, 1000},
                 {"behind right, below", 200, -20, 700},
                 {"left, on the horizon", 90, 0, 2000},
                 {"nearly overhead", 10, 75, 500}};
    for (const auto& c : cases)
    {
        FeedOptions options;
        dorvik::sim::Source s;
        s.azimuth = c.azimuth;
        s.elevation = c.elevation;
        s.frequency = c.hz;
        s.level = 80.0;
        options.sources = {s};
        // The source has to stand still, or the spot would move away from the direction checked
        // below.
        options.turnRate = 0.0;
        options.seconds = 0.5;
        options.beamformer = "Omnidirectional";
        GalleryFeed feed(options);
        ViewComponent view(30, 24000.0f, 0);
        for (int t = 0; t < 8; ++t)
            feed.tick(nullptr, {&view});
        auto& picture = view.getPicture();
        const auto& image = picture.render();
        // Written before the checks, so a failing case still leaves its picture. The folder must
        // already exist, and the azimuths must differ in their whole degrees, or one case
        // overwrites another's file.
        if (const char* dir = std::getenv("DORVIK_UI_SNAPSHOTS"))
        {
            auto f = juce::File(dir).getChildFile(juce::String("engine-view-") + juce::String(int(c.azimuth)) + ".png");
            // A JUCE FileOutputStream appends to an existing file, so an old picture has to go
            // first.
            f.deleteFile();
            juce::FileOutputStream out(f);
            juce::PNGImageFormat().writeImageToStream(image, out);
        }

        const auto at = viewtest::pixelOf(dorvik::array::directionFromAngles(c.azimuth, c.elevation));
        const auto spot = viewtest::brightestSpot(image);
        // Fatal, because the position of a peak in a nearly dark picture means nothing.
        ASSERT_GT(spot.sum, 49 * 200) << c.name;
        // Within 3 whole pixels of the pixel the direction falls on.
        EXPECT_LE(std::abs(spot.row - int(std::lround(at.row))), 3) << c.name;
        // A projected column of 10.6 rounds to 11, so columns 8 to 14 pass.
        EXPECT_LE(std::abs(spot.column - int(std::lround(at.column))), 3) << c.name;
    }
}
