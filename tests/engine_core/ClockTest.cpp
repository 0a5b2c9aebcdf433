#include "FakeDevice.h"

#include "engine/Clock.h"
#include "engine/EngineState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace dorvik;
using coretest::FakeDevice;
using coretest::micNames;

namespace
{
struct Interval
{
    double start, end, ringEnd;
};

// Device buffers of 192 frames at 96000 Hz x (1 + ppm), jittered; host blocks of 512 at 48000 Hz.
std::vector<Interval> simulate(double ppm, double seconds, double stallAt = -1, double stallFor = 0)
{
    auto dev = std::make_shared<FakeDevice>(micNames({"0A1B"}));
    auto mic = std::make_shared<SoundDev>(dev, 0);
    EXPECT_TRUE(mic->open(8192, 96000));
    mic->start();
    ClockState cs;
    cs.pnom = 512.0 / 48000.0;
    Clock clock(mic, cs);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> jitter(-60e-6, 60e-6);
    const double t0 = 1.0, devPeriod = 192.0 / (96000.0 * (1.0 + ppm * 1e-6));
    int64_t n = 0;
    double next = t0 + devPeriod + jitter(rng);
    std::vector<Interval> out;
    for (int64_t k = 1; t0 + double(k) * cs.pnom < t0 + seconds; ++k)
    {
        const double host = t0 + double(k) * cs.pnom + 0.0003;
        while (next <= host)
        {
            if (!(next >= stallAt && next < stallAt + stallFor))
            {
                dev->now = int64_t(next * 1e9);
                dev->deliverRaw(nullptr, 84, 192);
            }
            ++n;
            next = t0 + double(n + 1) * devPeriod + jitter(rng);
        }
        dev->now = int64_t(host * 1e9);
        clock.update();
        out.push_back({clock.start, clock.end, double(mic->ring.getPosition()) / 96000.0});
    }
    mic->stop();
    return out;
}
} // namespace

class ClockDrift : public ::testing::TestWithParam<double>
{};

TEST_P(ClockDrift, TracksWithoutUnlockWithContiguousIntervals)
{
    const auto v = simulate(GetParam(), 25.0);
    size_t first = 0;
    while (first < v.size() && std::isnan(v[first].start))
        ++first;
    ASSERT_LT(first, size_t(200)) << "locks within two seconds";
    for (size_t i = first; i < v.size(); ++i)
    {
        ASSERT_FALSE(std::isnan(v[i].start)) << "unlocked at block " << i;
        EXPECT_GT(v[i].end, v[i].start);
        EXPECT_LE(v[i].end, v[i].ringEnd + 1e-9) << i;
        if (i > first)
        {
            EXPECT_NEAR(v[i].start, v[i - 1].end, 1e-9) << i;
        }
    }
    // The playback rate moves toward the device's and never beyond the tracked 90 ppm.
    const size_t a = v.size() - 900, b = v.size() - 1;
    const double rate = (v[b].end - v[a].end) / (double(b - a) * 512.0 / 48000.0);
    EXPECT_LE(std::fabs(rate - 1.0), 90e-6 + 1e-9);
    if (GetParam() != 0.0)
    {
        EXPECT_GT((rate - 1.0) * GetParam(), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ppm, ClockDrift, ::testing::Values(-80.0, -40.0, 0.0, 40.0, 80.0));

TEST(Clock, BeyondTheTrackedRateRelocksAndNeverRunsBackwards)
{
    for (double ppm : {-200.0, 200.0})
    {
        const auto v = simulate(ppm, 25.0);
        int jumps = 0, valid = 0;
        for (size_t i = 1; i < v.size(); ++i)
        {
            if (std::isnan(v[i].start))
                continue;
            ++valid;
            EXPECT_GE(v[i].end, v[i].start) << ppm << " " << i;
            if (!std::isnan(v[i - 1].end) && std::fabs(v[i].start - v[i - 1].end) > 1e-9)
                ++jumps;
        }
        // Falling behind the ring end relocks; running ahead is followed at the limited rate.
        if (ppm < 0)
        {
            EXPECT_GT(jumps, 0) << ppm;
        }
        EXPECT_GT(valid, int(v.size() * 9 / 10)) << ppm;
    }
}

TEST(Clock, StallGivesZeroIntervalsAndNoNegativeOneAfter)
{
    const auto v = simulate(20.0, 12.0, 5.0, 0.05);
    int zeros = 0;
    for (size_t i = 0; i < v.size(); ++i)
    {
        if (std::isnan(v[i].start))
            continue;
        EXPECT_GE(v[i].end, v[i].start) << i;
        if (v[i].start == 0.0 && v[i].end == 0.0)
            ++zeros;
    }
    EXPECT_GE(zeros, 3);
    EXPECT_FALSE(std::isnan(v.back().start));
}

TEST(Clock, SettingsEdgeCases)
{
    auto dev = std::make_shared<FakeDevice>(micNames({"0A1B"}));
    auto mic = std::make_shared<SoundDev>(dev, 0);
    ASSERT_TRUE(mic->open(4096, 96000));
    mic->start();
    ClockState never; // pnom 0: empty window, never valid
    Clock c0(mic, never);
    ClockState newest;
    newest.pnom = newest.T = 0.01;
    Clock c1(mic, newest);
    for (int i = 0; i < 50; ++i)
    {
        dev->now += 2000000;
        dev->deliverRaw(nullptr, 84, 192);
        c0.update();
        c1.update();
    }
    EXPECT_FALSE(c0.isValid());
    ASSERT_TRUE(c1.isValid());
    const double b = double(mic->ring.getPosition()) / 96000.0;
    EXPECT_DOUBLE_EQ(c1.end, b);
    EXPECT_DOUBLE_EQ(c1.start, b - 0.01);
    ClockState nan;
    nan.p = std::nan("");
    EXPECT_FALSE(Clock(mic, nan).matches(nan));
    EXPECT_TRUE(c1.matches(newest));
    mic->stop();
}

namespace
{
// Sync2 driven directly: host blocks of 10 ms, device time = host time + offset (+ a little
// seeded jitter), the ring end 4 ms ahead of the device time.
struct SyncRun
{
    static constexpr double pnom = 0.01;
    Sync2 sync{pnom, 0.08, 0.1, 0.00009, 0.001, 0.0001};
    std::mt19937 rng{42};
    std::uniform_real_distribution<double> jitter{-1e-5, 1e-5};
    int64_t k = 0;
    double start = 0, end = 0;

    // One update; returns the ring end used.
    void step(double offset, double ringAhead = 0.004)
    {
        const double c = double(k++) * pnom;
        const double a = c + offset + jitter(rng);
        sync.update(a, a + ringAhead, c, start, end);
    }
};
} // namespace

TEST(Sync2, FirstLockedUpdateSpansOnePeriod)
{
    SyncRun r;
    r.step(0.02);
    EXPECT_TRUE(std::isnan(r.start)) << "a single sample gives no fit";
    EXPECT_TRUE(std::isnan(r.sync.getOffset()));
    int updates = 1;
    while (std::isnan(r.start) && updates < 8)
    {
        r.step(0.02);
        ++updates;
    }
    ASSERT_FALSE(std::isnan(r.start)) << "locked within the window of 8";
    EXPECT_NEAR(r.start, r.end - SyncRun::pnom, 1e-12);
    double prevEnd = r.end;
    for (int i = 0; i < 50; ++i)
    {
        r.step(0.02);
        ASSERT_FALSE(std::isnan(r.start)) << i;
        EXPECT_NEAR(r.start, prevEnd, 1e-12) << i;
        prevEnd = r.end;
    }
    EXPECT_EQ(r.sync.getOutlierCount(), 0);
}

// A rise of the estimate beyond 60 x maxRate: followed at the limited rate for three
// updates, then unlocked and relocked at the estimate on the fourth.
TEST(Sync2, FourOutliersInARowRelockAtTheEstimate)
{
    SyncRun r;
    for (int i = 0; i < 40; ++i)
        r.step(0.02);
    const double step = SyncRun::pnom * 0.00009;
    double before = r.sync.getOffset();
    ASSERT_NEAR(before, 0.02, 1e-4);
    bool relocked = false;
    for (int i = 0; i < 40 && !relocked; ++i)
    {
        r.step(0.05);
        const int count = r.sync.getOutlierCount();
        const double now = r.sync.getOffset();
        ASSERT_FALSE(std::isnan(now)) << i;
        if (count >= 1 && count <= 3)
        {
            EXPECT_NEAR(now - before, step, 1e-12) << "limited rate at outlier " << count;
            EXPECT_FALSE(std::isnan(r.start));
        }
        if (count == 4)
        {
            EXPECT_GT(now - before, 60 * 0.00009) << "relocked at the estimate";
            EXPECT_NEAR(now, 0.05, 1e-3);
            relocked = true;
        }
        before = now;
    }
    ASSERT_TRUE(relocked);
    // The next interval starts afresh at its own end - pnom and tracking goes on.
    r.step(0.05);
    EXPECT_EQ(r.sync.getOutlierCount(), 0);
    ASSERT_FALSE(std::isnan(r.start));
    EXPECT_NEAR(r.start, r.end - SyncRun::pnom, 1e-12);
    EXPECT_NEAR(r.sync.getOffset(), 0.05, 1e-3);
}

// The same rise while the ring end lies more than maxDly beyond the estimate: the statistics
// are reset and the clock stays unlocked until the window has two samples again.
TEST(Sync2, FourthOutlierFarBehindTheRingEndResets)
{
    SyncRun r;
    for (int i = 0; i < 40; ++i)
        r.step(0.02);
    int i = 0;
    for (; i < 40 && r.sync.getOutlierCount() < 3; ++i)
        r.step(0.05);
    ASSERT_EQ(r.sync.getOutlierCount(), 3);
    r.step(0.05, 0.2);
    EXPECT_EQ(r.sync.getOutlierCount(), 4);
    EXPECT_TRUE(std::isnan(r.sync.getOffset()));
    r.step(0.05);
    EXPECT_TRUE(std::isnan(r.start)) << "window restarted with a single sample";
    for (int k = 0; k < 8 && std::isnan(r.start); ++k)
        r.step(0.05);
    ASSERT_FALSE(std::isnan(r.start)) << "relocked once the window refilled";
    EXPECT_NEAR(r.start, r.end - SyncRun::pnom, 1e-12);
    EXPECT_NEAR(r.sync.getOffset(), 0.05, 1e-4);
}

// A fall of the estimate (within the ring's lead) is only followed at the limited rate, with
// contiguous intervals and no outlier.
TEST(Sync2, FallIsFollowedAtTheLimitedRate)
{
    SyncRun r;
    for (int i = 0; i < 40; ++i)
        r.step(0.05);
    const double step = SyncRun::pnom * 0.00009;
    double before = r.sync.getOffset(), prevEnd = r.end;
    for (int i = 0; i < 30; ++i)
    {
        r.step(0.048);
        EXPECT_EQ(r.sync.getOutlierCount(), 0);
        ASSERT_FALSE(std::isnan(r.start));
        EXPECT_NEAR(r.start, prevEnd, 1e-12) << i;
        if (i >= 10)
        {
            EXPECT_NEAR(r.sync.getOffset(), before - step, 1e-12) << i;
        }
        before = r.sync.getOffset();
        prevEnd = r.end;
    }
}
