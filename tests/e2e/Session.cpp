/*
 * Brings up an audio stack for end-to-end tests and plays the part of the host that consumes it.
 * The constructor starts the JACK server, then the simulated microphone, then registers the
 * driver; each step relies on the one before, and the first failure is kept as an error string
 * that makes run() refuse to start. run() configures an engine input, then paces itself on the
 * microphone ring: wait for frames, pull and process hops, update the clock, render the outputs,
 * call back. Xrun and phase data gathered meanwhile become the statistics once the loop ends.
 */
#include "tests/e2e/Session.h"

#include "engine/Clock.h"
#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "engine/SoundDev.h"
#include "fft/ParallelPool.h"
#include "tests/asio/JackFixture.h"
#include "tests/asio/TempFolder.h"
#include "tests/e2e/Analysis.h"

#include <juce_events/juce_events.h>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace e2e
{

namespace
{
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Real-time scheduling for the calling thread while it lives, below the JACK server's own
// threads; the previous policy comes back at the end.
class RealtimeScope
{
public:
    // If the current policy cannot be read, nothing is changed, because there would be nothing to
    // restore. `active` becomes true only when the switch to SCHED_FIFO succeeded, and the
    // destructor acts on that flag alone. Construct and destroy it on the same thread, since both
    // ends use pthread_self().
    explicit RealtimeScope(bool wanted)
    {
        if (!wanted || pthread_getschedparam(pthread_self(), &policy, &param) != 0)
            return;
        sched_param rt{};
        rt.sched_priority = 5;
        active = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
    }
    ~RealtimeScope()
    {
        if (active)
            pthread_setschedparam(pthread_self(), policy, &param);
    }
    // A copy would restore the old policy a second time, possibly while the first scope is still
    // meant to be real-time.
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;
    bool active = false;

private:
    int policy = SCHED_OTHER;
    sched_param param{};
};

// Host seconds of steady-clock events: an event counts for the first block that ran after it.
std::vector<double> hostTimes(const std::vector<int64_t>& events, const std::vector<int64_t>& blockTimes, int64_t from,
                              double period)
{
    std::vector<double> out;
    for (int64_t t : events)
    {
        // The counter outlives a single run, so its list can still hold events from earlier ones.
        if (t < from)
            continue;
        // The binary search needs ascending block times, which a steady clock read once per block
        // gives. With blocks at 100, 200 and 300 ns, an event at 150 yields k = 1, so one period.
        // An event after the last block yields the block count, just past the run's end.
        const auto k = std::lower_bound(blockTimes.begin(), blockTimes.end(), t) - blockTimes.begin();
        out.push_back(double(k) * period);
    }
    return out;
}
} // namespace

void silenceProbing()
{
    snd_lib_error_set_handler(&quietAlsa);
    jack_set_error_function(&quietJack);
    jack_set_info_function(&quietJack);
}

// Member order matters: destruction runs in reverse, so the xrun counter and the microphone go
// before the server they use, and the temporary folder outlives the registry setting that points
// into it.
struct Session::Impl
{
    explicit Impl(SessionOptions o) : options(std::move(o)) {}

    SessionOptions options;
    asiotest::TempFolder temp{"dorvik-e2e"};
    std::unique_ptr<asiotest::ScopedEnv> registry;
    std::unique_ptr<dorvik::testing::JackServer> server;
    std::unique_ptr<dorvik::testing::SimulatedMicrophone> microphone;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInit;
    std::unique_ptr<dorvik::testing::XrunCounter> xruns;
    std::string error;
    SessionStats stats;

    void say(const std::string& line) const
    {
        // Flushing each line keeps progress visible at once even when stdout is a pipe and
        // therefore fully buffered.
        if (options.log)
            std::printf("%s\n", line.c_str()), std::fflush(stdout);
    }
};

Session::Session(SessionOptions options) : impl(std::make_unique<Impl>(std::move(options)))
{
    silenceProbing();
    auto& s = *impl;
    // Must precede the registration command below, whose child process inherits this environment.
    s.registry = std::make_unique<asiotest::ScopedEnv>("DORVIK_REGISTRY", (s.temp.path() / "registry").c_str());
    s.server = std::make_unique<dorvik::testing::JackServer>(dorvik::testing::JackServer::uniqueName(), 96000, 192,
                                                             s.options.realtime, s.options.synchronous);
    if (!s.server->waitUntilReady())
    {
        s.error = "jackd did not start";
        return;
    }
    s.say("JACK server \"" + s.server->name() + "\" (dummy driver, 96000 Hz, 192 frames), pid " +
          std::to_string(s.server->pid()));
    s.microphone = std::make_unique<dorvik::testing::SimulatedMicrophone>(DORVIK_SIM, *s.server, s.options.serial,
                                                                          s.options.simArguments);
    if (!s.microphone->waitUntilReady())
    {
        s.error = "the simulated microphone did not start";
        return;
    }
    s.say("simulated microphone \"" + s.microphone->clientName() + "\" (84 capsules), pid " +
          std::to_string(s.microphone->pid()));
    // The single quotes keep a module path with spaces in one piece. Only stdout is discarded, so
    // messages on stderr still show.
    const std::string command = std::string(DORVIK_REGSVR) + " '" + DORVIK_ASIO_MODULE + "' > /dev/null";
    if (std::system(command.c_str()) != 0)
    {
        s.error = "dorvik-regsvr could not register the driver";
        return;
    }
    s.xruns = std::make_unique<dorvik::testing::XrunCounter>(s.server->name());
    s.say("driver dorvikan-asio registered in " + (s.temp.path() / "registry").string());
    s.juceInit = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Session::~Session() = default;

const std::string& Session::error() const
{
    return impl->error;
}

const SessionStats& Session::stats() const
{
    return impl->stats;
}

bool Session::run(const std::function<void(const Block&)>& onBlock, const CaptureCallback& onCapture)
{
    auto& s = *impl;
    // Nothing clears the error, so after one failed run later calls return false as well.
    if (!s.error.empty())
        return false;
    const auto& o = s.options;
    const double period = o.blockFrames / o.hostRate;

    dorvik::InputState state(o.serial, false);
    std::shared_ptr<dorvik::InputBase> live;
    {
        // The token's block closes before the input is loaded, so outputs, clock and start flag
        // are all in place by then.
        auto token = state.lock(live);
        state.procInterval = period;
        state.nIntervalBuffer = 10;
        for (size_t i = 0; i < o.beamformers.size(); ++i)
        {
            auto out = state.addOutput(int(i));
            out->bufferSize = 65536;
            try
            {
                out->setBeamformer(o.beamformers[i]);
                out->setOrientation("vertical");
            }
            catch (...)
            {
                s.error = "no beamformer \"" + o.beamformers[i] + "\" in the catalogue";
                return false;
            }
        }
        auto clock = state.addClock();
        clock->pnom = period;
        if (o.clockMargin >= 0.0)
            clock->margin = o.clockMargin;
        state.start = true;
    }
    auto input = std::dynamic_pointer_cast<dorvik::DeviceInput>(dorvik::loadInput(live));
    if (input == nullptr)
    {
        s.error = "the engine found no microphone " + o.serial;
        return false;
    }
    s.say("engine input: microphone " + o.serial + " at " + std::to_string(int(input->sampleRate())) + " Hz, " +
          std::to_string(o.beamformers.size()) + " outputs, host clock " + std::to_string(int(o.hostRate)) + " Hz / " +
          std::to_string(o.blockFrames) + " frames");

    // Each Block points into these two vectors, so a callback must copy what it wants to keep; the
    // next block overwrites them.
    std::vector<std::vector<float>> buffers(o.beamformers.size());
    std::vector<int> channels(o.beamformers.size(), 0);
    // Continuity of what the engine captured: the phase of one tone on capsule 0.
    std::vector<PhaseTracker> captured;
    for (double f : o.captureTonesHz)
        captured.emplace_back(f, double(input->sampleRate()));
    // Truncates to whole blocks: 10 s of 512 frames at 48000 Hz is 937.5, so 937 run.
    const long blocks = long(o.seconds / period);
    // At 96000 Hz the default block is 1024 device frames, and a pace error of 50e-6 makes it
    // 1024.0512. Computing `due` from k rather than summing rounded steps keeps that fraction:
    // block 20 is due at frame0 + 20481.
    const double framesPerBlock = period * double(input->sampleRate()) * (1.0 + o.paceError);
    const int64_t frame0 = input->soundDev->ring.getPosition();
    s.stats = SessionStats();
    const int xrunsBefore = s.xruns ? s.xruns->count() : 0;
    const int64_t missedBefore = s.xruns ? s.xruns->missedCycles() : 0;
    const int64_t runStart = steadyNanoseconds();
    std::vector<int64_t> blockTimes;
    blockTimes.reserve(size_t(blocks));
    RealtimeScope realtime(o.realtimeHost);
    s.stats.hostRealtime = realtime.active;
    // Checked only while waiting for frames; a 10 s run may take up to 30 s before a silent
    // microphone ends it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(2.0 * o.seconds + 10.0);
    for (long k = 0; k < blocks; ++k)
    {
        // Block k is due once the server has delivered k blocks' worth of frames.
        const auto due = frame0 + int64_t(std::floor(double(k) * framesPerBlock));
        while (input->soundDev->ring.getPosition() < due)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                s.error = "the microphone stopped delivering frames";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        blockTimes.push_back(steadyNanoseconds());
        auto in = std::dynamic_pointer_cast<dorvik::DeviceInput>(dorvik::loadInput(live));
        auto outputs = in->getOutputs();
        // The host came so late that the microphone ring ran over: the pull jumps to the newest.
        if (in->soundDev->ring.getPosition() - in->reader.getPosition() > in->soundDev->ring.getCapacity())
            s.stats.hostOverrunTimes.push_back(double(k) * period);
        // One hop per pull; after a late block take up to two more so the ring never falls behind.
        for (int pulls = 0; pulls < 3; ++pulls)
        {
            const int got = in->pull(dorvik::processPool);
            // The block ends at the reader's position; frames below ring position 0 (the
            // first pull reaches back one hop) were never captured and read as zeros.
            const int64_t first = in->reader.getPosition() - got;
            // Frames hold 84 interleaved channels, so t * 84 is capsule 0. If a pull of 1024
            // leaves the reader at 512, `first` is -512 and tracking starts at t = 512.
            for (auto& c : captured)
                for (int t = int(std::max<int64_t>(0, -first)); t < got; ++t)
                    c.add(in->blockBuffer[size_t(t) * 84]);
            // Called per pull, so up to three times in one host block.
            if (onCapture)
                onCapture(in->blockBuffer.data(), first, got);
            for (auto& out : outputs)
                if (out != nullptr)
                    out->process(dorvik::processPool);
            // A backlog of 3.5 hops after the first pull needs two more to drop to 1.5.
            if (in->soundDev->ring.getPosition() - in->reader.getPosition() <= 2 * in->getHop())
                break;
        }
        auto clock = in->getClock();
        // One update per block, before rendering, so the outputs share the same interval.
        clock->update();
        for (size_t i = 0; i < outputs.size(); ++i)
        {
            if (outputs[i] == nullptr)
            {
                buffers[i].clear();
                continue;
            }
            channels[i] = outputs[i]->numChannels();
            buffers[i].resize(size_t(o.blockFrames) * size_t(channels[i]));
            outputs[i]->render(*clock, o.blockFrames, buffers[i].data());
        }
        Block b;
        b.index = k;
        b.clockValid = clock->isValid();
        b.start = clock->start;
        b.end = clock->end;
        b.outputs = &buffers;
        b.channels = &channels;
        b.metadata = in->metadata();
        b.stageTemperature = in->stageTemperature;
        onBlock(b);
    }
    s.stats.serverXruns = s.xruns ? s.xruns->count() - xrunsBefore : -1;
    if (s.xruns)
    {
        s.stats.serverXrunTimes = hostTimes(s.xruns->xrunTimes(), blockTimes, runStart, period);
        s.stats.missedCycles = s.xruns->missedCycles() - missedBefore;
        s.stats.missedCycleTimes = hostTimes(s.xruns->missTimes(), blockTimes, runStart, period);
    }
    // Jump indices count steps of 1024 samples: index 10 at 96000 Hz is about 0.107 s.
    for (const auto& c : captured)
        for (size_t j : c.jumps(3.0, 2))
            s.stats.captureJumps.push_back(double(j) * 1024.0 / double(input->sampleRate()));
    {
        auto token = state.lock(live);
        state.start = false;
    }
    live.reset();
    return true;
}

} // namespace e2e
