#pragma once

// The application's output-device callback: renders engine output 0 from the microphone or
// from the active document's recording into the output device.

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/DorvikApplication.h"
#include "engine/EngineState.h"
#include "fft/ParallelPool.h"

class RecordingFile;

class DorvikApplication::Processor : public juce::AudioIODeviceCallback
{
public:
    // Builds `state` with output 0 (the catalogue's first beamformer) and clock 0; commits
    // nothing: the state is first applied when the device starts. Message thread.
    explicit Processor(DorvikApplication* app);
    ~Processor() override;

    // Audio thread.
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numFrames,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    // The thread that starts the device (the message thread, through restartDevice).
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    // The thread that stops the device (the message thread: requestStop and the device manager).
    void audioDeviceStopped() override;

    // Engine configurations, committed synchronously (run inside the device's start).
    void configureForDevice(int blockSize);
    void configureForFile(int blockSize, RecordingFile* recording);

    // Audio thread: one device block into `block`, the gain ramp, the device channels.
    void pull(int numFrames);
    void rampGain(int numFrames) noexcept;
    void copyToOutputs(juce::AudioBuffer<float>& buffer) noexcept;

    // Message thread. requestStop stops a playing device here and now (JUCE's stop waits for
    // the running callback; audioDeviceStopped commits on this thread), so no microphone is
    // ever stopped from inside an audio-server cycle. restartDevice stops the device if it
    // plays and starts it with this processor as its callback. Neither does anything
    // without an output device.
    void requestStop();
    void restartDevice();

    // Seeks playback to a recording frame (message thread; taken by the next block, never lost).
    void seek(int64_t frame) noexcept;

    // The configuration numbers of a device block (also used by the tests).
    static int64_t outputBufferSize(int blockSize, double rate);
    static int captureIntervals(int blockSize, double rate);
    static int playbackIntervals(int blockSize, double rate);
    static int playbackOversample(double recordingRate, double deviceRate);

    float lastGain;
    // Kept for the documented hand-over; requestStop stops the device itself.
    std::atomic<bool> stopRequested{false};
    dorvik::InputState state;
    std::shared_ptr<dorvik::InputBase> input;
    std::vector<float> block;
    dorvik::ParallelPool pool;
    DorvikApplication* application;
    double deviceRate = 0.0;
    // Written by the audio thread every playback block, by configureForFile before the start.
    std::atomic<double> playPosition{0.0};
    std::atomic<int64_t> readPosition{0};
    // The active document's position bar is being dragged (set by the document).
    std::atomic<bool> dragging{false};
    // The microphone the user picked (empty: the first one found), kept across playback.
    std::string pickedSerial;
    // The device that runs with this processor as its callback (null while none does).
    std::atomic<juce::AudioIODevice*> runningDevice{nullptr};

    // True when the device registry lists a microphone with this serial.
    static bool serialListed(const std::string& serial);

private:
    void pullDevice(const std::shared_ptr<dorvik::InputBase>& in, int n);
    void pullFile(const std::shared_ptr<dorvik::InputBase>& in, int n);
    void takeSeek();
    bool wantsAudio() const;

    std::atomic<int64_t> pendingSeek{-1};
};
