#pragma once
// The square push button of the interface: a rounded tile with a picture drawn from an SVG
// text (or its text when there is none), lit with a radial gradient when on. The picture
// shows only its dark lines, in the ink colour. Message thread only.

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/FlexComponent.h"

class IlluButton : public juce::Button, public FlexComponent
{
public:
    IlluButton(juce::String name, juce::String svgText);

    // An empty or unparsable text leaves the button without a picture.
    void setImage(juce::String svgText);

    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;
    juce::FlexItem getFlexItem() override;

    std::unique_ptr<juce::Drawable> drawable;

private:
    // Renders the picture dark-on-white at the context's pixel scale and keeps its darkness
    // as alpha.
    juce::Image renderPicture(float scale) const;
};
