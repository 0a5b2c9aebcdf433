/*
 * Keeps the scroll bar's range in pixels, not seconds: the limits run from 0 to the width and the
 * thumb is as long as the bar is high. Its start can therefore travel width - height pixels, and
 * setLength, setPosition and getPosition all convert through that span. The time is not stored but
 * worked out from the thumb's start and length, so a drag handled by the base class changes the
 * drawn time too.
 */
#include "app/document/PositionComponent.h"

#include "ui/Fonts.h"

#include <algorithm>
#include <cstdio>

void PositionComponent::LookandFeel::drawScrollbarButton(juce::Graphics&, juce::ScrollBar&, int, int, int, bool, bool,
                                                         bool)
{}

void PositionComponent::LookandFeel::drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int, int, int width,
                                                   int height, bool, int thumbStartPosition, int thumbSize, bool, bool)
{
    const float radius = float(cornerRadius);
    g.setColour(buttonColour);
    g.fillRoundedRectangle(0.0f, 0.0f, float(width), float(height), radius);
    const juce::Rectangle<float> thumb(float(thumbStartPosition), 0.0f, float(thumbSize), float(height));
    g.setColour(lightText);
    g.fillRoundedRectangle(thumb, radius);
    // A bar of another class has no time to ask for and shows 0:00.
    const auto* position = dynamic_cast<const PositionComponent*>(&bar);
    const double t = position != nullptr ? position->getPosition() : 0.0;
    g.setFont(dorvik::makeFont(float(fontHeight)));
    g.setColour(darkText);
    g.drawText(PositionComponent::formatTime(t), thumb, juce::Justification::centred, false);
}

int PositionComponent::LookandFeel::getMinimumScrollbarThumbSize(juce::ScrollBar&)
{
    return buttonSize;
}

PositionComponent::PositionComponent() : juce::ScrollBar(false)
{
    setLookAndFeel(&lookAndFeel);
    setAutoHide(false);
    addListener(this);
}

PositionComponent::~PositionComponent()
{
    removeListener(this);
    // lookAndFeel is a member and is destroyed before the Component base, which must not keep a
    // pointer to it.
    setLookAndFeel(nullptr);
}

juce::String PositionComponent::formatTime(double seconds)
{
    // Fractions are cut off, not rounded: 125.9 becomes 125 and prints as 2:05.
    const int s = int(seconds);
    char text[80];
    std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
    return text;
}

void PositionComponent::placeThumb(double start)
{
    const double h = getHeight();
    setCurrentRange(juce::Range<double>(start, std::max(start + h, start)), juce::dontSendNotification);
}

void PositionComponent::setLength(double seconds)
{
    length = seconds;
    const int w = getWidth();
    if (w == 0)
        return;
    const double span = double(w - getHeight());
    // Read before the limits change, since setting them may push the current range back inside;
    // placeThumb comes after them for the same reason.
    const double t = span > 0.0 ? getCurrentRangeStart() / span * seconds : 0.0;
    setRangeLimits(0.0, double(w), juce::dontSendNotification);
    const double L = seconds > 0.0 ? seconds : 1.0;
    placeThumb(span * t / L);
}

void PositionComponent::setPosition(double seconds)
{
    const int w = getWidth();
    if (w == 0)
        return;
    const double L = length > 0.0 ? length : 1.0;
    // With a width of 400, a height of 40 and a length of 90 s, 30 s puts the start at 360 * 30 /
    // 90 = 120; getPosition turns 120 back into 30.
    placeThumb(double(w - getHeight()) * seconds / L);
    // In a long recording one pixel spans several seconds, so the text can change while the thumb
    // stays where it is.
    repaint();
}

double PositionComponent::getPosition() const
{
    const double span = double(getWidth() - getHeight());
    return span > 0.0 ? getCurrentRangeStart() / span * length : 0.0;
}

void PositionComponent::mouseDown(const juce::MouseEvent& e)
{
    dragging = true;
    if (draggingChanged)
        draggingChanged(true);
    juce::ScrollBar::mouseDown(e);
}

void PositionComponent::mouseUp(const juce::MouseEvent& e)
{
    if (seekCallback)
        seekCallback();
    dragging = false;
    if (draggingChanged)
        draggingChanged(false);
    // The scroll bar's own release ends the thumb drag, stops its repeat timer and repaints.
    juce::ScrollBar::mouseUp(e);
    repaint();
}

void PositionComponent::resized()
{
    FlexComponent::relayout();
    // The range limits are in pixels and must follow the new width.
    setLength(length);
    juce::ScrollBar::resized();
}

juce::FlexItem PositionComponent::getFlexItem()
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    const float w = float(6 * lf.buttonSize + 4 * lf.spacing);
    const float h = float(lf.buttonSize);
    juce::FlexItem item(w, h, *this);
    item.minWidth = w;
    item.minHeight = h;
    item.currentBounds = {0.0f, 0.0f, w, h};
    item.flexGrow = 0.0f;
    item.flexShrink = 1.0f;
    return item;
}

void PositionComponent::scrollBarMoved(juce::ScrollBar*, double) {}
