#pragma once

// The plug-in's audio processor: captures the microphone through its own engine input and
// renders output 0 (the chosen beamformer) into the host's output bus, with one "gain"
// parameter and a small JSON host state. The host's input audio is not used.
//
// Blocks: every block up to the prepared length is rendered as it comes (the clock counts host
// time in the blocks' frames). A longer block or another rate is silent and asks the message
// thread for one re-preparation (offline, the re-preparation runs in place).
//
// Threads: the message thread builds the processor, runs every InputState::Token (the
// host's preparation, state restores, the editor's panel), beams the editor's view output and
// releases replaced engine graphs. The audio thread (processBlock) allocates and frees
// nothing, opens no Token and never starts, stops or opens a device.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/EngineState.h"
#include "engine/Notifier.h"
#include "engine/RetireRing.h"
#include "fft/ParallelPool.h"
#include "ui/VU.h"

namespace dorvik
{
class Clock;
class Output;
} // namespace dorvik

class DorvikanAudioProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    DorvikanAudioProcessor();
    ~DorvikanAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    void processorLayoutsChanged() override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // The mode of the editor's beamformer panel and of the availability test.
    static constexpr int configPanelMode = 3;

    // The parameter's texts: decibels as the fader scale writes them, cut to at most
    // maximumLength bytes at a character boundary; textToGain reads them back.
    static juce::String gainToText(float gain, int maximumLength);
    static float textToGain(const juce::String& text);

    // Output channel counts a bus may have: the beam count of every catalogue beamformer in
    // its first orientation, and the capsule count.
    static const std::vector<int>& supportedChannelCounts();

    // Message thread: one synchronous Token on state (target input).
    void editState(const std::function<void(dorvik::InputState&)>& edit);

    // The linear gain the parameter holds now.
    float getGain() const { return gain->get(); }
    juce::AudioParameterFloat& getGainParameter() { return *gain; }

private:
    void timerCallback() override;
    void stateChangedCallback();
    // Steps of the host's preparation under one Token; publishes the prepared block.
    void prepareEngine(double sampleRate, int frames);
    // Room for frames x 84 channels in interleaved; under the callback lock when it grows.
    void ensureCapacity(int frames, bool lockCallback);
    // Audio thread: takes the live graph's objects into held; what it held before goes to the
    // retire ring. False (nothing taken) while the ring lacks room for a whole graph.
    bool holdLiveGraph() noexcept;

    void renderFromDevice(int n, double rate) noexcept;
    void applyGainRamp(int n) noexcept;
    void copyToHostBuffer(juce::AudioBuffer<float>& buffer) noexcept;

public:
    // Audio thread (reset through the preparation generation).
    float lastGain;
    // The live engine input; read with dorvik::loadInput.
    std::shared_ptr<dorvik::InputBase> input;

private:
    // The last rendered block, frames x renderedChannels interleaved; its capacity is set on
    // the message thread (under the callback lock), the audio thread resizes within it.
    std::vector<float> interleaved;
    int renderedFrames = 0;
    int renderedChannels = 0;
    // The graph objects the audio thread renders from. They stay referenced here from block
    // to block, so that a commit on another thread never leaves the audio thread the last
    // owner of a replaced object; replaced ones go through the retire ring to the timer.
    struct HeldGraph
    {
        std::shared_ptr<dorvik::InputBase> input;
        std::shared_ptr<dorvik::Output> out0, out1;
        std::shared_ptr<dorvik::Clock> clock;
    } held;
    // Filled by the audio thread, released by the timer.
    dorvik::RetireRing<64> retired;
    dorvik::ParallelPool pool{1};
    std::unique_ptr<dorvik::Notifier::Listener> listener;

public:
    VU scale;
    juce::AudioProcessorValueTreeState parameters;
    dorvik::InputState state;

private:
    juce::AudioParameterFloat* gain = nullptr;

    // The prepared block, published after each preparation's commit (frames 0 while one
    // runs): written on the message thread, read by the audio thread.
    std::atomic<double> preparedRate{0.0};
    std::atomic<int> preparedFrames{0};
    std::atomic<int> generation{0};
    int seenGeneration = 0; // audio thread
    // A re-preparation asked for by the audio thread, picked up by the timer.
    std::atomic<double> requestedRate{0.0};
    std::atomic<int> requestedFrames{0};
    std::atomic<bool> rePrepareRequested{false};
    // Message thread.
    bool hostPrepared = false;
    int capacityFrames = 0;

    // Lets the job posted by the constructor find out that the processor is gone.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);

    friend struct DorvikanAudioProcessorProbe;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DorvikanAudioProcessor)
};
