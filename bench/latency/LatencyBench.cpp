// Capsule-to-host latency, measured end to end on JACK's dummy driver.
//
// On the microphone's private server (96 kHz) a JACK client of this program, "Dorvikan
// <serial>" with 84 terminal output ports, stands in for the microphone: silence with the
// metadata record in the least significant bits and, at server frames it chooses, a click
// arriving from the front as a plane wave through the array model (the wave reaches the
// sphere's centre at the click's frame). The engine opens it through the built dorvikan-asio
// driver (PortAudio on JACK), exactly as a consumer does, with one Cardioid Output.
//
// The host is a JACK client whose process callback asks this process for every block (shared
// memory, two semaphores) and waits for the answer, as a plug-in bridge does; this process
// updates the clock, pulls the input, processes the Output and renders the block, and keeps
// its samples with the JACK time of the host cycle's first frame. With --shared-clock the host
// is a client of the microphone's server, whose period is then one host block (one clock);
// otherwise it runs on a server of its own at the host rate (two clocks) in a child process,
// since libjack reaches only one server per process. Each run is a process of its own.
//
// Frame times are converted to JACK's microsecond time (CLOCK_MONOTONIC, one base for every
// server). Latency of a click = JACK time of the host frame that carries the beam's peak
// (parabolic interpolation) - JACK time of the frame at which the wave reaches the sphere's
// centre. Every process started here is stopped by its pid, under a watchdog.
#include "data/files/Metadata.h"
#include "engine/Clock.h"
#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "engine/SoundDev.h"
#include "fft/FFT.h"
#include "fft/ParallelPool.h"
#include "sim/array/ArrayModel.h"
#include "tests/asio/JackFixture.h"
#include "tests/asio/TempFolder.h"

#include <juce_events/juce_events.h>

#include <jack/jack.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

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

constexpr int kCapsules = 84;
constexpr int kHostFrames = 512;
constexpr int kMicRate = 96000;
int micPeriod = 192;            // --mic-period=
constexpr int kClickTaps = 256; // the plane-wave filters' length; the centre is at tap 128

// Shared between the host process and this one.
struct Bridge
{
    sem_t request;
    sem_t done;
    std::atomic<int> quit;
    std::atomic<int> misses; // host cycles that got no block in time
    std::atomic<int> xruns;  // the host server's xruns
    int playbackLatency;     // frames JACK reports for the host server's playback port
    uint64_t cycleTimeUs;    // JACK time of the host cycle's first frame
    uint32_t cycleFrame;
    int frames;
    float samples[8192];
};

Bridge* mapBridge(const char* name, bool create)
{
    const int fd = ::shm_open(name, create ? (O_CREAT | O_EXCL | O_RDWR) : O_RDWR, 0600);
    if (fd < 0)
        return nullptr;
    if (create && ::ftruncate(fd, sizeof(Bridge)) != 0)
    {
        ::close(fd);
        return nullptr;
    }
    void* p = ::mmap(nullptr, sizeof(Bridge), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    auto* b = static_cast<Bridge*>(p);
    if (create)
    {
        std::memset(static_cast<void*>(b), 0, sizeof(Bridge));
        sem_init(&b->request, 1, 0);
        sem_init(&b->done, 1, 0);
    }
    return b;
}

// ----- host process -------------------------------------------------------------------------

struct Host
{
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    Bridge* bridge = nullptr;
    double rate = 0;
    double blockRatio = 1; // host frames per server frame (a host on the microphone's clock)
};

int hostProcess(jack_nframes_t n, void* arg)
{
    auto& h = *static_cast<Host*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(h.port, n));
    Bridge& b = *h.bridge;
    b.cycleFrame = jack_last_frame_time(h.client);
    b.cycleTimeUs = uint64_t(jack_frames_to_time(h.client, b.cycleFrame));
    b.frames = int(std::lround(n * h.blockRatio));
    sem_post(&b.request);
    // Wait up to 80 % of the period for the block.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const long wait = long(0.8e9 * double(n) / h.rate);
    deadline.tv_nsec += wait;
    deadline.tv_sec += deadline.tv_nsec / 1000000000;
    deadline.tv_nsec %= 1000000000;
    if (sem_timedwait(&b.done, &deadline) == 0)
        std::memcpy(out, b.samples, sizeof(float) * n);
    else
    {
        b.misses.fetch_add(1);
        std::memset(out, 0, sizeof(float) * n);
    }
    return 0;
}

int hostXrun(void* arg)
{
    static_cast<Host*>(arg)->bridge->xruns.fetch_add(1);
    return 0;
}

// The host's JACK client on its server (the default server when server is null); xruns
// counted unless the server is the microphone's, which counts its own.
bool openHost(Host& h, const char* server, double blockRatio)
{
    const bool connected = dorvik::testing::waitFor(
        [&] {
            jack_status_t status{};
            h.client = server != nullptr ?
                           jack_client_open("dorvik-latency-host", jack_options_t(JackNoStartServer | JackServerName),
                                            &status, server) :
                           jack_client_open("dorvik-latency-host", JackNoStartServer, &status);
            return h.client != nullptr;
        },
        std::chrono::milliseconds(20000));
    if (!connected)
        return false;
    h.blockRatio = blockRatio;
    if (server != nullptr)
        jack_set_xrun_callback(h.client, hostXrun, &h);
    if (jack_port_t* playback = jack_port_by_name(h.client, "system:playback_1"))
    {
        jack_latency_range_t range{};
        jack_port_get_latency_range(playback, JackPlaybackLatency, &range);
        h.bridge->playbackLatency = int(range.max);
    }
    h.rate = jack_get_sample_rate(h.client);
    h.port = jack_port_register(h.client, "beam", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);
    jack_set_process_callback(h.client, hostProcess, &h);
    return h.port != nullptr && jack_activate(h.client) == 0;
}

void closeHost(Host& h)
{
    if (h.client == nullptr)
        return;
    jack_deactivate(h.client);
    jack_client_close(h.client);
    h.client = nullptr;
}

// The host process: its server may still be starting (it is probed from here only, since a
// process reaches one server).
int runHost(const char* shmName, const char* server)
{
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    Host h;
    h.bridge = mapBridge(shmName, false);
    if (h.bridge == nullptr || !openHost(h, server, 1.0))
        return 1;
    while (h.bridge->quit.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    closeHost(h);
    return 0;
}

// ----- the microphone -----------------------------------------------------------------------

struct Emitter
{
    jack_client_t* client = nullptr;
    jack_port_t* ports[kCapsules] = {};
    dorvik::Metadata record;
    std::vector<float> click;       // kClickTaps x 84, Pa
    std::vector<float> frames;      // one period, Pa
    std::vector<int32_t> codes;     // one period
    std::atomic<int64_t> first{-1}; // server frame of the first click; < 0: none yet
    int64_t spacing = 0;
    int count = 0;
    std::vector<uint64_t> emittedUs; // JACK time of each click's frame at the sphere's centre
    std::atomic<int> emitted{0};
};

int emitterProcess(jack_nframes_t n, void* arg)
{
    auto& e = *static_cast<Emitter*>(arg);
    const int64_t f0 = int64_t(jack_last_frame_time(e.client));
    std::fill(e.frames.begin(), e.frames.begin() + long(n) * kCapsules, 0.0f);
    const int64_t first = e.first.load();
    if (first >= 0)
        for (int k = 0; k < e.count; ++k)
        {
            const int64_t centre = first + int64_t(k) * e.spacing, start = centre - kClickTaps / 2;
            if (start >= f0 + int64_t(n) || start + kClickTaps <= f0)
                continue;
            if (start >= f0 && start < f0 + int64_t(n))
            {
                e.emittedUs[size_t(k)] = uint64_t(jack_frames_to_time(e.client, jack_nframes_t(centre)));
                e.emitted.store(k + 1);
            }
            for (int64_t t = std::max(start, f0); t < std::min<int64_t>(start + kClickTaps, f0 + n); ++t)
                for (int c = 0; c < kCapsules; ++c)
                    e.frames[size_t(t - f0) * kCapsules + size_t(c)] +=
                        e.click[size_t(t - start) * kCapsules + size_t(c)];
        }
    dorvik::encodeLsbCodes(e.record, e.frames.data(), n, kCapsules, 24, dorvik::kDefaultEncodeGain, e.codes.data());
    for (int c = 0; c < kCapsules; ++c)
    {
        auto* out = static_cast<float*>(jack_port_get_buffer(e.ports[c], n));
        for (jack_nframes_t t = 0; t < n; ++t)
            out[t] = float(e.codes[size_t(t) * kCapsules + size_t(c)]) * (1.0f / 8388608.0f);
    }
    return 0;
}

bool openEmitter(Emitter& e, const std::string& serial, int clicks, double spacingSeconds)
{
    jack_status_t status{};
    const std::string name = "Dorvikan " + serial;
    e.client = jack_client_open(name.c_str(), jack_options_t(JackNoStartServer | JackUseExactName), &status);
    if (e.client == nullptr)
        return false;
    e.record.values[0] = 25.0f;
    e.record.values[3] = 1.0f;
    e.record.deviceCode = 1;
    e.record.state = 2;
    const auto body = dorvik::array::rotate(dorvik::array::orientationRotation(dorvik::array::Orientation::vertical),
                                            dorvik::array::directionFromAngles(0.0, 0.0));
    const auto firs = dorvik::array::planeWaveFirs(body, kMicRate, kClickTaps); // capsule-major
    e.click.assign(size_t(kClickTaps) * kCapsules, 0.0f);
    const float amplitude = 4.0f; // Pa, a unit impulse at the sphere's centre scaled
    for (int c = 0; c < kCapsules; ++c)
        for (int t = 0; t < kClickTaps; ++t)
            e.click[size_t(t) * kCapsules + size_t(c)] = amplitude * firs[size_t(c) * kClickTaps + size_t(t)];
    const size_t maxFrames = 8192;
    e.frames.assign(maxFrames * kCapsules, 0.0f);
    e.codes.assign(maxFrames * kCapsules, 0);
    e.count = clicks;
    e.spacing = int64_t(spacingSeconds * kMicRate);
    e.emittedUs.assign(size_t(clicks), 0);
    for (int c = 0; c < kCapsules; ++c)
    {
        char port[32];
        std::snprintf(port, sizeof port, "capsule_%02d", c + 1);
        e.ports[c] =
            jack_port_register(e.client, port, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);
        if (e.ports[c] == nullptr)
            return false;
    }
    jack_set_process_callback(e.client, emitterProcess, &e);
    return jack_activate(e.client) == 0;
}

// ----- one run ------------------------------------------------------------------------------

struct RunResult
{
    std::vector<double> latencyMs;  // per click, peak
    std::vector<double> centroidMs; // per click, energy centroid within +-2 ms of the peak
    std::vector<double> cleanMs;    // per click with no xrun in the 2 s before its arrival, peak
    int misses = 0, xruns = 0, missing = 0;
    double playbackMs = 0; // the host server's playback latency, not in the figures
    double computedMs = 0; // from the stages' delays
};

struct HostBlock
{
    uint64_t timeUs;
    int frames;
    size_t offset; // into the sample stream
    int xruns;     // both servers' xruns so far
};

// A server that did not stop in time was killed and keeps its slot in JACK's machine-wide
// table of 8; starting one under the same name and stopping it frees the slot.
void reclaimSlot(const std::string& name, int rate)
{
    auto listed = [&] {
        FILE* f = std::fopen("/dev/shm/jack-shm-registry", "rb");
        if (f == nullptr)
            return false;
        std::string bytes;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.append(buffer, n);
        std::fclose(f);
        return bytes.find(":" + name + ":") != std::string::npos;
    };
    if (!listed())
        return;
    std::fprintf(stderr, "latency bench: reclaiming the JACK slot of %s\n", name.c_str());
    dorvik::testing::ChildProcess server(
        {"/usr/bin/jackd", "-r", "-n", name, "-d", "dummy", "-r", std::to_string(rate)},
        dorvik::testing::ChildProcess::Output::None);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.stop(std::chrono::milliseconds(10000));
}

// DORVIK_LATENCY_SHARED set (--shared-clock): the host runs on the microphone's server.
bool sharedClock()
{
    return std::getenv("DORVIK_LATENCY_SHARED") != nullptr;
}

// DORVIK_LATENCY_RT set: the servers run with realtime scheduling (-R).
bool realtimeServers()
{
    return std::getenv("DORVIK_LATENCY_RT") != nullptr;
}

std::string fail(const std::string& what)
{
    std::fprintf(stderr, "latency bench: %s\n", what.c_str());
    return what;
}

// The latency the stages give: the render interval ends the clock's margin before the device's
// time and spans one host period; the beam trails its input by the energy centroid of the
// filter responses (all capsules of beam 0, from the Output's own table, its first g taps as
// the matrix stage applies them); the render reads 6.5 ring frames behind device time.
double computedLatencyMs(const dorvik::Output& out, double period, double margin)
{
    const dorvik::ConvMtxOut& m = out.filter->matrix();
    const auto& in = *m.getInput();
    const int N = in.getNfft(), lanes = in.getLanes(), g = in.getG();
    dorvik::FFT fft(N, 1);
    std::vector<std::complex<float>> S(static_cast<size_t>(N / 2 + 1));
    std::vector<float> h(static_cast<size_t>(N));
    std::vector<double> energy(static_cast<size_t>(g), 0.0);
    for (int c = 0; c < in.getChannels(); ++c)
    {
        for (int k = 0; k <= N / 2; ++k)
        {
            const float* e = m.filterEntry(0, k);
            S[size_t(k)] = {e[c], e[lanes + c]};
        }
        fft.inverse(S.data(), h.data());
        for (int t = 0; t < g; ++t)
            energy[size_t(t)] += double(h[size_t(t)]) * h[size_t(t)];
    }
    double moment = 0, sum = 0;
    for (int t = 0; t < g; ++t)
        moment += t * energy[size_t(t)], sum += energy[size_t(t)];
    const double rate = double(out.input->sampleRate());
    return 1e3 * (period + margin + moment / sum / rate + 6.5 / (rate * out.oversample));
}

std::string runOnce(const char* self, double hostRate, int clicks, double warmSeconds, double spacing, RunResult& r)
{
    using namespace dorvik::testing;
    static int runIndex = 0;
    const std::string serial = "1A7" + std::to_string(++runIndex % 10);
    asiotest::TempFolder temp{"dorvik-latency"};
    asiotest::ScopedEnv registry("DORVIK_REGISTRY", (temp.path() / "registry").c_str());

    // Servers starting at the same moment contend for JACK's registry: the microphone's starts
    // once the host's has made its shared memory (this process never connects to the host's).
    // On one clock the host is a client of the microphone's server, whose period is the host
    // block's duration.
    const bool shared = sharedClock();
    std::unique_ptr<JackServer> hostServer;
    if (!shared)
    {
        hostServer =
            std::make_unique<JackServer>(JackServer::uniqueName(), int(hostRate), kHostFrames, realtimeServers(), true);
        const std::string hostShm = "/dev/shm/jack_" + hostServer->name() + "_0_0";
        if (!waitFor([&] { return ::access(hostShm.c_str(), F_OK) == 0; }, std::chrono::milliseconds(10000)))
            return fail("the host's jackd did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const int serverPeriod = shared ? int(std::lround(kHostFrames * kMicRate / hostRate)) : micPeriod;
    JackServer micServer(JackServer::uniqueName(), kMicRate, serverPeriod, realtimeServers(), true); // the default
    if (!micServer.waitUntilReady())
        return fail("jackd did not start");
    XrunCounter xrunsMic(micServer.name());

    Emitter e;
    if (!openEmitter(e, serial, clicks, spacing))
        return fail("cannot open the microphone's JACK client");
    const std::string command = std::string(DORVIK_REGSVR) + " '" + DORVIK_ASIO_MODULE + "' > /dev/null";
    if (std::system(command.c_str()) != 0)
        return fail("dorvik-regsvr could not register the driver");

    const double period = kHostFrames / hostRate;
    dorvik::InputState state(serial, false);
    std::shared_ptr<dorvik::InputBase> live;
    {
        auto token = state.lock(live);
        state.procInterval = period;
        state.nIntervalBuffer = 10;
        auto out = state.addOutput(0);
        out->bufferSize = 65536;
        out->setBeamformer("Cardioid");
        out->setOrientation("vertical");
        auto clock = state.addClock();
        clock->pnom = period;
        // DORVIK_LATENCY_CLOCK_P: another quantile for the clock's offset (to see what jitter costs).
        if (const char* q = std::getenv("DORVIK_LATENCY_CLOCK_P"))
            clock->p = std::atof(q);
        state.start = true;
    }
    auto input = std::dynamic_pointer_cast<dorvik::DeviceInput>(dorvik::loadInput(live));
    if (input == nullptr)
        return fail("the engine found no microphone " + serial);

    const std::string shmName = "/dorvik-latency-" + std::to_string(::getpid());
    ::shm_unlink(shmName.c_str());
    Bridge* bridge = mapBridge(shmName.c_str(), true);
    if (bridge == nullptr)
        return fail("no shared memory");
    std::unique_ptr<ChildProcess> host;
    Host inProcess;
    inProcess.bridge = bridge;
    if (shared)
    {
        if (!openHost(inProcess, nullptr, hostRate / kMicRate))
            return fail("cannot open the host's JACK client");
    }
    else
        host = std::make_unique<ChildProcess>(std::vector<std::string>{self, "--host", shmName, hostServer->name()});

    // Serve the host's blocks until the last click has had time to come out.
    const size_t capacity = size_t(hostRate * (warmSeconds + spacing * clicks + 2.0)) + 8192;
    std::vector<float> stream;
    stream.reserve(capacity);
    std::vector<HostBlock> blocks;
    blocks.reserve(capacity / 64);
    std::vector<float> beams;
    const auto begin = std::chrono::steady_clock::now();
    bool armed = false;
    int xrunsAtArm = 0, missesAtArm = 0; // counted from the first click on
    std::string error;
    while (true)
    {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 2;
        if (sem_timedwait(&bridge->request, &deadline) != 0)
        {
            error = fail(blocks.empty() ? "the host never asked for a block" : "the host stopped asking for blocks");
            break;
        }
        const int n = std::min(bridge->frames, 8192);
        auto in = std::dynamic_pointer_cast<dorvik::DeviceInput>(dorvik::loadInput(live));
        auto out0 = in->getOutput(0);
        auto clock = in->getClock();
        clock->update();
        for (int pulls = 0; pulls < 3; ++pulls)
        {
            in->pull(dorvik::processPool);
            out0->process(dorvik::processPool);
            if (in->soundDev->ring.getPosition() - in->reader.getPosition() <= 2 * int64_t(in->getHop()))
                break;
        }
        const int channels = out0->numChannels();
        beams.resize(size_t(n) * size_t(channels));
        out0->render(*clock, n, beams.data());
        for (int t = 0; t < n; ++t)
            bridge->samples[t] = beams[size_t(t) * size_t(channels)];
        sem_post(&bridge->done);
        if (stream.size() + size_t(n) <= capacity)
        {
            blocks.push_back({bridge->cycleTimeUs, n, stream.size(), xrunsMic.count() + bridge->xruns.load()});
            stream.insert(stream.end(), bridge->samples, bridge->samples + n);
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (!armed && elapsed >= warmSeconds)
        {
            e.first.store(int64_t(jack_last_frame_time(e.client)) + kMicRate / 10);
            armed = true;
            xrunsAtArm = xrunsMic.count() + bridge->xruns.load();
            missesAtArm = bridge->misses.load();
        }
        if (armed && e.emitted.load() == clicks && elapsed >= warmSeconds + spacing * clicks + 1.0)
            break;
        if (elapsed > warmSeconds + spacing * clicks + 20.0)
        {
            error = fail("the clicks were not all emitted");
            break;
        }
    }
    // The host closes its client itself (a client killed mid-cycle can keep its -S server from
    // stopping in time, and a server that is killed keeps its slot in JACK's table).
    bridge->quit.store(1);
    sem_post(&bridge->done);
    if (host != nullptr)
    {
        waitFor([&] { return !host->running(); }, std::chrono::milliseconds(5000));
        host->stop();
    }
    closeHost(inProcess);
    r.misses = bridge->misses.load() - missesAtArm;
    r.playbackMs = 1e3 * bridge->playbackLatency / hostRate;
    r.computedMs = computedLatencyMs(*input->getOutput(0), period, dorvik::ClockState().margin);
    r.xruns = xrunsMic.count() + bridge->xruns.load() - xrunsAtArm;
    if (std::getenv("DORVIK_LATENCY_TRACE") != nullptr)
        std::fprintf(stderr, "xruns: microphone server %d, host server %d; %zu host blocks\n", xrunsMic.count(),
                     bridge->xruns.load(), blocks.size());
    {
        auto token = state.lock(live);
        state.start = false;
    }
    live.reset();
    input.reset();
    jack_deactivate(e.client);
    jack_client_close(e.client);
    ::munmap(bridge, sizeof(Bridge));
    ::shm_unlink(shmName.c_str());
    micServer.stop();
    reclaimSlot(micServer.name(), kMicRate);
    if (hostServer != nullptr)
    {
        hostServer->stop();
        reclaimSlot(hostServer->name(), int(hostRate));
    }
    if (!error.empty())
        return error;

    // Each click: the largest |sample| within 2..80 ms after its emission.
    const double expectedPeak =
        stream.empty() ? 0.0 : std::fabs(double(*std::max_element(stream.begin(), stream.end(), [](float x, float y) {
            return std::fabs(x) < std::fabs(y);
        })));
    for (int k = 0; k < clicks; ++k)
    {
        const double t0 = double(e.emittedUs[size_t(k)]);
        double best = 0, bestUs = 0;
        size_t bestIndex = 0;
        int xrunsBefore = -1, xrunsAfter = 0;
        for (const HostBlock& b : blocks)
        {
            if (xrunsBefore < 0 && double(b.timeUs) >= t0 - 2e6)
                xrunsBefore = b.xruns;
            if (double(b.timeUs) <= t0 + 80e3)
                xrunsAfter = b.xruns;
            const double bUs = double(b.timeUs);
            if (bUs + 1e6 * b.frames / hostRate < t0 + 2e3 || bUs > t0 + 80e3)
                continue;
            for (int t = 0; t < b.frames; ++t)
            {
                const double us = bUs + 1e6 * t / hostRate;
                const float v = std::fabs(stream[b.offset + size_t(t)]);
                if (us >= t0 + 2e3 && us <= t0 + 80e3 && v > best)
                    best = v, bestUs = us, bestIndex = b.offset + size_t(t);
            }
        }
        // A click is missing when its peak is below a tenth of the click as it comes out of the
        // beam (frames the engine lost, or silence while its clock was not valid).
        if (best < 0.1 * expectedPeak || bestIndex == 0 || bestIndex + 1 >= stream.size())
        {
            ++r.missing;
            continue;
        }
        // Parabolic peak on |y| (the frames around it are in the same or a neighbouring block,
        // consecutive in the host's timeline when no block was missed).
        const double a = std::fabs(stream[bestIndex - 1]), b = best, c = std::fabs(stream[bestIndex + 1]);
        const double den = a - 2 * b + c;
        const double delta = den < 0 ? std::clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
        r.latencyMs.push_back((bestUs + 1e6 * delta / hostRate - t0) * 1e-3);
        if (xrunsBefore >= 0 && xrunsAfter == xrunsBefore)
            r.cleanMs.push_back(r.latencyMs.back());
        if (std::getenv("DORVIK_LATENCY_TRACE") != nullptr)
            std::fprintf(stderr, "click %2d: peak %.4g at %.3f ms\n", k, best, r.latencyMs.back());
        const int w = int(0.002 * hostRate);
        double m = 0, s = 0;
        for (int j = -w; j <= w; ++j)
        {
            const size_t i = bestIndex + size_t(j);
            if (i >= stream.size())
                continue;
            const double e2 = double(stream[i]) * stream[i];
            m += e2 * j, s += e2;
        }
        r.centroidMs.push_back((bestUs + 1e6 * (s > 0 ? m / s : 0) / hostRate - t0) * 1e-3);
    }
    return {};
}

} // namespace

// One run in a process of its own (libjack keeps the first server a process reached): prints
// its row and appends "worst-peak worst-centroid" to the results file.
int runChild(double rate, int run, int clicks, double warm, double spacing, const char* self, const char* results)
{
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    juce::ScopedJuceInitialiser_GUI juceInit;
    RunResult r;
    if (!runOnce(self, rate, clicks, warm, spacing, r).empty() || r.latencyMs.empty())
        return 1;
    auto v = r.latencyMs, c = r.centroidMs, k = r.cleanMs;
    std::sort(v.begin(), v.end());
    std::sort(c.begin(), c.end());
    std::sort(k.begin(), k.end());
    const double nan = std::nan("");
    std::printf("%-10.0f %4d %8.3f | %8.3f %8.3f %8.3f %10.3f %7d %6d %8d | %6zu %8.3f %8.3f %8.3f | %9.3f\n", rate,
                run, r.computedMs, v.front(), v[v.size() / 2], v.back(), c[c.size() / 2], r.misses, r.xruns, r.missing,
                k.size(), k.empty() ? nan : k.front(), k.empty() ? nan : k[k.size() / 2], k.empty() ? nan : k.back(),
                r.playbackMs);
    std::fflush(stdout);
    if (FILE* f = std::fopen(results, "a"))
    {
        std::fprintf(f, "%.0f %.6f %.6f %.6f %zu\n", rate, v.back(), c.back(), k.empty() ? -1.0 : k.back(), k.size());
        std::fclose(f);
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--host")
        return runHost(argv[2], argv[3]);
    if (argc == 10 && std::string(argv[1]) == "--run")
        return micPeriod = std::atoi(argv[9]), runChild(std::atof(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                                                        std::atof(argv[5]), std::atof(argv[6]), argv[7], argv[8]);
    int runs = 3, clicks = 20;
    double warm = 10.0, spacing = 0.25;
    std::vector<double> rates{48000.0, 96000.0};
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0)
            runs = std::max(1, std::atoi(a.c_str() + 7));
        else if (a.rfind("--clicks=", 0) == 0)
            clicks = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--warm=", 0) == 0)
            warm = std::atof(a.c_str() + 7);
        else if (a.rfind("--rate=", 0) == 0)
            rates = {std::atof(a.c_str() + 7)};
        else if (a == "--shared-clock")
            ::setenv("DORVIK_LATENCY_SHARED", "1", 1); // for the runs' processes
        else if (a.rfind("--mic-period=", 0) == 0)
            micPeriod = std::max(16, std::atoi(a.c_str() + 13));
    }
    if (sharedClock())
        std::printf("Capsule-to-host latency, one JACK dummy server at %d Hz (-S) whose period is the host block "
                    "(%d frames at the host rate): the host is a client of the microphone's server, one clock\n",
                    kMicRate, kHostFrames);
    else
        std::printf("Capsule-to-host latency, two JACK dummy servers (-S): microphone %d Hz / %d frames, host at the "
                    "host rate / %d frames, two clocks\n",
                    kMicRate, micPeriod, kHostFrames);
    std::printf("click from the front through the array model, Cardioid \"vertical\"; latency = JACK time of the host "
                "frame carrying the beam's peak - JACK time of the wave at the sphere's centre\n"
                "%d runs x %d clicks %.2f s apart after %.1f s of warm-up per rate, each run on fresh servers\n\n",
                runs, clicks, spacing, warm);
    std::printf("%-10s %4s %8s | %8s %8s %8s %10s %7s %6s %8s | %6s %8s %8s %8s | %9s\n", "host rate", "run",
                "computed", "min ms", "median", "max ms", "centroid", "misses", "xruns", "missing", "clean", "min ms",
                "median", "max ms", "+playback");
    std::printf("(computed: host period + clock margin + the Output's filter delay (energy centroid) + 6.5 ring "
                "frames | all clicks | clicks with no xrun on either server in the 2 s before their arrival; "
                "+playback: the host server's playback latency, not included)\n");
    std::fflush(stdout);
    asiotest::TempFolder temp{"dorvik-latency-results"};
    const std::string results = (temp.path() / "results").string();
    int status = 0;
    for (double rate : rates)
        for (int run = 1; run <= runs; ++run)
        {
            dorvik::testing::ChildProcess child({argv[0], "--run", std::to_string(rate), std::to_string(run),
                                                 std::to_string(clicks), std::to_string(warm), std::to_string(spacing),
                                                 argv[0], results, std::to_string(micPeriod)},
                                                dorvik::testing::ChildProcess::Output::All);
            // Watchdog: a run that hangs is stopped by its pid.
            const bool ended = dorvik::testing::waitFor(
                [&] { return !child.running(); }, std::chrono::milliseconds(int(1e3 * (warm + 0.25 * clicks + 60))));
            if (!ended)
            {
                std::printf("run %d at %.0f Hz: no result in time, stopped\n", run, rate);
                status = 1;
            }
            child.stop();
        }
    for (double rate : rates)
    {
        double worst = 0, worstCentroid = 0, worstClean = -1;
        int n = 0;
        long clean = 0;
        if (FILE* f = std::fopen(results.c_str(), "r"))
        {
            double r, p, c, k;
            long count;
            while (std::fscanf(f, "%lf %lf %lf %lf %ld", &r, &p, &c, &k, &count) == 5)
                if (r == rate)
                {
                    worst = std::max(worst, p), worstCentroid = std::max(worstCentroid, c), ++n;
                    worstClean = std::max(worstClean, k), clean += count;
                }
            std::fclose(f);
        }
        if (n < runs)
            status = 1;
        std::printf("%-10.0f worst of %d runs: all clicks %.3f ms (peak), %.3f ms (energy centroid); %ld clean clicks, "
                    "worst %.3f ms\n",
                    rate, n, worst, worstCentroid, clean, worstClean);
    }
    return status;
}
