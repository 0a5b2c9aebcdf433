/*
 * Replaces the audio hardware in tests: it records what open, start and stop receive and passes
 * samples to the callback given to start, on the thread that calls deliver. Before a start there
 * is no callback and the samples go nowhere. Time stands still until a test changes the clock
 * value.
 */
#pragma once

// In-process device double with a virtual clock: exact frame counts, stalls, drift, errors.

#include "engine/SoundDev.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace coretest
{

class FakeDevice : public dorvik::MicDevice
{
public:
    explicit FakeDevice(juce::StringArray names) : names(std::move(names)) {}

    juce::StringArray getInputChannelNames() override { return names; }
    // The arguments are recorded and the attempt counted even when openError makes it fail; an
    // empty string means success.
    juce::String open(const juce::BigInteger& inputs, double rate, int bufferSize) override
    {
        ++opens;
        openedInputs = inputs;
        openedRate = rate;
        openedBuffer = bufferSize;
        return openError;
    }
    void start(juce::AudioIODeviceCallback* cb) override
    {
        ++starts;
        // Stored before running is set, so a thread that sees running as true also finds the
        // callback.
        callback.store(cb);
        running.store(true);
    }
    void stop() override
    {
        ++stops;
        // The callback pointer stays, so a delivery after stop still reaches it.
        running.store(false);
    }
    int64_t nowNanoseconds() override { return now.load(); }

    // Delivers n frames of channels (the callback sees the given channel count).
    void deliver(int n, int channelsShown, const std::function<float(int64_t frame, int ch)>& value)
    {
        std::vector<std::vector<float>> data(size_t(std::max(channelsShown, 0)), std::vector<float>(size_t(n)));
        std::vector<const float*> ptrs;
        for (int c = 0; c < channelsShown; ++c)
        {
            // The generator gets a frame number that runs on across deliveries: after 192 frames,
            // the next call starts at 192. Frames sent through deliverRaw directly are not
            // counted.
            for (int i = 0; i < n; ++i)
                data[size_t(c)][size_t(i)] = value(delivered + i, c);
            ptrs.push_back(data[size_t(c)].data());
        }
        delivered += n;
        deliverRaw(ptrs.empty() ? nullptr : ptrs.data(), channelsShown, n);
    }
    void deliverRaw(const float* const* ptrs, int c, int n)
    {
        juce::AudioIODeviceCallbackContext ctx;
        if (auto* cb = callback.load())
            cb->audioDeviceIOCallbackWithContext(ptrs, c, nullptr, 0, n, ctx);
    }

    juce::StringArray names;
    juce::String openError;
    std::atomic<int> opens{0}, starts{0}, stops{0};
    std::atomic<bool> running{false};
    std::atomic<juce::AudioIODeviceCallback*> callback{nullptr};
    std::atomic<int64_t> now{1000000000};
    juce::BigInteger openedInputs;
    double openedRate = 0;
    int openedBuffer = 0;
    int64_t delivered = 0;
    // Optional; the destructor sets it, which shows a test when the last owner let the device go.
    std::atomic<bool>* closedFlag = nullptr;
    ~FakeDevice() override
    {
        if (closedFlag)
            closedFlag->store(true);
    }
};

// Channel names of microphones with the given serials, 84 each.
inline juce::StringArray micNames(const std::vector<std::string>& serials, int extra = 0)
{
    // Serial 0A1B gives "0A1B 1" to "0A1B 84"; two serials with extra = 2 give 170 names, ending
    // in "Extra 0" and "Extra 1".
    juce::StringArray names;
    for (const auto& s : serials)
        for (int c = 1; c <= 84; ++c)
            names.add(juce::String(s) + " " + juce::String(c));
    for (int i = 0; i < extra; ++i)
        names.add("Extra " + juce::String(i));
    return names;
}

} // namespace coretest
