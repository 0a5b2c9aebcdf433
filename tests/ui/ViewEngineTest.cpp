// A recorded plane wave played through the engine (file input, "Ambisonics 1st order" output,
// renderRecent at 24 kHz, as the document timer feeds the view) peaks within 3 pixels of the
// pixel its direction projects to.
#include "ui/ViewComponent.h"
#include "ui/gallery/Feed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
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
        options.turnRate = 0.0;
        options.seconds = 0.5;
        options.beamformer = "Omnidirectional";
        GalleryFeed feed(options);
        ViewComponent view(30, 24000.0f, 0);
        for (int t = 0; t < 8; ++t)
            feed.tick(nullptr, {&view});
        auto& picture = view.getPicture();
        const auto& image = picture.render();
        if (const char* dir = std::getenv("DORVIK_UI_SNAPSHOTS"))
        {
            auto f = juce::File(dir).getChildFile(juce::String("engine-view-") + juce::String(int(c.azimuth)) + ".png");
            f.deleteFile();
            juce::FileOutputStream out(f);
            juce::PNGImageFormat().writeImageToStream(image, out);
        }

        // Where the direction projects: front up, left left, each hemisphere on its own disc.
        const auto d = dorvik::array::directionFromAngles(c.azimuth, c.elevation);
        const double e = std::sqrt(1.0 / (1.0 + std::fabs(d[2])));
        const double row = 128.0 - 120.0 * d[0] * e, column = 128.0 - 120.0 * d[1] * e;

        // The spot's peak: the brightest 7 x 7 neighbourhood (a loud tone saturates its spot,
        // so single pixels tie).
        std::vector<int> v(256 * 256);
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
            {
                const auto p = image.getPixelAt(x, y);
                v[size_t(y * 256 + x)] = p.getRed() + p.getGreen() + p.getBlue();
            }
        long best = -1;
        int by = 0, bx = 0;
        for (int y = 3; y < 253; ++y)
            for (int x = 3; x < 253; ++x)
            {
                long sum = 0;
                for (int j = -3; j <= 3; ++j)
                    for (int i = -3; i <= 3; ++i)
                        sum += v[size_t((y + j) * 256 + x + i)];
                if (sum > best)
                {
                    best = sum;
                    by = y;
                    bx = x;
                }
            }
        ASSERT_GT(best, 49 * 200) << c.name;
        // Within 3 whole pixels of the pixel the direction falls on.
        EXPECT_LE(std::abs(by - int(std::lround(row))), 3) << c.name;
        EXPECT_LE(std::abs(bx - int(std::lround(column))), 3) << c.name;
    }
}
