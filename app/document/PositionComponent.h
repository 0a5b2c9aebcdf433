// The time bar above a document's transport buttons: a horizontal scroll bar whose square
// thumb travels from 0 s (left end) to the recording's length (right end) and shows the time
// as minutes and seconds. Releasing the mouse button on it calls the seek callback. Message
// thread only.
#pragma once

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/FlexComponent.h"
#include "ui/LookAndFeel.h"

class PositionComponent : public juce::ScrollBar, public juce::ScrollBar::Listener, public FlexComponent
{
public:
    // The bar's own look: a grey track, a light thumb with the time in dark text, no buttons.
    class LookandFeel : public dorvik::LookAndFeel
    {
    public:
        void drawScrollbarButton(juce::Graphics& g, juce::ScrollBar& bar, int width, int height, int direction,
                                 bool isScrollbarVertical, bool isMouseOverButton, bool isButtonDown) override;
        void drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height,
                           bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool isMouseOver,
                           bool isMouseDown) override;
        int getMinimumScrollbarThumbSize(juce::ScrollBar& bar) override;
    };

    PositionComponent();
    ~PositionComponent() override;

    // Sets the length in seconds; the thumb keeps its pixel position (a length of 0 puts it at
    // the left end). Without a width only the length is stored.
    void setLength(double seconds);
    // Moves the thumb to that time (as for 1 s while the length is 0); nothing without a width.
    void setPosition(double seconds);
    // The thumb's time; 0 while the bar is no wider than high.
    double getPosition() const;
    double getLength() const { return length; }

    // "%d:%02d" of whole seconds (minutes are not limited to 59).
    static juce::String formatTime(double seconds);

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void resized() override;
    juce::FlexItem getFlexItem() override;
    void scrollBarMoved(juce::ScrollBar* bar, double newRangeStart) override;

    // Called when the mouse button is released on the bar (dragging still true).
    std::function<void()> seekCallback;
    // Called with true at mouseDown and false after mouseUp (the document tells the audio
    // processor that playback is to be silent).
    std::function<void(bool)> draggingChanged;
    bool dragging = false;

private:
    void placeThumb(double start);

    LookandFeel lookAndFeel;
    double length = 0.0;
};
