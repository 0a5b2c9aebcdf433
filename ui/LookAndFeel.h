#pragma once
// The interface's one look-and-feel: every size and colour of the shared widgets, plus the
// drawing of pop-up menus and tooltips. Everything else is juce::LookAndFeel_V4's dark scheme.

#include <juce_gui_basics/juce_gui_basics.h>

namespace dorvik
{
class LookAndFeel : public juce::LookAndFeel_V4
{
public:
    // The process-wide instance, built on the first call (any thread) and destroyed at exit.
    // Widgets ask for it whenever they lay out or paint; windows pass it to setLookAndFeel.
    static LookAndFeel& getInstance();

    LookAndFeel();

    // Sizes in pixels.
    const int buttonSize = 45;
    const int spacing = 5;
    const int titleHeight = 18;
    const int fontHeight = 14;
    const int menuFontHeight = 16;
    const int rowColumns = 2;
    const int beamformerRows = 5;
    const int frameInset = 20;
    const int faderWidth = 45;
    const int faderHeight = 339;
    const int cornerRadius = 11;
    const int meterWidth = 12;
    const int meterHeight = 339;
    const int viewSize = 318;
    const int logoInset = 5;
    const int logoHeight = 57;

    // Colours.
    const juce::Colour highlight{0xffccc0bb};
    const juce::Colour highlightDark = highlight.darker(0.15f); // ffb1a6a2
    const juce::Colour darkText{0xff444444};
    const juce::Colour buttonColour{0xff777777};
    const juce::Colour lightText{0xffcccccc};
    const juce::Colour statusColours[3] = {juce::Colour(0xffffffff), juce::Colour(0xffff9600),
                                           juce::Colour(0xffff0000)};
    const juce::Colour frameColour{0xff888888};
    const juce::Colour titleColour{0xffeeeeee};
    const juce::Colour backgroundColour{0xff222222};

    juce::Font getPopupMenuFont() override;
    juce::Rectangle<int> getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                          juce::Rectangle<int> parentArea) override;
    void drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height) override;

private:
    // Tooltip text: bold, centred, wrapped at 400 px with balanced line lengths.
    juce::TextLayout layoutTooltipText(const juce::String& text, juce::Colour colour) const;
};
} // namespace dorvik
