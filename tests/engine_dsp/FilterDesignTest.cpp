/*
 * Checks the recursive filter design against closed-form responses and then checks the code that
 * runs the result. Filters start as zeros, poles and a gain, are converted to six-number sections
 * or polynomials, and both forms are evaluated on the unit circle and compared with the zero-pole
 * form. The sections then go into a cascade that filters samples in place and carries state from
 * call to call, so settling has to come before the run it is meant to affect. The polynomial
 * helpers are tested separately, including their NaN and infinity cases.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/dsp/FilterDesign.h"

using namespace dorvik;

namespace
{

// A frequency maps to the point on the unit circle at angle 2 pi hz / rate; the magnitude there is
// converted to dB.
double dbAt(const ZpkFilter& f, double hz, double rate)
{
    return 20 * std::log10(std::abs(f.evaluate(std::polar(1.0, 2 * M_PI * hz / rate))));
}

// Response of a section list at z.
cdouble sectionsAt(const std::vector<double>& s, cdouble z)
{
    // Six numbers per section: three numerator, then three denominator coefficients, in rising
    // powers of 1/z. An empty list leaves the product at 1, the identity filter.
    cdouble h = 1;
    for (size_t k = 0; k + 6 <= s.size(); k += 6)
    {
        cdouble zi = 1.0 / z;
        h *= (s[k] + s[k + 1] * zi + s[k + 2] * zi * zi) / (s[k + 3] + s[k + 4] * zi + s[k + 5] * zi * zi);
    }
    return h;
}

} // namespace

TEST(FilterDesign, ButterworthMatchesAnalogPrototype)
{
    const double rate = 96000;
    for (int n : {1, 2, 3, 4})
    {
        for (bool hp : {true, false})
        {
            // The cutoff is passed in radians per sample, not in Hz.
            ZpkFilter f = ZpkFilter::butterworth(2 * M_PI * 1000 / rate, n, hp);
            EXPECT_EQ(int(f.poles.size()), n);
            // The half-power point, 10 log10(1/2), is the same for all orders.
            EXPECT_NEAR(dbAt(f, 1000, rate), -3.01, 0.05) << n << hp;
            EXPECT_NEAR(dbAt(f, hp ? rate / 2 : 0, rate), 0.0, 1e-9);
            // Analog Butterworth: |H|^2 = 1 / (1 + (w/wc)^(+-2n)), one octave out of the pass band.
            double w = hp ? 0.5 : 2.0;
            // Both kinds reduce to a ratio of 2, so the expected level is -10 log10(1 + 4^n):
            // -6.99 dB for n = 1 and -24.1 dB for n = 4. The 0.1 dB tolerance covers the gap
            // between digital and analog response.
            double expect = -10 * std::log10(1 + std::pow(hp ? 1 / w : w, 2 * n));
            EXPECT_NEAR(dbAt(f, 1000 * w, rate), expect, 0.1) << n << hp;
        }
    }
}

TEST(FilterDesign, OutputFilterRecipes)
{
    // With every stage off the design must be the exact identity and produce no sections at all.
    ZpkFilter none = designOutputFilter(0, 0, 0, false, 0, 96000);
    EXPECT_TRUE(none.poles.empty() && none.zeros.empty());
    EXPECT_DOUBLE_EQ(none.gain, 1.0);
    EXPECT_TRUE(none.toSections().empty());

    ZpkFilter lc = designOutputFilter(80, 0, 0, false, 0, 96000);
    // Three zeros at z = 1 block DC, while z = -1, the Nyquist frequency, keeps unit gain. Three
    // roots do not fit one second-order section, hence the 12 numbers below.
    EXPECT_EQ(lc.zeros.size(), 3u);
    for (cdouble z : lc.zeros)
        EXPECT_EQ(z, cdouble(1.0));
    EXPECT_NEAR(std::abs(lc.evaluate(-1.0)), 1.0, 1e-12);
    EXPECT_NEAR(dbAt(lc, 80, 96000), -3.0, 0.1);
    std::vector<double> s = lc.toSections();
    ASSERT_EQ(s.size(), 12u);

    // LFE: order 2 * (n / 2); low-pass -10 dB at DC on the LFE channel.
    ZpkFilter lfe4 = designOutputFilter(0, 120, 4, true, 0, 48000);
    EXPECT_EQ(lfe4.poles.size(), 4u);
    for (cdouble z : lfe4.zeros)
        EXPECT_EQ(z, cdouble(-1.0));
    EXPECT_NEAR(dbAt(lfe4, 0, 48000), -10.0, 1e-6);
    EXPECT_NEAR(dbAt(lfe4, 120, 48000), -16.0, 0.1); // Linkwitz-Riley: -6 dB at the crossover
    // Integer division makes order 3 the same as order 2: 2 * (3 / 2) = 2.
    ZpkFilter lfe3 = designOutputFilter(0, 120, 3, false, 0, 48000);
    ZpkFilter lfe2 = designOutputFilter(0, 120, 2, false, 0, 48000);
    EXPECT_EQ(lfe3.poles, lfe2.poles);
    EXPECT_DOUBLE_EQ(lfe3.gain, lfe2.gain);
}

TEST(FilterDesign, SectionsMultiplyBackToEvaluate)
{
    struct Case
    {
        float LF, LFE_f;
        int LFE_n;
        bool lfe;
        float integ;
        float rate;
    };
    for (Case c :
         {Case{80, 0, 0, false, 0, 96000}, Case{80, 0, 0, false, 1000, 96000}, Case{40, 120, 4, true, 1000, 48000},
          Case{20, 80, 8, false, 1000, 192000}, Case{0, 100, 4, false, 0, 44100}})
    {
        ZpkFilter f = designOutputFilter(c.LF, c.LFE_f, c.LFE_n, c.lfe, c.integ, c.rate);
        std::vector<double> s = f.toSections();
        ASSERT_EQ(s.size() % 6, 0u);
        for (double hz : {10.0, 50.0, 200.0, 1000.0, 5000.0, 15000.0})
        {
            cdouble z = std::polar(1.0, 2 * M_PI * hz / c.rate);
            cdouble want = f.evaluate(z), got = sectionsAt(s, z);
            EXPECT_NEAR(std::abs(got), std::abs(want), 1e-6 * std::abs(want) + 1e-12) << hz;
            // Sections may differ from the zpk form by a pure delay only.
            double d = std::arg(got / want) / (2 * M_PI * hz / c.rate);
            EXPECT_NEAR(d, std::round(d), 1e-6) << hz;
        }
        // The integrator pole is cancelled: no pole at z = 1, every pole inside the circle.
        for (size_t k = 0; k < s.size(); k += 6)
        {
            // With a leading coefficient of 1, the sum 1 + a1 + a2 is the denominator at z = 1,
            // and a2 is the product of the two poles.
            double a1 = s[k + 4], a2 = s[k + 5];
            EXPECT_GT(1 + a1 + a2, 1e-12);
            EXPECT_LT(std::abs(a2), 1.0);
        }
        std::vector<double> a, b;
        f.toPolynomials(a, b);
        cdouble z = std::polar(1.0, 0.3);
        // Horner evaluation, highest power first. Comparing magnitudes alone lets a pure delay
        // between the two forms pass.
        cdouble num = 0, den = 0;
        for (double v : b)
            num = num * z + v;
        for (double v : a)
            den = den * z + v;
        EXPECT_NEAR(std::abs(num / den), std::abs(f.evaluate(z)), 1e-6 * std::abs(f.evaluate(z)));
    }
}

TEST(FilterDesign, CascadeSettlesAndRuns)
{
    ZpkFilter f = designOutputFilter(80, 120, 4, true, 1000, 96000);
    IirCascade c;
    c.build(f.toSections());
    // Settling presets the state for a constant 0.25, so the output must be flat from its first
    // sample, with no start-up transient.
    c.settle(0.25f);
    std::vector<float> x(4096, 0.25f);
    c.run(int(x.size()), x.data(), 1);
    double dc = std::abs(f.evaluate(1.0 + 1e-12)); // finite thanks to the cancelled pole
    (void)dc;
    for (float v : x)
        EXPECT_NEAR(v, x[0], 1e-6);

    // Impulse response decays (stable) and matches the evaluated response at 1 kHz.
    IirCascade d;
    d.build(designOutputFilter(80, 0, 0, false, 1000, 96000).toSections());
    const int N = 1 << 16;
    std::vector<float> h(N, 0.0f);
    h[0] = 1;
    d.run(N, h.data(), 1);
    EXPECT_LT(std::abs(h[N - 1]), 1e-6);
    // A single Fourier sum over the impulse response at 1 kHz. Cutting it at 65536 samples is
    // harmless because the tail has decayed, as checked above.
    cdouble H = 0;
    for (int t = 0; t < N; ++t)
        H += double(h[size_t(t)]) * std::polar(1.0, -2 * M_PI * 1000 * t / 96000);
    EXPECT_NEAR(
        std::abs(H),
        std::abs(designOutputFilter(80, 0, 0, false, 1000, 96000).evaluate(std::polar(1.0, 2 * M_PI * 1000 / 96000))),
        1e-3);

    // Multichannel step/settleFrom on double frames.
    IirSection s;
    // The gain at DC is (0.5 + 0.2 + 0.1) / (1 - 0.3 + 0.05) = 0.8 / 0.75, so the levels 1 and -2
    // settle at 1.0667 and -2.1333. The frame is refilled on each pass because step overwrites it.
    s.set({0.5, 0.2, 0.1}, {1, -0.3, 0.05}, 2);
    double lv[2] = {1.0, -2.0};
    s.settleFrom(lv);
    for (int t = 0; t < 10; ++t)
    {
        double fr[2] = {1.0, -2.0};
        s.step(fr);
        EXPECT_NEAR(fr[0], 0.8 / 0.75, 1e-12);
        EXPECT_NEAR(fr[1], -1.6 / 0.75, 1e-12);
    }
}

TEST(FilterDesign, PolynomialTools)
{
    // The NaN root is skipped, leaving (x^2 - 2x + 5)(x - 3): four coefficients, 0 at x = 3 and
    // -15 at x = 0.
    std::vector<double> p = polyFromRoots({cdouble(1, 2), cdouble(1, -2), cdouble(std::nan(""), 0), 3.0});
    ASSERT_EQ(p.size(), 4u);
    EXPECT_NEAR(polyval(p, 3.0), 0.0, 1e-12);
    EXPECT_NEAR(polyval(p, 0.0), -15.0, 1e-12);
    std::vector<cdouble> m = polyMultiply({1.0, 2.0}, {1.0, -2.0});
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2], cdouble(-4.0));
    EXPECT_TRUE(std::isnan(complexDivide(1.0, cdouble(INFINITY, 0)).real()));
    EXPECT_TRUE(std::isinf(complexDivide(1.0, 0.0).real()));
}

TEST(FilterDesign, CascadeRunEqualsSectionBySection)
{
    for (int lfeN : {0, 4, 8})
    {
        IirCascade a, b;
        a.build(designOutputFilter(40, lfeN ? 100.0f : 0.0f, lfeN, false, 1000, 48000).toSections());
        // Copied after build, so both cascades start from equal coefficients and state.
        b = a;
        std::vector<float> x(3000), y;
        for (size_t t = 0; t < x.size(); ++t)
            x[t] = float(std::sin(0.01 * double(t * t % 977)));
        y = x;
        a.run(1000, x.data(), 3); // strided, in two calls
        // A run of zero length must change neither samples nor state.
        a.run(0, x.data(), 3);
        for (IirSection& s : b.sections)
            s.run(1000, y.data(), 3);
        // Exact comparison: b goes through float samples between sections, so even a difference in
        // rounding would show.
        EXPECT_EQ(x, y) << lfeN;
    }
}
