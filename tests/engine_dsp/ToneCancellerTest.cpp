#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/dsp/ToneCanceller.h"

using namespace dorvik;

namespace
{

const double toneW = 2 * M_PI * 136.0 / 1625.0;

double rms(const std::vector<float>& x, int channels, int c, int from, int to)
{
    double s = 0;
    for (int t = from; t < to; ++t)
        s += double(x[size_t(t * channels + c)]) * x[size_t(t * channels + c)];
    return std::sqrt(s / (to - from));
}

} // namespace

TEST(ToneCanceller, RemovesSteadyToneAsOneOverCount)
{
    const int C = 2, N = 96000, T = 40000;
    std::vector<float> x(size_t(T * C));
    for (int t = 0; t < T; ++t)
    {
        x[size_t(t * C)] = float(0.5 * std::cos(toneW * t + 0.3));
        x[size_t(t * C + 1)] = float(0.1 * std::sin(toneW * t));
    }
    ToneCanceller tc(C, N);
    // Blocks of varying length give the same result as one long call.
    for (int t = 0, n = 1; t < T; t += n, n = n % 700 + 13)
        tc.process(x.data() + t * C, std::min(n, T - t));
    const double early = rms(x, C, 0, 2000, 4000), late = rms(x, C, 0, 20000, 40000);
    EXPECT_LT(early, 0.5 * 0.01);
    // residual ~ 1/count: ten times further on, about ten times smaller
    EXPECT_LT(late, early / 5);
    EXPECT_LT(rms(x, C, 1, 20000, 40000), 0.1 * 1e-3);
    EXPECT_EQ(tc.getFreeze(), 0);
}

TEST(ToneCanceller, BurstFreezesLongEstimate)
{
    const int N = 3000;
    ToneCanceller tc(1, N);
    std::vector<float> x(size_t(N * 2));
    for (int t = 0; t < N * 2; ++t)
        x[size_t(t)] = float(0.1 * std::cos(toneW * t));
    tc.process(x.data(), N * 2);
    EXPECT_EQ(tc.getFreeze(), 0);
    std::complex<float> before = tc.longSum(0);
    // A loud burst at the tone frequency.
    std::vector<float> b(200);
    for (int t = 0; t < 200; ++t)
        b[size_t(t)] = float(2.0 * std::cos(toneW * (t + 2 * N)));
    tc.process(b.data(), 200);
    EXPECT_GT(tc.getFreeze(), 0);
    EXPECT_LT(std::abs(tc.longSum(0) - before), 0.2f * std::abs(before));
    // The subtraction goes on with the frozen estimate: the steady part is still removed.
    std::vector<float> y(50);
    for (int t = 0; t < 50; ++t)
        y[size_t(t)] = float(0.1 * std::cos(toneW * (t + 2 * N + 200)));
    tc.process(y.data(), 50);
    for (float v : y)
        EXPECT_LT(std::abs(v), 0.05f);
}

TEST(ToneCanceller, NoisePassesAndShortWindowsAreSafe)
{
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0, 1);
    const int N = 20000, T = 60000;
    std::vector<float> x(T), y;
    for (float& v : x)
        v = nd(rng);
    y = x;
    ToneCanceller tc(1, N);
    tc.process(y.data(), T);
    double d = 0, e = 0;
    for (int t = N; t < T; ++t)
    {
        d += double(y[size_t(t)] - x[size_t(t)]) * (y[size_t(t)] - x[size_t(t)]);
        e += double(x[size_t(t)]) * x[size_t(t)];
    }
    EXPECT_LT(std::sqrt(d / e), 0.05);

    // N below 10 (no short window), N = 0 and a zero period neither fail nor produce NaN.
    for (auto [n, period] : {std::pair{5, 1625}, std::pair{0, 1625}, std::pair{100, 0}, std::pair{1, 1}})
    {
        ToneCanceller t(2, n, period, 136);
        std::vector<float> z(200, 1.0f);
        t.process(z.data(), 100);
        for (float v : z)
            EXPECT_TRUE(std::isfinite(v));
    }
}
