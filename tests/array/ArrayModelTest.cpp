/*
 * Checks the 84-capsule array model against known physics and against itself. The capsule
 * directions are tested as geometry first and then serve as the reference for the pressure tests,
 * which compare the computed responses with their low- and high-frequency limits. Later tests tie
 * the other routes to those responses: single-capsule calls, rotations, time-domain filters and
 * rendered signals. The tests share no state and can run in any order.
 */
#include "sim/array/ArrayModel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace dorvik::array;

namespace
{

double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

TEST(ArrayModel, CapsulesAreNearUniformUnitVectors)
{
    const auto& u = capsuleDirections();
    double minAngle = 180;
    Vec3 mean{0, 0, 0};
    for (int i = 0; i < kCapsules; ++i)
    {
        EXPECT_NEAR(dot(u[i], u[i]), 1.0, 1e-12);
        for (int k = 0; k < 3; ++k)
            mean[k] += u[i][k] / kCapsules;
        // Each pair is visited once. The clamp matters: rounding can push the product of two equal
        // directions just above 1, acos would then give NaN, and std::min would silently drop it,
        // hiding coinciding capsules.
        for (int j = i + 1; j < kCapsules; ++j)
            minAngle = std::min(minAngle, std::acos(std::clamp(dot(u[i], u[j]), -1.0, 1.0)) * 180 / M_PI);
    }
    EXPECT_GT(minAngle, 20.0); // 84 equal caps would be about 25 degrees apart
    EXPECT_LT(std::sqrt(dot(mean, mean)), 1e-3);
}

TEST(ArrayModel, HarmonicMatrixIsWellConditionedToOrderSeven)
{
    for (int n = 1; n <= 7; ++n)
        EXPECT_LT(shConditionNumber(n), 1.5) << "order " << n;
}

TEST(ArrayModel, LowFrequencyLimitMatchesFirstOrderExpansion)
{
    const Vec3 src{1, 0, 0};
    const double f = 50.0;
    const double ka = 2 * M_PI * f * kRadius / kDesignSpeed;
    const auto p = capsuleResponses(src, f);
    for (int m = 0; m < kCapsules; ++m)
    {
        // For a rigid sphere much smaller than the wavelength, pressure is 1 plus a term linear in
        // ka. A capsule facing the source leads in phase (positive imaginary part), one at the
        // back lags. The tolerance grows with ka squared, the size of the first neglected term.
        const cplx want(1.0, 1.5 * ka * dot(capsuleDirections()[m], src));
        EXPECT_NEAR(std::abs(p[m] - want), 0.0, 2 * ka * ka) << m;
    }
}

TEST(ArrayModel, OnAxisPressureTendsToTwiceTheFreeField)
{
    const Vec3 axis = capsuleDirections()[0];
    const double ka = 40.0;
    // The frequency is solved from ka = 40, where the sphere is so large against the wavelength
    // that it acts as a wall and doubles the pressure at the facing capsule.
    const double f = ka * kDesignSpeed / (2 * M_PI * kRadius);
    EXPECT_NEAR(std::abs(capsuleResponse(0, axis, f)), 2.0, 0.15);
    // The series converges: a higher order changes nothing.
    EXPECT_LT(std::abs(modalCoefficient(seriesOrder(ka) + 5, ka)), 1e-8);
}

TEST(ArrayModel, ResponsesAreConjugateSymmetricAndTableCallsAgree)
{
    const Vec3 d = directionFromAngles(30, 20);
    // Conjugate responses at +f and -f are what make the impulse responses real.
    const auto a = capsuleResponses(d, 3000), b = capsuleResponses(d, -3000);
    for (int m = 0; m < kCapsules; m += 7)
    {
        EXPECT_NEAR(std::abs(a[m] - std::conj(b[m])), 0, 1e-12);
        EXPECT_NEAR(std::abs(a[m] - capsuleResponse(m, d, 3000)), 0, 1e-12);
    }
    EXPECT_THROW(capsuleResponse(84, d, 1000), std::out_of_range);
}

TEST(ArrayModel, OrientationsMapWorldAxesAsCatalogued)
{
    struct Case
    {
        Orientation o;
        Vec3 front, left, up;
    };
    const Case cases[] = {{Orientation::vertical, {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
                          {Orientation::sideAddress, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}}};
    for (const auto& c : cases)
    {
        const Mat3 r = orientationRotation(c.o);
        const Vec3 f = rotate(r, {1, 0, 0}), l = rotate(r, {0, 1, 0}), u = rotate(r, {0, 0, 1});
        for (int k = 0; k < 3; ++k)
        {
            // Exact equality holds only while the matrix entries are exactly 0, 1 or -1; entries
            // computed with sines and cosines could fail here.
            EXPECT_EQ(f[k], c.front[k]);
            EXPECT_EQ(l[k], c.left[k]);
            EXPECT_EQ(u[k], c.up[k]);
        }
        const Vec3 back = rotateTransposed(r, f);
        EXPECT_EQ(back[0], 1.0);
    }
}

TEST(ArrayModel, SpeedOfSoundIsTheSinglePrecisionFormula)
{
    EXPECT_EQ(speedOfSound(25.0), kDesignSpeed);
    EXPECT_NEAR(speedOfSound(0.0), 331.3, 1e-4);
}

TEST(ArrayModel, PlaneWaveFirsReproduceTheResponseWithTheirDelay)
{
    const Vec3 d = directionFromAngles(-60, 10);
    const double rate = 48000, f = 2000;
    const int taps = 256;
    const auto fir = planeWaveFirs(d, rate, taps);
    const auto want = capsuleResponses(d, f);
    for (int m = 0; m < kCapsules; m += 11)
    {
        cplx s(0, 0);
        for (int t = 0; t < taps; ++t)
            s += double(fir[m * taps + t]) * std::polar(1.0, -2 * M_PI * f * t / rate);
        // The filters are delayed by half their length. At 2 kHz those 128 samples are 5.33
        // periods, so without this turn the phase would be off by a third of a cycle.
        s *= std::polar(1.0, 2 * M_PI * f * (taps / 2) / rate);
        EXPECT_NEAR(std::abs(s - want[m]), 0, 0.02) << m;
    }
    // Rendering a unit impulse gives the filters themselves.
    std::vector<float> in(300, 0.0f);
    in[0] = 1.0f;
    const auto out = renderPlaneWave(in, d, rate, taps);
    // The layouts differ: rendered output is interleaved by frame, the filters are stored capsule
    // after capsule.
    for (int t = 0; t < taps; t += 17)
        EXPECT_NEAR(out[t * kCapsules + 5], fir[5 * taps + t], 1e-5);
}

TEST(ArrayModel, SphericalHarmonicsAreOrthonormalOverACapsuleQuadrature)
{
    // Order 3 products are of order 6: the 84 capsules integrate them nearly exactly.
    const int nc = 16;
    std::vector<double> g(nc * nc, 0.0);
    for (const auto& u : capsuleDirections())
    {
        // Order 3 gives (3 + 1)^2 = 16 functions. Giving each capsule the equal weight 4 pi / 84
        // turns the sum into a sphere integral.
        const auto y = realSphericalHarmonics(3, u);
        for (int i = 0; i < nc; ++i)
            for (int j = 0; j < nc; ++j)
                g[i * nc + j] += y[i] * y[j] * 4 * M_PI / kCapsules;
    }
    for (int i = 0; i < nc; ++i)
        for (int j = 0; j < nc; ++j)
            EXPECT_NEAR(g[i * nc + j], i == j ? 1.0 : 0.0, 0.02) << i << "," << j;
}

} // namespace
