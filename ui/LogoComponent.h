#pragma once
// The product wordmark with the software version in its lower right corner.
// Message thread only.

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/FlexComponent.h"

class LogoComponent : public FlexComponent, public juce::Component
{
public:
    LogoComponent();

    // The version text every logo of the process shows: "0.9.1" unless a build sets its own
    // (the plug-in sets "0.9" before it builds its editor). Message thread.
    static void setVersionText(juce::String text);
    static juce::String getVersionText();

    // logoWidth (clamped at 0) by (logoHeight + 2 logoInset).
    juce::FlexItem getFlexItem() override;
    void resized() override;
    void paint(juce::Graphics& g) override;

    int logoWidth = 0; // set by the owner before the layout runs
    std::unique_ptr<juce::Drawable> drawable;
};
