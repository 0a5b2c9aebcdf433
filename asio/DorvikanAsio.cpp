/*
 * An ASIO driver that records microphones through PortAudio. The constructor lists the matching
 * input devices; createBuffers lays out the host's double buffers and opens one stream for each
 * microphone the host uses, and start runs them. PortAudio's callbacks reach deliver, which sorts
 * the interleaved samples into the current half and calls the host's bufferSwitch once each open
 * stream has delivered. JackWatch and isDead notice a lost microphone or server and set flags that
 * the other methods check before they touch a stream. After a server loss, the next createBuffers
 * goes on with a fresh copy of PortAudio.
 */
#include "asio/DorvikanAsio.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <new>

namespace
{

// deviceLabel turns down devices of any other host API.
constexpr PaHostApiTypeId kCaptureApis[] = {paJACK, paALSA};

template <typename F>
bool resolve(void* module, const char* name, F& f)
{
    // The cast takes its type from the caller's variable, so that variable must be declared with
    // the symbol's real signature; nothing checks it.
    f = reinterpret_cast<F>(dlsym(module, name));
    return f != nullptr;
}

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

// Copies text into a host buffer of `size` bytes: at most size - 1 characters and a zero.
void copyText(char* target, const std::string& text, size_t size)
{
    // size must be at least 1, since size - 1 would wrap around for 0.
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(target, text.data(), n);
    target[n] = 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------

dorvikan_ASIO::PortAudio dorvikan_ASIO::PortAudio::linked()
{
    // Uses the PortAudio this library is linked with. fresh() fills the same table from a
    // separately loaded copy, so the rest of the driver calls either one through pa.
    PortAudio p;
    p.initialize = &Pa_Initialize;
    p.terminate = &Pa_Terminate;
    p.deviceCount = &Pa_GetDeviceCount;
    p.deviceInfo = &Pa_GetDeviceInfo;
    p.hostApiInfo = &Pa_GetHostApiInfo;
    p.openStream = &Pa_OpenStream;
    p.startStream = &Pa_StartStream;
    p.stopStream = &Pa_StopStream;
    p.closeStream = &Pa_CloseStream;
    p.isStreamActive = &Pa_IsStreamActive;
    p.isStreamStopped = &Pa_IsStreamStopped;
    p.errorText = &Pa_GetErrorText;
    return p;
}

std::unique_ptr<dorvikan_ASIO::PortAudio> dorvikan_ASIO::PortAudio::fresh()
{
    // A new linker namespace gives this copy its own globals and its own libjack, apart from those
    // still tied to the dead server. A plain dlopen would hand back the library already loaded.
    void* module = dlmopen(LM_ID_NEWLM, "libportaudio.so.2", RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        return nullptr;
    auto p = std::make_unique<PortAudio>();
    p->module = module;
    const bool ok =
        resolve(module, "Pa_Initialize", p->initialize) && resolve(module, "Pa_Terminate", p->terminate) &&
        resolve(module, "Pa_GetDeviceCount", p->deviceCount) && resolve(module, "Pa_GetDeviceInfo", p->deviceInfo) &&
        resolve(module, "Pa_GetHostApiInfo", p->hostApiInfo) && resolve(module, "Pa_OpenStream", p->openStream) &&
        resolve(module, "Pa_StartStream", p->startStream) && resolve(module, "Pa_StopStream", p->stopStream) &&
        resolve(module, "Pa_CloseStream", p->closeStream) && resolve(module, "Pa_IsStreamActive", p->isStreamActive) &&
        resolve(module, "Pa_IsStreamStopped", p->isStreamStopped) && resolve(module, "Pa_GetErrorText", p->errorText);
    if (!ok)
        return nullptr; // the namespace stays: unloading one that holds libjack is not safe
    // This copy is ours alone: its device probing prints nothing.
    int (*alsaHandler)(void (*)(const char*, int, const char*, int, const char*, ...)) = nullptr;
    // The symbol is found through PortAudio's handle because dlsym also searches the libraries it
    // depends on. A build without ALSA lacks it and the step is skipped; the JACK handlers below
    // work the same way.
    if (resolve(module, "snd_lib_error_set_handler", alsaHandler))
        alsaHandler(&quietAlsa);
    void (*jackFunction)(void (*)(const char*)) = nullptr;
    if (resolve(module, "jack_set_error_function", jackFunction))
        jackFunction(&quietJack);
    if (resolve(module, "jack_set_info_function", jackFunction))
        jackFunction(&quietJack);
    return p;
}

// A JACK client of the driver's own that reports a microphone's client leaving the graph
// and the server shutting down. Its callbacks run on JACK's notification thread and only
// set flags.
class dorvikan_ASIO::JackWatch
{
public:
    // module: the PortAudio copy whose libjack to use; null for the libjack already loaded.
    static std::unique_ptr<JackWatch> open(void* module, dorvikan_ASIO& driver)
    {
        // RTLD_NOLOAD only finds a libjack that is already in the process. When there is none,
        // JACK is not in use through this copy and there is nothing to watch.
        void* jack = module != nullptr ? module : dlopen("libjack.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (jack == nullptr)
            return nullptr;
        // The constructor is private, so std::make_unique could not call it.
        auto w = std::unique_ptr<JackWatch>(new JackWatch(driver));
        int (*setRegistration)(jack_client_t*, JackClientRegistrationCallback, void*) = nullptr;
        void (*onShutdown)(jack_client_t*, JackShutdownCallback, void*) = nullptr;
        int (*activate)(jack_client_t*) = nullptr;
        const bool ok = resolve(jack, "jack_client_open", w->clientOpen) &&
                        resolve(jack, "jack_client_close", w->clientClose) &&
                        resolve(jack, "jack_set_client_registration_callback", setRegistration) &&
                        resolve(jack, "jack_on_shutdown", onShutdown) && resolve(jack, "jack_activate", activate);
        if (module == nullptr)
            dlclose(jack); // drops the reference taken above; the library stays loaded
        if (!ok)
            return nullptr;
        jack_status_t status{};
        // JackNoStartServer makes this fail when no server is running instead of launching one.
        // The name need not be unique: JACK alters it when it is taken, so several drivers can
        // each have a watch.
        w->client = w->clientOpen("dorvikan-asio", JackNoStartServer, &status);
        if (w->client == nullptr)
            return nullptr;
        // JACK wants callbacks set before the client is activated. The pointer handed over stays
        // valid when the unique_ptr is returned, as only the ownership moves.
        setRegistration(w->client, &JackWatch::clientRegistration, w.get());
        onShutdown(w->client, &JackWatch::shutdown, w.get());
        if (activate(w->client) != 0)
            return nullptr; // a client that never ran can be closed by the destructor
        return w;
    }

    ~JackWatch()
    {
        // A client of a server that went away is left alone (closing it may wait on it).
        if (client != nullptr && !driver.serverGone.load())
            clientClose(client);
    }

private:
    explicit JackWatch(dorvikan_ASIO& d) : driver(d) {}

    static void clientRegistration(const char* name, int registered, void* self)
    {
        // Arrivals are ignored: a microphone that comes back is picked up by the next
        // createBuffers, which clears its lost flag.
        auto& d = static_cast<JackWatch*>(self)->driver;
        if (registered != 0 || name == nullptr)
            return;
        // PortAudio names a JACK device after its client, so the client's name can be compared
        // with the device names directly.
        for (size_t m = 0; m < d.deviceNames.size(); ++m)
            if (d.deviceNames[m] == name)
                d.lost[m].store(true);
    }
    static void shutdown(void* self)
    {
        auto& d = static_cast<JackWatch*>(self)->driver;
        // A lost server takes all microphones with it, so each slot is marked as well and deliver
        // drops whatever still arrives.
        d.serverGone.store(true);
        for (size_t m = 0; m < d.deviceNames.size(); ++m)
            d.lost[m].store(true);
    }

    // The driver must outlive the watch, as callbacks and destructor use its flags; the driver's
    // own destructor closes the watch first.
    dorvikan_ASIO& driver;
    jack_client_t* client = nullptr;
    jack_client_t* (*clientOpen)(const char*, jack_options_t, jack_status_t*, ...) = nullptr;
    int (*clientClose)(jack_client_t*) = nullptr;
};

// ---------------------------------------------------------------------------------------------

dorvikan_ASIO::dorvikan_ASIO(IUnknown* outer, HRESULT* result) : CUnknown("dorvikan_ASIO", outer, result)
{
    sampleRate = 48000.0;
    portAudios.push_back(std::make_unique<PortAudio>(PortAudio::linked()));
    pa = portAudios.back().get();
    pa->initialised = pa->initialize() == paNoError;
    const int count = pa->initialised ? pa->deviceCount() : 0;
    // The position in devices is a microphone's slot. deviceNames, lost and delivered use the same
    // index, and channel numbers are derived from it, so the order must not change during the
    // driver's life.
    for (int i = 0; i < count; ++i)
        if (!deviceLabel(i).empty())
        {
            devices.push_back(i);
            const PaDeviceInfo* info = pa->deviceInfo(i);
            deviceNames.emplace_back(info != nullptr && info->name != nullptr ? info->name : "");
        }
    lost = std::make_unique<std::atomic<bool>[]>(devices.size());
    delivered.assign(devices.size(), false);
}

dorvikan_ASIO::~dorvikan_ASIO()
{
    // Streams go first because their callbacks use this object, then the watch, whose callbacks do
    // too. PortAudio is terminated only after both.
    closeStreams();
    watch.reset();
    // A copy whose server went away cannot be terminated; neither can the copies before it.
    if (pa->initialised && !serverGone.load())
        pa->terminate();
}

HRESULT dorvikan_ASIO::NonDelegatingQueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    // By ASIO convention the class id also serves as the interface id, so a host asks for the
    // driver with its CLSID.
    if (iid == CLSID_dorvikan_ASIO)
        return GetInterface(static_cast<IASIO*>(this), object);
    // Gives the object's own IUnknown, not that of an outer object that aggregates it.
    if (iid == IID_IUnknown)
        return GetNonDelegatingInterface(object);
    *object = nullptr;
    return E_NOINTERFACE;
}

std::string dorvikan_ASIO::deviceLabel(int index) const
{
    // An empty label means "not one of our microphones", and callers test for that. A negative
    // index, such as paNoDevice, gets it without asking PortAudio.
    const PaDeviceInfo* info = index >= 0 ? pa->deviceInfo(index) : nullptr;
    if (info == nullptr || info->name == nullptr)
        return {};
    const PaHostApiInfo* api = pa->hostApiInfo(info->hostApi);
    if (api == nullptr ||
        std::find(std::begin(kCaptureApis), std::end(kCaptureApis), api->type) == std::end(kCaptureApis))
        return {};
    // Exact counts: a device with more inputs, or with any output, is not taken for a microphone.
    if (info->maxInputChannels != kCapsules || info->maxOutputChannels != 0)
        return {};
    std::cmatch match;
    if (!std::regex_search(info->name, match, devicePattern))
        return {};
    // The label is the first group of devicePattern, copied out because match only points into
    // PortAudio's device name.
    return match[1].str();
}

int dorvikan_ASIO::microphoneOf(int32_t channel) const
{
    // Needed before the division: -1 / kCapsules is 0 in C++ and would name the first microphone.
    // Channels 0 to kCapsules - 1 belong to slot 0, channel kCapsules is the first of slot 1.
    if (channel < 0)
        return -1;
    const int m = channel / kCapsules;
    return m < static_cast<int>(devices.size()) ? m : -1;
}

void dorvikan_ASIO::setError(PaError error)
{
    const char* text = pa->errorText(error);
    errorMessage = text != nullptr ? text : "";
}

ASIOBool dorvikan_ASIO::init(void*)
{
    return ASIOTrue;
}

void dorvikan_ASIO::getDriverName(char* name)
{
    if (name == nullptr)
        return;
    // The array is padded with zeros and copied whole, so the host's buffer must hold 16 bytes.
    char text[16] = "dorvikan";
    std::memcpy(name, text, sizeof text);
}

int32_t dorvikan_ASIO::getDriverVersion()
{
    return 1;
}

void dorvikan_ASIO::getErrorMessage(char* string)
{
    if (string != nullptr)
        copyText(string, errorMessage, kAsioErrorMessageSize);
}

ASIOError dorvikan_ASIO::start()
{
    {
        // Clears what an interrupted cycle left behind, so that the first one starts at half 0 and
        // waits for each open stream again.
        std::lock_guard lock(cycleLock);
        cycleCount.store(0);
        delivered.assign(devices.size(), false);
        deliveredCount = 0;
    }
    // A host may have asked only for channels without a microphone; then there is nothing to
    // start.
    if (streams.empty())
        return ASE_OK;
    PaError failure = paNoError;
    if (serverGone.load())
        failure = paDeviceUnavailable;
    else
        for (auto& s : streams)
        {
            // One failure does not end the loop. Streams that did start are marked as running, so
            // that closeStreams stops them later; the last failure is the one reported.
            if (const PaError e = pa->startStream(s.stream); e != paNoError)
                failure = e;
            else
                s.running = true;
        }
    if (failure == paNoError)
        return ASE_OK;
    setError(failure);
    return failure == paDeviceUnavailable ? ASE_NotPresent : ASE_HWMalfunction;
}

bool dorvikan_ASIO::isDead(const Stream& s) const
{
    // streamCallback only returns paContinue, so a stream does not finish by itself. One that was
    // started and is neither active nor stopped has lost its server. Comparing with 0 leaves out
    // PortAudio's negative error codes.
    return s.running && s.api->isStreamActive(s.stream) == 0 && s.api->isStreamStopped(s.stream) == 0;
}

ASIOError dorvikan_ASIO::stop()
{
    // PortAudio's stop waits for a callback of the server: never call it once that is gone.
    if (!serverGone.load() &&
        std::any_of(streams.begin(), streams.end(), [this](const Stream& s) { return isDead(s); }))
        serverGone.store(true);
    PaError failure = paNoError;
    for (size_t i = 0; i < streams.size(); ++i)
    {
        auto& s = streams[i];
        if (serverGone.load())
        {
            // The stream is left untouched and the host is told that the device is not present.
            failure = paDeviceUnavailable;
            continue;
        }
        // A stream that is already stopped is no failure, so stop() may be called twice or without
        // a start().
        if (const PaError e = pa->stopStream(s.stream); e != paNoError && e != paStreamIsStopped)
            failure = e;
        s.running = false;
        // createBuffers opens streams in the order of contexts, so both lists share the index i. A
        // microphone that left is reported even when its stream stopped without an error.
        if (i < contexts.size() && lost[static_cast<size_t>(contexts[i]->slot)].load())
            failure = paDeviceUnavailable;
    }
    if (failure == paNoError)
        return ASE_OK;
    setError(failure);
    return failure == paDeviceUnavailable ? ASE_NotPresent : ASE_HWMalfunction;
}

ASIOError dorvikan_ASIO::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels)
{
    if (numInputChannels == nullptr || numOutputChannels == nullptr)
        return ASE_InvalidParameter;
    *numInputChannels = static_cast<int32_t>(kCapsules * devices.size());
    *numOutputChannels = 0;
    return ASE_OK;
}

// The input latency follows the sample rate, cut to whole frames: 6 at 48000, 5 at 44100.
ASIOError dorvikan_ASIO::getLatencies(int32_t* inputLatency, int32_t* outputLatency)
{
    if (inputLatency == nullptr || outputLatency == nullptr)
        return ASE_InvalidParameter;
    *inputLatency = static_cast<int32_t>(sampleRate / 8000.0);
    *outputLatency = 0;
    return ASE_OK;
}

// The limits follow the current rate. At 48000 the largest size is 1440 frames and the preferred
// one 96; at 44100 they are 1323 and 88, the fraction being cut.
ASIOError dorvikan_ASIO::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity)
{
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr)
        return ASE_InvalidParameter;
    *minSize = 16;
    *maxSize = static_cast<int32_t>(sampleRate * 3.0 / 100.0);
    *preferredSize = static_cast<int32_t>(sampleRate / 500.0);
    *granularity = 1;
    return ASE_OK;
}

ASIOError dorvikan_ASIO::canSampleRate(ASIOSampleRate rate)
{
    // Written as a negation so that NaN is refused too. The bounds keep the cast to int below
    // within range.
    if (!(rate > 0.0 && rate < 1.0e9))
        return ASE_NoClock;
    switch (static_cast<int>(rate))
    {
    case 44100:
    case 48000:
    case 88200:
    case 96000:
        return ASE_OK;
    default:
        return ASE_NoClock;
    }
}

ASIOError dorvikan_ASIO::getSampleRate(ASIOSampleRate* rate)
{
    if (rate == nullptr)
        return ASE_InvalidParameter;
    *rate = sampleRate;
    return ASE_OK;
}

ASIOError dorvikan_ASIO::setSampleRate(ASIOSampleRate rate)
{
    if (canSampleRate(rate) != ASE_OK)
        return ASE_NoClock;
    // Open streams keep their rate: the new one reaches PortAudio with the next createBuffers,
    // while the latency and buffer size answers change at once.
    sampleRate = rate;
    return ASE_OK;
}

ASIOError dorvikan_ASIO::getClockSources(ASIOClockSource* clocks, int32_t* numSources)
{
    if (numSources == nullptr)
        return ASE_InvalidParameter;
    // In: room in clocks; out: the number of sources.
    if (*numSources >= 1 && clocks != nullptr)
    {
        clocks[0].index = 0;
        // -1 stands for no associated channel, and below for no group.
        clocks[0].associatedChannel = -1;
        clocks[0].associatedGroup = -1;
        clocks[0].isCurrentSource = ASIOTrue;
        copyText(clocks[0].name, "USB", kAsioClockNameSize);
    }
    *numSources = 1;
    return ASE_OK;
}

ASIOError dorvikan_ASIO::setClockSource(int32_t reference)
{
    // 0 is the index of the single source that getClockSources reports.
    return reference == 0 ? ASE_OK : ASE_NotPresent;
}

ASIOError dorvikan_ASIO::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* stamp)
{
    if (samplePosition == nullptr || stamp == nullptr)
        return ASE_InvalidParameter;
    // Read by hosts inside bufferSwitch: atomics only, never the cycle lock.
    const auto position = static_cast<uint64_t>(bufferSize.load() * cycleCount.load());
    samplePosition->hi = static_cast<uint32_t>(position >> 32);
    samplePosition->lo = static_cast<uint32_t>(position);
    const uint64_t t = timeStamp.load();
    stamp->hi = static_cast<uint32_t>(t >> 32);
    stamp->lo = static_cast<uint32_t>(t);
    return ASE_OK;
}

ASIOError dorvikan_ASIO::getChannelInfo(ASIOChannelInfo* info)
{
    if (info == nullptr)
        return ASE_InvalidParameter;
    const int32_t c = info->channel;
    const int m = microphoneOf(c);
    // An output number is accepted whatever its value from 0 up and gets the name "Not connected";
    // an input must belong to a listed microphone.
    if (c < 0 || (info->isInput != ASIOFalse && m < 0))
        return ASE_InvalidParameter;

    // An input is named by its microphone's label and the capsule counted from 1, so channel
    // kCapsules is number 1 of the second microphone. snprintf cuts a long label to fit.
    char name[kAsioChannelNameSize];
    if (info->isInput == ASIOFalse)
        copyText(name, "Not connected", sizeof name);
    else
        std::snprintf(name, sizeof name, "%s %d", deviceLabel(devices[static_cast<size_t>(m)]).c_str(),
                      c % kCapsules + 1);

    const bool active =
        std::any_of(bufferInfos.begin(), bufferInfos.end(), [c](const ASIOBufferInfo& b) { return b.channelNum == c; });
    info->isActive = active ? ASIOTrue : ASIOFalse;
    // Channels of one microphone form a group, numbered by its slot.
    info->channelGroup = c / kCapsules;
    info->type = ASIOSTFloat32LSB;
    std::memcpy(info->name, name, sizeof name);
    return ASE_OK;
}

void dorvikan_ASIO::closeStreams()
{
    // The check has to come before any stop, because stopping a stream whose server is gone would
    // wait for a callback that does not come.
    if (!serverGone.load() &&
        std::any_of(streams.begin(), streams.end(), [this](const Stream& s) { return isDead(s); }))
        serverGone.store(true);
    // Stop first, so that no callback runs while the lists and the memory change. Streams
    // of a server that went away are left open: their copy of PortAudio is never used again.
    if (!serverGone.load())
        for (auto& s : streams)
        {
            // Goes through the copy of PortAudio that opened the stream; a stream handle means
            // nothing to another copy.
            if (s.running)
                s.api->stopStream(s.stream);
            s.api->closeStream(s.stream);
        }
    streams.clear();
    openStreams = 0;
}

bool dorvikan_ASIO::renewPortAudio()
{
    // Its server is gone: the watch is left as it is (that copy of libjack may still call it),
    // reachable for the life of the process.
    {
        static std::mutex abandonedMutex;
        static auto* const abandoned = new std::vector<JackWatch*>; // never destroyed either
        std::lock_guard<std::mutex> lock(abandonedMutex);
        // release() keeps the destructor from running and leaves watch null, so that
        // watchMicrophones opens a new one on the new copy.
        abandoned->push_back(watch.release());
    }
    auto fresh = PortAudio::fresh();
    // serverGone stays set, so streams are still left alone and the next createBuffers tries
    // again.
    if (fresh == nullptr)
        return false;
    fresh->initialised = fresh->initialize() == paNoError;
    // Earlier copies stay in the list and loaded, since their abandoned streams may still refer to
    // them.
    portAudios.push_back(std::move(fresh));
    pa = portAudios.back().get();
    serverGone.store(false);
    // The same microphones by their device names, wherever the new list puts them.
    const int count = pa->initialised ? pa->deviceCount() : 0;
    for (size_t m = 0; m < devices.size(); ++m)
    {
        // A microphone not found again keeps its slot with paNoDevice, so the channel numbers of
        // the others do not shift. If PortAudio failed to initialise, count is 0 and this holds
        // for all of them; createBuffers then reports the device as unavailable.
        devices[m] = paNoDevice;
        for (int i = 0; i < count; ++i)
        {
            const PaDeviceInfo* info = pa->deviceInfo(i);
            if (info != nullptr && info->name != nullptr && deviceNames[m] == info->name && !deviceLabel(i).empty())
                devices[m] = i;
        }
    }
    return true;
}

void dorvikan_ASIO::watchMicrophones()
{
    // One watch serves all later createBuffers calls until the server goes. If opening it failed,
    // the next call tries again.
    if (watch != nullptr)
        return;
    const bool onJack = std::any_of(devices.begin(), devices.end(), [this](int d) {
        const PaDeviceInfo* info = d >= 0 ? pa->deviceInfo(d) : nullptr;
        const PaHostApiInfo* api = info != nullptr ? pa->hostApiInfo(info->hostApi) : nullptr;
        return api != nullptr && api->type == paJACK;
    });
    // Only JACK has clients whose leaving can be watched; with ALSA devices alone no watch is
    // opened.
    if (onJack)
        watch = JackWatch::open(pa->module, *this);
}

ASIOError dorvikan_ASIO::createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t n, ASIOCallbacks* hostCallbacks)
{
    if (infos == nullptr || count <= 0 || n <= 0 || hostCallbacks == nullptr)
        return ASE_InvalidParameter;

    // Streams are closed before their contexts are destroyed, as the callbacks hold pointers to
    // them. closeStreams may also be the one to find the server gone, so the test below has to
    // follow it.
    closeStreams();
    contexts.clear();
    if (serverGone.load() && !renewPortAudio())
    {
        errorMessage = "PortAudio cannot be started again after its server went away";
        return ASE_InvalidMode;
    }
    // Gives a microphone that was lost before another chance; if it is still missing, opening its
    // stream fails below.
    for (size_t m = 0; m < devices.size(); ++m)
        lost[m].store(false);
    if (!devices.empty())
        watchMicrophones();

    try
    {
        bufferSize.store(n);
        // Each entry gets two halves of n floats side by side. With n = 96, entry 1 has buffers[0]
        // at float 192 and buffers[1] at 288. The vector must not be resized while the host holds
        // these pointers.
        bufferMemory.assign(2 * static_cast<size_t>(n) * static_cast<size_t>(count), 0.0f);
        for (int32_t k = 0; k < count; ++k)
        {
            float* base = bufferMemory.data() + 2 * static_cast<size_t>(n) * static_cast<size_t>(k);
            infos[k].buffers[0] = base;
            infos[k].buffers[1] = base + n;
        }
        bufferInfos.assign(infos, infos + count);
        callbacks = *hostCallbacks;

        for (int32_t k = 0; k < count; ++k)
        {
            const ASIOBufferInfo& b = bufferInfos[static_cast<size_t>(k)];
            const int m = microphoneOf(b.channelNum);
            // Outputs and unknown channels keep their zeroed buffers but get no stream.
            if (b.isInput == ASIOFalse || m < 0)
                continue;
            // Channels of one microphone share a context and so one stream, whatever their order
            // in the host's list.
            auto it = std::find_if(contexts.begin(), contexts.end(), [m](const auto& c) { return c->slot == m; });
            if (it == contexts.end())
            {
                // Held by pointer, because its address goes to PortAudio as user data and must
                // survive the growth of the vector.
                contexts.push_back(std::make_unique<Context>(Context{this, m, {}}));
                it = contexts.end() - 1;
            }
            (*it)->copies.emplace_back(k, b.channelNum % kCapsules);
        }
    }
    catch (const std::bad_alloc&)
    {
        bufferInfos.clear();
        bufferMemory.clear();
        contexts.clear();
        return ASE_NoMemory;
    }

    // Comes after all contexts are complete, so a context's list of copies no longer changes once
    // a stream knows it.
    for (auto& context : contexts)
    {
        PaStreamParameters input{};
        input.device = devices[static_cast<size_t>(context->slot)];
        input.channelCount = kCapsules;
        input.sampleFormat = paFloat32;
        // One buffer's length in seconds: 96 frames at 48000 make 0.002.
        input.suggestedLatency = n / sampleRate;
        input.hostApiSpecificStreamInfo = nullptr;
        PaStream* stream = nullptr;
        const PaError e = input.device == paNoDevice ?
                              paDeviceUnavailable :
                              pa->openStream(&stream, &input, nullptr, sampleRate, static_cast<unsigned long>(n),
                                             paClipOff | paDitherOff, &dorvikan_ASIO::streamCallback, context.get());
        if (e != paNoError)
        {
            // Streams opened before this one stay in the list, and the next closeStreams closes
            // them.
            setError(e);
            return ASE_InvalidMode;
        }
        streams.push_back({stream, pa, false});
        // deliver compares its count with this number to know when a cycle is complete.
        openStreams = streams.size();
    }
    return ASE_OK;
}

ASIOError dorvikan_ASIO::disposeBuffers()
{
    // The callbacks write to bufferMemory through the contexts, so the streams have to be closed
    // before either is cleared.
    closeStreams();
    contexts.clear();
    bufferInfos.clear();
    bufferMemory.clear();
    return ASE_OK;
}

ASIOError dorvikan_ASIO::controlPanel()
{
    return ASE_NotPresent;
}

ASIOError dorvikan_ASIO::future(int32_t, void*)
{
    return ASE_NotPresent;
}

ASIOError dorvikan_ASIO::outputReady()
{
    // Tells the host that the driver makes no use of this call.
    return ASE_NotPresent;
}

int dorvikan_ASIO::streamCallback(const void* input, void*, unsigned long frameCount,
                                  const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags, void* userData)
{
    auto* context = static_cast<Context*>(userData);
    context->driver->deliver(*context, static_cast<const float*>(input), frameCount, timeInfo);
    return paContinue;
}

void dorvikan_ASIO::deliver(Context& context, const float* input, unsigned long frameCount,
                            const PaStreamCallbackTimeInfo* timeInfo)
{
    // A microphone that went away delivers nothing more: the cycle stalls until the host
    // stops and creates its buffers again.
    if (lost[static_cast<size_t>(context.slot)].load(std::memory_order_relaxed))
        return;
    // Streams may deliver on different threads, and the cycle's state is shared between them. The
    // lock is held through bufferSwitch, so nothing called from there may take it.
    std::lock_guard lock(cycleLock);
    const int64_t n = bufferSize.load(std::memory_order_relaxed);
    // Never more than a half, whatever the stream hands over.
    const int64_t frames = std::min<int64_t>(static_cast<int64_t>(frameCount), n);
    // Even cycles fill buffers[0], odd ones buffers[1], while the host works on the other half.
    const int64_t half = cycleCount.load(std::memory_order_relaxed) & 1;

    for (const auto& [entry, capsule] : context.copies)
    {
        // The same layout as in createBuffers: with n = 96, entry 1 in an odd cycle starts at 2 *
        // 96 * 1 + 96 = 288.
        float* target = bufferMemory.data() + 2 * n * entry + half * n;
        // PortAudio may pass no input; silence then replaces the samples of an earlier cycle.
        if (input == nullptr)
            std::fill(target, target + frames, 0.0f);
        else
            for (int64_t t = 0; t < frames; ++t)
                target[t] = input[t * kCapsules + capsule];
    }

    const auto slot = static_cast<size_t>(context.slot);
    // A stream that delivers twice in one cycle overwrites its samples but counts once, so it
    // cannot complete the cycle for a slower one.
    if (!delivered[slot])
    {
        delivered[slot] = true;
        if (++deliveredCount == 1)
        {
            // The cycle takes the time of its first delivery, converted from seconds to
            // nanoseconds: 2.5 becomes 2500000000.
            const double seconds = timeInfo != nullptr ? timeInfo->inputBufferAdcTime : 0.0;
            timeStamp.store(static_cast<uint64_t>(static_cast<int64_t>(seconds * 1e9)));
        }
    }

    // With two open streams the first delivery makes the count 1 and only the second calls the
    // host. openStreams still includes a lost microphone, which is why the cycle stalls without
    // it.
    if (deliveredCount == openStreams)
    {
        if (callbacks.bufferSwitch != nullptr)
            callbacks.bufferSwitch(static_cast<int32_t>(half), ASIOTrue);
        // Reset only after the host has returned, so the half it was given and the position it may
        // ask for belong to the same cycle.
        std::fill(delivered.begin(), delivered.end(), false);
        deliveredCount = 0;
        cycleCount.fetch_add(1);
    }
}

IUnknown* createDriverInstance(IUnknown* outer, HRESULT* result)
{
    // The nothrow form makes a lack of memory a null result instead of an exception.
    void* memory = ::operator new(sizeof(dorvikan_ASIO), std::nothrow);
    if (memory == nullptr)
        return nullptr;
    std::memset(memory, 0, sizeof(dorvikan_ASIO));
    // Placement new does not free the block when the constructor throws, so the handler has to,
    // and no exception reaches the caller.
    try
    {
        auto* driver = new (memory) dorvikan_ASIO(outer, result);
        return driver->nonDelegatingUnknown();
    }
    catch (...)
    {
        ::operator delete(memory);
        return nullptr;
    }
}
