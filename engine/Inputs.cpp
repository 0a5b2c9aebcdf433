/*
 * Moves multichannel audio from a ring through the input stage, block by block, for a microphone
 * or a recording. A pull refreshes the temperature the stage reads, copies ring frames into
 * blockBuffer and runs the stage; the Outputs then work from the stage's results. A device pull
 * takes what has arrived in the SoundDev ring, while a recording's ring has to be refilled by
 * readFromFile. After a start, an overrun or a commit, the device pull also moves the reader and
 * the Outputs to a common new position. Outputs and input hold each other, a cycle that share
 * breaks.
 */
#include "engine/Inputs.h"

#include "data/catalogue/ConfigFile.h"
#include "data/files/RecordingFile.h"
#include "data/json/ErrorCategories.h"
#include "engine/Clock.h"
#include "engine/EngineState.h"
#include "engine/Output.h"
#include "engine/SoundDev.h"
#include "fft/ParallelPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace dorvik
{

InputBase::~InputBase() = default;

std::shared_ptr<Output> InputBase::getOutput(int i)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    if (i < 0 || size_t(i) >= outputs.size())
        return nullptr;
    // The shared_ptr is copied under the lock, so the Output stays alive for the caller even if
    // the list is replaced right after.
    return outputs[size_t(i)];
}

std::vector<std::shared_ptr<Output>> InputBase::getOutputs()
{
    std::lock_guard<std::mutex> lock(outputMutex);
    return outputs;
}

void InputBase::setOutputs(std::vector<std::shared_ptr<Output>> list)
{
    {
        // Dropping an Output can release the last reference to this input, whose destructor locks
        // outputMutex again, so only the swap happens under the lock.
        std::lock_guard<std::mutex> lock(outputMutex);
        outputs.swap(list);
    }
    // The replaced list is released outside the mutex.
}

std::shared_ptr<InputBase> InputBase::share(std::shared_ptr<InputBase> input)
{
    InputBase* p = input.get();
    if (p == nullptr)
        return nullptr;
    // The result has its own reference count, and its deleter holds the original owner. When the
    // last consumer lets go, the list is emptied first while self still keeps the input alive;
    // resetting self may then destroy it. p is read beforehand because the move empties input.
    return std::shared_ptr<InputBase>(p, [self = std::move(input)](InputBase* in) mutable {
        in->setOutputs({});
        self.reset();
    });
}

void InputBase::setStageTemperature(float t)
{
    std::atomic_ref<float> shared(stageTemperature);
    if (shared.load(std::memory_order_relaxed) != t)
        shared.store(t, std::memory_order_relaxed);
}

int InputBase::getHop() const
{
    return inputStage != nullptr ? inputStage->getHop() : 0;
}

// ---------------------------------------------------------------------------------------------

DeviceInput::DeviceInput(const InputState& state)
{
    procInterval = state.procInterval;
    nIntervalBuffer = state.nIntervalBuffer;
    const auto list = deviceRegistry();
    for (const auto& mic : list)
        if (mic->serialText() == state.serialNumber)
            soundDev = mic;
    // The loop above keeps the last device whose serial matches. Without a match, the first listed
    // device stands in, provided anyDev is set.
    if (soundDev == nullptr && !list.empty() && state.anyDev)
        soundDev = list.front();
    if (soundDev == nullptr)
        throw std::string("Device not found");

    const double x = double(SoundDev::kRate) * procInterval;
    // At 480 frames per interval, block is ceil(489.6) = 490, a margin of 2%; with four intervals
    // the ring request is 1920 frames.
    block = int(std::ceil(1.02 * x));
    ringFrames = int64_t(std::ceil(double(nIntervalBuffer) * x));
    if (!soundDev->open(ringFrames, SoundDev::kRate))
        throwError(1);
    reader.setRing(&soundDev->ring);
    reader.setPosition(soundDev->ring.getPosition());
    stageTemperature = usableTemperature(soundDev->metadataSnapshot());
    // The stage gets the address of stageTemperature, so that value is set first. The block buffer
    // comes last because its size depends on the stage's hop.
    inputStage = std::make_shared<MetaFilterIn>(soundDev->rate, block, int(nIntervalBuffer), SoundDev::kChannels,
                                                &stageTemperature, ConfigFile::getInstance());
    blockBuffer.assign(size_t(SoundDev::kChannels) * size_t(inputStage->getHop()) * nIntervalBuffer, 0.0f);
}

DeviceInput::~DeviceInput()
{
    if (isStarted())
        stop();
    // Clocks and Outputs refer to this input; release them before its members go.
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        clocks.clear();
    }
    std::lock_guard<std::mutex> lock(outputMutex);
    outputs.clear();
}

float DeviceInput::temperature()
{
    return soundDev->metadataSnapshot().values[0];
}

std::array<float, 3> DeviceInput::metadataValues()
{
    // One snapshot serves all three values, so they belong to the same metadata state.
    const Metadata m = soundDev->metadataSnapshot();
    return {m.values[1], m.values[2], m.values[3]};
}

int16_t DeviceInput::deviceCode()
{
    return int16_t(soundDev->metadataSnapshot().deviceCode);
}

float DeviceInput::sampleRate()
{
    return soundDev->rate;
}

bool DeviceInput::matches(const InputState& state) const
{
    return (soundDev->serialText() == state.serialNumber || state.anyDev) && procInterval == state.procInterval &&
           nIntervalBuffer == state.nIntervalBuffer;
}

Metadata DeviceInput::metadata()
{
    return soundDev->metadataSnapshot();
}

std::shared_ptr<Clock> DeviceInput::getClock()
{
    std::lock_guard<std::mutex> lock(clockMutex);
    return clocks.empty() ? nullptr : clocks.front();
}

std::vector<std::shared_ptr<Clock>> DeviceInput::getClocks()
{
    std::lock_guard<std::mutex> lock(clockMutex);
    return clocks;
}

void DeviceInput::setClocks(std::vector<std::shared_ptr<Clock>> list)
{
    std::lock_guard<std::mutex> lock(clockMutex);
    clocks.swap(list);
}

int DeviceInput::pull(ParallelPool& pool)
{
    // Taken with one exchange: a commit that sets realign during the pull is not lost.
    bool re = realign.exchange(false);
    const int hop = inputStage->getHop();
    const int64_t w = soundDev->ring.getPosition();
    int64_t r = reader.getPosition();
    // The writer is more than a whole ring ahead, so unread frames have been overwritten; the pull
    // jumps to the newest hop instead.
    if (w - r > soundDev->ring.getCapacity())
        re = true;
    if (re)
    {
        // Stepping back one hop gives this pull a full block: with w = 1000 and hop = 240, r
        // becomes 760 and n below is 240.
        r = w - hop;
        reader.setPosition(r);
    }
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        for (auto& out : outputs)
        {
            if (out == nullptr)
                continue;
            if (re || out->realignRequest.load())
            {
                // An Output that another thread is processing is realigned by a later pull.
                if (out->busy.test_and_set(std::memory_order_acquire))
                {
                    out->realignRequest.store(true);
                    continue;
                }
                // A spectral frame's overlap reaches one transform length past its block.
                const int64_t settle = inputStage->getInput()->getNfft();
                // Output positions count oversampled frames. With r = 760, a transform length of
                // 512 and oversample 2, the ring position becomes 1520 and frames count as settled
                // from 2544.
                out->settledFrom.store((r + settle) * out->oversample);
                out->setPosition(r * out->oversample);
                // Reading resumes at the stage's current write position, so spectra from before
                // the jump are skipped and the proc call below supplies the first new ones.
                out->filter->matrix().readPosition.store(inputStage->getInput()->getPosition());
                // Cleared while busy is still held: process() tests the request after taking busy,
                // so it sees either the old request or a finished realignment.
                out->realignRequest.store(false);
                out->busy.clear(std::memory_order_release);
            }
        }
    }
    setStageTemperature(usableTemperature(soundDev->metadataSnapshot()));
    const int n = int(std::clamp<int64_t>(w - r, 0, hop));
    reader.extractZero(n, blockBuffer.data());
    inputStage->proc(blockBuffer.data(), n, pool);
    return n;
}

void DeviceInput::start()
{
    // The first pull realigns from here on; until then the Outputs hold frames from before
    // the start.
    reader.setPosition(soundDev->ring.getPosition());
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        for (auto& out : outputs)
            if (out != nullptr)
                out->settledFrom.store(Output::kUnsettled);
    }
    // Set after the Outputs are marked unsettled. In the reverse order, a pull in between could
    // use up the flag and settle them, and the marking would then undo that with no realignment
    // pending.
    realign.store(true);
    soundDev->start();
    started.store(true);
}

void DeviceInput::stop()
{
    soundDev->stop();
    started.store(false);
}

bool DeviceInput::isStarted() const
{
    // Both conditions are needed: this input must have been started, and the device's start count
    // must still be above zero.
    return started.load() && soundDev->getStartCount() > 0;
}

// ---------------------------------------------------------------------------------------------

FileInput::FileInput(const InputState& state)
{
    procInterval = state.procInterval;
    nIntervalBuffer = state.nIntervalBuffer;
    // A plain pointer that this class does not delete, so the recording has to outlive the input.
    recording = state.fileSource;
    if (recording == nullptr)
        throwError(2);
    reader.setRing(&ring);
    reader.setPosition(ring.getPosition());
    const double rate = recording->sampleRate();
    const int block = int(std::ceil(rate * procInterval));
    const int channels = recording->numChannels();
    stageTemperature = usableTemperature(*recording);
    fileTemperature.store(stageTemperature);
    inputStage = std::make_shared<MetaFilterIn>(float(rate), block, int(nIntervalBuffer), channels, &stageTemperature,
                                                ConfigFile::getInstance());
    blockBuffer.assign(size_t(channels) * size_t(inputStage->getHop()) * nIntervalBuffer, 0.0f);
    ring.setNumChannels(channels);
    ring.resize(int64_t(rate * double(state.fileRingSeconds)));
    const int64_t pos = recording->positionFrames();
    // The ring takes over the recording's frame position, so ring positions double as file
    // positions; readFromFile relies on this when it seeks to the write position.
    ring.setPosition(pos);
    reader.setPosition(pos);
}

FileInput::~FileInput()
{
    std::lock_guard<std::mutex> lock(outputMutex);
    outputs.clear();
}

float FileInput::temperature()
{
    return recording->values[0];
}

std::array<float, 3> FileInput::metadataValues()
{
    return {recording->values[1], recording->values[2], recording->values[3]};
}

int16_t FileInput::deviceCode()
{
    return int16_t(recording->deviceCode);
}

float FileInput::sampleRate()
{
    return float(recording->sampleRate());
}

bool FileInput::matches(const InputState& state) const
{
    if (recording != state.fileSource || recording == nullptr || procInterval != state.procInterval)
        return false;
    // Repeats the constructor's truncated product, so a changed ring length or channel count calls
    // for a new input.
    return ring.getNumChannels() == recording->numChannels() &&
           ring.getCapacity() == int64_t(recording->sampleRate() * double(state.fileRingSeconds));
}

Metadata FileInput::metadata()
{
    return *recording;
}

void FileInput::pull(int n, ParallelPool& pool)
{
    setStageTemperature(fileTemperature.load(std::memory_order_relaxed));
    const int64_t channels = ring.getNumChannels();
    // The block buffer bounds one pass; longer pulls (after a seek) go in chunks.
    const int chunk = int(std::max<int64_t>(int64_t(blockBuffer.size()) / channels, 1));
    // With no frames to take, the stage still runs once on zero frames, and the reader stays where
    // it is.
    if (n <= 0)
    {
        inputStage->proc(blockBuffer.data(), 0, pool);
        return;
    }
    while (n > 0)
    {
        // A hop of 480 with two intervals gives chunks of 960 frames, so n = 2000 runs as 960, 960
        // and 80. The lower bound of 1 on chunk guarantees that the loop ends.
        const int m = std::min(n, chunk);
        reader.extractZero(m, blockBuffer.data());
        inputStage->proc(blockBuffer.data(), m, pool);
        n -= m;
    }
}

uint64_t FileInput::readFromFile(float seconds)
{
    const int64_t w = ring.getPosition();
    recording->seekFrames(w, 0);
    // Frames not yet pulled must not be overwritten. With capacity 48000, writer at 100000 and
    // reader at 90000, 38000 frames are free; a limit of 0.5 s at 48000 Hz cuts that to 24000.
    int64_t room = ring.getCapacity() - (w - reader.getPosition());
    room = std::max<int64_t>(room, 0);
    const double rate = double(sampleRate());
    if (seconds > 0.0f && double(room) > rate * double(seconds))
        room = int64_t(rate * double(seconds));
    const int64_t channels = ring.getNumChannels();
    uint64_t total = 0;
    while (room > 0)
    {
        const int chunk = int(std::min<int64_t>(room, 4096));
        ring.write(chunk, [&](int count, float* dst) {
            // Without a destination nothing is decoded; the recording is only moved, and these
            // frames do not count towards the total.
            if (dst == nullptr)
            {
                recording->seekFrames(count, 1);
                return;
            }
            // readFrames decodes the metadata and scales to Pa as it reads.
            const int got = std::max(0, recording->readFrames(dst, count));
            // A short or failed read is padded with zeros, so the ring still advances by the whole
            // chunk while the total counts real frames only.
            total += uint64_t(got);
            std::fill(dst + int64_t(got) * channels, dst + int64_t(count) * channels, 0.0f);
        });
        room -= chunk;
    }
    fileTemperature.store(usableTemperature(*recording), std::memory_order_relaxed);
    return total;
}

} // namespace dorvik
