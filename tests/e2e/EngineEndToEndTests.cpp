// The simulated microphone through the driver, the JUCE device type and the engine to host
// blocks: patterns, nulls, first-order directions, metadata, clock lock and continuity.
#include "tests/e2e/Analysis.h"
#include "tests/e2e/Session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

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

struct Results
{
    std::string error;
    long blocks = 0;
    long firstValid = -1;
    long invalidAfterLock = 0;
    long discontinuousIntervals = 0;
    long stalledBlocks = 0;
    bool overloaded = false;
    std::vector<double> stallTimes; // host seconds after the lock of blocks with a stalled microphone
    std::vector<e2e::ToneMeter> meters;
    std::vector<e2e::PhaseTracker> phases;
    dorvik::Metadata lastMetadata;
    float lastTemperature = 0;
    size_t firstWindow = 0; // first analysis window after settling
    size_t firstPhaseWindow = 0;
    e2e::SessionStats stats;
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

        std::vector<double> freqs;
        for (const auto& t : kTones)
            freqs.push_back(t.frequency);

        // The session (server and microphone) outlives the process-wide device registry,
        // which closes its streams at exit: a function-local static made before the registry.
        static std::unique_ptr<e2e::Session> keep;
        keep = std::make_unique<e2e::Session>(o);
        auto& session = *keep;

        // A run is the real-time part. When the server itself drops cycles by the dozen or
        // stalls so long that the microphone stops for a host block (an overloaded machine),
        // the clock rightly unlocks; such a run is reported and made once more on the same
        // stack, and if the server is still overloaded the real-time checks are skipped.
        for (int attempt = 1; attempt <= 2; ++attempt)
        {
            r.blocks = 0;
            r.firstValid = -1;
            r.invalidAfterLock = 0;
            r.discontinuousIntervals = 0;
            r.stalledBlocks = 0;
            r.stallTimes.clear();
            r.meters.clear();
            r.phases.clear();
            const int channels[] = {1, 1, 4, 1};
            for (int c : channels)
                r.meters.emplace_back(freqs, c, o.hostRate, int(o.hostRate / 10)); // 0.1 s windows
            r.phases.emplace_back(kTones[0].frequency, o.hostRate);
            r.phases.emplace_back(kTones[1].frequency, o.hostRate);

            double lastEnd = 0;
            const bool ran = session.run([&](const e2e::Block& b) {
                ++r.blocks;
                if (b.clockValid && b.start == 0.0 && b.end == 0.0 && r.firstValid >= 0)
                {
                    // No frame arrived since the previous block: the block plays silence.
                    ++r.stalledBlocks;
                    r.stallTimes.push_back(double(b.index - r.firstValid) * 512.0 / 48000.0);
                }
                if (!b.clockValid)
                {
                    if (r.firstValid >= 0)
                        ++r.invalidAfterLock;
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
                    if (r.discontinuousIntervals < 30)
                        std::printf("block %ld: interval [%.9f, %.9f] after end %.9f\n", b.index, b.start, b.end,
                                    lastEnd);
                    ++r.discontinuousIntervals;
                }
                lastEnd = b.end;
                r.lastMetadata = b.metadata;
                r.lastTemperature = b.stageTemperature;
                for (size_t i = 0; i < r.meters.size(); ++i)
                    if (!(*b.outputs)[i].empty())
                        r.meters[i].add((*b.outputs)[i].data(), 512);
                for (auto& p : r.phases)
                    for (int t = 0; t < 512; ++t)
                        p.add((*b.outputs)[kOmni].empty() ? 0.0f : (*b.outputs)[kOmni][size_t(t)]);
            });
            if (!ran)
            {
                r.error = session.error();
                break;
            }
            r.stats = session.stats();
            std::printf(
                "run %d: server xruns %d, stalled blocks %ld, unlocked blocks %ld, discontinuous intervals %ld\n",
                attempt, r.stats.serverXruns, r.stalledBlocks, r.invalidAfterLock, r.discontinuousIntervals);
            // More than 5 xruns a second: the server itself cannot keep time (idle machines
            // here see 1 to 3), and every lost cycle moves the microphone's time by 2 ms.
            r.overloaded = r.stalledBlocks > 0 || r.stats.serverXruns > int(5 * o.seconds);
            if (!r.overloaded || (r.invalidAfterLock == 0 && r.discontinuousIntervals == 0))
                break;
        }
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

TEST_F(EngineEndToEnd, ClockLocksAndStaysLockedWithContiguousIntervals)
{
    if (results->overloaded && (results->invalidAfterLock > 0 || results->discontinuousIntervals > 0))
        GTEST_SKIP() << "the JACK server could not keep time: " << results->stats.serverXruns << " xruns, "
                     << results->stalledBlocks << " stalled blocks";
    std::printf("clock locked at block %ld of %ld (%.2f s)\n", results->firstValid, results->blocks,
                results->firstValid * 512.0 / 48000.0);
    EXPECT_LT(results->firstValid * 512.0 / 48000.0, 2.0);
    EXPECT_EQ(results->invalidAfterLock, 0);
    EXPECT_EQ(results->discontinuousIntervals, 0);
    // 60 seconds of audio after the lock.
    EXPECT_GE((results->blocks - results->firstValid) * 512.0 / 48000.0, 60.0);
}

// The engine adds no discontinuity: the host output's tones stay phase-continuous except
// where the captured input itself jumped, which happens only when the JACK server reports
// late cycles (xruns; the dummy driver on a loaded machine).
TEST_F(EngineEndToEnd, NoDropoutOrDiscontinuity)
{
    if (results->overloaded && (results->invalidAfterLock > 0 || results->discontinuousIntervals > 0))
        GTEST_SKIP() << "the JACK server could not keep time: " << results->stats.serverXruns << " xruns, "
                     << results->stalledBlocks << " stalled blocks";
    const auto& st = results->stats;
    std::printf("server xruns %d, capture discontinuities at %zu windows\n", st.serverXruns, st.captureJumps.size());
    if (st.serverXruns == 0)
    {
        EXPECT_TRUE(st.captureJumps.empty());
    }
    for (const auto& p : results->phases)
    {
        const auto jumps = p.jumps(10.0, results->firstPhaseWindow);
        std::printf("output: largest phase jump %.2f degrees over %zu windows, %zu windows jump\n",
                    p.largestJumpDegrees(results->firstPhaseWindow), p.windows(), jumps.size());
        for (size_t j : jumps)
        {
            // Host time of the window against device time of the capture: both count from the
            // session start; allow the pipeline's latency and the window lengths.
            const double t = double(j) * 1024.0 / 48000.0;
            bool explained = false;
            for (double c : st.captureJumps)
                explained = explained || std::fabs(c - t) < 0.15;
            for (double c : results->stallTimes)
                explained = explained || std::fabs(c - t) < 0.15;
            EXPECT_TRUE(explained) << "output discontinuity at " << t << " s without a capture gap";
        }
    }
}

} // namespace
