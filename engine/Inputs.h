#pragma once

// The live source of a consumer: a microphone (DeviceInput) or a recording (FileInput).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "data/files/Metadata.h"
#include "engine/Rings.h"
#include "engine/dsp/InputStage.h"

class RecordingFile;

namespace dorvik
{

class Clock;
class InputState;
class Output;
class ParallelPool;
class SoundDev;

class InputBase : public std::enable_shared_from_this<InputBase>
{
public:
    virtual float temperature() = 0;
    virtual std::array<float, 3> metadataValues() = 0;
    virtual int16_t deviceCode() = 0;
    virtual float sampleRate() = 0;
    virtual bool matches(const InputState& state) const = 0;
    virtual Metadata metadata() = 0;
    virtual ~InputBase();

    virtual bool isDevice() const { return false; }
    std::shared_ptr<Output> getOutput(int i);
    std::vector<std::shared_ptr<Output>> getOutputs();
    void setOutputs(std::vector<std::shared_ptr<Output>> list);
    int getHop() const;

    // The consumers' pointer to a new input. Its Outputs hold the input itself; when the
    // last consumer lets go, the input drops its Outputs, so that it ends with the last
    // Output still held elsewhere.
    static std::shared_ptr<InputBase> share(std::shared_ptr<InputBase> input);

    double procInterval = 0.0;
    std::mutex outputMutex;
    std::vector<std::shared_ptr<Output>> outputs;
    uint32_t nIntervalBuffer = 1;
    std::shared_ptr<MetaFilterIn> inputStage;
    std::vector<float> blockBuffer;
    // Temperature the stages read: the metadata's while it is valid, else 25 degrees C.
    // Written by the pulling thread only, and only when it changes (a commit thread reads it
    // when it builds an Output).
    float stageTemperature = 25.0f;
    void setStageTemperature(float t);

protected:
    static float usableTemperature(const Metadata& m) { return m.state == 2 ? m.values[0] : 25.0f; }
};

class DeviceInput : public InputBase
{
public:
    explicit DeviceInput(const InputState& state);
    ~DeviceInput() override;

    float temperature() override;
    std::array<float, 3> metadataValues() override;
    int16_t deviceCode() override;
    float sampleRate() override;
    bool matches(const InputState& state) const override;
    Metadata metadata() override;
    bool isDevice() const override { return true; }

    std::shared_ptr<Clock> getClock();
    std::vector<std::shared_ptr<Clock>> getClocks();
    void setClocks(std::vector<std::shared_ptr<Clock>> list);

    // Takes the next block (at most one hop) from the microphone ring; returns its frames.
    int pull(ParallelPool& pool);
    void start();
    void stop();
    bool isStarted() const;

    std::atomic<bool> started{false};
    std::atomic<bool> realign{true};
    std::atomic<int64_t> lastFramePosition{0};
    std::atomic<int64_t> lastRingEnd{0};
    std::mutex clockMutex;
    std::vector<std::shared_ptr<Clock>> clocks;
    std::shared_ptr<SoundDev> soundDev;
    CyclicalBufferReader<float> reader;
    int block = 0;
    int64_t ringFrames = 0;
};

class FileInput : public InputBase
{
public:
    explicit FileInput(const InputState& state);
    ~FileInput() override;

    float temperature() override;
    std::array<float, 3> metadataValues() override;
    int16_t deviceCode() override;
    float sampleRate() override;
    bool matches(const InputState& state) const override;
    Metadata metadata() override;

    // Takes n frames from the ring (absent frames as zeros) through the input stage.
    void pull(int n, ParallelPool& pool);
    // Refills the ring from the recording (seconds 0: all free room); returns frames read.
    uint64_t readFromFile(float seconds);

    CyclicalBufferWriter<float> ring;
    CyclicalBufferReader<float> reader;
    RecordingFile* recording = nullptr;

private:
    // The recording's usable temperature as of the last refill: the refill decodes the
    // recording's record on its own thread, the pull reads only this copy.
    std::atomic<float> fileTemperature{25.0f};
};

} // namespace dorvik
