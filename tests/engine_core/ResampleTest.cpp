/*
 * Checks interpolated reads from a ring and from a plain table against sums worked out from the
 * same six weights. The helpers fill a ring with values computed from the frame position, so an
 * expected output can be rebuilt without reading the ring. Three position conventions are pinned
 * down: resample treats x as frame x - 0.5, quickResample takes the whole frame at or below x, and
 * fracDelay uses x as the table index itself.
 */
#include "engine/Resample.h"
#include "engine/dsp/FracDelay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

using namespace dorvik;

namespace
{
// A ring of one or more channels holding value(p, c) at position p.
template <typename F>
void fill(CyclicalBufferWriter<float>& ring, int n, F value)
{
    const int64_t ch = ring.getNumChannels();
    int64_t p = ring.getPosition();
    ring.write(n, [&](int count, float* dst) {
        // The position advances even where dst is null, because dropped frames still use up
        // positions. With 100 frames into a ring of 16, the first 84 are skipped and the stored
        // ones must still hold value(84) to value(99).
        for (int f = 0; f < count; ++f, ++p)
            if (dst)
                for (int64_t c = 0; c < ch; ++c)
                    dst[f * ch + c] = value(p, int(c));
    });
}

float sq(int64_t p, int c)
{
    return float(p * p % 97) + 0.5f * float(c);
}
} // namespace

TEST(Resample, WeightsFollowTheTable)
{
    float w[6];
    fracDelayCoefficients(0.0f, w);
    const float at0[6] = {0, 0, 1, 0, 0, 0};
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(w[k], at0[k], 2e-6) << k;
    // A fraction of 1 moves the unit weight one tap on: for k = 3 the index (3 + 5) % 6 is 2, the
    // entry that holds 1.
    fracDelayCoefficients(1.0f, w);
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(w[k], at0[(k + 5) % 6], 2e-6) << k;
    fracDelayCoefficients(0.5f, w);
    const float half[6] = {0.0178437f, -0.113151f, 0.595473f, 0.595473f, -0.113151f, 0.0178437f};
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(w[k], half[k], 1e-6);
    for (float f = 0.0f; f <= 1.0f; f += 0.05f)
    {
        float a[6], b[6];
        fracDelayCoefficients(f, a);
        fracDelayCoefficients(1.0f - f, b);
        float sum = 0;
        for (int k = 0; k < 6; ++k)
        {
            sum += a[k];
            EXPECT_NEAR(a[k], b[5 - k], 1e-5);
        }
        // The weights add up to 1 only approximately: the six listed for 0.5 give about 1.00033,
        // so a tighter bound than this would fail.
        EXPECT_NEAR(sum, 1.0f, 4e-4);
    }
}

TEST(Resample, PositionConventions)
{
    CyclicalBufferWriter<float> ring;
    ring.setNumChannels(2);
    ring.resize(64);
    fill(ring, 40, sq);
    CyclicalBufferReader<float> reader(&ring);
    float w[6];
    fracDelayCoefficients(0.5f, w);

    float out[2];
    resample(reader, out, 10.0, 1.0, 1, 2); // halfway between frames 9 and 10: taps on 7..12
    for (int c = 0; c < 2; ++c)
    {
        float e = 0;
        for (int k = 0; k < 6; ++k)
            e += w[k] * sq(7 + k, c);
        EXPECT_NEAR(out[c], e, 1e-4);
    }
    resample(reader, out, 10.5, 1.0, 1, 2); // frame 10 exactly
    EXPECT_NEAR(out[0], sq(10, 0), 1e-4);
    EXPECT_NEAR(out[1], sq(10, 1), 1e-4);

    // Position 1.0: taps -2 and -1 are absent, frames 0..3 keep weights w2..w5.
    resample(reader, out, 1.0, 1.0, 1, 2);
    EXPECT_NEAR(out[0], w[2] * sq(0, 0) + w[3] * sq(1, 0) + w[4] * sq(2, 0) + w[5] * sq(3, 0), 1e-4);
    // Negative positions clamp to 0.
    float neg[2], zero[2];
    resample(reader, neg, -7.0, 1.0, 1, 2);
    resample(reader, zero, 0.0, 1.0, 1, 2);
    EXPECT_EQ(neg[0], zero[0]);
}

TEST(Resample, AcrossTheRingWrap)
{
    CyclicalBufferWriter<float> ring;
    ring.resize(16);
    fill(ring, 100, sq); // present 84..99, storage wraps at 96
    CyclicalBufferReader<float> reader(&ring);
    std::vector<float> out(6);
    resample(reader, out.data(), 90.25, 1.0, 6, 1);
    for (int j = 0; j < 6; ++j)
    {
        // Adding 0.5 rather than subtracting it puts i one frame above the floor of the true
        // position, hence taps from i - 3. For j = 0, f is 90.75 and i is 90, so the taps are 87
        // to 92 around frame 89.75. For j = 4 and 5 they reach frame 96 and so cross the wrap.
        const double f = 90.25 + j + 0.5;
        const int i = int(std::floor(f));
        float w[6];
        fracDelayCoefficients(float(f - i), w);
        float e = 0;
        for (int k = 0; k < 6; ++k)
            e += w[k] * sq(i - 3 + k, 0);
        EXPECT_NEAR(out[size_t(j)], e, 1e-3) << j;
    }
}

TEST(Resample, SineAt48kFrom96kIsAccurate)
{
    CyclicalBufferWriter<float> ring;
    ring.resize(8192);
    const double fs = 96000, f0 = 1000;
    fill(ring, 6000, [&](int64_t p, int) { return float(std::sin(2 * M_PI * f0 * double(p) / fs)); });
    CyclicalBufferReader<float> reader(&ring);
    const int n = 2000;
    std::vector<float> out(n);
    // The step is slightly off 2, so the fraction drifts by about 0.15 frame over the run instead
    // of repeating one set of weights. The last output reads near frame 4098, inside the 6000
    // written.
    const double start = 100.37, step = 2.0 * (1.0 + 37e-6);
    resample(reader, out.data(), start, step, n, 1);
    double maxErr = 0;
    for (int j = 0; j < n; ++j)
    {
        const double x = start + j * step - 0.5;
        maxErr = std::max(maxErr, std::fabs(double(out[size_t(j)]) - std::sin(2 * M_PI * f0 * x / fs)));
    }
    EXPECT_LT(maxErr, 1e-3);
}

TEST(Resample, QuickResamplePicksWholeFrames)
{
    CyclicalBufferWriter<float> ring;
    ring.resize(64);
    fill(ring, 40, [](int64_t p, int) { return float(p); });
    CyclicalBufferReader<float> reader(&ring);
    std::vector<float> out(4);
    quickResample(reader, out.data(), 4.0, 2.0, 4, 1);
    EXPECT_EQ(out, (std::vector<float>{4, 6, 8, 10}));
    quickResample(reader, out.data(), 4.0, 0.5, 4, 1);
    EXPECT_EQ(out, (std::vector<float>{4, 4, 5, 5}));
    quickResample(reader, out.data(), 4.0, 1.0, 4, 1);
    EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7}));
    // The 9s show that the output is overwritten with zeros at positions -3 to -1; position 0
    // holds 0 anyway.
    out.assign(4, 9.0f);
    quickResample(reader, out.data(), -3.0, 1.0, 4, 1);
    EXPECT_EQ(out, std::vector<float>(4, 0.0f));
    quickResample(reader, out.data(), 38.0, 1.0, 4, 1); // 40, 41 not yet written
    EXPECT_EQ(out, (std::vector<float>{38, 39, 0, 0}));
}

TEST(Resample, FracDelayOnComplexTables)
{
    std::vector<std::complex<float>> table(12 * 2);
    for (int i = 0; i < 12; ++i)
        for (int c = 0; c < 2; ++c)
            table[size_t(i * 2 + c)] = {float(i * i), float(c - i)};
    const float pos[2] = {5.0f, 5.3f};
    std::complex<float> out[4];
    // Results are interleaved by position, then channel: out[1] is channel 1 at 5.0, with
    // imaginary part 1 - 5 = -4, and out[2] is channel 0 at 5.3, with taps on rows 3 to 8.
    fracDelay(12, table.data(), 2, pos, out, 2);
    EXPECT_NEAR(out[0].real(), 25.0f, 1e-4);
    EXPECT_NEAR(out[1].imag(), -4.0f, 1e-4);
    float w[6];
    fracDelayCoefficients(0.3f, w);
    std::complex<float> e(0, 0);
    for (int k = 0; k < 6; ++k)
        e += w[k] * table[size_t((3 + k) * 2)];
    EXPECT_NEAR(out[2].real(), e.real(), 1e-4);
    EXPECT_NEAR(out[2].imag(), e.imag(), 1e-4);
    EXPECT_NEAR(dotProduct(3, (const float[]){1, 2, 3}, (const float[]){4, 5, 6}), 32.0f, 0);
}
