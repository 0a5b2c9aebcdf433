/*
 * Finds microphones behind one multichannel audio device and records each into its own ring. A
 * scan opens the driver, cuts its input channels into groups of kChannels and makes one SoundDev
 * per group with a readable serial; later scans return the same objects. After open and start, the
 * audio callback writes each block to the ring and publishes a snapshot of metadata, time and
 * write position. Other threads read that snapshot without a lock to get the metadata or to
 * estimate the current frame between callbacks.
 */
#include "engine/SoundDev.h"

#include "data/usb/UsbMic.h"
#include "platform/juce_asio/AsioDeviceType.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>
#include <type_traits>

namespace dorvik
{

// ---------------------------------------------------------------------------------------------

JuceMicDevice::JuceMicDevice(std::unique_ptr<juce::AudioIODeviceType> t, std::unique_ptr<juce::AudioIODevice> d)
    : type(std::move(t)),
      device(std::move(d))
{}

JuceMicDevice::~JuceMicDevice()
{
    if (device != nullptr)
        device->close();
    // The device is destroyed before the type that created it, hence the explicit order.
    device.reset();
    type.reset();
}

juce::StringArray JuceMicDevice::getInputChannelNames()
{
    return device->getInputChannelNames();
}

juce::String JuceMicDevice::open(const juce::BigInteger& inputChannels, double rate, int bufferSize)
{
    // The empty set asks for no output channels.
    return device->open(inputChannels, juce::BigInteger(), rate, bufferSize);
}

void JuceMicDevice::start(juce::AudioIODeviceCallback* callback)
{
    device->start(callback);
}

void JuceMicDevice::stop()
{
    device->stop();
}

int64_t JuceMicDevice::nowNanoseconds()
{
    // A steady clock never steps back with the wall clock, so framePosition can subtract two
    // readings.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------------------------

SoundDev::SoundDev(std::shared_ptr<MicDevice> d, int offset) : channelOffset(offset), device(std::move(d))
{
    reset(kChannels);
    bitDepth = 24;
    setGain(0.0f);
    // Gives readers a complete record before the first open or callback.
    publish();
}

SoundDev::~SoundDev()
{
    // The shared device closes with its last sharer; a running device must not call back
    // into this object.
    std::lock_guard<std::mutex> lock(startMutex);
    if (startCount.load() > 0 && device != nullptr)
        device->stop();
}

// Only the first open sets the format, sizes the ring and opens the device. Later ones just raise
// the count and report whether the rate is 96000; their ringFrames has no effect.
bool SoundDev::open(int64_t ringFrames, float requestedRate)
{
    (void)requestedRate;
    std::lock_guard<std::mutex> lock(openMutex);
    if (openCount.fetch_add(1) > 0)
        return rate == 96000.0f;
    if (device == nullptr)
    {
        openCount.fetch_sub(1);
        return false;
    }
    {
        // The callback writes the ring under the same lock, so it cannot meet storage that is
        // being replaced. The lock also keeps the publish below from overlapping the callback's.
        std::lock_guard<std::mutex> ringLock(ringMutex);
        rate = 96000.0f;
        numChannels = kChannels;
        bufferSize = kBufferSize;
        bufferPeriod = double(kBufferSize);
        framesPerMicrosecond = double(rate) / 1000000.0;
        ring.setNumChannels(kChannels);
        ring.resize(std::max<int64_t>(ringFrames, 0));
        publish();
    }
    juce::BigInteger inputs;
    // Selects this microphone's own channels: the second group starts at bit kChannels.
    inputs.setRange(channelOffset, kChannels, true);
    const juce::String error = device->open(inputs, double(rate), kBufferSize);
    {
        // Taken only after device->open has returned, so an audioDeviceError raised during the
        // open can take the lock. A successful open clears the text.
        std::lock_guard<std::mutex> errorLock(errorMutex);
        lastError = error;
    }
    if (error.isNotEmpty())
    {
        // Gives the count back so that the next open runs the whole setup again.
        openCount.fetch_sub(1);
        return false;
    }
    return true;
}

void SoundDev::start()
{
    std::lock_guard<std::mutex> lock(startMutex);
    // Only the change from 0 to 1 starts the device. The count rises even without a device, so
    // that each stop still has its match.
    if (startCount.fetch_add(1) == 0 && device != nullptr)
        device->start(this);
}

void SoundDev::stop()
{
    std::lock_guard<std::mutex> lock(startMutex);
    // A stop without a matching start is ignored and cannot drive the count below zero.
    if (startCount.load() <= 0)
        return;
    if (startCount.fetch_sub(1) == 1 && device != nullptr)
        device->stop();
}

// Publishes through two slots, each guarded by a sequence number that is odd while the slot is
// being written. Publication 6 goes to slot 0 while readers still use number 5 in slot 1, so a
// reader seldom has to retry. There may be one writer at a time: open and the callback both hold
// ringMutex here.
void SoundDev::publish() noexcept
{
    static_assert(std::is_trivially_copyable_v<Published>);
    Published p;
    p.record = static_cast<const Metadata&>(*this);
    p.callbackTime = lastCallbackTime;
    p.position = ring.getPosition();
    p.framesPerMicrosecond = framesPerMicrosecond;
    p.bufferPeriod = bufferPeriod;
    uint64_t raw[kPublishedWords] = {};
    std::memcpy(raw, &p, sizeof p);

    const uint64_t next = publications.load(std::memory_order_relaxed) + 1;
    Slot& slot = slots[next & 1];
    const uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
    // The odd mark has to be visible before any new word is; the release fence after it ensures
    // that.
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kPublishedWords; ++i)
        slot.words[i].store(raw[i], std::memory_order_relaxed);
    // Even again. The release order shows the finished words to a reader that sees this number.
    slot.sequence.store(sequence + 2, std::memory_order_release);
    publications.store(next, std::memory_order_release);
}

// Copies the newest slot and keeps the copy only if its sequence number was even and did not
// change meanwhile. Otherwise it starts over from the newest publication, so the result never
// mixes two records.
SoundDev::Published SoundDev::published() const noexcept
{
    uint64_t raw[kPublishedWords];
    for (;;)
    {
        const Slot& slot = slots[publications.load(std::memory_order_acquire) & 1];
        const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        if ((sequence & 1) != 0)
            continue; // lapped: the newest publication is in the other slot by now
        for (size_t i = 0; i < kPublishedWords; ++i)
            raw[i] = slot.words[i].load(std::memory_order_relaxed);
        // Keeps the word loads ahead of the second look at the sequence number.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) == sequence)
            break;
    }
    Published p;
    std::memcpy(&p, raw, sizeof p);
    return p;
}

int64_t SoundDev::framePosition()
{
    const int64_t now = device != nullptr ? device->nowNanoseconds() : 0;
    const Published p = published();
    const int64_t last = p.callbackTime;
    const int64_t w = p.position;
    const double fpm = p.framesPerMicrosecond;
    const double bp = p.bufferPeriod;
    // Without a positive rate there is nothing to extrapolate; the negated test also catches NaN.
    if (!(fpm > 0.0))
        return w;
    const double elapsed = double((now - last) / 1000);
    const double period = bp / fpm;
    double d = std::trunc(elapsed - period);
    // A callback between reading the clock and the snapshot can make elapsed negative; this limit
    // absorbs it.
    if (d < -period)
        d = std::trunc(-period);
    else if (bp != 0.0 && d > 2.0 * period)
        d = std::trunc(2.0 * period);
    return w + int64_t(d * fpm);
}

Metadata SoundDev::metadataSnapshot()
{
    // The constructor publishes before scan fills in the serial, so the published record may lack
    // it.
    Metadata m = published().record;
    // The registry sets the serial once, before the microphone is shared.
    std::memcpy(m.serial, serial, sizeof m.serial);
    return m;
}

std::string SoundDev::serialText() const
{
    // The length is bounded at 16, the most characters that scan copies.
    return std::string(serial, strnlen(serial, 16));
}

juce::String SoundDev::getLastError()
{
    std::lock_guard<std::mutex> lock(errorMutex);
    return lastError;
}

void SoundDev::audioDeviceError(const juce::String& errorMessage)
{
    std::lock_guard<std::mutex> lock(errorMutex);
    lastError = errorMessage;
}

void SoundDev::audioDeviceIOCallbackWithContext(const float* const* in, int c, float* const* out, int nOut, int n,
                                                const juce::AudioIODeviceCallbackContext&)
{
    for (int i = 0; i < nOut; ++i)
        if (out != nullptr && out[i] != nullptr && n > 0)
            std::fill(out[i], out[i] + n, 0.0f);
    // An empty block leaves time and position as last published.
    if (n <= 0)
        return;
    std::lock_guard<std::mutex> lock(ringMutex);
    lastCallbackTime = device != nullptr ? device->nowNanoseconds() : 0;
    // At most 84 channels are copied; missing channels (fewer buffers or null ones) are zero.
    const int used = in != nullptr ? std::clamp(c, 0, kChannels) : 0;
    int consumed = 0;
    ring.write(n, [&](int count, float* dst) {
        if (dst != nullptr)
        {
            for (int f = 0; f < count; ++f)
            {
                float* frame = dst + int64_t(f) * kChannels;
                for (int ch = 0; ch < used; ++ch)
                    frame[ch] = in[ch] != nullptr ? in[ch][consumed + f] : 0.0f;
                std::fill(frame + used, frame + kChannels, 0.0f);
            }
            // Runs on each stored piece before ring.write moves the position past these frames.
            decodeLsbMetadata(dst, count);
        }
        // Counts pieces that are not stored too. A block of 512 into a ring of 480 first skips 32
        // frames, and copying must then begin at input frame 32.
        consumed += count;
    });
    // Comes after the write, so that the published time and position belong to the same block.
    publish();
}

// ---------------------------------------------------------------------------------------------

std::string serialFromChannelName(const std::string& name)
{
    // Hex digits, one space and a decimal number must fill the whole name: "00A1 12" gives "00A1",
    // other forms give an empty text.
    static const std::regex pattern("^([0-9a-fA-F]+) [0-9]+$", std::regex::ECMAScript);
    std::smatch m;
    if (std::regex_match(name, m, pattern))
        return m[1].str();
    return {};
}

namespace
{
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
} // namespace

// Returns null on any failure, exceptions included; scan takes that as no audio device. On success
// the type travels with the device, which must not outlive it.
std::shared_ptr<MicDevice> openDorvikanDevice()
{
    try
    {
        {
            // Scans the platform's device types once (the result is not used).
            juce::AudioDeviceManager manager;
            manager.initialise(84, 0, nullptr, false);
        }
        std::unique_ptr<juce::AudioIODeviceType> type(createAudioIODeviceType_ASIO());
        if (type == nullptr)
            return nullptr;
        // JUCE requires a scan before createDevice.
        type->scanForDevices();
        // JUCE's ALSA type keeps ALSA quiet only while it exists; the driver's PortAudio then
        // probes every card that is absent. Quiet while it does, ALSA's default afterwards
        // (as JUCE leaves it).
        snd_lib_error_set_handler(&quietAlsa);
        std::unique_ptr<juce::AudioIODevice> device(type->createDevice("", "dorvikan"));
        snd_lib_error_set_handler(nullptr);
        if (device == nullptr)
            return nullptr;
        return std::make_shared<JuceMicDevice>(std::move(type), std::move(device));
    }
    catch (...)
    {
        return nullptr;
    }
}

DeviceRegistry::DeviceRegistry()
    : factory(openDorvikanDevice),
      usbProbe([](uint16_t& version, uint16_t& version2) {
          try
          {
              // The default probe reports the first listed microphone; an empty list or an
              // exception counts as none.
              UsbMicDeviceList list;
              if (list.empty())
                  return false;
              version = list[0].version;
              version2 = list[0].version2;
              return true;
          }
          catch (...)
          {
              return false;
          }
      })
{}

DeviceRegistry& DeviceRegistry::instance()
{
    static DeviceRegistry registry;
    return registry;
}

// Matters only before the first scan, which keeps its result.
void DeviceRegistry::setDeviceFactory(DeviceFactory f)
{
    std::lock_guard<std::mutex> lock(mutex);
    factory = std::move(f);
}

void DeviceRegistry::setUsbProbe(UsbProbe p)
{
    std::lock_guard<std::mutex> lock(mutex);
    usbProbe = std::move(p);
}

void DeviceRegistry::setNoticeHook(NoticeHook h)
{
    std::lock_guard<std::mutex> lock(mutex);
    notice = std::move(h);
}

// Probes the hardware on the first call only. The factory, probe and notice hook run with the
// mutex held, so they must not call back into the registry.
std::vector<std::shared_ptr<SoundDev>> DeviceRegistry::scan()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<SoundDev>> result;
    if (scanned)
    {
        for (auto& entry : registered)
            result.push_back(entry.second);
        return result;
    }
    std::shared_ptr<MicDevice> device = factory ? factory() : nullptr;
    if (device != nullptr)
    {
        juce::StringArray names;
        try
        {
            // If this throws, names stays empty, no group is formed and the USB probe gets its
            // turn.
            names = device->getInputChannelNames();
        }
        catch (...)
        {}
        // Names short of a full group are dropped: at 84 channels each, 200 names make 2 groups.
        const int groups = names.size() / SoundDev::kChannels;
        for (int m = 0; m < groups; ++m)
        {
            const std::string serial = serialFromChannelName(names[m * SoundDev::kChannels].toStdString());
            if (serial.empty())
                continue;
            auto it = registered.find(serial);
            if (it != registered.end())
                result.push_back(it->second);
            // All groups share the one device and differ in their channel offset.
            auto mic = std::make_shared<SoundDev>(device, m * SoundDev::kChannels);
            const size_t len = std::min<size_t>(serial.size(), 16);
            std::memcpy(mic->serial, serial.data(), len);
            mic->serial[len] = '\0';
            result.push_back(mic);
            if (it == registered.end())
                registered.emplace(serial, mic);
        }
    }
    // Reached with no microphone from the audio driver; the USB list may still show one that needs
    // the notice.
    if (result.empty() && usbProbe)
    {
        uint16_t version = 0, version2 = 0;
        // version2 forms the upper 16 bits, so only version2 = 0 with version = 0x0100 gives 256.
        if (usbProbe(version, version2) && ((uint32_t(version2) << 16) | version) == 256u && notice)
            notice("Note", "The connected microphone requires a firmware update", "OK");
    }
    scanned = true;
    return result;
}

std::vector<std::shared_ptr<SoundDev>> deviceRegistry()
{
    return DeviceRegistry::instance().scan();
}

} // namespace dorvik
