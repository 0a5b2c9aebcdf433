// In-process rig for the plug-in's processor: JUCE's message thread on the test's main
// thread, a fake microphone "A1" (array-model plane waves on 84 capsules, 24-bit samples with
// the metadata record, virtual clock) in the process-wide device registry, and a host that
// calls processBlock at 48000 Hz while delivering the microphone's buffers in step.
#pragma once

#include "../engine_core/FakeDevice.h"

#include "data/files/Metadata.h"
#include "engine/EngineState.h"
#include "plugin/PluginProcessor.h"
#include "sim/array/ArrayModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <thread>
#include <vector>

namespace plugintest
{

namespace arr = dorvik::array;

class FakeMic;
FakeMic& fakeMic();

// The fake device whose clock read can hold the capture callback inside its ring copy: a
// thread that sets stallsHere waits there while stall is set.
class StallingDevice : public coretest::FakeDevice
{
public:
    using coretest::FakeDevice::FakeDevice;
    int64_t nowNanoseconds() override
    {
        if (stallsHere)
        {
            stalled.store(true);
            while (stall.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stalled.store(false);
        }
        return coretest::FakeDevice::nowNanoseconds();
    }
    static inline thread_local bool stallsHere = false;
    std::atomic<bool> stall{false}, stalled{false};
};

// JUCE for the whole program; the fake microphone is registered before any scan.
class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        fakeMic();
    }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

inline void pump(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// A tone from one direction, in Pa.
struct Scene
{
    double azimuth = 0.0, elevation = 0.0;
    double frequency = 1000.0; // a divisor of 96000
    double pascal = 0.5;
    arr::Orientation orientation = arr::Orientation::vertical;
};

// The microphone "A1": 84 channels at 96000 Hz in buffers of 192 frames.
class FakeMic
{
public:
    // Never destroyed: threads of the engine and of JUCE may still read it while the program
    // exits.
    static FakeMic& instance()
    {
        static FakeMic* const mic = new FakeMic;
        return *mic;
    }

    void setScene(const Scene& s)
    {
        period = int(std::lround(96000.0 / s.frequency));
        const auto body =
            arr::rotate(arr::orientationRotation(s.orientation), arr::directionFromAngles(s.azimuth, s.elevation));
        const auto h = arr::capsuleResponses(body, s.frequency);
        std::vector<float> frames(size_t(period) * 84);
        for (int t = 0; t < period; ++t)
            for (int m = 0; m < 84; ++m)
                frames[size_t(t) * 84 + size_t(m)] =
                    float(s.pascal * std::abs(h[size_t(m)]) *
                          std::cos(2 * M_PI * double(t) / double(period) + std::arg(h[size_t(m)])));
        dorvik::Metadata record;
        record.deviceCode = 1;
        record.values[0] = 25.0f;
        dorvik::encodeLsbFloats(record, frames.data(), period, 84, 24, dorvik::kDefaultEncodeGain);
        // One buffer's worth of every phase, planar.
        table.assign(84, std::vector<float>(size_t(period + 192)));
        for (int m = 0; m < 84; ++m)
            for (int t = 0; t < period + 192; ++t)
                table[size_t(m)][size_t(t)] = frames[size_t(t % period) * 84 + size_t(m)];
    }

    // Delivers every buffer due by host time t (seconds); allocates nothing.
    void deliverUntil(double t)
    {
        while (double(buffers + 1) * 192.0 / 96000.0 <= t)
        {
            ++buffers;
            // Callbacks come up to 60 us late or early, as on a real device (the clock's
            // estimator needs a spread).
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            const double jitter = (double(seed >> 40) / double(1ull << 24) - 0.5) * 120e-6;
            device->now = int64_t((double(buffers) * 192.0 / 96000.0 + jitter) * 1e9);
            const int phase = int(delivered % period);
            for (int m = 0; m < 84; ++m)
                pointers[size_t(m)] = table[size_t(m)].data() + phase;
            device->deliverRaw(pointers.data(), 84, 192);
            delivered += 192;
        }
        device->now = int64_t((t + 0.0003) * 1e9);
    }

    // Device time of the last buffer delivered, seconds.
    double time() const { return double(buffers) * 192.0 / 96000.0; }

    std::shared_ptr<StallingDevice> device;

private:
    FakeMic() : device(std::make_shared<StallingDevice>(coretest::micNames({"A1"}))), pointers(84)
    {
        auto dev = device;
        dorvik::DeviceRegistry::instance().setUsbProbe([](uint16_t&, uint16_t&) { return false; });
        dorvik::DeviceRegistry::instance().setDeviceFactory([dev] { return dev; });
        setScene({});
    }

    std::vector<std::vector<float>> table;
    std::vector<const float*> pointers;
    int period = 96;
    int64_t buffers = 0, delivered = 0;
    uint64_t seed = 19;
};

// The host side: blocks at a rate, the microphone's buffers delivered up to each block's time.
class Host
{
public:
    // Host time continues from the microphone's (it is shared by all tests of the program).
    explicit Host(DorvikanAudioProcessor& p, double rate = 48000.0)
        : processor(p),
          rate(rate),
          time(FakeMic::instance().time())
    {}

    // One block; the host buffer keeps what processBlock left in it.
    const juce::AudioBuffer<float>& block(int frames)
    {
        time += double(frames) / rate;
        FakeMic::instance().deliverUntil(time);
        const int channels = std::max(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
        buffer.setSize(channels, frames, false, false, true);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.25f, frames); // host input: not used
        processor.processBlock(buffer, midi);
        return buffer;
    }

    // count blocks; the output of the last `keep` blocks is appended to `out` per channel.
    void run(int count, int frames, std::vector<std::vector<float>>* out = nullptr, int keep = 0)
    {
        for (int i = 0; i < count; ++i)
        {
            block(frames);
            if (out != nullptr && i >= count - keep)
            {
                out->resize(size_t(buffer.getNumChannels()));
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    (*out)[size_t(c)].insert((*out)[size_t(c)].end(), buffer.getReadPointer(c),
                                             buffer.getReadPointer(c) + frames);
            }
        }
    }

    DorvikanAudioProcessor& processor;
    double rate;
    double time;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

// Complex amplitude of a tone of frequency f in x (whole periods at rate r).
inline std::complex<double> tone(const std::vector<float>& x, double f, double r)
{
    const size_t len = size_t(std::floor(double(x.size()) * f / r) * r / f);
    std::complex<double> sum = 0;
    for (size_t t = x.size() - len; t < x.size(); ++t)
        sum += double(x[t]) * std::polar(1.0, -2 * M_PI * f * double(t) / r);
    return len > 0 ? sum * 2.0 / double(len) : 0.0;
}

inline FakeMic& fakeMic()
{
    return FakeMic::instance();
}

inline double db(double ratio)
{
    return 20 * std::log10(ratio);
}

} // namespace plugintest

// Reaches the processor's block-level steps.
struct DorvikanAudioProcessorProbe
{
    static std::vector<float> ramp(DorvikanAudioProcessor& p, float from, int frames, int channels)
    {
        p.interleaved.assign(size_t(frames) * size_t(channels), 1.0f);
        p.renderedFrames = frames;
        p.renderedChannels = channels;
        p.lastGain = from;
        p.applyGainRamp(frames);
        return p.interleaved;
    }
    static int preparedFrames(DorvikanAudioProcessor& p) { return p.preparedFrames.load(); }
};
