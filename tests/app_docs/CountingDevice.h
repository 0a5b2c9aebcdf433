// An output device type for tests: one two-channel device at 48 kHz that counts its starts
// and stops and runs no audio thread (the transport only starts and stops it).
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace docfix
{

// Stands in for real output hardware so that a test can check the transport by the counters alone.
// Rendering is never requested: the callback hears only that the device is about to start or has
// stopped.
class CountingDevice : public juce::AudioIODevice
{
public:
    CountingDevice() : juce::AudioIODevice("Counting", "Counting") {}
    ~CountingDevice() override { current() = nullptr; }

    // Lets a test reach the device although createDevice hands the object itself to its caller.
    // Null until createDevice has run, and null again once the device is destroyed.
    static CountingDevice*& current()
    {
        static CountingDevice* device = nullptr;
        return device;
    }

    juce::StringArray getOutputChannelNames() override { return {"L", "R"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {512}; }
    int getDefaultBufferSize() override { return 512; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override
    {
        opened = true;
        return {};
    }
    void close() override
    {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }
    // Stops first, so a restart without a stop counts as both: two start calls in a row leave
    // starts at 2 and stops at 1, and the first callback is told that it stopped.
    void start(juce::AudioIODeviceCallback* cb) override
    {
        stop();
        ++starts;
        callback = cb;
        if (callback != nullptr)
            callback->audioDeviceAboutToStart(this);
        playing = true;
    }
    void stop() override
    {
        // A stop while idle counts nothing, so close() after stop() leaves stops unchanged.
        if (!playing)
            return;
        ++stops;
        // Cleared before the callback runs, so a stop() made from inside audioDeviceStopped
        // returns at once and is not counted twice.
        playing = false;
        if (callback != nullptr)
            callback->audioDeviceStopped();
        callback = nullptr;
    }
    bool isPlaying() override { return playing; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 512; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    // A bit mask, not a count: 3 sets bits 0 and 1, the channels L and R.
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    int starts = 0;
    int stops = 0;
    bool playing = false;
    bool opened = false;
    juce::AudioIODeviceCallback* callback = nullptr;
};

class CountingType : public juce::AudioIODeviceType
{
public:
    CountingType() : juce::AudioIODeviceType("Counting") {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool) const override { return {"Counting"}; }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice*, bool) const override { return 0; }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice(const juce::String&, const juce::String&) override
    {
        auto* d = new CountingDevice();
        CountingDevice::current() = d;
        return d;
    }
};

} // namespace docfix
