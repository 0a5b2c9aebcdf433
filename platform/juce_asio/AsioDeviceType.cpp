/*
 * Presents the registered ASIO drivers to JUCE as audio devices. The device type reads the driver
 * list, loads the chosen module and hands the module and its driver object to a device. Opening a
 * device sets the rate, claims a callback slot and creates the driver's buffers; starting it
 * publishes the JUCE callback and then runs the driver. The driver's thread enters through the
 * slot's static functions, which look up the device and pass one buffer half to that callback.
 * Stopping comes before disposing of the buffers, and closing does both in that order.
 */
#include "platform/juce_asio/AsioDeviceType.h"

#include "platform/asio/AsioDrivers.h"

#include <array>
#include <atomic>
#include <utility>

namespace dorvik
{
namespace
{

class AsioDevice;

// ASIO callbacks carry no user data: each open device takes one slot of fixed callbacks.
constexpr int kSlots = 8;
// A null entry is a free slot. open() claims one, releaseSlot() clears it, and the driver's thread
// reads it in the static callbacks, hence the atomics.
std::array<std::atomic<AsioDevice*>, kSlots> slotDevices{};

// ASIO can be asked about one rate at a time but lists none, so these are tried in turn. open()
// asks the driver itself and also takes a rate that is not in this table.
constexpr double kCandidateRates[] = {22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

juce::String asioErrorText(ASIOError e)
{
    switch (e)
    {
    case ASE_NotPresent:
        return "hardware not present";
    case ASE_HWMalfunction:
        return "hardware malfunction";
    case ASE_InvalidParameter:
        return "invalid parameter";
    case ASE_InvalidMode:
        return "invalid mode";
    case ASE_SPNotAdvancing:
        return "sample clock not advancing";
    case ASE_NoClock:
        return "no clock";
    case ASE_NoMemory:
        return "out of memory";
    default:
        return "error " + juce::String(e);
    }
}

class AsioDevice final : public juce::AudioIODevice
{
public:
    // Asks the driver once for its channel names, preferred size and rate. A failed channel query
    // leaves a device with no channels; a failed size query leaves preferredSize 0, for which
    // getDefaultBufferSize() gives 192.
    AsioDevice(const juce::String& deviceName, asio::DriverInstance driverInstance)
        : juce::AudioIODevice(deviceName, "ASIO"),
          instance(std::move(driverInstance)),
          driver(instance.driver)
    {
        driver->init(nullptr);
        int32_t ins = 0, outs = 0;
        if (driver->getChannels(&ins, &outs) != ASE_OK)
            ins = outs = 0;
        for (int32_t c = 0; c < ins; ++c)
            inputNames.add(channelName(c, true));
        for (int32_t c = 0; c < outs; ++c)
            outputNames.add(channelName(c, false));
        int32_t minSize = 0, maxSize = 0, granularity = 0;
        if (driver->getBufferSize(&minSize, &maxSize, &preferredSize, &granularity) != ASE_OK)
            preferredSize = 0;
        ASIOSampleRate rate = 0;
        if (driver->getSampleRate(&rate) == ASE_OK)
            currentRate = rate;
    }

    ~AsioDevice() override
    {
        // close() still calls through the driver pointer, so it has to run before the instance is
        // reset.
        close();
        instance.reset();
    }

    juce::StringArray getOutputChannelNames() override { return outputNames; }
    juce::StringArray getInputChannelNames() override { return inputNames; }

    juce::Array<double> getAvailableSampleRates() override
    {
        juce::Array<double> rates;
        for (double r : kCandidateRates)
            if (driver->canSampleRate(r) == ASE_OK)
                rates.add(r);
        return rates;
    }

    juce::Array<int> getAvailableBufferSizes() override
    {
        juce::Array<int> sizes;
        int32_t minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        if (driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK)
            return sizes;
        // A negative granularity means sizes that double from the minimum: 64 to 512 gives 64,
        // 128, 256, 512.
        if (granularity < 0)
        {
            for (int s = std::max(1, static_cast<int>(minSize)); s <= maxSize; s *= 2)
                sizes.add(s);
        }
        else
        {
            // Steps are at least 16 frames, so a granularity of 0 or 1 neither stalls the loop nor
            // floods the list. The first size is the minimum rounded up to a step: minimum 100
            // with step 16 starts at 112.
            const int step = std::max(16, static_cast<int>(granularity));
            for (int s = ((minSize + step - 1) / step) * step; s <= maxSize; s += step)
                sizes.add(s);
        }
        // The minimum and the preferred size may lie off the grid above (the 100 in that example),
        // so they are added separately and the list is sorted afterwards.
        sizes.addIfNotAlreadyThere(minSize);
        sizes.addIfNotAlreadyThere(preferred);
        sizes.sort();
        return sizes;
    }

    int getDefaultBufferSize() override { return preferredSize > 0 ? preferredSize : 192; }

    // Returns an empty string on success, else the text also kept in lastError. The slot is
    // claimed after all the checks, so the earlier returns have no slot or buffers to give back.
    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double rate,
                      int bufferSizeSamples) override
    {
        close();
        lastError.clear();

        juce::BigInteger ins = inputChannels, outs = outputChannels;
        // Clears the bits for channels the driver does not have. With 2 inputs and bits 0 to 3
        // set, the highest bit is 3, so 3 + 1 - 2 = 2 bits are cleared from bit 2 on. An empty
        // mask has highest bit -1, and the count is held at 0.
        ins.setRange(inputNames.size(), std::max(0, ins.getHighestBit() + 1 - inputNames.size()), false);
        outs.setRange(outputNames.size(), std::max(0, outs.getHighestBit() + 1 - outputNames.size()), false);

        // The rate first: the driver opens its streams at its rate in createBuffers.
        if (rate > 0)
        {
            if (driver->canSampleRate(rate) != ASE_OK || driver->setSampleRate(rate) != ASE_OK)
                return lastError = "The ASIO driver does not support the rate " + juce::String(rate) + " Hz";
        }
        ASIOSampleRate actualRate = 0;
        // Read back rather than assumed: with a requested rate of 0 or less the driver keeps its
        // own rate, which is then the one reported.
        currentRate = driver->getSampleRate(&actualRate) == ASE_OK ? actualRate : rate;
        currentSize = bufferSizeSamples > 0 ? bufferSizeSamples : getDefaultBufferSize();

        infos.clear();
        // Inputs go first, then outputs, and bufferSwitch() relies on that order. Inputs 0 and 2
        // with output 1 give in 0, in 2, out 1, so the outputs start at index numInputs = 2.
        for (int c = ins.findNextSetBit(0); c >= 0; c = ins.findNextSetBit(c + 1))
            infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
        const size_t numInputs = infos.size();
        for (int c = outs.findNextSetBit(0); c >= 0; c = outs.findNextSetBit(c + 1))
            infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
        if (infos.empty())
            return lastError = "No channels are selected";

        // bufferSwitch() hands the driver's memory to JUCE as float without converting it, so a
        // single selected channel of another type refuses the whole open.
        for (const auto& b : infos)
        {
            ASIOChannelInfo info{};
            info.channel = b.channelNum;
            info.isInput = b.isInput;
            if (driver->getChannelInfo(&info) != ASE_OK || info.type != ASIOSTFloat32LSB)
                return lastError = "The ASIO driver's sample type is not supported";
        }

        // The slot is claimed before createBuffers, because its number decides which callbacks the
        // driver is given.
        slot = -1;
        for (int i = 0; i < kSlots && slot < 0; ++i)
        {
            // A failed exchange overwrites expected with the slot's owner, so it starts as null
            // again for each slot.
            AsioDevice* expected = nullptr;
            if (slotDevices[static_cast<size_t>(i)].compare_exchange_strong(expected, this))
                slot = i;
        }
        if (slot < 0)
            return lastError = "Too many ASIO devices are open";

        ASIOCallbacks callbacks = slotCallbacks(slot);
        const ASIOError e = driver->createBuffers(infos.data(), static_cast<int32_t>(infos.size()),
                                                  static_cast<int32_t>(currentSize), &callbacks);
        if (e != ASE_OK)
        {
            // Zero-filled, so a driver that writes no message adds nothing to the error. The text
            // is read before disposeBuffers, ahead of any further driver call.
            char text[kAsioErrorMessageSize] = {};
            driver->getErrorMessage(text);
            lastError = "The ASIO driver cannot create its buffers (" + asioErrorText(e) + ")";
            if (text[0] != 0)
                lastError << ": " << text;
            driver->disposeBuffers();
            releaseSlot();
            return lastError;
        }

        // Sized here, before the driver is started, so that bufferSwitch() fills in the pointers
        // without allocating on the driver's thread.
        inputPointers.assign(numInputs, nullptr);
        outputPointers.assign(infos.size() - numInputs, nullptr);
        activeInputs = ins;
        activeOutputs = outs;
        int32_t inLatency = 0, outLatency = 0;
        if (driver->getLatencies(&inLatency, &outLatency) == ASE_OK)
            inputLatency = inLatency, outputLatency = outLatency;
        opened = true;
        reopenBuffers = false;
        return {};
    }

    void close() override
    {
        // The driver has to stop before its buffers go. stop() does nothing on a device that is
        // not playing, so close() may be called in any state.
        stop();
        if (!opened)
            return;
        driver->disposeBuffers();
        // Released after disposeBuffers, so no other device takes the slot while this driver still
        // holds its callbacks.
        releaseSlot();
        opened = false;
        activeInputs.clear();
        activeOutputs.clear();
    }

    bool isOpen() override { return opened; }

    void start(juce::AudioIODeviceCallback* callback) override
    {
        if (!opened || callback == nullptr)
            return;
        // Ends a run already in progress, so its callback gets audioDeviceStopped before the new
        // one is prepared.
        stop();
        // Called before the callback is published below, so no audio block can reach it
        // unprepared.
        callback->audioDeviceAboutToStart(this);
        {
            const juce::ScopedLock lock(callbackLock);
            currentCallback = callback;
        }
        // After a stop that found the device gone, its streams are opened again first (a
        // microphone back under the same name, a server started again).
        ASIOError e = ASE_OK;
        if (reopenBuffers)
        {
            // The same slot and channel list are used again. If this fails, reopenBuffers stays
            // true and the next start() tries once more.
            ASIOCallbacks callbacks = slotCallbacks(slot);
            e = driver->createBuffers(infos.data(), static_cast<int32_t>(infos.size()),
                                      static_cast<int32_t>(currentSize), &callbacks);
            if (e == ASE_OK)
                reopenBuffers = false;
        }
        if (e == ASE_OK)
            e = driver->start();
        if (e != ASE_OK)
        {
            char text[kAsioErrorMessageSize] = {};
            driver->getErrorMessage(text);
            lastError = "The ASIO driver cannot start (" + asioErrorText(e) + ")";
            if (text[0] != 0)
                lastError << ": " << text;
            {
                // The callback is withdrawn first and told afterwards, outside the lock. Its
                // audioDeviceStopped pairs with the audioDeviceAboutToStart above.
                const juce::ScopedLock lock(callbackLock);
                currentCallback = nullptr;
            }
            callback->audioDeviceError(lastError);
            callback->audioDeviceStopped();
            return;
        }
        playing = true;
    }

    void stop() override
    {
        if (!playing)
            return;
        // The driver's stop waits for its capture callbacks; our lock is not held meanwhile.
        const ASIOError e = driver->stop();
        playing = false;
        juce::AudioIODeviceCallback* old = nullptr;
        {
            // bufferSwitch() holds this lock through the whole callback, so the swap waits for a
            // running block. After it no block reaches the old callback, and audioDeviceStopped
            // can follow.
            const juce::ScopedLock lock(callbackLock);
            old = std::exchange(currentCallback, nullptr);
        }
        if (e != ASE_OK)
        {
            char text[kAsioErrorMessageSize] = {};
            driver->getErrorMessage(text);
            lastError = "The ASIO driver cannot stop (" + asioErrorText(e) + ")";
            if (text[0] != 0)
                lastError << ": " << text;
            reopenBuffers = opened;
            if (old != nullptr)
                old->audioDeviceError(lastError);
        }
        if (old != nullptr)
            old->audioDeviceStopped();
    }

    bool isPlaying() override { return playing; }
    juce::String getLastError() override { return lastError; }
    int getCurrentBufferSizeSamples() override { return currentSize; }
    double getCurrentSampleRate() override { return currentRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return outputLatency; }
    int getInputLatencyInSamples() override { return inputLatency; }

    // On the driver's thread.
    void bufferSwitch(int32_t index)
    {
        // ASIO buffers come in two halves; index says which one to process now.
        const int half = index & 1;
        const size_t numInputs = inputPointers.size();
        // Looked up again for each block because the halves alternate.
        for (size_t i = 0; i < numInputs; ++i)
            inputPointers[i] = static_cast<const float*>(infos[i].buffers[half]);
        for (size_t j = 0; j < outputPointers.size(); ++j)
            outputPointers[j] = static_cast<float*>(infos[numInputs + j].buffers[half]);

        // Held until the callback returns, which is what lets stop() detach it without cutting
        // into a block.
        const juce::ScopedLock lock(callbackLock);
        if (currentCallback != nullptr)
        {
            ASIOSamples position{};
            ASIOTimeStamp stamp{};
            uint64_t hostTime = 0;
            juce::AudioIODeviceCallbackContext context;
            // The call is made for its time stamp; the position is not passed on. When it fails,
            // hostTimeNs is left unset.
            if (driver->getSamplePosition(&position, &stamp) == ASE_OK)
            {
                hostTime = static_cast<uint64_t>(asioToInt64(stamp.hi, stamp.lo));
                context.hostTimeNs = &hostTime;
            }
            currentCallback->audioDeviceIOCallbackWithContext(
                inputPointers.data(), static_cast<int>(numInputs), outputPointers.data(),
                static_cast<int>(outputPointers.size()), currentSize, context);
        }
        else
        {
            // With no callback attached the outputs are silenced, or the half would play its old
            // contents again.
            for (float* out : outputPointers)
                juce::FloatVectorOperations::clear(out, currentSize);
        }
    }

private:
    // Falls back to a name counted from 1 when the driver gives none: input channel 0 becomes
    // "Input 1".
    juce::String channelName(int32_t c, bool input)
    {
        ASIOChannelInfo info{};
        info.channel = c;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        if (driver->getChannelInfo(&info) != ASE_OK)
            return (input ? "Input " : "Output ") + juce::String(c + 1);
        // fromUTF8 reads up to a NUL, so one is forced in case the driver filled the whole field.
        info.name[kAsioChannelNameSize - 1] = 0;
        return juce::String::fromUTF8(info.name);
    }

    void releaseSlot()
    {
        if (slot >= 0)
            slotDevices[static_cast<size_t>(slot)].store(nullptr);
        slot = -1;
    }

    // The slot number is compiled into each function, which stands in for the missing user data. A
    // call that finds its slot empty is ignored.
    template <int N>
    static void bufferSwitchSlot(int32_t index, ASIOBool)
    {
        if (AsioDevice* d = slotDevices[N].load())
            d->bufferSwitch(index);
    }
    template <int N>
    static ASIOTime* bufferSwitchTimeInfoSlot(ASIOTime* params, int32_t index, ASIOBool direct)
    {
        bufferSwitchSlot<N>(index, direct);
        return params;
    }
    static void sampleRateDidChange(ASIOSampleRate) {}
    // 0 tells the driver that a selector or request is not supported, time info included, so it is
    // expected to use the plain bufferSwitch.
    static int32_t asioMessage(int32_t, int32_t, void*, double*) { return 0; }

    // Expands to one table row per slot, N = 0 to 7, and picks a row at run time. slotIndex must
    // be a claimed slot, as -1 would read outside the table.
    template <int... N>
    static ASIOCallbacks makeCallbacks(int slotIndex, std::integer_sequence<int, N...>)
    {
        ASIOCallbacks table[] = {
            {&bufferSwitchSlot<N>, &sampleRateDidChange, &asioMessage, &bufferSwitchTimeInfoSlot<N>}...};
        return table[slotIndex];
    }
    static ASIOCallbacks slotCallbacks(int slotIndex)
    {
        return makeCallbacks(slotIndex, std::make_integer_sequence<int, kSlots>{});
    }

    // Declared before driver, which is initialised from it and points to the same object.
    asio::DriverInstance instance;
    IASIO* driver;
    juce::StringArray inputNames, outputNames;
    int32_t preferredSize = 0;
    double currentRate = 0;
    int currentSize = 0;
    int inputLatency = 0, outputLatency = 0;
    juce::String lastError;
    // Kept after open(): bufferSwitch() reads the buffer addresses from it, and start() may pass
    // it to createBuffers again.
    std::vector<ASIOBufferInfo> infos;
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
    juce::BigInteger activeInputs, activeOutputs;
    juce::CriticalSection callbackLock;
    juce::AudioIODeviceCallback* currentCallback = nullptr;
    int slot = -1;
    // True while the driver's buffers and a slot are held; playing is set only within that time.
    bool opened = false;
    bool playing = false;
    // Set when the driver reports an error on stopping; the next start() then creates the buffers
    // again first.
    bool reopenBuffers = false;
};

// drivers and names are filled together by scanForDevices() and share their indices, so an index
// found in names is used directly in drivers.
class AsioDeviceType final : public juce::AudioIODeviceType
{
public:
    AsioDeviceType() : juce::AudioIODeviceType("ASIO") {}

    void scanForDevices() override
    {
        drivers = asio::listDrivers(registry::Store());
        names.clear();
        for (const auto& d : drivers)
            names.add(juce::String::fromUTF8(d.name.c_str()));
        scanned = true;
    }

    juce::StringArray getDeviceNames(bool) const override { return names; }
    int getDefaultDeviceIndex(bool) const override { return names.isEmpty() ? -1 : 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool) const override
    {
        return device != nullptr ? names.indexOf(device->getName()) : -1;
    }
    // One ASIO driver serves both directions, so the bool arguments above make no difference and
    // createDevice() makes one device for both names.
    bool hasSeparateInputsAndOutputs() const override { return false; }

    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                      const juce::String& inputDeviceName) override
    {
        // Lets a device be created by name without an earlier scan.
        if (!scanned)
            scanForDevices();
        // The input name wins when both are given. An unknown name, a failed load or a failed
        // creation each give null, and the error text is dropped.
        const juce::String name = inputDeviceName.isNotEmpty() ? inputDeviceName : outputDeviceName;
        const int index = names.indexOf(name);
        if (index < 0)
            return nullptr;
        const auto& entry = drivers[static_cast<size_t>(index)];
        std::string error;
        auto module = asio::DriverModule::load(entry.modulePath, error);
        if (!module)
            return nullptr;
        IASIO* driver = module->createDriver(entry.clsid, error);
        if (driver == nullptr)
            return nullptr;
        // The module moves into the instance along with the driver, whose code lives in that
        // module and needs it loaded.
        return new AsioDevice(name, asio::DriverInstance(std::move(module), driver));
    }

private:
    std::vector<asio::DriverEntry> drivers;
    juce::StringArray names;
    bool scanned = false;
};

} // namespace

juce::AudioIODeviceType* createAudioIODeviceType_ASIO()
{
    return new AsioDeviceType();
}

} // namespace dorvik
