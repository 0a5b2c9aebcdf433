#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/ToneCanceller.h"

using namespace dorvik;

namespace {

const double toneW = 2 * M_PI * 136.0 / 1625.0;

double rms(const std::vector<float>& x, int channels, int c, int from, int to)
{
    double s = 0;
    for (int t = from; t < to; ++t) s += double(x[size_t(t * channels + c)]) * x[size_t(t * channels + c)];
    return std::sqrt(s / (to - from));
}

} // namespace

TEST(ToneCanceller, RemovesSteadyToneAsOneOverCount)
{
    const int C = 2, N = 96000, T = 40000;
    std::vector<float> x(size_t(T * C));
    for (int t = 0; t < T; ++t) {
        x[size_t(t * C)] = float(0.5 * std::cos(toneW * t + 0.3));
        x[size_t(t * C + 1)] = float(0.1 * std::sin(toneW * t));
    }
    ToneCanceller tc(C, N);
    // Blocks of varying length give the same result as one long call.
    for (int t = 0, n = 1; t < T; t += n, n = n % 700 + 13) tc.process(x.data() + t * C, std::min(n, T - t));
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
    for (int t = 0; t < N * 2; ++t) x[size_t(t)] = float(0.1 * std::cos(toneW * t));
    tc.process(x.data(), N * 2);
    EXPECT_EQ(tc.getFreeze(), 0);
    std::complex<float> before = tc.longSum(0);
    // A loud burst at the tone frequency.
    std::vector<float> b(200);
    for (int t = 0; t < 200; ++t) b[size_t(t)] = float(2.0 * std::cos(toneW * (t + 2 * N)));
    tc.process(b.data(), 200);
    EXPECT_GT(tc.getFreeze(), 0);
    EXPECT_LT(std::abs(tc.longSum(0) - before), 0.2f * std::abs(before));
    // The subtraction goes on with the frozen estimate: the steady part is still removed.
    std::vector<float> y(50);
    for (int t = 0; t < 50; ++t) y[size_t(t)] = float(0.1 * std::cos(toneW * (t + 2 * N + 200)));
    tc.process(y.data(), 50);
    for (float v : y) EXPECT_LT(std::abs(v), 0.05f);
}

TEST(ToneCanceller, NoisePassesAndShortWindowsAreSafe)
{
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0, 1);
    const int N = 20000, T = 60000;
    std::vector<float> x(T), y;
    for (float& v : x) v = nd(rng);
    y = x;
    ToneCanceller tc(1, N);
    tc.process(y.data(), T);
    double d = 0, e = 0;
    for (int t = N; t < T; ++t) {
        d += double(y[size_t(t)] - x[size_t(t)]) * (y[size_t(t)] - x[size_t(t)]);
        e += double(x[size_t(t)]) * x[size_t(t)];
    }
    EXPECT_LT(std::sqrt(d / e), 0.05);

    // N below 10 (no short window), N = 0 and a zero period neither fail nor produce NaN.
    for (auto [n, period] : {std::pair{5, 1625}, std::pair{0, 1625}, std::pair{100, 0}, std::pair{1, 1}}) {
        ToneCanceller t(2, n, period, 136);
        std::vector<float> z(200, 1.0f);
        t.process(z.data(), 100);
        for (float v : z) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(QuantileEstimator, InverseErfAccuracy)
{
    double worst = 0;
    for (double x = -0.9999; x < 0.9999; x += 0.0007) worst = std::max(worst, std::abs(std::erf(inverseErf(x)) - x));
    EXPECT_LT(worst, 5e-4);
    EXPECT_EQ(inverseErf(0.0), 0.0);
    EXPECT_NEAR(inverseErf(std::erf(1.0)), 1.0, 2e-3);
    EXPECT_NEAR(inverseErf(-std::erf(2.0)), -2.0, 4e-3);
}

TEST(QuantileEstimator, OrderStatisticsTrackRanks)
{
    QuantileEstimator probe(1, 0.01);
    OrderStatistics os(probe.probabilities());
    std::vector<double> ref;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> val(0, 40); // many equal values
    for (int step = 0; step < 3000; ++step) {
        if (ref.empty() || rng() % 3 != 0) {
            double v = val(rng);
            os.insert(v);
            ref.insert(std::upper_bound(ref.begin(), ref.end(), v), v);
        } else {
            double v = val(rng);
            auto it = std::lower_bound(ref.begin(), ref.end(), v);
            os.erase(v);
            if (it != ref.end()) ref.erase(it);
        }
        ASSERT_EQ(os.size(), ref.size());
        for (int i = 0; i < 9; ++i) {
            if (ref.empty()) {
                EXPECT_TRUE(os.position(i) == os.end());
                continue;
            }
            size_t r = std::min(size_t(std::floor(ref.size() * probe.probabilities()[size_t(i)])), ref.size() - 1);
            ASSERT_EQ(os.rank(i), r);
            ASSERT_EQ(*os.position(i), ref[r]);
            ASSERT_EQ(size_t(std::distance(os.begin(), os.position(i))), r);
        }
    }
}

TEST(QuantileEstimator, GaussianFitAndJumps)
{
    QuantileEstimator none(0, 1e-3);
    for (double v : none.add(1.0)) EXPECT_TRUE(std::isnan(v));
    QuantileEstimator q(4000, 1e-7);
    EXPECT_TRUE(std::isnan(q.quantile(0.5)));

    std::mt19937 rng(11);
    std::normal_distribution<double> nd(10.0, 2.0);
    for (int i = 0; i < 12000; ++i) q.add(nd(rng));
    EXPECT_EQ(q.activeSize(), 4000u);
    EXPECT_NEAR(q.quantile(0.5), 10.0, 0.15);
    EXPECT_NEAR(q.quantile(0.841345) - q.quantile(0.5), 2.0, 0.2);
    EXPECT_NEAR(q.quantile(0.5) - q.quantile(0.158655), 2.0, 0.2);

    // A jump of many standard deviations restarts the estimator.
    QuantileEstimator::Fit f = q.add(1000.0);
    EXPECT_EQ(q.count(), 1u);
    EXPECT_EQ(q.activeSize(), 1u);
    EXPECT_EQ(f[0], 0.0);
    EXPECT_EQ(f[1], 0.0);
    EXPECT_TRUE(std::isnan(q.quantile(0.3)));
    // Half-speed filling: the active set holds the newest half.
    for (int i = 0; i < 99; ++i) q.add(1000.0 + nd(rng));
    EXPECT_EQ(q.activeSize(), 50u);

    // Identical samples: zero slopes, NaN quantiles, and a reset whenever the set matures.
    QuantileEstimator c(100, 1e-3);
    size_t maxSize = 0;
    for (int i = 0; i < 1000; ++i) {
        QuantileEstimator::Fit g = c.add(5.0);
        EXPECT_EQ(g[0], 0.0);
        maxSize = std::max(maxSize, c.activeSize());
    }
    EXPECT_TRUE(std::isnan(c.quantile(0.9)));
    EXPECT_LE(maxSize, 51u);
}
