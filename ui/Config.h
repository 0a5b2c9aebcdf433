#pragma once
// The beamformer panel: rows of lit buttons for the microphone, beamformer, orientation, low
// cut and presence of the consumer's first output, and the product logo. Every click is one
// synchronous InputState::Token on the consumer's state; the selected orientation button
// shows how well the microphone's sensed attitude matches the orientation (white, orange,
// red). Message thread only: built, driven by the owner's timer and destroyed there.
#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "ui/Animated.h"
#include "ui/ButtonRow.h"
#include "ui/FlexComponent.h"
#include "ui/LogoComponent.h"

class Config : public juce::Component,
               public ButtonRow::Listener,
               public juce::Button::Listener,
               public Animated,
               public FlexComponent
{
public:
    // state and target belong to the consumer and outlive the panel; target is read anew at
    // every use. panelMode and channelCount are handed to the availability test only.
    Config(dorvik::InputState& state, std::shared_ptr<dorvik::InputBase>& target, int panelMode, int channelCount);
    ~Config() override;

    // Rebuilds the "Microphone" row from the device registry and applies its selection.
    void refreshMicrophones();
    // The orientation indicator, from the live input's metadata vector; without a live input
    // the row keeps its status.
    void animate() override;
    void resized() override;
    // Applies the row's selection under one token. Nothing escapes: a failure ends the
    // handler, the rows keep what they show and the state what was set before it.
    void buttonRowChanged(ButtonRow& row) override;
    void buttonClicked(juce::Button*) override {}
    void buttonStateChanged(juce::Button*) override {}

    // The number at the start of the text; 0 when it does not start with one ("OFF").
    static float parseFloatOrZero(const std::string& text);

    ButtonRow& getMicrophoneRow() { return microphone; }
    ButtonRow& getBeamformerRow() { return beamformer; }
    ButtonRow& getOrientationRow() { return orientation; }
    ButtonRow& getLowCutRow() { return lowCut; }
    ButtonRow& getPresenceRow() { return presence; }
    LogoComponent& getLogo() { return logo; }
    const std::string& getLastOrientation() const { return lastOrientation; }

private:
    void applySelection(ButtonRow& row);
    void refillBeamformers(const dorvik::OutputState& out);
    void refillOrientations(const dorvik::OutputState& out);

    FlexGroup leftColumn, rightColumn, topRow;
    ButtonRow microphone, beamformer, orientation, lowCut, presence;
    FlexGroup logoFrame;
    LogoComponent logo;
    std::string lastOrientation;
    dorvik::InputState& state;
    std::shared_ptr<dorvik::InputBase>& target;
    int panelMode;
    int channelCount;
};
