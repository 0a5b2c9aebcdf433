#pragma once

// A virtual output device type for the application tests: two output channels, one rate and
// one block size per device; every device counts its starts and stops. A clocked device calls
// its callback from its own thread, block by block at its rate, and counts the blocks it is
// given (and those of them that sound); an unclocked one runs no audio thread, so that a test
// drives the callback itself. A clocked device's thread calls audioThread (when set) with true
// before its first block and with false after its last, and played (when set) with every block.
// A device named "Broken" cannot be opened.

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport
{

class VirtualDevice : public juce::AudioIODevice
{
public:
    VirtualDevice(const juce::String& name, const juce::String& type, double rate, int block, bool clocked)
        : juce::AudioIODevice(name, type),
          rate(rate),
          block(block),
          clocked(clocked)
    {}
    ~VirtualDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {"left", "right"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {rate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {block}; }
    int getDefaultBufferSize() override { return block; }

    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override
    {
        if (getName() == "Broken")
            return "the virtual device is broken";
        opened = true;
        return {};
    }
    void close() override
    {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }

    void start(juce::AudioIODeviceCallback* newCallback) override
    {
        if (!opened || newCallback == nullptr)
            return;
        stop();
        newCallback->audioDeviceAboutToStart(this);
        {
            std::lock_guard<std::mutex> lock(mutex);
            callback = newCallback;
        }
        ++starts;
        running = true;
        if (clocked)
            thread = std::thread([this] { run(); });
    }
    void stop() override
    {
        if (!running.exchange(false))
            return;
        if (thread.joinable())
            thread.join();
        ++stops;
        juce::AudioIODeviceCallback* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::swap(old, callback);
        }
        if (old != nullptr)
            old->audioDeviceStopped();
    }
    bool isPlaying() override { return running; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return block; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    juce::AudioIODeviceCallback* currentCallback()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return callback;
    }

    const double rate;
    const int block;
    const bool clocked;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int64_t> blocks{0};
    std::atomic<int64_t> soundingBlocks{0};
    std::atomic<float> lastPeak{0.0f};
    // Set before start.
    std::function<void(bool running)> audioThread;
    // Set before start: given the left channel of every block a clocked device plays.
    std::function<void(const float* left, int n)> played;

private:
    void run()
    {
        std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
        float* outs[2] = {left.data(), right.data()};
        auto next = std::chrono::steady_clock::now();
        const auto period = std::chrono::duration<double>(double(block) / rate);
        if (audioThread)
            audioThread(true);
        while (running)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (callback != nullptr)
                {
                    juce::AudioIODeviceCallbackContext context;
                    callback->audioDeviceIOCallbackWithContext(nullptr, 0, outs, 2, block, context);
                    float peak = 0.0f;
                    for (float v : left)
                        peak = std::max(peak, std::abs(v));
                    lastPeak = peak;
                    if (played)
                        played(left.data(), block);
                    if (peak > 0.0f)
                        ++soundingBlocks;
                    ++blocks;
                }
            }
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(next);
        }
        if (audioThread)
            audioThread(false);
    }

    bool opened = false;
    std::atomic<bool> running{false};
    std::mutex mutex;
    juce::AudioIODeviceCallback* callback = nullptr;
    std::thread thread;
};

class VirtualDeviceType : public juce::AudioIODeviceType
{
public:
    struct Model
    {
        juce::String name;
        double rate;
        int block;
    };

    // By default "Virtual 48k" (blocks of 480), "Virtual 96k" (192) and "Broken", clocked.
    explicit VirtualDeviceType(juce::String name = "Virtual",
                               std::vector<Model> models = {{"Virtual 48k", 48000.0, 480},
                                                            {"Virtual 96k", 96000.0, 192},
                                                            {"Broken", 48000.0, 480}},
                               bool clocked = true)
        : juce::AudioIODeviceType(name),
          models(std::move(models)),
          clocked(clocked)
    {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool wantInputNames) const override
    {
        juce::StringArray names;
        if (!wantInputNames)
            for (const Model& m : models)
                names.add(m.name);
        return names;
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        return device == nullptr ? -1 : getDeviceNames(asInput).indexOf(device->getName());
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String&) override
    {
        for (const Model& m : models)
            if (m.name == outputName)
                return new VirtualDevice(outputName, getTypeName(), m.rate, m.block, clocked);
        return nullptr;
    }

private:
    const std::vector<Model> models;
    const bool clocked;
};

} // namespace testsupport
