/*
 * Paints a vertical gain bar and reports its fixed size to the flex layout. The slider's number is
 * read either as a linear gain or as a position on the VU scale, and painting turns it into
 * decibels for the text and into a height between 0 and 1 for the lit part. The scale pointer is
 * used on each paint, so it must be set before the fader is shown.
 */
#include "ui/Fader.h"

#include "ui/Fonts.h"
#include "ui/LookAndFeel.h"

Fader::Fader(VU* scale_, bool valueIsGain_)
    : juce::Slider(juce::Slider::LinearBarVertical, juce::Slider::NoTextBox),
      valueIsGain(valueIsGain_),
      scale(scale_)
{
    // The interval of 0 leaves the position continuous, without steps.
    if (!valueIsGain)
        setRange(0.0, 1.0, 0.0);
}

juce::FlexItem Fader::getFlexItem()
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    const float w = static_cast<float>(lf.faderWidth);
    const float h = static_cast<float>(lf.faderHeight);
    juce::FlexItem item(w, h, *this);
    item.minWidth = w;
    item.minHeight = h;
    item.currentBounds = {0.0f, 0.0f, w, h};
    // Integer division: spacing 5 gives a margin of 2, so a 45 pixel fader takes 49 in its row.
    item.margin = juce::FlexItem::Margin(static_cast<float>(lf.spacing / 2));
    return item;
}

void Fader::paint(juce::Graphics& g)
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    const auto value = static_cast<float>(getValue());
    const float db = valueIsGain ? VU::gainToDb(value) : scale->positionToDb(value);
    const auto text = juce::String::fromUTF8(VU::formatDb(db).c_str());

    const int w = getWidth();
    const int h = getHeight();
    const float radius = static_cast<float>(lf.cornerRadius);
    g.setColour(lf.buttonColour);
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h), radius);

    // At height 339 the text box starts at 339 - 10 - 18 = 311 and ends at 329.
    const juce::Rectangle<int> textBox(0, h - lf.frameInset / 2 - lf.titleHeight, w, lf.titleHeight);
    g.setColour(lf.lightText);
    g.setFont(dorvik::makeFont(static_cast<float>(lf.fontHeight)));
    g.drawText(text, textBox, juce::Justification::centred, false);

    // At exactly zero the dark bar and its light text, already drawn, are the final picture.
    if (value == 0.0f)
        return;
    const float p = valueIsGain ? scale->gainToPosition(value) : value;
    const int top = static_cast<int>((1.0f - p) * static_cast<float>(h));
    // Clipping to the lit part keeps the gradient and the rounded corners fixed to the full bar
    // while its edge moves. With p = 0.25 and h = 339, top is 254 and the lower 85 pixels are lit.
    g.reduceClipRegion(0, top, w, h - top);
    const auto white = lf.statusColours[0];
    g.setGradientFill(juce::ColourGradient(white.interpolatedWith(lf.highlight, 0.5f), static_cast<float>(w / 2),
                                           static_cast<float>(h / 4), white.interpolatedWith(lf.highlightDark, 0.5f),
                                           0.0f, 0.0f, true));
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h), radius);
    // The same text is drawn again in the same box under the clip, so a text that straddles the
    // edge is dark on the lit part and light above it.
    g.setColour(lf.darkText);
    g.drawText(text, textBox, juce::Justification::centred, false);
}
