#pragma once

// The plug-in's window: a gain fader bound to "gain", level meters for output 0 and the
// sound-field direction view, fed by an engine output 1 ("Ambisonics 1st order") that exists
// only while the editor is open. Message thread only.

#include <atomic>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/PluginProcessor.h"
#include "ui/Config.h"
#include "ui/Fader.h"
#include "ui/FlexComponent.h"
#include "ui/VUMeter.h"
#include "ui/ViewComponent.h"

class DorvikanAudioProcessorEditor : public juce::AudioProcessorEditor, public FlexComponent, private juce::Timer
{
public:
    DorvikanAudioProcessorEditor(DorvikanAudioProcessor& processor, juce::AudioProcessorValueTreeState& parameters);
    ~DorvikanAudioProcessorEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    // The host's display scale has no effect: the editor keeps its natural size.
    void setScaleFactor(float newScale) override;
    void fitToContent() override;

    // The processor's posted job: the panel lists the microphones again.
    void refreshConfig();
    // After a host state restore: the panel's rows are made again from the state.
    void rebuildConfig();

    // The shared tooltip window while at least one editor is open (null otherwise).
    static juce::TooltipWindow* getSharedTooltipWindow();

    ViewComponent& getView() { return view; }
    VUMeter_multichannel& getMeters() { return meters; }
    Config& getConfig() { return *config; }
    Fader& getFader() { return fader; }

private:
    void timerCallback() override;
    void addViewOutput();
    void removeViewOutput();
    void makeConfig();

    DorvikanAudioProcessor& owner;
    FlexGroup mainColumn;
    FlexGroup gainAndView;
    FlexGroup gainGroup;
    std::unique_ptr<Config> config;
    Fader fader;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> gainAttachment;
    VUMeter_multichannel meters;
    FlexGroup viewGroup;
    ViewComponent view;
    FlexLabel backLabel;
    std::vector<float> meterBlock, viewBlock;
};
