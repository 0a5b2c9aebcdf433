#include "app/Processor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/catalogue/ConfigFile.h"
#include "data/files/RecordingFile.h"
#include "engine/Clock.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "engine/Resample.h"
#include "engine/SoundDev.h"

using dorvik::DeviceInput;
using dorvik::FileInput;

DorvikApplication::Processor::Processor(DorvikApplication* app)
    : lastGain(std::numeric_limits<float>::quiet_NaN()),
      pool(1),
      application(app)
{
    state.addOutput(0);
    state.addClock();
    auto* catalogue = dorvik::ConfigFile::getInstanceOrNull();
    if (catalogue != nullptr && catalogue->numBeamformers() > 0)
        state.getOutput(0)->selectBeamformer(0);
    auto clock = state.getClock();
    clock->T = 10.0;
    clock->p = 0.0001;
}

DorvikApplication::Processor::~Processor() = default;

int64_t DorvikApplication::Processor::outputBufferSize(int blockSize, double rate)
{
    return std::max<int64_t>(16 * int64_t(blockSize), int64_t(rate / 20.0));
}

int DorvikApplication::Processor::captureIntervals(int blockSize, double rate)
{
    return int(std::ceil(0.5 / (double(blockSize) / rate)));
}

int DorvikApplication::Processor::playbackIntervals(int blockSize, double rate)
{
    return int(std::ceil(2.0 / (double(blockSize) / rate)));
}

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

bool DorvikApplication::Processor::wantsAudio() const
{
    return application->transportMode.load() == 3 || application->monitoring.load();
}

void DorvikApplication::Processor::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    runningDevice.store(device);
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

void DorvikApplication::Processor::configureForDevice(int blockSize)
{
    auto token = state.lock(input);
    auto out0 = state.getOutput(0);
    // The clock may fall outputBufferSize device frames behind; the ring counts microphone frames.
    const int64_t delayFrames = outputBufferSize(blockSize, deviceRate);
    out0->bufferSize = dorvik::outputRingFrames(delayFrames, blockSize, deviceRate);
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
    if (!pickedSerial.empty() && serialListed(pickedSerial))
        state.setDevice(pickedSerial, false);
    else
        state.setDevice("", true);
    state.start = true;
    lastGain = std::numeric_limits<float>::quiet_NaN();
}

void DorvikApplication::Processor::configureForFile(int blockSize, RecordingFile* recording)
{
    {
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
        readPosition.store(frames);
        playPosition.store(double(frames));
        pendingSeek.store(-1);
        const double rate = recording != nullptr ? recording->sampleRate() : std::nan("");
        out0->oversample = playbackOversample(rate, deviceRate);
        lastGain = std::numeric_limits<float>::quiet_NaN();
    }
    auto in = std::dynamic_pointer_cast<FileInput>(dorvik::loadInput(input));
    if (in == nullptr)
        return;
    auto out0 = in->getOutput(0);
    if (out0 == nullptr)
        return;
    const int64_t r = readPosition.load();
    in->ring.setPosition(r);
    in->reader.setPosition(r);
    out0->setPosition(r);
}

void DorvikApplication::Processor::audioDeviceStopped()
{
    runningDevice.store(nullptr);
    auto token = state.lock(input);
    state.start = false;
}

void DorvikApplication::Processor::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                                                    int numOutputs, int numFrames,
                                                                    const juce::AudioIODeviceCallbackContext&)
{
    juce::AudioBuffer<float> buffer(outputs, numOutputs, numFrames);
    juce::ScopedNoDenormals noDenormals;
    pull(numFrames);
    copyToOutputs(buffer);
}

void DorvikApplication::Processor::pull(int numFrames)
{
    juce::ScopedNoDenormals noDenormals;
    auto in = dorvik::loadInput(input);
    if (in == nullptr)
        return;
    if (in->isDevice())
        pullDevice(in, numFrames);
    else
        pullFile(in, numFrames);
}

void DorvikApplication::Processor::pullDevice(const std::shared_ptr<dorvik::InputBase>& base, int n)
{
    auto* in = static_cast<DeviceInput*>(base.get());
    auto out0 = in->getOutput(0);
    auto clock = in->getClock();
    if (clock == nullptr)
        return;
    clock->update();
    // One hop per pull; after a late block up to two more, so the ring never falls behind.
    for (int pulls = 0; pulls < 3; ++pulls)
    {
        in->pull(pool);
        if (out0 != nullptr)
            out0->process(pool);
        if (in->soundDev->ring.getPosition() - in->reader.getPosition() <= 2 * int64_t(in->getHop()))
            break;
    }
    if (std::isnan(clock->start) || out0 == nullptr)
        return;
    const size_t size = size_t(out0->numChannels()) * size_t(n);
    if (block.size() != size)
        block.resize(size);
    if (!application->monitoring.load())
    {
        std::fill(block.begin(), block.end(), 0.0f);
        return;
    }
    out0->render(*clock, n, block.data());
    rampGain(n);
}

void DorvikApplication::Processor::takeSeek()
{
    const int64_t frame = pendingSeek.exchange(-1);
    if (frame < 0)
        return;
    readPosition.store(frame);
    playPosition.store(double(frame));
}

void DorvikApplication::Processor::pullFile(const std::shared_ptr<dorvik::InputBase>& base, int n)
{
    auto* in = static_cast<FileInput*>(base.get());
    auto out0 = in->getOutput(0);
    if (out0 == nullptr || application->activeDocument.load() == nullptr)
        return;
    if (application->transportMode.load() != 1 || dragging.load())
    {
        std::fill(block.begin(), block.end(), 0.0f);
        return;
    }
    takeSeek();
    const double position = playPosition.load();
    const double rate = double(in->sampleRate());
    const double newPosition = position + rate * in->procInterval;
    const int64_t requestEnd = int64_t(newPosition + 6.0);
    out0->setPosition(in->reader.getPosition() * out0->oversample);
    in->pull(int(requestEnd - readPosition.load()), pool);
    out0->process(pool);
    const size_t size = size_t(out0->numChannels()) * size_t(n);
    if (block.size() != size)
        block.resize(size);
    dorvik::CyclicalBufferReader<float> reader(out0.get());
    const double oversample = double(out0->oversample);
    dorvik::resample(reader, block.data(), oversample * position, oversample * rate / deviceRate, n,
                     out0->numChannels());
    rampGain(n);
    // A seek that arrived during this block wins over the block's own advance.
    if (pendingSeek.load() < 0)
    {
        playPosition.store(newPosition);
        readPosition.store(requestEnd);
    }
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
    if (c == 1 && channels == 2)
        buffer.copyFrom(1, 0, buffer, 0, 0, n);
    else
        for (int k = c; k < channels; ++k)
            buffer.clear(k, 0, n);
}

void DorvikApplication::Processor::requestStop()
{
    auto* device = application->deviceManager.getCurrentAudioDevice();
    stopRequested.store(false);
    if (device != nullptr && device->isPlaying())
        device->stop();
}

void DorvikApplication::Processor::restartDevice()
{
    stopRequested.store(false);
    auto* device = application->deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;
    if (device->isPlaying())
        device->stop();
    device->start(this);
}

void DorvikApplication::Processor::seek(int64_t frame) noexcept
{
    pendingSeek.store(std::max<int64_t>(frame, 0));
}
