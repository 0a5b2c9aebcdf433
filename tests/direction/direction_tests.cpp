/*
 * Checks the splitting of one four-channel complex bin into at most two plane waves, each with a
 * direction and an amplitude. The tests synthesise the bin from known waves with wave() and
 * operator+, decompose it and compare the result with what went in. The second wave's direction
 * starts at the fourth float of the direction array, and the third value is the product of the two
 * amplitudes' real parts plus that of their imaginary parts. Waves with different phases can be
 * told apart, while waves in phase merge into one.
 */
#include "ui/DirectionAnalysis.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

using cf = std::complex<float>;
using Vec = std::array<float, 3>;

namespace
{

// The first channel carries the amplitude itself and the other three carry it times the
// direction's components, with no further gain. The direction must have unit length for the
// amplitude to come back as |s|.
std::array<cf, 4> wave(cf s, Vec d)
{
    return {s, s * d[0], s * d[1], s * d[2]};
}

// Declared here because argument-dependent lookup for these arrays searches only namespace std.
std::array<cf, 4> operator+(std::array<cf, 4> a, const std::array<cf, 4>& b)
{
    for (int i = 0; i < 4; ++i)
        a[i] += b[i];
    return a;
}

std::array<cf, 4> scaled(std::array<cf, 4> a, float k)
{
    for (auto& v : a)
        v *= k;
    return a;
}

void expectDir(const float* got, Vec want, float tol, const char* what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], tol) << what << " component " << i;
}

// Three independent normal values have no preferred direction, so the scaled vector is spread
// evenly over the sphere.
Vec unit(std::mt19937& rng)
{
    std::normal_distribution<float> n;
    Vec v{n(rng), n(rng), n(rng)};
    float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / l, v[1] / l, v[2] / l};
}

} // namespace

TEST(DominantDirection, NothingToPointAt)
{
    // Silence, and a bin with only the first channel. Both count as one wave along the first axis
    // with value 0, so the amplitude follows the directional channels and not the first one.
    const std::array<cf, 4> cases[] = {{cf(0), cf(0), cf(0), cf(0)}, {cf(1), cf(0), cf(0), cf(0)}};
    for (const auto& c : cases)
    {
        float dir[6], values[3];
        EXPECT_EQ(PlaneWaveDecomposition::decomposePlaneWaves(c.data(), dir, values), 1);
        // The tolerance of 0 demands the default direction exactly.
        expectDir(dir, {1, 0, 0}, 0, "none");
        EXPECT_EQ(values[0], 0.0f);
    }
}

// A single wave of any complex amplitude: direction d and amplitude |s|. The amplitude 1+i
// (P.Q > 0 with |P| = |Q|) is the case whose sign the halved-angle rule alone lost.
TEST(DominantDirection, SingleWaveOfAnyPhase)
{
    // Of unit length: 0.2304 + 0.36 + 0.4096 = 1.
    const Vec d{0.48f, -0.6f, 0.64f};
    const cf amplitudes[] = {cf(1, 0), cf(1, 1), cf(-1, 1), cf(0, 2), cf(-0.3f, -0.4f), cf(2, -2), cf(-1, 0)};
    for (cf s : amplitudes)
    {
        auto c = wave(s, d);
        float dir[6], values[3];
        EXPECT_EQ(PlaneWaveDecomposition::decomposePlaneWaves(c.data(), dir, values), 1);
        expectDir(dir, d, 1e-5f, "single wave");
        EXPECT_NEAR(values[0], std::abs(s), 1e-5f);
        float amp;
        PlaneWaveDecomposition::dominantDirection(c.data(), dir, amp);
        EXPECT_NEAR(amp, std::abs(s), 1e-5f) << s;
    }
}

TEST(DecomposePlaneWaves, WorkedExamples)
{
    {
        // A quarter period apart, the real parts hold only the first wave and the imaginary parts
        // only the second: the bin is (1+i, 1, i, 0). The third value is 1 * 0 + 0 * 1 = 0.
        auto c = wave(1, {1, 0, 0}) + wave(cf(0, 1), {0, 1, 0});
        float dir[6], values[3];
        // Has to stop the test on failure, because the second direction is read below and has a
        // meaning only when two waves were found.
        ASSERT_EQ(PlaneWaveDecomposition::decomposePlaneWaves(c.data(), dir, values), 2);
        expectDir(dir, {1, 0, 0}, 1e-5f, "A");
        expectDir(dir + 3, {0, 1, 0}, 1e-5f, "B");
        EXPECT_NEAR(values[0], 1, 1e-5f);
        EXPECT_NEAR(values[1], 1, 1e-5f);
        EXPECT_NEAR(values[2], 0, 1e-5f);
    }
    {
        auto c = wave(0.5f, {0.6f, 0.8f, 0}) + wave(0.8f * std::exp(cf(0, 2)), {0, 0, 1});
        float dir[6], values[3];
        ASSERT_EQ(PlaneWaveDecomposition::decomposePlaneWaves(c.data(), dir, values), 2);
        expectDir(dir, {0.6f, 0.8f, 0}, 1e-4f, "A");
        expectDir(dir + 3, {0, 0, 1}, 1e-4f, "B");
        EXPECT_NEAR(values[0], 0.5f, 1e-4f);
        EXPECT_NEAR(values[1], 0.8f, 1e-4f);
        // 0.5 * 0.8 * cos(2) = -0.1665.
        EXPECT_NEAR(values[2], -0.1665f, 1e-4f);
    }
    {
        // Same phase: the fallback gives the major axis of the sum.
        auto c = wave(1, {1, 0, 0}) + wave(1, {0, 1, 0});
        // The bin is (2, 1, 1, 0), all real, so there is a single axis to find. The amplitude is
        // the length of (1, 1, 0), the square root of 2, and not the 2 of the first channel.
        float dir[6], values[3];
        EXPECT_EQ(PlaneWaveDecomposition::decomposePlaneWaves(c.data(), dir, values), 1);
        expectDir(dir, {0.70710678f, 0.70710678f, 0}, 1e-5f, "sum");
        EXPECT_NEAR(values[0], 1.41421356f, 1e-5f);
    }
}

TEST(DecomposePlaneWaves, ScalingByAPositiveFactor)
{
    auto base = wave(0.5f, {0.6f, 0.8f, 0}) + wave(0.8f * std::exp(cf(0, 2)), {0, 0, 1});
    float d0[6], v0[3];
    ASSERT_EQ(PlaneWaveDecomposition::decomposePlaneWaves(base.data(), d0, v0), 2);
    // Factors from 1e-3 to 1e3 would expose a threshold that is absolute instead of relative to
    // the level of the bin.
    for (float k : {1e-3f, 0.25f, 7.0f, 1e3f})
    {
        auto c = scaled(base, k);
        float d[6], v[3];
        ASSERT_EQ(PlaneWaveDecomposition::decomposePlaneWaves(c.data(), d, v), 2) << k;
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(d[i], d0[i], 1e-4f) << k;
        EXPECT_NEAR(v[0], v0[0] * k, 1e-4f * k);
        EXPECT_NEAR(v[1], v0[1] * k, 1e-4f * k);
        // A product of two amplitudes, so it grows with the square of the factor, and its
        // tolerance does too.
        EXPECT_NEAR(v[2], v0[2] * k * k, 1e-4f * k * k);
    }
}

// Random pairs of waves with distinct phases: both directions and amplitudes come back
// (in either order).
TEST(DecomposePlaneWaves, RecoversRandomPairs)
{
    std::mt19937 rng(1234);
    // The phase stays clear of 0 and pi, where both waves would share one line in the complex
    // plane and could not be separated.
    std::uniform_real_distribution<float> amp(0.2f, 1.5f), phase(0.3f, 2.8f);
    int checked = 0;
    for (int trial = 0; trial < 500; ++trial)
    {
        Vec da = unit(rng), db = unit(rng);
        float cosAB = da[0] * db[0] + da[1] * db[1] + da[2] * db[2];
        if (cosAB > 0.9f)
            continue; // nearly the same direction: ill-conditioned
        // The first amplitude is real, so the drawn phase is the difference between the two waves.
        cf sa = amp(rng), sb = amp(rng) * std::exp(cf(0, phase(rng)));
        auto c = wave(sa, da) + wave(sb, db);
        float d[6], v[3];
        ASSERT_EQ(PlaneWaveDecomposition::decomposePlaneWaves(c.data(), d, v), 2) << trial;
        auto near = [](const float* got, Vec want) {
            float e = 0;
            for (int i = 0; i < 3; ++i)
                e = std::max(e, std::fabs(got[i] - want[i]));
            return e < 2e-3f;
        };
        bool straight = near(d, da) && near(d + 3, db);
        bool swapped = near(d, db) && near(d + 3, da);
        ASSERT_TRUE(straight || swapped) << trial;
        // The amplitudes come in the order of the directions, so the expected ones are swapped
        // along with them. The third value is symmetric and needs no swap.
        float ampA = straight ? std::abs(sa) : std::abs(sb), ampB = straight ? std::abs(sb) : std::abs(sa);
        EXPECT_NEAR(v[0], ampA, 2e-3f);
        EXPECT_NEAR(v[1], ampB, 2e-3f);
        EXPECT_NEAR(v[2], sa.real() * sb.real() + sa.imag() * sb.imag(), 2e-3f);
        ++checked;
    }
    // Guards against a loop that passes because it skipped nearly every pair.
    EXPECT_GT(checked, 300);
}
