/*
 * Shows the wordmark, parsed once from embedded SVG, and prints the process-wide version text over
 * its lower right corner. The owner sets logoWidth, while the height comes from the look-and-feel.
 */
#include "ui/LogoComponent.h"

#include "ui/Fonts.h"
#include "ui/LookAndFeel.h"
#include "ui/data/UiData.h"

namespace
{
juce::String& versionText()
{
    // Built on first use, so the text can be set before any logo exists.
    static juce::String text("0.9.1");
    return text;
}
} // namespace

void LogoComponent::setVersionText(juce::String text)
{
    // Paint reads the text afresh, so a visible logo shows the change at its next repaint.
    versionText() = text;
}

juce::String LogoComponent::getVersionText()
{
    return versionText();
}

LogoComponent::LogoComponent()
{
    const auto svg = dorvik::uidata::wordmarkSvg();
    // If parsing fails, drawable stays null and paint draws the version alone.
    if (auto xml = juce::XmlDocument::parse(juce::String::fromUTF8(svg.data(), static_cast<int>(svg.size()))))
        drawable = juce::Drawable::createFromSVG(*xml);
}

juce::FlexItem LogoComponent::getFlexItem()
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    // An owner may derive a negative width from a small grid; the logo then takes no width.
    const float w = static_cast<float>(std::max(0, logoWidth));
    const float h = static_cast<float>(lf.logoHeight + 2 * lf.logoInset);
    juce::FlexItem item(w, h, *this);
    item.minWidth = w;
    item.minHeight = h;
    item.currentBounds = {0.0f, 0.0f, w, h};
    return item;
}

void LogoComponent::resized()
{
    relayout();
}

void LogoComponent::paint(juce::Graphics& g)
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    // Clamped, as a component narrower than both insets would give a negative size.
    const int iw = std::max(0, getWidth() - 2 * lf.logoInset);
    const int ih = std::max(0, getHeight() - 2 * lf.logoInset);
    if (drawable != nullptr)
        drawable->drawWithin(g, juce::Rectangle<int>(lf.logoInset, lf.logoInset, iw, ih).toFloat(),
                             juce::RectanglePlacement::centred, 1.0f);
    g.setColour(lf.titleColour);
    g.setFont(dorvik::makeFont(static_cast<float>(lf.fontHeight)));
    // At the natural height of 67, ih is 57: the box starts at 43, is 19 high and ends at 62, the
    // inset above the bottom edge.
    g.drawText(getVersionText(), lf.logoInset, ih - lf.fontHeight, iw, std::max(0, lf.fontHeight + lf.logoInset),
               juce::Justification::right, true);
}
