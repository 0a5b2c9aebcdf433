/*
 * Simulates sound cards without hardware, so that code written against the JUCE device interface
 * can be driven and measured. The type makes a device by name; after open(), start() prepares the
 * callback, publishes it and launches a thread whose loop hands it one block per period. That loop
 * leaves a block count and a peak in atomics for other threads to read. The callback pointer is
 * shared under a mutex, and stop() joins the thread before it withdraws the pointer.
 */
#pragma once

// A virtual output device type for the application tests: its devices call their callback
// from their own thread, block by block at their rate, and count what they are given. "Broken"
// cannot be opened.

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace apptest
{

class VirtualDevice : public juce::AudioIODevice
{
public:
    VirtualDevice(const juce::String& name, const juce::String& type, double rate, int block)
        : juce::AudioIODevice(name, type),
          rate(rate),
          block(block)
    {}
    ~VirtualDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {"left", "right"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {rate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {block}; }
    int getDefaultBufferSize() override { return block; }

    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override
    {
        // The failure is reported as a non-empty string, as JUCE expects, and opened stays false,
        // so a later start() does nothing.
        if (getName() == "Broken")
            return "the virtual device is broken";
        opened = true;
        return {};
    }
    void close() override
    {
        // Stopping first means the callback hears audioDeviceStopped() while isOpen() is still
        // true.
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }

    void start(juce::AudioIODeviceCallback* newCallback) override
    {
        if (!opened || newCallback == nullptr)
            return;
        // A running thread must be joined here, since assigning to a joinable std::thread
        // terminates the program.
        stop();
        // Runs before the pointer is published, so no block can arrive ahead of the preparation.
        newCallback->audioDeviceAboutToStart(this);
        {
            std::lock_guard<std::mutex> lock(mutex);
            callback = newCallback;
        }
        // Must be set before the thread exists, or run() could see false and end at once.
        running = true;
        thread = std::thread([this] { run(); });
    }
    // Call it from a thread other than the device's own, because join() waits for run() to return.
    // The wait can last about one period, as the sleep there is not interrupted.
    void stop() override
    {
        // The exchange lets just one caller through per start, so a repeated stop() or the
        // destructor's close() does not notify twice.
        if (!running.exchange(false))
            return;
        thread.join();
        juce::AudioIODeviceCallback* old = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::swap(old, callback);
        }
        // Notified outside the lock, so the callback may call currentCallback() here; it gets null
        // by then.
        if (old != nullptr)
            old->audioDeviceStopped();
    }
    bool isPlaying() override { return running; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return block; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    // Bit mask: 3 is binary 11, channels 0 and 1.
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
    // Keeps counting across restarts; start() does not reset it, so compare differences.
    std::atomic<int64_t> blocks{0};
    std::atomic<float> lastPeak{0.0f};

private:
    void run()
    {
        // Zeroed once and then reused, so samples the callback leaves unwritten keep their values
        // from the previous block.
        std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
        float* outs[2] = {left.data(), right.data()};
        auto next = std::chrono::steady_clock::now();
        const auto period = std::chrono::duration<double>(double(block) / rate);
        while (running)
        {
            {
                // Held for the whole callback, so currentCallback() on another thread may wait for
                // a block to finish.
                std::lock_guard<std::mutex> lock(mutex);
                if (callback != nullptr)
                {
                    juce::AudioIODeviceCallbackContext context;
                    callback->audioDeviceIOCallbackWithContext(nullptr, 0, outs, 2, block, context);
                    float peak = 0.0f;
                    for (float v : left)
                        peak = std::max(peak, std::abs(v));
                    // Stored before the count rises, so a reader that sees a new count sees a peak
                    // at least as recent. It covers the left channel.
                    lastPeak = peak;
                    ++blocks;
                }
            }
            // Deadlines advance from the previous deadline, not from now, so callback time adds no
            // drift: 480 / 48000 is 10 ms, 192 / 96000 is 2 ms. After a late block the sleep
            // returns at once until the loop catches up.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(next);
        }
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
    explicit VirtualDeviceType(juce::String name = "Virtual") : juce::AudioIODeviceType(name) {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool wantInputNames) const override
    {
        return wantInputNames ? juce::StringArray() : juce::StringArray{"Virtual 48k", "Virtual 96k", "Broken"};
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        // Matches by name; the input list is empty, so asking for an input gives -1.
        return device == nullptr ? -1 : getDeviceNames(asInput).indexOf(device->getName());
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String&) override
    {
        if (!getDeviceNames(false).contains(outputName))
            return nullptr;
        // The caller owns the result. "Broken" is created like the 48 kHz device and fails only in
        // open().
        return new VirtualDevice(outputName, getTypeName(), outputName == "Virtual 96k" ? 96000.0 : 48000.0,
                                 outputName == "Virtual 96k" ? 192 : 480);
    }
};

} // namespace apptest
