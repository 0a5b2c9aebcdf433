/*
 * Draws each compiled-in SVG picture into a small image and judges it by its pixels. The fixture
 * holds one JUCE initialiser for the whole suite, and the test takes each name through lookup,
 * parsing, drawing and pixel counting. A failed ASSERT ends the whole walk, so later pictures go
 * unchecked, while a failed EXPECT lets it go on.
 */
#include "data/resources/Resources.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

namespace
{
class ResourceIcons : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { juce = std::make_unique<::juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { juce.reset(); }
    static std::unique_ptr<::juce::ScopedJuceInitialiser_GUI> juce;
};
std::unique_ptr<::juce::ScopedJuceInitialiser_GUI> ResourceIcons::juce;
} // namespace

// Every SVG file parses with JUCE's reader and paints dark ink on a transparent ground
// (the interface keeps only the dark parts of a picture).
TEST_F(ResourceIcons, EverySvgParsesAndPaintsDarkOnTransparent)
{
    int icons = 0;
    for (const auto& name : resourceNames())
    {
        if (!name.ends_with(".svg"))
            continue;
        ++icons;
        SCOPED_TRACE(name);
        const std::string text = getResource(name);
        auto xml = ::juce::XmlDocument::parse(::juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
        ASSERT_NE(xml, nullptr);
        auto drawable = ::juce::Drawable::createFromSVG(*xml);
        ASSERT_NE(drawable, nullptr);
        const auto bounds = drawable->getDrawableBounds();
        EXPECT_FALSE(bounds.isEmpty());

        ::juce::Image image(::juce::Image::ARGB, 64, 64, true);
        {
            ::juce::Graphics g(image);
            drawable->drawWithin(g, {0.0f, 0.0f, 64.0f, 64.0f}, ::juce::RectanglePlacement::centred, 1.0f);
        }
        int ink = 0, light = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
            {
                const auto c = image.getPixelAt(x, y);
                // Faint edge pixels from smoothing belong to neither count: alpha 127 is skipped,
                // 128 is judged.
                if (c.getAlpha() < 128)
                    continue;
                if (c.getPerceivedBrightness() < 0.3f)
                    ++ink;
                else
                    ++light;
            }
        EXPECT_GT(ink, 40) << "visible dark drawing";
        EXPECT_EQ(light, 0) << "no light opaque parts";
        // A dark filled background would pass both counts, so the corner has to be fully clear.
        EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0) << "transparent ground";
    }
    // Keeps the loop from passing on an empty or shortened list.
    EXPECT_EQ(icons, 37);
}
