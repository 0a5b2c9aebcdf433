#pragma once
// The vertical gain control: a rounded bar whose lower part lights up with the setting and
// which prints the setting in decibels on a VU scale. Mouse handling and value callbacks are
// juce::Slider's. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/FlexComponent.h"
#include "ui/VU.h"

class Fader : public juce::Slider, public FlexComponent
{
public:
    // valueIsGain false: the value is a scale position, range (0, 1). true (the plug-in's
    // editor): the value is a linear gain and the range comes from the attached parameter.
    // scale is not owned and must outlive the fader.
    explicit Fader(VU* scale, bool valueIsGain = false);

    juce::FlexItem getFlexItem() override;
    void paint(juce::Graphics& g) override;

    bool valueIsGain;
    VU* scale;
};
