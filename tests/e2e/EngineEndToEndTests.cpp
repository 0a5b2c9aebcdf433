// The simulated microphone through the driver, the JUCE device type and the engine to host
// blocks: patterns, nulls, first-order directions, metadata, clock lock and continuity.
#include "tests/e2e/Analysis.h"
#include "tests/e2e/Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace
{

// Four tones of 94 dB SPL: front, back (the cardioid's null), 109.47 degrees (the
// hypercardioid's null cone) and one above the left front.
struct Tone
{
    double azimuth, elevation, frequency;
};
const Tone kTones[] = {{0, 0, 1100}, {180, 0, 1650}, {109.47, 0, 2350}, {60, 30, 2900}};
constexpr float kTemperature = 31.5f;
const float kVector[3] = {0.25f, -0.5f, 0.75f};

enum Out
{
    kCardioid,
    kHyper,
    kAmbi,
    kOmni
};

// What disturbed a run besides the engine: the JACK server losing cycles (the captured tone
// jumps, or a client of the server was not run for some cycles), the microphone stalling
// for a host block, or the host loop itself coming so late that the microphone ring ran
// over. A disturbance of the output is explained when such an event came shortly before it.
struct Events
{
    std::vector<double> captureGaps, lostCycles, stalls, hostOverruns;

    // The name of the event that explains a disturbance at host time t, or null.
    const char* explain(double t, double before, double after) const
    {
        auto near = [&](const std::vector<double>& v) {
            for (double e : v)
                if (t >= e - before && t <= e + after)
                    return true;
            return false;
        };
        if (near(captureGaps))
            return "capture gap";
        if (near(lostCycles))
            return "server lost cycles";
        if (near(stalls))
            return "microphone stalled";
        if (near(hostOverruns))
            return "host overrun";
        return nullptr;
    }
};

// Disturbances of one kind, counted by what explains them; the unexplained are listed.
struct Tally
{
    std::map<std::string, long> explained;
    std::vector<double> unexplained;

    void add(const Events& e, double t, double before, double after)
    {
        if (const char* why = e.explain(t, before, after))
            ++explained[why];
        else
            unexplained.push_back(t);
    }
    std::string text() const
    {
        std::string out = std::to_string(unexplained.size()) + " unexplained";
        for (const auto& [why, n] : explained)
            out += ", " + std::to_string(n) + " after " + why;
        return out;
    }
};

struct Results
{
    std::string error;
    long blocks = 0;
    long firstValid = -1;
    std::vector<double> unlockedTimes;      // host seconds of blocks without a valid clock after the lock
    std::vector<double> discontinuityTimes; // host seconds of intervals that do not follow on
    std::vector<e2e::ToneMeter> meters;
    std::vector<e2e::PhaseTracker> phases;
    dorvik::Metadata lastMetadata;
    float lastTemperature = 0;
    size_t firstWindow = 0; // first analysis window after settling
    size_t firstPhaseWindow = 0;
    e2e::SessionStats stats;
    Events events;
};

Results* results = nullptr;

class EngineEndToEnd : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        results = new Results();
        auto& r = *results;
        e2e::SessionOptions o;
        o.serial = "E2E1";
        for (const auto& t : kTones)
        {
            o.simArguments.push_back("--source");
            o.simArguments.push_back(std::to_string(t.azimuth) + "," + std::to_string(t.elevation) +
                                     ",tone:" + std::to_string(int(t.frequency)) + ",94");
        }
        o.simArguments.insert(o.simArguments.end(), {"--temperature", "31.5", "--orientation", "0.25,-0.5,0.75"});
        o.beamformers = {"Cardioid", "Hypercardioid", "Ambisonics 1st order", "Omnidirectional"};
        o.seconds = 62.0;
        o.paceError = 50e-6;
        o.captureTonesHz = {kTones[0].frequency, kTones[1].frequency};
        // A late cycle of a synchronous server comes late as a whole; without -S a loaded
        // dummy server lets clients read ports out of turn and loses cycles by the dozen.
        o.synchronous = true;

        std::vector<double> freqs;
        for (const auto& t : kTones)
            freqs.push_back(t.frequency);

        // The session (server and microphone) outlives the process-wide device registry,
        // which closes its streams at exit: a function-local static made before the registry.
        static std::unique_ptr<e2e::Session> keep;
        keep = std::make_unique<e2e::Session>(o);
        auto& session = *keep;

        const int channels[] = {1, 1, 4, 1};
        for (int c : channels)
            r.meters.emplace_back(freqs, c, o.hostRate, int(o.hostRate / 10)); // 0.1 s windows
        r.phases.emplace_back(kTones[0].frequency, o.hostRate);
        r.phases.emplace_back(kTones[1].frequency, o.hostRate);

        double lastEnd = 0;
        const double period = o.blockFrames / o.hostRate;
        const bool ran = session.run([&](const e2e::Block& b) {
            ++r.blocks;
            const double t = double(b.index) * period;
            if (b.clockValid && b.start == 0.0 && b.end == 0.0 && r.firstValid >= 0)
                r.events.stalls.push_back(t); // no frame arrived since the previous block: silence
            if (!b.clockValid)
            {
                if (r.firstValid >= 0)
                    r.unlockedTimes.push_back(t);
                return;
            }
            if (r.firstValid < 0)
            {
                r.firstValid = b.index;
                lastEnd = b.start;
            }
            // While its window holds its first few samples the synchroniser may still relock
            // in place; from one second after the lock every interval must follow on.
            const bool settled = b.index - r.firstValid > long(48000 / 512);
            if (settled && (std::fabs(b.start - lastEnd) > 1e-9 || b.end < b.start))
            {
                if (r.discontinuityTimes.size() < 30)
                    std::printf("block %ld: interval [%.9f, %.9f] after end %.9f\n", b.index, b.start, b.end, lastEnd);
                r.discontinuityTimes.push_back(t);
            }
            lastEnd = b.end;
            r.lastMetadata = b.metadata;
            r.lastTemperature = b.stageTemperature;
            for (size_t i = 0; i < r.meters.size(); ++i)
                if (!(*b.outputs)[i].empty())
                    r.meters[i].add((*b.outputs)[i].data(), 512);
            for (auto& p : r.phases)
                for (int k = 0; k < 512; ++k)
                    p.add((*b.outputs)[kOmni].empty() ? 0.0f : (*b.outputs)[kOmni][size_t(k)]);
        });
        if (!ran)
        {
            r.error = session.error();
            return;
        }
        r.stats = session.stats();
        // Capture windows count device frames from the run's first pull; the host paces its
        // blocks by those frames, so they are host seconds too.
        r.events.captureGaps = r.stats.captureJumps;
        r.events.lostCycles = r.stats.missedCycleTimes;
        r.events.hostOverruns = r.stats.hostOverrunTimes;
        std::printf("server xruns %d (late cycles), cycles lost %lld, capture gaps %zu, microphone stalls %zu, host "
                    "overruns %zu (host loop %s)\n",
                    r.stats.serverXruns, static_cast<long long>(r.stats.missedCycles), r.events.captureGaps.size(),
                    r.events.stalls.size(), r.events.hostOverruns.size(),
                    r.stats.hostRealtime ? "real-time" : "not real-time");
        auto list = [](const char* name, const std::vector<double>& v) {
            if (v.empty())
                return;
            std::printf("%s at", name);
            for (size_t i = 0; i < v.size() && i < 20; ++i)
                std::printf(" %.2f", v[i]);
            std::printf(v.size() > 20 ? " ... s\n" : " s\n");
        };
        list("capture gaps", r.events.captureGaps);
        list("lost cycles", r.events.lostCycles);
        list("host overruns", r.events.hostOverruns);
        list("microphone stalls", r.events.stalls);
        // Settle for 3 s after the lock before measuring.
        r.firstWindow = 30;
        r.firstPhaseWindow = size_t(3 * 48000 / 1024);
    }
    static void TearDownTestSuite()
    {
        delete results;
        results = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(results && results->error.empty()) << (results ? results->error : "");
        ASSERT_GE(results->firstValid, 0) << "the clock never locked";
        ASSERT_GT(results->meters[kOmni].windows(), results->firstWindow + 200);
    }
};

TEST_F(EngineEndToEnd, PatternsAreLoudestToTheFrontWithTheirNulls)
{
    const auto& m = results->meters;
    const size_t w = results->firstWindow;
    std::printf("level dB re 1 Pa  %10s %10s %10s %10s\n", "front", "back", "109.5", "60/30");
    const char* names[] = {"Cardioid", "Hypercardioid", "W", "Omni"};
    for (int o : {kCardioid, kHyper, kAmbi, kOmni})
        std::printf("%-16s  %10.2f %10.2f %10.2f %10.2f\n", names[o], m[o].levelDb(0, 0, w), m[o].levelDb(1, 0, w),
                    m[o].levelDb(2, 0, w), m[o].levelDb(3, 0, w));
    const double front = 20 * std::log10(std::sqrt(2.0)); // 1 Pa RMS is 1.414 Pa peak

    // The omnidirectional output hears every tone alike, at the sphere's free-field level.
    for (size_t f = 0; f < 4; ++f)
        EXPECT_NEAR(m[kOmni].levelDb(f, 0, w), front, 1.0) << kTones[f].frequency;
    for (int o : {kCardioid, kHyper})
    {
        EXPECT_NEAR(m[o].levelDb(0, 0, w), front, 1.0) << names[o];
        for (size_t f = 1; f < 4; ++f)
            EXPECT_GT(m[o].levelDb(0, 0, w), m[o].levelDb(f, 0, w)) << names[o] << " tone " << f;
    }
    EXPECT_LE(m[kCardioid].levelDb(1, 0, w), m[kCardioid].levelDb(0, 0, w) - 20.0);
    EXPECT_LE(m[kHyper].levelDb(2, 0, w), m[kHyper].levelDb(0, 0, w) - 20.0);
}

// Every 0.1 s window locates every source; windows that hold a gap of the captured input
// (see NoDropoutOrDiscontinuity) may stray, so 90 % of them must be within 3 degrees.
TEST_F(EngineEndToEnd, FirstOrderAmbisonicsFindsEverySource)
{
    const auto& m = results->meters[kAmbi];
    for (size_t f = 0; f < 4; ++f)
    {
        std::vector<double> errors;
        for (size_t w = results->firstWindow; w < m.windows(); ++w)
        {
            const auto d = e2e::ambixDirection(m.at(w, f, 0), m.at(w, f, 1), m.at(w, f, 2), m.at(w, f, 3));
            errors.push_back(e2e::angleDegrees(d, e2e::worldDirection(kTones[f].azimuth, kTones[f].elevation)));
        }
        std::sort(errors.begin(), errors.end());
        const double median = errors[errors.size() / 2], p90 = errors[errors.size() * 9 / 10];
        std::printf("tone %.0f Hz from %.2f/%.0f: direction error median %.2f, 90 %% %.2f, worst %.2f degrees\n",
                    kTones[f].frequency, kTones[f].azimuth, kTones[f].elevation, median, p90, errors.back());
        EXPECT_LT(p90, 3.0) << kTones[f].frequency;
    }
}

TEST_F(EngineEndToEnd, MetadataReachesTheEngineAndTheFiltersFollowItsTemperature)
{
    const auto& md = results->lastMetadata;
    EXPECT_EQ(md.state, 2);
    EXPECT_EQ(md.deviceCode, 1);
    EXPECT_EQ(md.values[0], kTemperature);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(md.values[i + 1], kVector[i]) << i;
    EXPECT_EQ(results->lastTemperature, kTemperature);
}

// The clock locks within 2 s and then every host block has a valid interval that follows on
// from the one before, except right after a disturbance of the server or of the host loop
// (the synchroniser relocks then, within a second), which is counted apart.
TEST_F(EngineEndToEnd, ClockLocksAndStaysLockedWithContiguousIntervals)
{
    const auto& r = *results;
    std::printf("clock locked at block %ld of %ld (%.2f s)\n", r.firstValid, r.blocks, r.firstValid * 512.0 / 48000.0);
    EXPECT_LT(r.firstValid * 512.0 / 48000.0, 2.0);
    Tally unlocked, discontinuous;
    for (double t : r.unlockedTimes)
        unlocked.add(r.events, t, 0.05, 1.0);
    for (double t : r.discontinuityTimes)
        discontinuous.add(r.events, t, 0.05, 1.0);
    std::printf("unlocked blocks: %s\ndiscontinuous intervals: %s\n", unlocked.text().c_str(),
                discontinuous.text().c_str());
    EXPECT_TRUE(unlocked.unexplained.empty()) << "first unlocked block at " << unlocked.unexplained.front() << " s";
    EXPECT_TRUE(discontinuous.unexplained.empty())
        << "first discontinuous interval at " << discontinuous.unexplained.front() << " s";
    // 60 seconds of audio after the lock.
    EXPECT_GE((r.blocks - r.firstValid) * 512.0 / 48000.0, 60.0);
}

// The engine adds no discontinuity: the host output's tones stay phase-continuous except
// right after a disturbance of the server, the microphone or the host loop.
TEST_F(EngineEndToEnd, NoDropoutOrDiscontinuity)
{
    const auto& r = *results;
    const auto& st = r.stats;
    // The captured tones jump where the server lost cycles. A cycle lost only to the capture
    // client is not seen by the test's own client, and a tone's phase cannot tell a whole cycle
    // from a frame lost on our road: the exact check of the capture is the frame counter
    // (engine_e2e_continuity_tests). Here gaps are reported by whether the server showed a loss,
    // and a server that reported neither late nor lost cycles must have delivered every frame.
    long unseen = 0;
    for (double t : st.captureJumps)
    {
        bool lost = false;
        for (double e : st.missedCycleTimes)
            lost = lost || std::fabs(t - e) <= 0.25;
        unseen += lost ? 0 : 1;
    }
    std::printf("capture gap windows: %zu, %ld of them without a cycle the test's client saw lost\n",
                st.captureJumps.size(), unseen);
    if (st.missedCycles == 0 && st.serverXruns == 0)
    {
        EXPECT_TRUE(st.captureJumps.empty()) << "capture gaps from a server that lost and delayed no cycle";
    }
    for (const auto& p : r.phases)
    {
        const auto jumps = p.jumps(10.0, r.firstPhaseWindow);
        Tally output;
        // Host time of the window against device time of the capture: both count from the
        // session start; allow the pipeline's latency and the window lengths.
        for (size_t j : jumps)
            output.add(r.events, double(j) * 1024.0 / 48000.0, 0.15, 0.15);
        std::printf("output: largest phase jump %.2f degrees over %zu windows; windows that jump: %s\n",
                    p.largestJumpDegrees(r.firstPhaseWindow), p.windows(), output.text().c_str());
        for (double t : output.unexplained)
            ADD_FAILURE() << "output discontinuity at " << t << " s without a disturbance of server or host";
        // The checks above say something only while most of the run was undisturbed.
        long disturbed = 0;
        for (const auto& [why, n] : output.explained)
            disturbed += n;
        EXPECT_LT(disturbed, long(p.windows() / 4)) << "the run was disturbed too often to check";
    }
}

} // namespace
