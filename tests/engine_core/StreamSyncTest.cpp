#include "engine/StreamSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

using namespace dorvik;

namespace
{
// 1/128 s: arrival times 1 + k/128 are exact in double precision.
constexpr double kP = 1.0 / 128.0;

double arrival(double t0, int64_t index, double ratio = 1.0)
{
    return t0 + double(index + 1) * kP * ratio;
}
} // namespace

// Exact arrivals: the window completes after l blocks, tracking runs from the next one with
// variance 0, and the stream time counts from the first block's nominal time.
TEST(StreamTrack, ExactArrivalsSyncAfterTheWindow)
{
    const int l = 8;
    StreamTrack t(kP, l, 1e-3, 0.5);
    for (int64_t a = 0; a < l; ++a)
    {
        t.update(arrival(1.0, a), a);
        EXPECT_FALSE(t.isSynced()) << a;
    }
    t.update(arrival(1.0, l), l);
    EXPECT_TRUE(t.isSynced());
    for (int64_t a = l + 1; a < 200; ++a)
        t.update(arrival(1.0, a), a);
    ASSERT_TRUE(t.isSynced());
    StreamTrack::State cur, prev;
    const int p = t.lastStates(cur, prev);
    EXPECT_EQ(p, 3); // index 0 went into state 1, so index 199 into state 0
    EXPECT_EQ(cur.variance, 0.0);
    EXPECT_DOUBLE_EQ(cur.rate, 1.0);
    EXPECT_DOUBLE_EQ(cur.time, arrival(1.0, 199));
    EXPECT_DOUBLE_EQ(cur.nominal, 200 * kP);
    EXPECT_DOUBLE_EQ(prev.time, arrival(1.0, 198));
    EXPECT_DOUBLE_EQ(t.currentState().time, cur.time);
    EXPECT_NEAR(t.streamTime(3.0), 2.0, 1e-12);
}

// The window check averages over the l - 1 intervals of l blocks: 8 % off the period
// passes (over l - 2 intervals it would read 35 % and never sync), 15 % off restarts the
// window at the last block of the failed one.
TEST(StreamTrack, WindowCheckOverLMinusOneIntervals)
{
    const int l = 6;
    {
        StreamTrack t(kP, l, 1e-3, 0.5);
        for (int64_t a = 0; a <= l; ++a)
            t.update(arrival(1.0, a, 1.08), a);
        EXPECT_TRUE(t.isSynced());
    }
    {
        StreamTrack exact(kP, l, 1e-3, 0.5);
        for (int64_t a = 0; a <= l; ++a)
            exact.update(arrival(1.0, a), a);
        EXPECT_TRUE(exact.isSynced());
    }
    StreamTrack t(kP, l, 1e-3, 0.5);
    int64_t a = 0;
    double x = 1.0;
    for (; a < l; ++a, x += 1.15 * kP)
        t.update(x, a);
    // The failed window restarted at index l - 1: a new window of l blocks from there.
    const int64_t restart = l - 1;
    for (; a < restart + l; ++a, x += kP)
    {
        t.update(x, a);
        EXPECT_FALSE(t.isSynced()) << a;
    }
    t.update(x, a);
    EXPECT_TRUE(t.isSynced());
}

TEST(StreamTrack, ConsecutiveOutliersPrintQAndRestart)
{
    const int l = 16;
    StreamTrack t(0.01, l, 1e-3, 0.5);
    std::mt19937 rng(7);
    std::normal_distribution<double> jitter(0.0, 1e-5);
    int64_t a = 0;
    for (; a < 400; ++a)
        t.update(1.0 + double(a + 1) * 0.01 + jitter(rng), a);
    ASSERT_TRUE(t.isSynced());
    // A single outlier is forgiven.
    t.update(1.0 + double(a + 1) * 0.01 + 0.004, a);
    ++a;
    for (int i = 0; i < 5; ++i, ++a)
        t.update(1.0 + double(a + 1) * 0.01 + jitter(rng), a);
    EXPECT_TRUE(t.isSynced());
    // l outliers in a row (far off the 7-sigma band either way) restart the window.
    testing::internal::CaptureStdout();
    int64_t restartedAt = -1;
    for (int i = 0; i < l; ++i, ++a)
    {
        t.update(1.0 + double(a + 1) * 0.01 + (i % 2 ? 0.003 : -0.003), a);
        if (!t.isSynced() && restartedAt < 0)
            restartedAt = a;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Q");
    EXPECT_EQ(restartedAt, a - 1);
    EXPECT_FALSE(t.isSynced());
    // It syncs again one window later.
    for (int i = 0; i < l; ++i, ++a)
        t.update(1.0 + double(a + 1) * 0.01 + jitter(rng), a);
    EXPECT_TRUE(t.isSynced());
}

TEST(StreamClockSync, DelayBetweenStreams)
{
    const double constant = 0.002, k = 3.0;
    StreamClockSync set(2, kP, 8, 1e-3, 0.5, constant, k);
    EXPECT_TRUE(std::isnan(set.delay(0, 1)));
    EXPECT_TRUE(std::isnan(set.delay(0, 5)));
    int64_t a = 0;
    for (; a < 20; ++a)
        set.update(0, a, arrival(1.0, a));
    EXPECT_FALSE(set.allSynced());
    EXPECT_TRUE(std::isnan(set.delay(0, 1))) << "stream 1 not synced";
    // Stream 1's blocks arrive 0.25 s after stream 0's.
    for (int64_t b = 0; b < 20; ++b)
        set.update(1, b, arrival(1.25, b));
    for (; a < 40; ++a)
    {
        set.update(0, a, arrival(1.0, a));
        set.update(1, a, arrival(1.25, a));
    }
    ASSERT_TRUE(set.allSynced());
    // Exact arrivals: zero variance, so the result is the stream-time difference plus the constant.
    EXPECT_NEAR(set.delay(0, 1), -0.25 + constant, 1e-9);
    EXPECT_NEAR(set.delay(1, 0), 0.25 + constant, 1e-9);
    EXPECT_NEAR(set.delay(1, 1), constant, 1e-12);
    set.update(7, 0, 1.0); // no such stream: ignored
    // A NaN time takes the steady clock: the stream stays within its own window logic.
    StreamClockSync live(1, kP, 4, 1e-3, 0.5, 0, 0);
    live.update(0, 0, std::nan(""));
    EXPECT_FALSE(live.allSynced());
}
