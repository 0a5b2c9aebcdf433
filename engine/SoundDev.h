#pragma once

// One connected microphone (84 channels at 96000 Hz) and the process-wide registry of them.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

#include "data/files/Metadata.h"
#include "engine/Rings.h"

namespace dorvik
{

// The audio device that microphones capture from. Production wraps the juce::AudioIODevice
// of the ASIO device type; the device closes when its last sharer releases it.
class MicDevice
{
public:
    virtual ~MicDevice() = default;
    virtual juce::StringArray getInputChannelNames() = 0;
    // Returns an empty text on success, else the error.
    virtual juce::String open(const juce::BigInteger& inputChannels, double rate, int bufferSize) = 0;
    virtual void start(juce::AudioIODeviceCallback* callback) = 0;
    virtual void stop() = 0;
    // Steady clock, nanoseconds.
    virtual int64_t nowNanoseconds() = 0;
};

// Owns a JUCE device (and the type that made it); closes the device when destroyed.
class JuceMicDevice : public MicDevice
{
public:
    JuceMicDevice(std::unique_ptr<juce::AudioIODeviceType> type, std::unique_ptr<juce::AudioIODevice> device);
    ~JuceMicDevice() override;
    juce::StringArray getInputChannelNames() override;
    juce::String open(const juce::BigInteger& inputChannels, double rate, int bufferSize) override;
    void start(juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    int64_t nowNanoseconds() override;

private:
    std::unique_ptr<juce::AudioIODeviceType> type;
    std::unique_ptr<juce::AudioIODevice> device;
};

class SoundDev : public MetadataExtractor, public juce::AudioIODeviceCallback
{
public:
    static constexpr int kChannels = 84;
    static constexpr int kBufferSize = 192;
    static constexpr float kRate = 96000.0f;

    SoundDev(std::shared_ptr<MicDevice> device, int channelOffset);
    ~SoundDev() override;

    // Counted open; true when the microphone is open at 96000 Hz. The ring keeps the
    // length of the first successful open.
    bool open(int64_t ringFrames, float rate);
    void start();
    void stop();
    int getStartCount() const { return startCount.load(); }
    int getOpenCount() const { return openCount.load(); }

    // Estimate of the device frame being captured now. Takes no lock.
    int64_t framePosition();

    // The metadata record as the callback last left it. Takes no lock.
    Metadata metadataSnapshot();
    std::string serialText() const;
    juce::String getLastError();
    int getChannelOffset() const { return channelOffset; }
    const std::shared_ptr<MicDevice>& getDevice() const { return device; }

    void audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                          float* const* outputChannelData, int numOutputChannels, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
    void audioDeviceError(const juce::String& errorMessage) override;

    CyclicalBufferWriter<float> ring;
    float rate = kRate;

private:
    int channelOffset;
    std::shared_ptr<MicDevice> device;
    std::mutex errorMutex;
    juce::String lastError;
    // The callback and open: the ring's storage and what they publish.
    std::mutex ringMutex;
    int64_t lastCallbackTime = 0;
    double framesPerMicrosecond = 0.0;
    double bufferPeriod = 0.0;

    // What readers (a host's audio thread, the interface) take without waiting on the callback:
    // published under ringMutex after every buffer, read from the newest of two slots. A slot
    // is rewritten only two publications later, so a reader retries only when it was itself
    // delayed over a whole buffer, never because the callback is inside its copy.
    struct Published
    {
        Metadata record;
        int64_t callbackTime = 0;
        int64_t position = 0;
        double framesPerMicrosecond = 0.0;
        double bufferPeriod = 0.0;
    };
    static constexpr size_t kPublishedWords = (sizeof(Published) + 7) / 8;
    struct Slot
    {
        std::atomic<uint64_t> sequence{0}; // odd while written
        std::array<std::atomic<uint64_t>, kPublishedWords> words{};
    };
    void publish() noexcept;
    Published published() const noexcept;
    std::array<Slot, 2> slots;
    std::atomic<uint64_t> publications{0};
    std::atomic<int> startCount{0};
    std::mutex startMutex;
    int bufferSize = 0;
    int numChannels = 0;
    std::atomic<int> openCount{0};
    std::mutex openMutex;
};

// Finds the microphones once per process by the channel names of the "dorvikan" device.
class DeviceRegistry
{
public:
    using DeviceFactory = std::function<std::shared_ptr<MicDevice>()>;
    // Version words of the first USB microphone; false when there is none.
    using UsbProbe = std::function<bool(uint16_t& version, uint16_t& version2)>;
    using NoticeHook =
        std::function<void(const std::string& title, const std::string& text, const std::string& button)>;

    DeviceRegistry();

    std::vector<std::shared_ptr<SoundDev>> scan();
    void setDeviceFactory(DeviceFactory f);
    void setUsbProbe(UsbProbe p);
    // Must not block: it is called under the registry mutex.
    void setNoticeHook(NoticeHook h);

    static DeviceRegistry& instance();

private:
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SoundDev>> registered;
    bool scanned = false;
    DeviceFactory factory;
    UsbProbe usbProbe;
    NoticeHook notice;
};

// The microphones of this process (scanned on the first call).
std::vector<std::shared_ptr<SoundDev>> deviceRegistry();

// The production device: the ASIO device type's "dorvikan" device, or null.
std::shared_ptr<MicDevice> openDorvikanDevice();

// The serial of a channel name "<hex> <number>", or empty when it does not match.
std::string serialFromChannelName(const std::string& name);

} // namespace dorvik
