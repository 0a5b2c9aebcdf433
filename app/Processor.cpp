/*
 * Supplies the audio device with sound from live microphones or from a recording. A device start
 * configures the shared state for one of the two; the callback then holds the live input, renders
 * it as interleaved samples into block, applies gain and fade, and spreads block over the device's
 * channels. Other threads steer the callback through atomics: numbered fade requests, a seek
 * handshake and the play position. Stops, restarts and seeks fade the sound out first, and objects
 * the callback lets go are released from a timer.
 */
#include "app/Processor.h"

#include "app/document/Document.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "data/catalogue/ConfigFile.h"
#include "data/files/RecordingFile.h"
#include "engine/Clock.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "engine/Resample.h"
#include "engine/SoundDev.h"

using dorvik::DeviceInput;
using dorvik::FileInput;

// Empties the retire ring on the message thread, where JUCE runs its timers, so the audio thread
// need not destroy what it drops. It keeps only a reference: the ring must outlive the timer.
struct DorvikApplication::Processor::ReleaseTimer : juce::Timer
{
    explicit ReleaseTimer(dorvik::RetireRing<64>& ring) : ring(ring) {}
    ~ReleaseTimer() override { stopTimer(); }
    void timerCallback() override { ring.release(); }
    dorvik::RetireRing<64>& ring;
};

// lastGain starts as NaN, which rampGain reads as "no earlier gain": the first block then takes
// the target gain at once instead of ramping to it.
DorvikApplication::Processor::Processor(DorvikApplication* app)
    : lastGain(std::numeric_limits<float>::quiet_NaN()),
      pool(1),
      application(app),
      releaseTimer(std::make_unique<ReleaseTimer>(retired))
{
    state.addOutput(0);
    state.addClock();
    // The catalogue may be missing or empty; the output then gets no beamformer here.
    auto* catalogue = dorvik::ConfigFile::getInstanceOrNull();
    if (catalogue != nullptr && catalogue->numBeamformers() > 0)
        state.getOutput(0)->selectBeamformer(0);
    auto clock = state.getClock();
    clock->T = 10.0;
    clock->p = 0.0001;
}

// Defined here because destroying the unique_ptr needs the complete ReleaseTimer, which only this
// source file has.
DorvikApplication::Processor::~Processor() = default;

// Device frames of delay to allow for: 16 blocks, but at least a twentieth of a second. At 48000
// Hz a block of 128 gives max(2048, 2400) = 2400, a block of 512 gives 8192.
int64_t DorvikApplication::Processor::outputBufferSize(int blockSize, double rate)
{
    return std::max<int64_t>(16 * int64_t(blockSize), int64_t(rate / 20.0));
}

int DorvikApplication::Processor::captureIntervals(int blockSize, double rate)
{
    return int(std::ceil(0.5 / (double(blockSize) / rate)));
}

// As captureIntervals, but for two seconds: 512 frames at 48000 Hz give 187.5, so 188.
int DorvikApplication::Processor::playbackIntervals(int blockSize, double rate)
{
    return int(std::ceil(2.0 / (double(blockSize) / rate)));
}

// Doubles the output rate only for a recording that needs resampling and is at 48000 Hz or below.
// On a 48000 Hz device, 44100 gives 2, while 48000 and 96000 give 1.
int DorvikApplication::Processor::playbackOversample(double recordingRate, double deviceRate)
{
    // A rate that is not a number compares false both ways, so it gives 1.
    return recordingRate <= 48000.0 && recordingRate != deviceRate ? 2 : 1;
}

bool DorvikApplication::Processor::serialListed(const std::string& serial)
{
    for (const auto& dev : dorvik::deviceRegistry())
        if (dev != nullptr && dev->serialText() == serial)
            return true;
    return false;
}

// Decides at a device start which source is configured: true takes the microphones, false the
// recording.
bool DorvikApplication::Processor::wantsAudio() const
{
    return application->transportMode.load() == 3 || application->monitoring.load();
}

// Runs before the first callback of a start, so it can reset the fade and the block without
// meeting the audio thread. The fades are reset before the check for a document, so they hold for
// a start without one too.
void DorvikApplication::Processor::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    // fadeOut and playTestSound compare this with the manager's current device to tell whether our
    // callback is the one being served.
    runningDevice.store(device);
    audioThreadId.store(0);
    // Every start begins in silence, with room for the widest output at the device's block.
    block.reserve(size_t(dorvik::SoundDev::kChannels) * size_t(std::max(device->getCurrentBufferSizeSamples(), 0)));
    std::fill(block.begin(), block.end(), 0.0f);
    // ... and its sound fades in.
    fadeFrames = std::max(1, int(std::lround(kFadeSeconds * device->getCurrentSampleRate())));
    // Equal sequence numbers mean that no fade-out is pending. Without this, the request made by
    // the stop before this start would keep the new sound muted.
    fadeFromSilence.store(true);
    fadeResumeSeq.store(fadeOutSeq.load());
    if (application->activeDocument.load() == nullptr)
        return;
    deviceRate = device->getCurrentSampleRate();
    if (DorvikApplication::debugLevel > 0 && DorvikApplication::debugLog.good())
    {
        DorvikApplication::debugLog << "sample rate = " << deviceRate << "\n"
                                    << "block size  = " << device->getDefaultBufferSize() << "\n";
        DorvikApplication::debugLog.flush();
    }
    const int blockSize = device->getCurrentBufferSizeSamples();
    if (wantsAudio())
        configureForDevice(blockSize);
    else
        configureForFile(blockSize, application->playbackRecording());
}

// Sets up the state for live capture, all under one lock. With blocks of 512 at 48000 Hz,
// delayFrames is 8192, so the clock may lag by 8192 / 48000 = 0.171 s, and one interval lasts
// 10.67 ms.
void DorvikApplication::Processor::configureForDevice(int blockSize)
{
    auto token = state.lock(input);
    auto out0 = state.getOutput(0);
    // The clock may fall outputBufferSize device frames behind; the ring counts microphone frames.
    const int64_t delayFrames = outputBufferSize(blockSize, deviceRate);
    out0->bufferSize = dorvik::outputRingFrames(delayFrames, blockSize, deviceRate);
    // A recording played earlier may have left this at 2.
    out0->oversample = 1;
    auto clock = state.getClock();
    clock->pnom = double(blockSize) / deviceRate;
    clock->T = 10.0;
    clock->maxDly = double(delayFrames) / deviceRate;
    clock->p = 0.0001;
    state.procInterval = double(blockSize) / deviceRate;
    state.nIntervalBuffer = uint32_t(captureIntervals(blockSize, deviceRate));
    // The microphone the user picked stays picked while the registry lists it.
    if (!state.serialNumber.empty())
        pickedSerial = state.serialNumber;
    // A pick that is not listed now is kept in pickedSerial, so a later start can return to it
    // when the device is back, unless another has been picked since.
    if (!pickedSerial.empty() && serialListed(pickedSerial))
        state.setDevice(pickedSerial, false);
    else
        state.setDevice("", true);
    state.start = true;
    lastGain = std::numeric_limits<float>::quiet_NaN();
}

// Sets up the state for a recording, then fills the new input so that the first block already has
// sound to play. A null recording is allowed: position and length become 0, and its NaN rate makes
// the oversampling 1.
void DorvikApplication::Processor::configureForFile(int blockSize, RecordingFile* recording)
{
    {
        // This lock ends with the inner scope, before the input is loaded and primed below.
        auto token = state.lock(input);
        auto out0 = state.getOutput(0);
        out0->bufferSize = dorvik::outputRingFrames(outputBufferSize(blockSize, deviceRate), blockSize, deviceRate);
        state.procInterval = double(blockSize) / deviceRate;
        state.nIntervalBuffer = uint32_t(playbackIntervals(blockSize, deviceRate));
        // As setFileSource; the picked serial is kept aside for the next capture.
        if (!state.serialNumber.empty())
            pickedSerial = state.serialNumber;
        state.serialNumber.clear();
        state.fileSource = recording;
        state.fileRingSeconds = 1.0f;
        state.anyDev = false;
        const int64_t frames = recording != nullptr ? recording->positionFrames() : 0;
        endFrame.store(recording != nullptr ? recording->lengthFrames() : 0);
        // readPosition counts the frames already pulled from the input, in whole frames;
        // playPosition is the point being heard and may fall between two frames.
        readPosition.store(frames);
        playPosition.store(double(frames));
        const double rate = recording != nullptr ? recording->sampleRate() : std::nan("");
        out0->oversample = playbackOversample(rate, deviceRate);
        lastGain = std::numeric_limits<float>::quiet_NaN();
    }
    // Null when no input was built or when it is not a file input: there is nothing to prime.
    auto in = std::dynamic_pointer_cast<FileInput>(dorvik::loadInput(input));
    if (in == nullptr)
        return;
    if (in->getOutput(0) == nullptr)
        return;
    // The refill reads the recording, which an export may be reading too.
    std::unique_lock<std::mutex> lock;
    // Only the active document's own recording is guarded by its mutex. The lock is declared
    // outside the condition so that it lasts through primeAt.
    Document* doc = application->activeDocument.load();
    if (doc != nullptr && &doc->recording == recording)
        lock = std::unique_lock<std::mutex>(doc->documentMutex);
    primeAt(*in, readPosition.load());
}

// Places the input as if it had been playing up to frame: it goes back by the preroll, at most to
// the recording's start, and processes forward again. The audio thread must not be pulling from
// this input meanwhile: a device start calls this before the callbacks, and seek calls it behind
// its handshake.
void DorvikApplication::Processor::primeAt(FileInput& in, int64_t frame)
{
    frame = std::max<int64_t>(frame, 0);
    const double rate = double(in.sampleRate());
    const int64_t start = std::max<int64_t>(frame - int64_t(kPrerollSeconds * rate), 0);
    auto out0 = in.getOutput(0);
    in.ring.setPosition(start);
    in.reader.setPosition(start);
    // The output counts oversampled frames: start 1000 at oversample 2 is its frame 2000.
    if (out0 != nullptr)
        out0->setPosition(start * out0->oversample);
    // The frames before `frame`, then a tenth of a second; the document timer refills the rest.
    in.readFromFile(float(double(frame - start) / rate + 0.1));
    // Block by block as the audio thread pulls, so that a new Output's start-up mute ends and
    // its filters settle within these frames.
    const int64_t blockFrames = std::max<int64_t>(int64_t(std::ceil(rate * in.procInterval)), 1);
    // The last pull is shortened to end exactly at frame: 1300 frames in blocks of 512 are pulled
    // as 512, 512 and 276.
    for (int64_t at = start; at < frame; at += blockFrames)
    {
        in.pull(int(std::min(blockFrames, frame - at)), dorvik::processPool);
        if (out0 != nullptr)
            out0->process(dorvik::processPool);
    }
    // The next pullFile counts its request from here, so it must match what was pulled above.
    readPosition.store(frame);
    playPosition.store(double(frame));
}

// With runningDevice cleared first, a fadeOut called from now on returns at once instead of
// waiting for blocks that will not come.
void DorvikApplication::Processor::audioDeviceStopped()
{
    runningDevice.store(nullptr);
    // No callback runs now: what the audio thread held is released on this thread.
    held = {};
    auto token = state.lock(input);
    state.start = false;
}

// Order matters: copyToOutputs overwrites the device's channels and mixTestSound adds to them, so
// the test sound has to come second. It is therefore heard even when the block itself is muted.
void DorvikApplication::Processor::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                                                    int numOutputs, int numFrames,
                                                                    const juce::AudioIODeviceCallbackContext&)
{
    juce::AudioBuffer<float> buffer(outputs, numOutputs, numFrames);
    juce::ScopedNoDenormals noDenormals;
    pull(numFrames);
    copyToOutputs(buffer);
    mixTestSound(buffer);
    // fadeOut watches this count to see whether blocks are still coming.
    blocksDone.fetch_add(1);
#if defined(__linux__)
    // One system call per start, on the first block.
    if (audioThreadId.load(std::memory_order_relaxed) == 0)
        audioThreadId.store(int(syscall(SYS_gettid)), std::memory_order_relaxed);
#endif
}

// Renders one block into block. The input's isDevice decides the branch, and the static casts in
// pullDevice and pullFile rely on that choice.
void DorvikApplication::Processor::pull(int numFrames)
{
    juce::ScopedNoDenormals noDenormals;
    // Without an input (none built, or no room to take the live one) the device plays silence.
    if (fadeFromSilence.exchange(false))
        fade = 0.0f;
    if (!holdLiveGraph() || held.input == nullptr)
    {
        mutedBlock();
        return;
    }
    if (held.input->isDevice())
        pullDevice(held.input, numFrames);
    else
        pullFile(held.input, numFrames);
}

// Takes the current input, output and clock for this block; what they replace goes to the retire
// ring, not to a destructor on this thread. Three free slots are needed because each of the three
// may be replaced at once. On false, held is unchanged and the caller plays silence.
bool DorvikApplication::Processor::holdLiveGraph() noexcept
{
    // Room for every held object first: nothing loaded may be dropped here.
    if (retired.getFreeSlots() < 3)
        return false;
    retired.hold(held.input, dorvik::loadInput(input));
    // Only a device input has a clock; for a file input or none, held.clock becomes null.
    auto* device =
        held.input != nullptr && held.input->isDevice() ? static_cast<DeviceInput*>(held.input.get()) : nullptr;
    retired.hold(held.out0, held.input != nullptr ? held.input->getOutput(0) : nullptr);
    retired.hold(held.clock, device != nullptr ? device->getClock() : nullptr);
    return true;
}

// Keeps the block's size, from which copyToOutputs works out the channel count.
void DorvikApplication::Processor::silence() noexcept
{
    std::fill(block.begin(), block.end(), 0.0f);
}

// Fades from zero when sound returns, and answers a pending fade-out, since the output is already
// silent. With fadeOutSeq 5 and fadeResumeSeq 4 it reports 5, and the waiting fadeOut returns.
void DorvikApplication::Processor::mutedBlock() noexcept
{
    silence();
    fade = 0.0f;
    const uint32_t request = fadeOutSeq.load();
    if (request != fadeResumeSeq.load())
        fadedOutSeq.store(request);
}

// Plays the microphones: pulls what the sound device has delivered, then renders n frames at the
// clock's time.
void DorvikApplication::Processor::pullDevice(const std::shared_ptr<dorvik::InputBase>& base, int n)
{
    auto* in = static_cast<DeviceInput*>(base.get());
    dorvik::Output* out0 = held.out0.get();
    dorvik::Clock* clock = held.clock.get();
    if (clock == nullptr)
        return;
    clock->update();
    // One hop per pull; after a late block up to two more, so the ring never falls behind.
    for (int pulls = 0; pulls < 3; ++pulls)
    {
        in->pull(pool);
        if (out0 != nullptr)
            out0->process(pool);
        // Stops once at most two hops are unread. With a hop of 256, 700 unread frames lead to
        // another pull, and the 444 then left end the loop.
        if (in->soundDev->ring.getPosition() - in->reader.getPosition() <= 2 * int64_t(in->getHop()))
            break;
    }
    if (std::isnan(clock->start) || out0 == nullptr)
        return;
    // The start reserved room for the widest output at the device's block size, so within those
    // limits this resize does not allocate.
    const size_t size = size_t(out0->numChannels()) * size_t(n);
    if (block.size() != size)
        block.resize(size);
    // Checked only after the input and output have been processed: without monitoring they keep
    // running, and just the sound is muted.
    if (!application->monitoring.load())
    {
        mutedBlock();
        return;
    }
    out0->render(*clock, n, block.data());
    rampGain(n);
    applyFade(n);
}

// Plays the recording by advancing playPosition by one interval per block and resampling from the
// recording's rate to the device's. The positions may only be touched between raising and lowering
// inFileBlock, because seek rewrites them.
void DorvikApplication::Processor::pullFile(const std::shared_ptr<dorvik::InputBase>& base, int n)
{
    auto* in = static_cast<FileInput*>(base.get());
    dorvik::Output* out0 = held.out0.get();
    if (out0 == nullptr || application->activeDocument.load() == nullptr)
        return;
    if (application->transportMode.load() != 1 || dragging.load())
    {
        mutedBlock();
        return;
    }
    // Both sequentially consistent: either this block sees the seek, or the seek waits for it.
    inFileBlock.store(true);
    if (seeking.load())
    {
        // Lowered before muting: from here this block touches neither the positions nor the input,
        // so the seek may go on.
        inFileBlock.store(false);
        mutedBlock();
        return;
    }
    // Example: 44100 Hz on a 48000 Hz device with blocks of 480 moves 441 frames per block. From
    // 1000, with 1000 frames read, newPosition is 1441 and requestEnd 1447, so 447 frames are
    // pulled; the next block ends at 1888 and pulls 441.
    const double position = playPosition.load();
    const double rate = double(in->sampleRate());
    const double newPosition = position + rate * in->procInterval;
    const int64_t requestEnd = int64_t(newPosition + 6.0);
    // Set before the pull, while the reader still stands at the first frame to be processed.
    out0->setPosition(in->reader.getPosition() * out0->oversample);
    in->pull(int(requestEnd - readPosition.load()), pool);
    out0->process(pool);
    const size_t size = size_t(out0->numChannels()) * size_t(n);
    if (block.size() != size)
        block.resize(size);
    dorvik::CyclicalBufferReader<float> reader(out0);
    // Position and step are both scaled to the output's oversampled frames: 44100 Hz on 48000 Hz
    // at oversample 2 steps 2 * 0.91875 = 1.8375 per device frame.
    const double oversample = double(out0->oversample);
    const double step = rate / deviceRate;
    dorvik::resample(reader, block.data(), oversample * position, oversample * step, n, out0->numChannels());
    // The recording's last few milliseconds fall to silence instead of stopping at full level.
    const double fadeEnd = kFadeSeconds * rate;
    // fadeEnd is a length in recording frames, not a position. If it were 400 with the end at
    // 10000, frame 9900 would get a gain of 0.25; from 10000 on the clamp gives 0.
    const double end = double(endFrame.load());
    if (position + step * double(n) > end - fadeEnd)
    {
        const size_t c = size_t(out0->numChannels());
        for (int j = 0; j < n; ++j)
        {
            const double g = std::clamp((end - (position + step * double(j))) / fadeEnd, 0.0, 1.0);
            for (size_t k = 0; k < c; ++k)
                block[size_t(j) * c + k] *= float(g);
        }
    }
    rampGain(n);
    applyFade(n);
    // Both positions are stored before the flag is lowered; the other way round, a seek could set
    // its new position and have this block overwrite it.
    playPosition.store(newPosition);
    readPosition.store(requestEnd);
    inFileBlock.store(false);
}

void DorvikApplication::Processor::rampGain(int numFrames) noexcept
{
    if (numFrames <= 0)
        return;
    const size_t channels = block.size() / size_t(numFrames);
    const float target = application->gain.load();
    if (std::isnan(lastGain))
        lastGain = target;
    if (lastGain != target)
    {
        const float step = (target - lastGain) / float(numFrames);
        for (int j = 0; j < numFrames; ++j)
        {
            const float g = lastGain + float(j) * step;
            float* frame = block.data() + size_t(j) * channels;
            for (size_t c = 0; c < channels; ++c)
                frame[c] *= g;
        }
    }
    else
    {
        for (auto& v : block)
            v *= target;
    }
    lastGain = target;
}

// Moves fade by 1 / fadeFrames per frame, down while a fade-out is pending and up otherwise. With
// fadeFrames 240 and blocks of 128, a fade-out passes 0.47 after the first block and reaches zero
// in the second.
void DorvikApplication::Processor::applyFade(int numFrames) noexcept
{
    if (numFrames <= 0)
        return;
    const uint32_t request = fadeOutSeq.load();
    // True from fadeOut's new number until resumeFade or a device start makes the two equal again,
    // so the output stays silent in between.
    const bool down = request != fadeResumeSeq.load();
    if (!down && fade >= 1.0f)
        return;
    const size_t channels = block.size() / size_t(numFrames);
    const float step = 1.0f / float(fadeFrames);
    for (int j = 0; j < numFrames; ++j)
    {
        float* frame = block.data() + size_t(j) * channels;
        // A fade-in from zero waits for the first frame that is not silent; otherwise leading
        // silence would use up the ramp and the sound would start at full level.
        if (down)
            fade = std::max(0.0f, fade - step);
        else if (fade > 0.0f || std::any_of(frame, frame + channels, [](float v) { return v != 0.0f; }))
            fade = std::min(1.0f, fade + step);
        if (fade < 1.0f)
            for (size_t c = 0; c < channels; ++c)
                frame[c] *= fade;
    }
    // Reports the number read at the top of this block, so a newer request made meanwhile is not
    // taken as done.
    if (down && fade == 0.0f)
        fadedOutSeq.store(request);
}

// Asks the audio thread to fade to silence and blocks the caller until it reports back or time
// runs out. It returns nothing, so callers cannot tell a timeout from a finished fade. The output
// then stays muted until resumeFade or the next device start.
void DorvikApplication::Processor::fadeOut()
{
    auto* device = application->deviceManager.getCurrentAudioDevice();
    if (device == nullptr || runningDevice.load() != device || !device->isPlaying())
        return;
    // Faded out already and not resumed since: the output is silent and stays so.
    const uint32_t last = fadeOutSeq.load();
    if (last != fadeResumeSeq.load() && fadedOutSeq.load() == last)
        return;
    // fetch_add returns the old value; adding one gives this request's own number, which applyFade
    // or mutedBlock reports back.
    const uint32_t request = fadeOutSeq.fetch_add(1) + 1;
    using Clock = std::chrono::steady_clock;
    // The fallback avoids dividing by zero when the device reports no rate.
    const double rate = device->getCurrentSampleRate() > 0.0 ? device->getCurrentSampleRate() : 48000.0;
    const auto blockTime = std::chrono::duration<double>(double(device->getCurrentBufferSizeSamples()) / rate);
    const auto now = Clock::now();
    // For blocks of 480 at 48000 Hz, each 10 ms, the limit is the fade's length plus 60 ms, and
    // the patience between blocks is 25 ms.
    const auto limit = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kFadeSeconds) +
                                                                         4 * blockTime + std::chrono::milliseconds(20));
    // Without blocks coming (a device whose thread is not running) there is nothing to wait for.
    const auto patience = std::chrono::duration_cast<Clock::duration>(2 * blockTime + std::chrono::milliseconds(5));
    int64_t seen = blocksDone.load();
    auto progress = now;
    while (fadedOutSeq.load() != request && Clock::now() < limit)
    {
        const int64_t done = blocksDone.load();
        // A finished block restarts the patience, but not the overall limit.
        if (done != seen)
        {
            seen = done;
            progress = Clock::now();
        }
        else if (Clock::now() - progress > patience)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Withdraws a fade-out, finished or not: the next audible block rises from whatever level fade
// has. With none pending it changes nothing.
void DorvikApplication::Processor::resumeFade()
{
    fadeResumeSeq.store(fadeOutSeq.load());
}

// Splits the interleaved block into channels: with c = 2, frame 3 of channel 1 is sample 3 * 2 + 1
// = 7. Rendered channels the device lacks are dropped.
void DorvikApplication::Processor::copyToOutputs(juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumSamples();
    const int c = n > 0 ? int(block.size() / size_t(n)) : 0;
    const int channels = buffer.getNumChannels();
    for (int k = 0; k < std::min(c, channels); ++k)
    {
        float* out = buffer.getWritePointer(k);
        for (int t = 0; t < n; ++t)
            out[t] = block[size_t(t) * size_t(c) + size_t(k)];
    }
    // Mono goes to both sides of a stereo device. Otherwise, channels without rendered sound are
    // cleared, since they may hold old data; an empty block gives c = 0 and clears them all.
    if (c == 1 && channels == 2)
        buffer.copyFrom(1, 0, buffer, 0, 0, n);
    else
        for (int k = c; k < channels; ++k)
            buffer.clear(k, 0, n);
}

// Stops the device after a fade, so the sound is not cut off at full level. A stop asked for
// through stopRequested is settled by this call.
void DorvikApplication::Processor::requestStop()
{
    auto* device = application->deviceManager.getCurrentAudioDevice();
    stopRequested.store(false);
    if (device != nullptr && device->isPlaying())
    {
        fadeOut();
        device->stop();
    }
}

// Starts the device anew, which makes JUCE call audioDeviceAboutToStart and so chooses and
// configures the source again. False means that there is no device or that it did not start.
bool DorvikApplication::Processor::restartDevice()
{
    stopRequested.store(false);
    auto* device = application->deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return false;
    // Must run while the callback does: if the retire ring were never emptied, holdLiveGraph would
    // run out of slots and the device would play silence.
    if (!releaseTimer->isTimerRunning())
        releaseTimer->startTimer(20);
    if (device->isPlaying())
    {
        fadeOut();
        device->stop();
    }
    device->start(this);
    return device->isPlaying();
}

// Moves playback to frame without stopping the device. Raising seeking turns later blocks away,
// and the wait lets a block already under way finish, so primeAt has the input to itself.
void DorvikApplication::Processor::seek(FileInput& in, int64_t frame)
{
    // The old position fades out before it moves.
    fadeOut();
    seeking.store(true);
    while (inFileBlock.load())
        std::this_thread::yield();
    // The state a start at this frame has (configureForFile); the new position fades in.
    primeAt(in, frame);
    // The fade is reset before seeking is lowered, so the first block at the new position starts
    // from zero even if fadeOut gave up early.
    fadeFromSilence.store(true);
    resumeFade();
    seeking.store(false);
}

// Makes the state forget this recording. A state that already points to another one is left alone.
void DorvikApplication::Processor::detachRecording(const RecordingFile* recording)
{
    if (recording == nullptr)
        return;
    auto token = state.lock(input);
    if (state.fileSource == recording)
        state.fileSource = nullptr;
}

// While our callback is being served, the sound is mixed into its blocks, and a new call starts it
// over. Otherwise the device manager plays its own, after reopening a device that is not playing.
void DorvikApplication::Processor::playTestSound()
{
    auto& manager = application->deviceManager;
    auto* device = manager.getCurrentAudioDevice();
    if (device == nullptr)
        return;
    if (runningDevice.load() == device && device->isPlaying())
    {
        testSoundFrame.store(0);
        return;
    }
    if (!device->isPlaying())
    {
        manager.closeAudioDevice();
        manager.restartLastAudioDevice();
    }
    manager.playTestSound();
}

// testSoundFrame is the next frame of the sound to play, or negative when there is none. At 48000
// Hz the ramps last 4800 and 12000 frames, so g is 0.5 at frames 2400 and 42000; the peak level is
// half of full scale.
void DorvikApplication::Processor::mixTestSound(juce::AudioBuffer<float>& buffer) noexcept
{
    const int64_t first = testSoundFrame.load();
    if (first < 0)
        return;
    // As the device manager's own: one second, ramps over its first tenth and last quarter.
    const double rate = deviceRate > 0.0 ? deviceRate : 48000.0;
    const int64_t length = int64_t(rate);
    const int64_t rampIn = length / 10, rampOut = length / 4;
    const double phasePerFrame = juce::MathConstants<double>::twoPi * 440.0 / rate;
    const int n = buffer.getNumSamples();
    for (int t = 0; t < n && first + t < length; ++t)
    {
        const int64_t i = first + t;
        float g = 1.0f;
        if (i < rampIn)
            g = float(i) / float(rampIn);
        else if (i >= length - rampOut)
            g = 1.0f - float(i - (length - rampOut)) / float(rampOut);
        const float v = 0.5f * g * float(std::sin(double(i) * phasePerFrame));
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.addSample(c, t, v);
    }
    int64_t expected = first;
    // A new request during this block starts the sound again: it is not overwritten.
    testSoundFrame.compare_exchange_strong(expected, first + n >= length ? -1 : first + n);
}
