/*
 * Checks the inverse error function, the sorted multiset that tracks fixed ranks, and the quantile
 * estimator that fits a normal distribution to recent samples. The multiset is compared step by
 * step with a plain sorted vector, while the estimator is fed seeded Gaussian, jumping and
 * constant data. Its cases depend on order: the jump needs the full window built up before it, and
 * the half-speed count needs the restart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/dsp/QuantileEstimator.h"

using namespace dorvik;

TEST(QuantileEstimator, InverseErfAccuracy)
{
    double worst = 0;
    for (double x = -0.9999; x < 0.9999; x += 0.0007)
        worst = std::max(worst, std::abs(std::erf(inverseErf(x)) - x));
    EXPECT_LT(worst, 5e-4);
    EXPECT_EQ(inverseErf(0.0), 0.0);
    // The sweep measures error after erf, which is flat near its ends and hides errors in the
    // argument, so two arguments are also checked directly.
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
    for (int step = 0; step < 3000; ++step)
    {
        if (ref.empty() || rng() % 3 != 0)
        {
            double v = val(rng);
            os.insert(v);
            ref.insert(std::upper_bound(ref.begin(), ref.end(), v), v);
        }
        else
        {
            double v = val(rng);
            // Erasing takes the first value not below v, or nothing if there is none: from {3, 7,
            // 7}, erasing 5 removes a 7 and erasing 9 changes nothing.
            auto it = std::lower_bound(ref.begin(), ref.end(), v);
            os.erase(v);
            if (it != ref.end())
                ref.erase(it);
        }
        ASSERT_EQ(os.size(), ref.size());
        for (int i = 0; i < 9; ++i)
        {
            if (ref.empty())
            {
                EXPECT_TRUE(os.position(i) == os.end());
                continue;
            }
            // The rank is floor(n * p), capped at the last element; 5 values with p = 0.5 give
            // rank 2.
            size_t r = std::min(size_t(std::floor(ref.size() * probe.probabilities()[size_t(i)])), ref.size() - 1);
            ASSERT_EQ(os.rank(i), r);
            ASSERT_EQ(*os.position(i), ref[r]);
            // Among equal values the value check cannot tell neighbours apart, so the iterator's
            // distance from the start is checked too.
            ASSERT_EQ(size_t(std::distance(os.begin(), os.position(i))), r);
        }
    }
}

TEST(QuantileEstimator, GaussianFitAndJumps)
{
    QuantileEstimator none(0, 1e-3);
    for (double v : none.add(1.0))
        EXPECT_TRUE(std::isnan(v));
    QuantileEstimator q(4000, 1e-7);
    EXPECT_TRUE(std::isnan(q.quantile(0.5)));

    std::mt19937 rng(11);
    std::normal_distribution<double> nd(10.0, 2.0);
    for (int i = 0; i < 12000; ++i)
        q.add(nd(rng));
    EXPECT_EQ(q.activeSize(), 4000u);
    EXPECT_NEAR(q.quantile(0.5), 10.0, 0.15);
    // These probabilities lie one standard deviation either side of the median, so both gaps
    // should be the 2.0 of the generator.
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
    for (int i = 0; i < 99; ++i)
        q.add(1000.0 + nd(rng));
    // The jump sample and these 99 make 100, half of which is 50.
    EXPECT_EQ(q.activeSize(), 50u);

    // Identical samples: zero slopes, NaN quantiles, and a reset whenever the set matures.
    QuantileEstimator c(100, 1e-3);
    size_t maxSize = 0;
    for (int i = 0; i < 1000; ++i)
    {
        QuantileEstimator::Fit g = c.add(5.0);
        EXPECT_EQ(g[0], 0.0);
        maxSize = std::max(maxSize, c.activeSize());
    }
    EXPECT_TRUE(std::isnan(c.quantile(0.9)));
    // 1000 samples would fill a window of 100 many times over, so a peak of 51 shows the resets.
    EXPECT_LE(maxSize, 51u);
}
