/*
 * Checks the frequency-domain side of the filters: resampling a tap set's spectrum at scaled
 * frequencies, multiplying curves into one spectrum, detecting and dividing out an integrator, and
 * finding the circular window that holds a pulse's energy. Inputs are mostly single taps or pure
 * phase ramps, whose exact answers are known. Tap positions are circular throughout, so a late tap
 * also counts as a negative time. The count of clamped positions outlives a single FilterSpectrum
 * and is cleared by reading it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/dsp/FilterSpectra.h"

using namespace dorvik;

TEST(FilterSpectrum, SingleTapsGiveFlatAndLinearPhaseSpectra)
{
    std::vector<float> taps(199, 0.0f);
    taps[0] = 1;
    FilterSpectrum f;
    f.init(taps.data(), 199);
    EXPECT_EQ(f.fineSize(), 1296);
    // The half spectrum ends at 1296 / 2 = 648; bins on both sides of it must be readable too.
    for (int k = -2; k <= 648 + 4; ++k)
    {
        EXPECT_NEAR(f.fine(k).real(), 1.0f, 1e-5) << k;
        EXPECT_NEAR(f.fine(k).imag(), 0.0f, 1e-5) << k;
    }
    EXPECT_NEAR(std::abs(f.phaseStep() - cfloat(1, 0)), 0.0f, 1e-6);
    // 486 / 2 + 1 = 244 bins, from DC to Nyquist.
    std::vector<cfloat> out(244);
    for (float scale : {0.5f, 1.0f, 2.3879f, 7.0f})
    {
        f.sample(out.data(), 486, scale);
        for (const cfloat& v : out)
            ASSERT_NEAR(std::abs(v - cfloat(1, 0)), 0.0f, 5e-4) << scale; // weights sum to 1 within 4e-4
    }

    // A tap at t: phase step exp(-j 2 pi t / M), continued beyond the fine spectrum.
    std::fill(taps.begin(), taps.end(), 0.0f);
    taps[99] = 1;
    f.init(taps.data(), 199);
    EXPECT_NEAR(std::abs(f.phaseStep() - cfloat(std::polar(1.0, -2 * M_PI * 99 / 1296))), 0.0f, 1e-5);
    // Output bin k lies at fine bin k * scale * 1296 / 486, about 6.37 k here, so from k = 102 on
    // the positions pass fine bin 648.
    const float scale = 96000.0f / 40202.0f;
    f.sample(out.data(), 486, scale);
    for (int k = 0; k < 244; ++k)
    {
        cfloat want = cfloat(std::polar(1.0, -2 * M_PI * 99.0 * k * scale / 486));
        ASSERT_NEAR(std::abs(out[size_t(k)] - want), 0.0f, 2e-3) << k;
    }
}

TEST(FilterSpectrum, OutOfRangePositionsAreClampedAndCounted)
{
    std::vector<float> taps(199, 0.0f);
    taps[10] = 1;
    FilterSpectrum f;
    f.init(taps.data(), 199);
    // Discards counts left by earlier tests.
    takeFracDelayClamps();
    std::vector<cfloat> out(244);
    f.sample(out.data(), 486, -1.0f);
    f.sample(out.data(), 486, std::nanf(""));
    for (const cfloat& v : out)
        EXPECT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
    EXPECT_GT(takeFracDelayClamps(), 0);
    // Taking the count also resets it, so a second read gives 0.
    EXPECT_EQ(takeFracDelayClamps(), 0);
    f.sample(out.data(), 486, 2.0f);
    EXPECT_EQ(takeFracDelayClamps(), 0);
}

TEST(SpectrumAccumulator, CurvesMultiplyInAnyOrder)
{
    SpectrumAccumulator a;
    a.setSize(8);
    a.setCurves(3);
    // A size of 8 needs 8 / 2 + 1 = 5 bins per curve.
    std::vector<cfloat> c0(5, cfloat(2, 0)), c1(5, cfloat(0, 1)), c2(5, cfloat(3, -1));
    // Curves not yet set count as 1, so the last slot can be filled first.
    a.set(2, c2.data());
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(a.product()[k], c2[size_t(k)]);
    a.set(0, c0.data());
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(a.product()[k], c0[0] * c2[0]);
    // The full product is 2 * j * (3 - j) = 2 + 6j; small integers like these are exact in float,
    // which permits EXPECT_EQ.
    a.set(1, c1.data());
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(a.product()[k], c0[0] * c1[0] * c2[0]);
    a.reset();
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(a.product()[k], cfloat(1, 0));
}

TEST(Integrator, TestAndRemoval)
{
    const int len = 199;
    // A centred symmetric pulse fails, a ramp across the wrap passes.
    std::vector<float> pulse(len, 0.0f), ramp(len, 0.0f);
    for (int j = -5; j <= 5; ++j)
        pulse[size_t(99 + j)] = float(std::cos(j * M_PI / 12));
    // The ramp climbs to 0.495 at tap 98, drops to -0.5 at tap 99 and runs on smoothly from tap
    // 198 (-0.0025) to tap 0 (0.0025).
    for (int t = 0; t < len; ++t)
        ramp[size_t(t)] = float((t + 100) % len) / len - 0.5f;
    EXPECT_FALSE(hasIntegrator(pulse.data(), 1, len));
    EXPECT_TRUE(hasIntegrator(ramp.data(), 1, len));

    // Taps = compact pulse times the integrator section: the test passes and
    // the division restores the pulse.
    const ZpkFilter P = designOutputFilter(0, 0, 0, false, 1000, 40202);
    std::vector<float> taps(len);
    for (int t = 0; t < len; ++t)
    {
        double s = 0;
        // An inverse DFT written out. Doubling the real part stands in for the conjugate bins, and
        // an odd length has no Nyquist bin. Bin 0 is left out, so these taps have zero mean and
        // applyToTaps must recover the pulse's mean of about 0.038 by itself.
        for (int k = 1; k <= len / 2; ++k)
        {
            std::complex<double> X = 0;
            for (int j = 0; j < len; ++j)
                X += double(pulse[size_t(j)]) * std::polar(1.0, -2 * M_PI * double(k * j % len) / len);
            X *= P.evaluate(std::polar(1.0, 2 * M_PI * k / len));
            s += 2 * (X * std::polar(1.0, 2 * M_PI * double(k * t % len) / len)).real();
        }
        taps[size_t(t)] = float(s / len);
    }
    // Two filters back to back, copied before applyToTaps changes taps in place.
    std::vector<float> two(taps);
    two.insert(two.end(), taps.begin(), taps.end());
    EXPECT_TRUE(hasIntegrator(two.data(), 2, len));
    applyToTaps(taps.data(), len, P);
    EXPECT_FALSE(hasIntegrator(taps.data(), 1, len));
    for (int t = 0; t < len; ++t)
        EXPECT_NEAR(taps[size_t(t)], pulse[size_t(t)], 2e-3) << t;
}

TEST(EnergyWindow, WindowsAroundTheEnergy)
{
    const int L = 486;
    std::vector<cfloat> S(L / 2 + 1);
    EnergyWindow w(L);
    // A delay of 470 on a circle of 486 is the same as 470 - 486 = -16.
    for (int k = 0; k <= L / 2; ++k)
        S[size_t(k)] = cfloat(std::polar(1.0, -2 * M_PI * k * 470.0 / L)); // pulse at -16
    ASSERT_TRUE(w.add(S.data()));
    EXPECT_NEAR(w.centroid(), -16.0f, 0.5f);
    int start = 0, end = 0;
    // A window of full length drops nothing and comes back with start equal to end, so a length
    // computed modulo L reads as 0 here.
    EXPECT_EQ(w.window(L, start, end), 0.0f);
    EXPECT_EQ(start, end);
    float dropped = w.window(476, start, end);
    EXPECT_LT(dropped, 1e-6f);
    EXPECT_EQ((end - start + L) % L, 476);
    // the pulse at tap 470 lies inside [start, end)
    EXPECT_LT((470 - start + L) % L, 476);
    float share = w.windowByShare(0.01f, start, end);
    EXPECT_LE(share, 0.01f);
    EXPECT_LT((470 - start + L) % L, (end - start + L) % L);

    // A single NaN bin must make add report failure.
    S[3] = cfloat(std::nanf(""), 0);
    EXPECT_FALSE(w.add(S.data()));
}
