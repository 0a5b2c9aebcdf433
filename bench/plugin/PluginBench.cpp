// processBlock time per host block of the built VST3, with its editor closed and open.
//
// The stack is the one of the VST3 host test: a private jackd (dummy driver, 96 kHz, periods of
// 192 frames), dorvik-sim with its frontal 1 kHz tone at 94 dB SPL and the dorvikan-asio driver
// registered in a temporary store. This program hosts the plug-in through JUCE's VST3 hosting
// at 48000 Hz; its audio thread calls processBlock once per block, paced by the server's frame
// clock, and times each call with CLOCK_MONOTONIC. For every block length the plug-in is
// prepared for that length and run in 20 segments that alternate between the editor closed and
// open in a window (the editor's timer, meters, view output and panel animation run on the
// message thread meanwhile), so that both states meet the same machine load. Blocks before the
// clock locks and one second after, and 20 blocks after each switch, are not counted.
//
// Locks: this program exports its own pthread_mutex_lock, which the plug-in's module binds to.
// Inside processBlock on the audio thread it counts the mutexes taken and, when one is held by
// another thread, how long the audio thread waited for it (the columns "locks", "waits" and
// "wait ms").
//
// Switches: getrusage(RUSAGE_THREAD) around every block tells the blocks in which the audio
// thread was switched out (preempted, or asleep on a lock) or took a page fault; "worst clean"
// is the longest block without either.
//
// Threads: the audio thread runs on --core (default 7) under SCHED_FIFO where allowed; every
// other thread of this program, and jackd and dorvik-sim, run on the other cores the program
// was given. Start it as: xvfb-run -a taskset -c 2-7 bench_plugin [--blocks=10000]
// [--sizes=64,128,512,1024] [--core=7] [--plugin=<dorvik.so>]. Every process started here is
// stopped by its pid.
#include "tests/asio/JackFixture.h"
#include "tests/asio/TempFolder.h"
#include "ui/x11/X11Atoms.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <jack/jack.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The audio thread inside processBlock; what its mutexes cost there.
thread_local bool inBlock = false;
thread_local int64_t lockCount = 0, waitCount = 0, waitNs = 0, longestWaitNs = 0;
} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (!inBlock)
        return real(mutex);
    ++lockCount;
    if (pthread_mutex_trylock(mutex) == 0)
        return 0;
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    const int result = real(mutex);
    clock_gettime(CLOCK_MONOTONIC, &b);
    const int64_t ns = int64_t(b.tv_sec - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
    ++waitCount;
    waitNs += ns;
    longestWaitNs = std::max(longestWaitNs, ns);
    return result;
}

namespace
{
constexpr double kRate = 48000.0;
constexpr double kServerRate = 96000.0;
const double kTonePa = std::sqrt(2.0); // 94 dB SPL RMS, peak amplitude

int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Result
{
    int frames = 0;
    bool editor = false;
    double medianMs = 0, p99Ms = 0, worstMs = 0;
    int silent = 0;
    double levelDb = 0;
    bool realtime = false;
    double locksPerBlock = 0;
    int64_t waits = 0;
    double longestWaitMs = 0;
    int switched = 0;
    double worstCleanMs = 0;
};

// Amplitude of 1 kHz over whole periods of x.
double toneAmplitude(const std::vector<float>& x)
{
    const size_t period = size_t(kRate / 1000.0);
    const size_t len = x.size() / period * period;
    double re = 0, im = 0;
    for (size_t t = 0; t < len; ++t)
    {
        const double phase = 2 * M_PI * double(t % period) / double(period);
        re += double(x[t]) * std::cos(phase);
        im -= double(x[t]) * std::sin(phase);
    }
    return len > 0 ? std::hypot(re, im) * 2.0 / double(len) : 0.0;
}

// What one editor state's counted blocks gave.
struct Tally
{
    std::vector<int64_t> times;
    std::vector<float> tail; // channel 0 of the last two seconds counted
    int silent = 0;
    int64_t locks = 0, waits = 0, longestWaitNs = 0;
    int switched = 0;         // blocks with a context switch or a page fault
    int64_t worstCleanNs = 0; // the longest block without either
};

// The audio thread: blocks back to back at the server's pace, counted in segments that
// alternate between the editor closed (0) and open (1). Between segments it asks the message
// thread for the other state and counts again once that is shown and 20 blocks have passed.
class AudioThread
{
public:
    AudioThread(juce::AudioPluginInstance& p, jack_client_t* c, int n, int count, int core)
        : plugin(p),
          pacer(c),
          frames(n),
          blocks(count),
          cpu(core)
    {
        for (auto& t : tally)
        {
            t.times.reserve(size_t(count));
            t.tail.reserve(size_t(kRate) * 2);
        }
        thread = std::thread([this] { run(); });
    }
    void join() { thread.join(); }
    bool finished() const { return done.load(); }

    Tally tally[2];
    bool realtime = false;
    bool locked = false;
    std::atomic<int> wanted{0}, shown{0};

private:
    void run()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        sched_param param{};
        param.sched_priority = 70;
        realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;

        juce::AudioBuffer<float> buffer(2, frames);
        juce::MidiBuffer midi;
        const jack_nframes_t start = jack_frame_time(pacer);
        const double serverPerBlock = double(frames) / kRate * kServerRate;
        // Until one second after the first sounding block (at most 20 s), then the segments.
        const int64_t warmLimit = int64_t(20.0 * kRate / frames);
        int64_t firstSound = -1;
        const int64_t settle = int64_t(kRate / frames);
        const size_t tailFrames = size_t(2 * kRate);
        constexpr int kSegments = 10; // per state
        const int perSegment = std::max(1, blocks / kSegments);
        int segment = 0, inSegment = 0, sinceShown = 0;
        for (int64_t k = 0; segment < 2 * kSegments; ++k)
        {
            const double due = double(k) * serverPerBlock;
            while (double(jack_nframes_t(jack_frame_time(pacer) - start)) < due)
            {
                timespec pause{0, 100000};
                nanosleep(&pause, nullptr);
            }
            buffer.clear();
            const int64_t locksBefore = lockCount, waitsBefore = waitCount;
            longestWaitNs = 0;
            rusage before{}, after{};
            getrusage(RUSAGE_THREAD, &before);
            const int64_t t0 = nowNs();
            inBlock = true;
            plugin.processBlock(buffer, midi);
            inBlock = false;
            const int64_t t1 = nowNs();
            getrusage(RUSAGE_THREAD, &after);
            const bool clean = after.ru_nivcsw == before.ru_nivcsw && after.ru_nvcsw == before.ru_nvcsw &&
                               after.ru_minflt == before.ru_minflt && after.ru_majflt == before.ru_majflt;
            const bool sounding = buffer.getMagnitude(0, 0, frames) > 0.0f;
            if (firstSound < 0)
            {
                if (sounding)
                    firstSound = k;
                else if (k >= warmLimit)
                    break;
                continue;
            }
            if (k < firstSound + settle)
                continue;
            locked = true;
            const int state = segment % 2;
            if (shown.load() != state || ++sinceShown <= 20)
                continue;
            Tally& t = tally[state];
            t.times.push_back(t1 - t0);
            t.locks += lockCount - locksBefore;
            t.waits += waitCount - waitsBefore;
            t.longestWaitNs = std::max(t.longestWaitNs, longestWaitNs);
            if (clean)
                t.worstCleanNs = std::max(t.worstCleanNs, t1 - t0);
            else
                ++t.switched;
            t.silent += sounding ? 0 : 1;
            if (segment >= 2 * kSegments - 2 && size_t(perSegment - inSegment) * size_t(frames) <= tailFrames)
                t.tail.insert(t.tail.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + frames);
            if (++inSegment == perSegment)
            {
                inSegment = 0;
                sinceShown = 0;
                ++segment;
                wanted.store(segment % 2);
            }
        }
        done = true;
    }

    juce::AudioPluginInstance& plugin;
    jack_client_t* pacer;
    int frames, blocks, cpu;
    std::atomic<bool> done{false};
    std::thread thread;
};

std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const std::string& module, juce::String& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    // dorvik.vst3/Contents/x86_64-linux/dorvik.so
    const auto bundle = juce::File(module).getParentDirectory().getParentDirectory().getParentDirectory();
    format.findAllTypesForFile(types, bundle.getFullPathName());
    if (types.size() != 1)
    {
        error = "types found: " + juce::String(types.size());
        return nullptr;
    }
    return format.createInstanceFromDescription(*types[0], kRate, 512, error);
}

Result summary(const Tally& t, int frames, bool withEditor, bool realtime)
{
    Result r;
    r.frames = frames;
    r.editor = withEditor;
    r.silent = t.silent;
    r.realtime = realtime;
    if (t.times.empty())
        return r;
    auto times = t.times;
    std::sort(times.begin(), times.end());
    r.medianMs = double(times[times.size() / 2]) * 1e-6;
    r.p99Ms = double(times[std::min(times.size() - 1, times.size() * 99 / 100)]) * 1e-6;
    r.worstMs = double(times.back()) * 1e-6;
    r.levelDb = 20 * std::log10(std::max(toneAmplitude(t.tail), 1e-12) / kTonePa);
    r.locksPerBlock = double(t.locks) / double(times.size());
    r.waits = t.waits;
    r.longestWaitMs = double(t.longestWaitNs) * 1e-6;
    r.switched = t.switched;
    r.worstCleanMs = double(t.worstCleanNs) * 1e-6;
    return r;
}

// Both editor states at one block length, in alternating segments of one run.
void measure(juce::AudioPluginInstance& plugin, jack_client_t* pacer, int frames, int blocks, int core,
             std::vector<Result>& results)
{
    plugin.setRateAndBufferSizeDetails(kRate, frames);
    plugin.prepareToPlay(kRate, frames);
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::unique_ptr<juce::DocumentWindow> window;
    auto close = [&] {
        if (window == nullptr)
            return;
        window->clearContentComponent();
        window->setVisible(false);
        window.reset();
        editor.reset();
    };
    AudioThread audio(plugin, pacer, frames, blocks, core);
    while (!audio.finished())
    {
        const int want = audio.wanted.load();
        if (want != audio.shown.load())
        {
            if (want == 1)
            {
                editor.reset(plugin.createEditorIfNeeded());
                window = std::make_unique<juce::DocumentWindow>("dorvik", juce::Colours::black, 0, true);
                window->setUsingNativeTitleBar(false);
                window->setTitleBarHeight(0);
                window->setContentNonOwned(editor.get(), true);
                window->setTopLeftPosition(40, 40);
                window->setVisible(true);
            }
            else
                close();
            audio.shown.store(want);
        }
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    audio.join();
    close();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    plugin.releaseResources();
    for (int state = 0; state < 2; ++state)
        results.push_back(summary(audio.tally[state], frames, state == 1, audio.realtime));
}

std::string argument(int argc, char** argv, const char* name, const std::string& fallback)
{
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return argv[i] + prefix.size();
    return fallback;
}
} // namespace

int main(int argc, char** argv)
{
    const int blocks = std::atoi(argument(argc, argv, "blocks", "10000").c_str());
    const int core = std::atoi(argument(argc, argv, "core", "7").c_str());
    const std::string module = argument(argc, argv, "plugin", DORVIK_PLUGIN_MODULE);
    std::vector<int> sizes;
    {
        const std::string list = argument(argc, argv, "sizes", "64,128,512,1024");
        for (size_t at = 0; at < list.size();)
        {
            const size_t comma = std::min(list.find(',', at), list.size());
            sizes.push_back(std::atoi(list.substr(at, comma - at).c_str()));
            at = comma + 1;
        }
    }

    // Everything but the audio thread stays off its core (children inherit this).
    cpu_set_t given;
    CPU_ZERO(&given);
    sched_getaffinity(0, sizeof given, &given);
    if (!CPU_ISSET(core, &given))
    {
        std::fprintf(stderr, "core %d is not among this program's cores\n", core);
        return 2;
    }
    CPU_CLR(core, &given);
    if (CPU_COUNT(&given) == 0)
    {
        std::fprintf(stderr, "no core left for the other threads\n");
        return 2;
    }
    sched_setaffinity(0, sizeof given, &given);

    asiotest::TempFolder temp{"dorvik-plugin-bench"};
    asiotest::ScopedEnv registry("DORVIK_REGISTRY", (temp.path() / "registry").c_str());
    dorvik::testing::JackServer server(dorvik::testing::JackServer::uniqueName(), 96000, 192, true);
    if (!server.waitUntilReady())
    {
        std::fprintf(stderr, "jackd did not start\n");
        return 1;
    }
    dorvik::testing::SimulatedMicrophone microphone(DORVIK_SIM, server, "BE01");
    if (!microphone.waitUntilReady())
    {
        std::fprintf(stderr, "dorvik-sim did not start\n");
        return 1;
    }
    const std::string command = std::string(DORVIK_REGSVR) + " '" + DORVIK_ASIO_MODULE + "' > /dev/null";
    if (std::system(command.c_str()) != 0)
    {
        std::fprintf(stderr, "dorvik-regsvr failed\n");
        return 1;
    }
    jack_status_t status{};
    jack_client_t* pacer =
        jack_client_open("dorvik-bench-pacer", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                         server.name().c_str());
    if (pacer == nullptr)
    {
        std::fprintf(stderr, "no pacer client\n");
        return 1;
    }

    std::vector<Result> results;
    dorvik::prepareX11Atoms();
    {
        juce::ScopedJuceInitialiser_GUI juce;
        juce::String error;
        auto plugin = loadPlugin(module, error);
        if (plugin == nullptr)
        {
            std::fprintf(stderr, "plug-in not loaded: %s\n", error.toRawUTF8());
            jack_client_close(pacer);
            return 1;
        }
        for (int frames : sizes)
        {
            measure(*plugin, pacer, frames, blocks, core, results);
            for (size_t i = results.size() - 2; i < results.size(); ++i)
                std::fprintf(stderr, "%5d frames, editor %-6s: median %.3f ms, worst %.3f ms\n", results[i].frames,
                             results[i].editor ? "open" : "closed", results[i].medianMs, results[i].worstMs);
        }
        plugin.reset();
    }
    jack_client_close(pacer);

    std::printf("processBlock per block, %d blocks each, 48000 Hz, audio thread on core %d (%s)\n", blocks, core,
                !results.empty() && results.front().realtime ? "SCHED_FIFO 70" : "SCHED_OTHER: realtime denied");
    std::printf(
        "frames  editor  median ms  p99 ms  worst ms  worst/median  open/closed  silent  tone dB  locks  waits  "
        "wait ms  switched  worst clean ms\n");
    for (size_t i = 0; i < results.size(); ++i)
    {
        const auto& r = results[i];
        const double ratio =
            r.editor && i > 0 && results[i - 1].medianMs > 0 ? r.medianMs / results[i - 1].medianMs : 1.0;
        std::printf("%6d  %-6s  %9.3f  %6.3f  %8.3f  %12.2f  %11.3f  %6d  %+7.2f  %5.1f  %5lld  %7.3f  %8d  %14.3f\n",
                    r.frames, r.editor ? "open" : "closed", r.medianMs, r.p99Ms, r.worstMs,
                    r.medianMs > 0 ? r.worstMs / r.medianMs : 0.0, ratio, r.silent, r.levelDb, r.locksPerBlock,
                    static_cast<long long>(r.waits), r.longestWaitMs, r.switched, r.worstCleanMs);
    }
    return 0;
}
