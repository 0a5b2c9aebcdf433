/*
 * Holds the shared look-and-feel instance and draws tooltips. JUCE first asks getTooltipBounds for
 * the window's place and later calls drawTooltip to fill it; both lay the text out through
 * layoutTooltipText, so the lines break alike in both.
 */
#include "ui/LookAndFeel.h"

#include "ui/Fonts.h"

namespace dorvik
{
LookAndFeel& LookAndFeel::getInstance()
{
    static LookAndFeel instance;
    return instance;
}

LookAndFeel::LookAndFeel()
{
    // The header's colour members are already initialised when this body runs.
    setColour(juce::ProgressBar::backgroundColourId, darkText);
    setColour(juce::ProgressBar::foregroundColourId, highlight);
}

juce::Font LookAndFeel::getPopupMenuFont()
{
    return makeFont(static_cast<float>(menuFontHeight));
}

juce::TextLayout LookAndFeel::layoutTooltipText(const juce::String& text, juce::Colour colour) const
{
    juce::AttributedString s;
    s.setJustification(juce::Justification::centred);
    s.append(text, makeFont(static_cast<float>(fontHeight), true), colour);
    juce::TextLayout layout;
    // The huge second limit leaves the height unbounded; only the width wraps the text.
    layout.createLayoutWithBalancedLineLengths(s, 400.0f, 10000000.0f);
    return layout;
}

juce::Rectangle<int> LookAndFeel::getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                                   juce::Rectangle<int> parentArea)
{
    // The colour does not affect the measurement, so any would do.
    const auto layout = layoutTooltipText(tipText, juce::Colours::black);
    // The 14 extra pixels are shared by both sides as padding around the centred text.
    const int w = static_cast<int>(layout.getWidth() + 14.0f);
    const int h = static_cast<int>(layout.getHeight() + 14.0f);
    // The tip opens towards the larger half of the parent. With a parent from 0 to 1000, the
    // pointer at 800 and w = 200, x is 588 and the tip ends 12 pixels left of the pointer.
    const int x =
        screenPos.x > parentArea.getX() + parentArea.getWidth() / 2 ? screenPos.x - (w + 12) : screenPos.x + 24;
    const int y =
        screenPos.y > parentArea.getY() + parentArea.getHeight() / 2 ? screenPos.y - (h + 6) : screenPos.y + 6;
    return juce::Rectangle<int>(x, y, w, h).constrainedWithin(parentArea);
}

void LookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height)
{
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    g.setColour(findColour(juce::TooltipWindow::backgroundColourId));
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, 5.0f);
    g.setColour(findColour(juce::TooltipWindow::outlineColourId));
    // The half-pixel offset puts the one-pixel outline on whole pixels, which keeps it crisp.
    g.drawRoundedRectangle(0.5f, 0.5f, std::max(0.0f, w - 1.0f), std::max(0.0f, h - 1.0f), 5.0f, 1.0f);
    layoutTooltipText(text, findColour(juce::TooltipWindow::textColourId))
        .draw(g, juce::Rectangle<float>(0.0f, 0.0f, w, h));
}
} // namespace dorvik
