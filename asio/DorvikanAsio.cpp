#include "asio/DorvikanAsio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

constexpr PaHostApiTypeId kCaptureApis[] = {paJACK, paALSA};

// Copies text into a host buffer of `size` bytes: at most size - 1 characters and a zero.
void copyText(char* target, const std::string& text, size_t size)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(target, text.data(), n);
    target[n] = 0;
}

} // namespace

dorvikan_ASIO::dorvikan_ASIO(IUnknown* outer, HRESULT* result) : CUnknown("dorvikan_ASIO", outer, result)
{
    sampleRate = 48000.0;
    paInitialised = Pa_Initialize() == paNoError;
    const int count = paInitialised ? Pa_GetDeviceCount() : 0;
    for (int i = 0; i < count; ++i)
        if (!deviceLabel(i).empty())
            devices.push_back(i);
    delivered.assign(devices.size(), false);
}

dorvikan_ASIO::~dorvikan_ASIO()
{
    closeStreams();
    if (paInitialised)
        Pa_Terminate();
}

HRESULT dorvikan_ASIO::NonDelegatingQueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid == CLSID_dorvikan_ASIO)
        return GetInterface(static_cast<IASIO*>(this), object);
    if (iid == IID_IUnknown)
        return GetNonDelegatingInterface(object);
    *object = nullptr;
    return E_NOINTERFACE;
}

std::string dorvikan_ASIO::deviceLabel(int index) const
{
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr || info->name == nullptr)
        return {};
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    if (api == nullptr || std::find(std::begin(kCaptureApis), std::end(kCaptureApis), api->type) == std::end(kCaptureApis))
        return {};
    if (info->maxInputChannels != kCapsules || info->maxOutputChannels != 0)
        return {};
    std::cmatch match;
    if (!std::regex_search(info->name, match, devicePattern))
        return {};
    return match[1].str();
}

int dorvikan_ASIO::microphoneOf(int32_t channel) const
{
    if (channel < 0)
        return -1;
    const int m = channel / kCapsules;
    return m < static_cast<int>(devices.size()) ? m : -1;
}

void dorvikan_ASIO::setError(PaError error)
{
    const char* text = Pa_GetErrorText(error);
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
        std::lock_guard lock(cycleLock);
        cycleCount.store(0);
        delivered.assign(devices.size(), false);
        deliveredCount = 0;
    }
    if (streams.empty())
        return ASE_OK;
    PaError failure = paNoError;
    for (auto& s : streams)
        if (const PaError e = Pa_StartStream(s.get()); e != paNoError)
            failure = e;
    if (failure == paNoError)
        return ASE_OK;
    setError(failure);
    return failure == paDeviceUnavailable ? ASE_NotPresent : ASE_HWMalfunction;
}

ASIOError dorvikan_ASIO::stop()
{
    PaError failure = paNoError;
    for (auto& s : streams)
        if (const PaError e = Pa_StopStream(s.get()); e != paNoError && e != paStreamIsStopped)
            failure = e;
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

ASIOError dorvikan_ASIO::getLatencies(int32_t* inputLatency, int32_t* outputLatency)
{
    if (inputLatency == nullptr || outputLatency == nullptr)
        return ASE_InvalidParameter;
    *inputLatency = static_cast<int32_t>(sampleRate / 8000.0);
    *outputLatency = 0;
    return ASE_OK;
}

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
    if (c < 0 || (info->isInput != ASIOFalse && m < 0))
        return ASE_InvalidParameter;

    char name[kAsioChannelNameSize];
    if (info->isInput == ASIOFalse)
        copyText(name, "Not connected", sizeof name);
    else
        std::snprintf(name, sizeof name, "%s %d", deviceLabel(devices[static_cast<size_t>(m)]).c_str(), c % kCapsules + 1);

    const bool active = std::any_of(bufferInfos.begin(), bufferInfos.end(),
                                    [c](const ASIOBufferInfo& b) { return b.channelNum == c; });
    info->isActive = active ? ASIOTrue : ASIOFalse;
    info->channelGroup = c / kCapsules;
    info->type = ASIOSTFloat32LSB;
    std::memcpy(info->name, name, sizeof name);
    return ASE_OK;
}

void dorvikan_ASIO::closeStreams()
{
    // Stop first, so that no callback runs while the lists and the memory change.
    for (auto& s : streams)
        Pa_StopStream(s.get());
    streams.clear();
    openStreams = 0;
}

ASIOError dorvikan_ASIO::createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t n, ASIOCallbacks* hostCallbacks)
{
    if (infos == nullptr || count <= 0 || n <= 0 || hostCallbacks == nullptr)
        return ASE_InvalidParameter;

    closeStreams();
    contexts.clear();

    try
    {
        bufferSize.store(n);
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
            if (b.isInput == ASIOFalse || m < 0)
                continue;
            auto it = std::find_if(contexts.begin(), contexts.end(), [m](const auto& c) { return c->slot == m; });
            if (it == contexts.end())
            {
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

    for (auto& context : contexts)
    {
        PaStreamParameters input{};
        input.device = devices[static_cast<size_t>(context->slot)];
        input.channelCount = kCapsules;
        input.sampleFormat = paFloat32;
        input.suggestedLatency = n / sampleRate;
        input.hostApiSpecificStreamInfo = nullptr;
        PaStream* stream = nullptr;
        const PaError e = Pa_OpenStream(&stream, &input, nullptr, sampleRate, static_cast<unsigned long>(n),
                                        paClipOff | paDitherOff, &dorvikan_ASIO::streamCallback, context.get());
        if (e != paNoError)
        {
            setError(e);
            return ASE_InvalidMode;
        }
        streams.emplace_back(stream);
        openStreams = streams.size();
    }
    return ASE_OK;
}

ASIOError dorvikan_ASIO::disposeBuffers()
{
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
    std::lock_guard lock(cycleLock);
    const int64_t n = bufferSize.load(std::memory_order_relaxed);
    // Never more than a half, whatever the stream hands over.
    const int64_t frames = std::min<int64_t>(static_cast<int64_t>(frameCount), n);
    const int64_t half = cycleCount.load(std::memory_order_relaxed) & 1;

    for (const auto& [entry, capsule] : context.copies)
    {
        float* target = bufferMemory.data() + 2 * n * entry + half * n;
        if (input == nullptr)
            std::fill(target, target + frames, 0.0f);
        else
            for (int64_t t = 0; t < frames; ++t)
                target[t] = input[t * kCapsules + capsule];
    }

    const auto slot = static_cast<size_t>(context.slot);
    if (!delivered[slot])
    {
        delivered[slot] = true;
        if (++deliveredCount == 1)
        {
            const double seconds = timeInfo != nullptr ? timeInfo->inputBufferAdcTime : 0.0;
            timeStamp.store(static_cast<uint64_t>(static_cast<int64_t>(seconds * 1e9)));
        }
    }

    if (deliveredCount == openStreams)
    {
        if (callbacks.bufferSwitch != nullptr)
            callbacks.bufferSwitch(static_cast<int32_t>(half), ASIOTrue);
        std::fill(delivered.begin(), delivered.end(), false);
        deliveredCount = 0;
        cycleCount.fetch_add(1);
    }
}

IUnknown* createDriverInstance(IUnknown* outer, HRESULT* result)
{
    void* memory = ::operator new(sizeof(dorvikan_ASIO), std::nothrow);
    if (memory == nullptr)
        return nullptr;
    std::memset(memory, 0, sizeof(dorvikan_ASIO));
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
