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
#include "engine/RetireRing.h"
#include "fft/ParallelPool.h"

class RecordingFile;

namespace dorvik
{
class Clock;
class FileInput;
class Output;
} // namespace dorvik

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
    // The transport fade over the block: after silence (a start, a seek, a muted block) the
    // sound rises over kFadeSeconds from its first frame that is not silent; after fadeOut it
    // falls to silence and stays there until the next start or seek.
    void applyFade(int numFrames) noexcept;
    void copyToOutputs(juce::AudioBuffer<float>& buffer) noexcept;

    // Message thread. requestStop stops a playing device here and now (JUCE's stop waits for
    // the running callback; audioDeviceStopped commits on this thread), so no microphone is
    // ever stopped from inside an audio-server cycle. restartDevice stops the device if it
    // plays and starts it with this processor as its callback, and tells whether it runs then.
    // Neither does anything without an output device.
    void requestStop();
    bool restartDevice();

    // Moves playback of `in` to a recording frame and refills its ring there, so that the next
    // block plays the recording from that frame. Message thread, under the document's mutex
    // (the refill reads the recording); waits for the old position to fade out (fadeOut) and
    // for a file block in progress to end.
    void seek(dorvik::FileInput& in, int64_t frame);

    // Message thread, with the audio thread off `in` and the recording's mutex held: moves `in`
    // to a recording frame with output 0's history rendered from up to kPrerollSeconds of the
    // recording before it (its filters settled on the recording, not on what played before),
    // and fills its ring a tenth of a second beyond it.
    void primeAt(dorvik::FileInput& in, int64_t frame);

    // Message thread: while a device plays this processor, lets the audio thread fade the
    // output to silence before a stop or a seek; waits for at most a few blocks, and no longer
    // than blocks keep coming.
    void fadeOut();
    // Message thread: ends a fade-out; the sound that follows fades in.
    void resumeFade();

    static constexpr double kFadeSeconds = 0.005;
    static constexpr double kPrerollSeconds = 0.2;

    // Message thread: the device manager's test sound (a second of 440 Hz at half scale, faded
    // in and out) whatever the transport did: mixed into every output channel from the next
    // block while this processor plays the device; otherwise played by the manager, on the
    // device reopened with the manager's own callback when the transport stopped it.
    void playTestSound();

    // Message thread: a recording that goes away is no source any more. When the state plays
    // it, the state loses its source and the commit drops the file input (the device is not
    // playing it: a document stops the transport before it closes).
    void detachRecording(const RecordingFile* recording);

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
    // The kernel id of the thread that runs the blocks (0 before the first block of a start), so
    // that the record thread can rank below it. Linux only; 0 elsewhere.
    std::atomic<int> audioThreadId{0};

    // True when the device registry lists a microphone with this serial.
    static bool serialListed(const std::string& serial);

private:
    void pullDevice(const std::shared_ptr<dorvik::InputBase>& in, int n);
    void pullFile(const std::shared_ptr<dorvik::InputBase>& in, int n);
    bool wantsAudio() const;
    // Audio thread: takes the live graph's objects into held; what it held before goes to
    // retired. False (nothing taken) while the ring lacks room for a whole graph.
    bool holdLiveGraph() noexcept;
    // Audio thread: the block (at its current size) as silence.
    void silence() noexcept;
    // Audio thread: adds the test sound's frames of this block to the device's channels.
    void mixTestSound(juce::AudioBuffer<float>& buffer) noexcept;

    // Audio thread: the block as silence because the transport or a seek mutes it.
    void mutedBlock() noexcept;

    // The transport fade (audio thread): its gain, and frames from silence to full.
    float fade = 0.0f;
    int fadeFrames = 1;
    // Fade-outs requested (message thread), the one the audio thread finished, the one a start
    // or seek resumed from; fadeFromSilence makes the next block start the fade at 0.
    std::atomic<uint32_t> fadeOutSeq{0};
    std::atomic<uint32_t> fadedOutSeq{0};
    std::atomic<uint32_t> fadeResumeSeq{0};
    std::atomic<bool> fadeFromSilence{true};
    std::atomic<int64_t> blocksDone{0};
    // The recording's end (frames), for the fade into it; set by configureForFile.
    std::atomic<int64_t> endFrame{0};

    // The next frame of the test sound; -1 while none plays.
    std::atomic<int64_t> testSoundFrame{-1};

    // The graph objects the audio thread renders from. They stay referenced here from block
    // to block, so that a commit on another thread never leaves the audio thread the last
    // owner of a replaced object (whose destructor may free memory or stop a microphone);
    // replaced ones go through retired to the message thread.
    struct HeldGraph
    {
        std::shared_ptr<dorvik::InputBase> input;
        std::shared_ptr<dorvik::Output> out0;
        std::shared_ptr<dorvik::Clock> clock;
    } held;
    dorvik::RetireRing<64> retired;
    // Releases retired on the message thread (started with the device).
    struct ReleaseTimer;
    std::unique_ptr<ReleaseTimer> releaseTimer;
    // A seek in progress keeps the audio thread off the file input; a file block in progress
    // keeps the seek waiting.
    std::atomic<bool> seeking{false};
    std::atomic<bool> inFileBlock{false};
};
