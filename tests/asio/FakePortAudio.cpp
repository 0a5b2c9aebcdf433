/*
 * Answers the PortAudio C calls from memory, so that code linked against it runs without sound
 * hardware. A test first calls reset with a device table, may inject errors, and then lets the
 * code under test open and start streams. One State, guarded by its mutex, holds the tables,
 * counters, injected errors and open streams. A Stream has a second mutex that deliver holds
 * during the callback, which makes stop and close wait for a callback in progress. Where this code
 * holds both at once, it takes the state's mutex first.
 */
#include "tests/asio/FakePortAudio.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace
{

// Held by shared pointer, so a call can go on using the stream after another thread has closed it
// and taken it out of the list.
struct Stream
{
    PaDeviceIndex device;
    PaStreamCallback* callback;
    void* userData;
    std::mutex running; // held while the callback runs
    bool started = false;
};

struct State
{
    // Not recursive: code that holds it must not call find, blocks or the fakepa functions, which
    // lock it themselves.
    std::mutex lock;
    std::vector<fakepa::Device> devices;
    std::vector<PaDeviceInfo> infos;
    std::vector<PaHostApiInfo> apis;
    std::vector<fakepa::OpenCall> opens;
    std::vector<std::shared_ptr<Stream>> streams;
    // Keyed by device, not by stream: an entry applies to each later call on that device until
    // reset.
    std::map<PaDeviceIndex, PaError> openFailures, startFailures, stopFailures;
    std::map<PaError, std::string> texts;
    PaError initFailure = paNoError;
    int initCalls = 0, terminateCalls = 0;
    bool serverGone = false;
    int blocked = 0;
};

State& state()
{
    static State s;
    return s;
}

// The position in this list is the host API index: reset fills apis in the same order, and a
// device with paALSA gets hostApi 1. An API that is not listed gets 4, for which Pa_GetHostApiInfo
// answers null.
constexpr PaHostApiTypeId kApis[] = {paJACK, paALSA, paOSS, paWDMKS};

// Compares addresses without dereferencing the handle, so an unknown one gives null, which the
// callers turn into paBadStreamPtr.
std::shared_ptr<Stream> find(PaStream* s)
{
    auto& st = state();
    std::lock_guard g(st.lock);
    for (auto& p : st.streams)
        if (p.get() == s)
            return p;
    return nullptr;
}

} // namespace

namespace fakepa
{

void reset(const std::vector<Device>& devices)
{
    auto& st = state();
    std::lock_guard g(st.lock);
    st.devices = devices;
    st.infos.clear();
    for (const auto& d : st.devices)
    {
        PaDeviceInfo info{};
        info.structVersion = 2;
        // Taken from the stored copy, not from the argument, so that the pointer lasts until the
        // next reset.
        info.name = d.name.c_str();
        info.hostApi =
            static_cast<PaHostApiIndex>(std::find(std::begin(kApis), std::end(kApis), d.api) - std::begin(kApis));
        info.maxInputChannels = d.inputs;
        info.maxOutputChannels = d.outputs;
        info.defaultSampleRate = 96000.0;
        st.infos.push_back(info);
    }
    st.apis.clear();
    for (auto api : kApis)
        st.apis.push_back(PaHostApiInfo{1, api, "fake", 0, -1, -1});
    st.opens.clear();
    st.streams.clear();
    st.openFailures.clear();
    st.startFailures.clear();
    st.stopFailures.clear();
    st.texts.clear();
    st.initFailure = paNoError;
    st.initCalls = st.terminateCalls = 0;
    st.serverGone = false;
    st.blocked = 0;
}

void loseServer()
{
    std::lock_guard g(state().lock);
    state().serverGone = true;
}
int blockedCalls()
{
    std::lock_guard g(state().lock);
    return state().blocked;
}

// A call that would wait for the gone server: counted, and answered as PortAudio answers
// after its wait.
bool blocks()
{
    std::lock_guard g(state().lock);
    if (!state().serverGone)
        return false;
    ++state().blocked;
    return true;
}

void failInitialize(PaError error)
{
    std::lock_guard g(state().lock);
    state().initFailure = error;
}
void failOpen(PaDeviceIndex d, PaError e)
{
    std::lock_guard g(state().lock);
    state().openFailures[d] = e;
}
void failStart(PaDeviceIndex d, PaError e)
{
    std::lock_guard g(state().lock);
    state().startFailures[d] = e;
}
void failStop(PaDeviceIndex d, PaError e)
{
    std::lock_guard g(state().lock);
    state().stopFailures[d] = e;
}
void setErrorText(PaError e, const std::string& text)
{
    std::lock_guard g(state().lock);
    state().texts[e] = text;
}

std::vector<OpenCall> openCalls()
{
    std::lock_guard g(state().lock);
    return state().opens;
}
int openStreams()
{
    std::lock_guard g(state().lock);
    return static_cast<int>(state().streams.size());
}
int runningStreams()
{
    std::lock_guard g(state().lock);
    return static_cast<int>(
        std::count_if(state().streams.begin(), state().streams.end(), [](auto& s) { return s->started; }));
}
int initializeCalls()
{
    std::lock_guard g(state().lock);
    return state().initCalls;
}
int terminateCalls()
{
    std::lock_guard g(state().lock);
    return state().terminateCalls;
}

bool deliver(PaDeviceIndex device, const float* interleaved, unsigned long frames, double adcTime)
{
    std::shared_ptr<Stream> stream;
    {
        auto& st = state();
        std::lock_guard g(st.lock);
        // With several streams on one device the last one opened is chosen.
        for (auto& s : st.streams)
            if (s->device == device)
                stream = s;
    }
    if (!stream)
        return false;
    // Taken after the state lock is released, so that the callback runs without that lock. A stop
    // may have come between the lookup and this line, so started is read only now.
    std::lock_guard run(stream->running);
    if (!stream->started)
        return false;
    // The current time is 1 ms after the capture time: adcTime 2.0 gives 2.0 and 2.001. The output
    // time stays 0, as there is no output buffer.
    PaStreamCallbackTimeInfo time{adcTime, adcTime + 0.001, 0.0};
    stream->callback(interleaved, nullptr, frames, &time, 0, stream->userData);
    return true;
}

} // namespace fakepa

extern "C"
{
    PaError Pa_Initialize(void)
    {
        auto& st = state();
        std::lock_guard g(st.lock);
        ++st.initCalls;
        return st.initFailure;
    }

    PaError Pa_Terminate(void)
    {
        // After loseServer the call counts as blocked and not as a terminate.
        if (fakepa::blocks())
            return paTimedOut;
        auto& st = state();
        std::lock_guard g(st.lock);
        ++st.terminateCalls;
        return paNoError;
    }

    PaDeviceIndex Pa_GetDeviceCount(void)
    {
        auto& st = state();
        std::lock_guard g(st.lock);
        return st.initFailure != paNoError ? paNotInitialized : static_cast<PaDeviceIndex>(st.infos.size());
    }

    const PaDeviceInfo* Pa_GetDeviceInfo(PaDeviceIndex device)
    {
        auto& st = state();
        std::lock_guard g(st.lock);
        return device >= 0 && device < static_cast<PaDeviceIndex>(st.infos.size()) ?
                   &st.infos[static_cast<size_t>(device)] :
                   nullptr;
    }

    const PaHostApiInfo* Pa_GetHostApiInfo(PaHostApiIndex api)
    {
        auto& st = state();
        std::lock_guard g(st.lock);
        return api >= 0 && api < static_cast<PaHostApiIndex>(st.apis.size()) ? &st.apis[static_cast<size_t>(api)] :
                                                                               nullptr;
    }

    const char* Pa_GetErrorText(PaError error)
    {
        auto& st = state();
        std::lock_guard g(st.lock);
        // Adds an entry for a code that has no text yet; it is filled below, so -1 gives "fake
        // error -1". The map keeps its strings in place, so the returned pointer survives later
        // insertions, until reset or a new text for that code.
        auto& text = st.texts[error];
        if (text.empty())
            text = "fake error " + std::to_string(error);
        return text.c_str();
    }

    PaError Pa_OpenStream(PaStream** stream, const PaStreamParameters* in, const PaStreamParameters* out, double rate,
                          unsigned long frames, PaStreamFlags flags, PaStreamCallback* callback, void* userData)
    {
        auto& st = state();
        std::lock_guard g(st.lock);
        if (in == nullptr)
            return paInvalidDevice;
        // Recorded before the injected failure is looked up, so openCalls also shows refused
        // opens. A call without input parameters has already returned and leaves no record.
        st.opens.push_back({in->device, in->channelCount, in->sampleFormat, in->suggestedLatency,
                            in->hostApiSpecificStreamInfo != nullptr, out != nullptr, rate, frames, flags});
        if (auto it = st.openFailures.find(in->device); it != st.openFailures.end())
            return it->second;
        auto s = std::make_shared<Stream>();
        s->device = in->device;
        s->callback = callback;
        s->userData = userData;
        st.streams.push_back(s);
        *stream = s.get();
        return paNoError;
    }

    PaError Pa_StartStream(PaStream* stream)
    {
        auto s = find(stream);
        if (!s)
            return paBadStreamPtr;
        {
            std::lock_guard g(state().lock);
            if (auto it = state().startFailures.find(s->device); it != state().startFailures.end())
                return it->second;
        }
        std::lock_guard run(s->running);
        if (s->started)
            return paStreamIsNotStopped;
        s->started = true;
        return paNoError;
    }

    PaError Pa_StopStream(PaStream* stream)
    {
        auto s = find(stream);
        if (!s)
            return paBadStreamPtr;
        if (fakepa::blocks())
            return paTimedOut;
        {
            std::lock_guard g(state().lock);
            if (auto it = state().stopFailures.find(s->device); it != state().stopFailures.end())
            {
                std::lock_guard run(s->running);
                // The stream is stopped although the call reports an error, so runningStreams no
                // longer counts it.
                s->started = false;
                return it->second;
            }
        }
        std::lock_guard run(s->running);
        if (!s->started)
            return paStreamIsStopped;
        s->started = false;
        return paNoError;
    }

    PaError Pa_CloseStream(PaStream* stream)
    {
        auto s = find(stream);
        if (!s)
            return paBadStreamPtr;
        // The stream stays in the list in this case, so openStreams goes on counting it.
        if (fakepa::blocks())
            return paTimedOut;
        {
            // Waits for a callback in progress. Clearing started makes a deliver that has already
            // found the stream, but not yet locked it, return false.
            std::lock_guard run(s->running);
            s->started = false;
        }
        auto& st = state();
        std::lock_guard g(st.lock);
        st.streams.erase(std::remove(st.streams.begin(), st.streams.end(), s), st.streams.end());
        return paNoError;
    }

    PaError Pa_IsStreamActive(PaStream* stream)
    {
        auto s = find(stream);
        if (!s)
            return paBadStreamPtr;
        bool gone = false;
        {
            std::lock_guard g(state().lock);
            gone = state().serverGone;
        }
        std::lock_guard run(s->running);
        // A lost server makes the stream inactive without clearing started, so Pa_IsStreamStopped
        // still answers 0 for it.
        return s->started && !gone ? 1 : 0;
    }

    PaError Pa_IsStreamStopped(PaStream* stream)
    {
        auto s = find(stream);
        if (!s)
            return paBadStreamPtr;
        std::lock_guard run(s->running);
        return s->started ? 0 : 1;
    }

} // extern "C"
