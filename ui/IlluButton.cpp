/*
 * Draws a square button in layers: a rounded tile, then the SVG picture or else the text, then a
 * diagonal line when disabled. setImage turns SVG text into the drawable, and each paint has
 * renderPicture rasterise it into an alpha mask that is filled with the ink colour. The toggle
 * state picks the tile and ink colours, and the mouse state brightens them.
 */
#include "ui/IlluButton.h"

#include <cmath>

#include "ui/Fonts.h"
#include "ui/LookAndFeel.h"

IlluButton::IlluButton(juce::String name, juce::String svgText) : juce::Button(name)
{
    // Sets the off colour on the button itself, where paintButton looks it up, so an owner can
    // replace it with setColour.
    setColour(juce::TextButton::buttonColourId, dorvik::LookAndFeel::getInstance().buttonColour);
    setImage(svgText);
}

void IlluButton::setImage(juce::String svgText)
{
    if (auto xml = juce::XmlDocument::parse(svgText))
        drawable = juce::Drawable::createFromSVG(*xml);
    else
        drawable.reset();
    repaint();
}

juce::FlexItem IlluButton::getFlexItem()
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    const float side = static_cast<float>(lf.buttonSize);
    juce::FlexItem item(side, side, *this);
    item.minWidth = side;
    item.minHeight = side;
    item.currentBounds = {0.0f, 0.0f, side, side};
    item.margin = juce::FlexItem::Margin(static_cast<float>(lf.spacing / 2));
    return item;
}

juce::Image IlluButton::renderPicture(float scale) const
{
    // Size in physical pixels: 45 at scale 2 gives 90. The caller makes sure that both sides are
    // above zero and that drawable is set.
    const int w = static_cast<int>(static_cast<float>(getWidth()) * scale);
    const int h = static_cast<int>(static_cast<float>(getHeight()) * scale);
    juce::Image image(juce::Image::ARGB, w, h, true, juce::SoftwareImageType());
    {
        // The inner block ends the drawing context before the pixels are read back.
        juce::Graphics ig(image);
        // Untouched areas must be white, as white becomes fully transparent below.
        ig.fillAll(juce::Colour(0xffffffff));
        drawable->drawWithin(ig, juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)),
                             juce::RectanglePlacement::centred, 1.0f);
    }
    juce::Image::BitmapData data(image, juce::Image::BitmapData::readWrite);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            const auto c = data.getPixelColour(x, y);
            // Darkness averaged over the three channels: black gives 765 / 3 = 255, white 0, and a
            // grey of 128 gives 127.
            const int alpha = (765 - c.getRed() - c.getGreen() - c.getBlue()) / 3;
            data.setPixelColour(x, y, c.withAlpha(static_cast<juce::uint8>(alpha)));
        }
    return image;
}

void IlluButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    // A disabled button must not look pressed.
    if (!isEnabled())
        down = false;

    juce::Colour c1, c2, ink;
    if (getToggleState())
    {
        const auto on = findColour(juce::TextButton::buttonOnColourId);
        c1 = on.interpolatedWith(lf.highlight, 0.5f);
        c2 = on.interpolatedWith(lf.highlightDark, 0.5f);
        ink = lf.darkText;
    }
    else
    {
        c1 = c2 = findColour(juce::TextButton::buttonColourId);
        ink = lf.lightText;
    }
    const auto brighten = [&] {
        c1 = c1.brighter(0.2f);
        c2 = c2.brighter(0.2f);
        ink = ink.brighter(0.2f);
    };
    // Hovering brightens once; a press also leaves the normal state and so brightens twice.
    if (getState() != buttonNormal)
        brighten();
    if (down)
        brighten();
    juce::ignoreUnused(highlighted);

    const int w = getWidth();
    const int h = getHeight();
    // When the button is off both colours are equal and the gradient is a flat fill.
    g.setGradientFill(
        juce::ColourGradient(c1, static_cast<float>(w / 2), static_cast<float>(h / 4), c2, 0.0f, 0.0f, true));
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h),
                           static_cast<float>(lf.cornerRadius));

    // Rendering at the physical scale keeps the picture's lines sharp on high-density displays.
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    if (drawable != nullptr)
    {
        // A zero-size button (or scale) has no picture to render.
        if (static_cast<int>(static_cast<float>(w) * scale) > 0 && static_cast<int>(static_cast<float>(h) * scale) > 0)
        {
            const auto picture = renderPicture(scale);
            g.setColour(ink);
            g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
            // The last argument fills the image's alpha with the current colour, so the picture's
            // own colours do not show.
            g.drawImageWithin(picture, 0, 0, w, h, juce::RectanglePlacement::centred, true);
        }
    }
    else if (getButtonText().isNotEmpty())
    {
        g.setColour(ink);
        g.setFont(dorvik::makeFont(static_cast<float>(lf.fontHeight)));
        g.drawText(getButtonText(), 0, 0, w, h, juce::Justification::centred, true);
    }

    if (!isEnabled())
    {
        // The integer half of 11 is 5, so d is about 3.5 pixels and the line ends stay inside the
        // rounded corners.
        const float d = static_cast<float>(lf.cornerRadius / 2) / std::sqrt(2.0f);
        // With neither picture nor text the tile's gradient is still the current fill, and the
        // line would not stand out from it.
        if (drawable == nullptr && getButtonText().isEmpty())
            g.setColour(ink);
        g.drawLine(d, static_cast<float>(h) - d, static_cast<float>(w) - d, d, static_cast<float>(w) / 20.0f);
    }
}
