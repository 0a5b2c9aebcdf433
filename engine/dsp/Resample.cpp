/*
 * Reads interleaved ring frames at fractional positions, either by six-point polynomial weights or
 * by picking whole frames, and interpolates complex tables with the same weights. One function
 * turns a fraction into six weights; its callers choose the first tap so that the wanted point
 * falls between taps 2 and 3. Both ring functions move the reader's position and accept a ring
 * whose channel count differs from the output's.
 */
#include "engine/dsp/Resample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dorvik
{

namespace
{
// Row k: coefficients of t^5 ... t^0 of weight k, t = fraction - 0.5.
const float kWeights[6][6] = {
    {-0.0133538004f, 0.0361588001f, 0.0301360991f, -0.0804144964f, -0.00669942005f, 0.0178436991f},
    {0.0634336025f, -0.101181f, -0.311221004f, 0.477898985f, 0.0738406032f, -0.113150999f},
    {-0.124036998f, 0.0654440969f, 0.783921003f, -0.398250997f, -1.18823004f, 0.595472991f},
    {0.124036998f, 0.0654440969f, -0.783921003f, -0.398250997f, 1.18823004f, 0.595472991f},
    {-0.0634336025f, -0.101181f, 0.311221004f, 0.477898985f, -0.0738406032f, -0.113150999f},
    {0.0133538004f, 0.0361588001f, -0.0301360991f, -0.0804144964f, 0.00669942005f, 0.0178436991f},
};
} // namespace

void fracDelayCoefficients(float fraction, float* w)
{
    // At fraction 0.5, t is 0 and only the last column counts: 0.018, -0.113, 0.595, 0.595,
    // -0.113, 0.018, a sum of about 1.
    const float t = float(double(fraction) - 0.5);
    float pw[6];
    pw[0] = 1.0f;
    for (int j = 1; j < 6; ++j)
        pw[j] = pw[j - 1] * t;
    for (int k = 0; k < 6; ++k)
    {
        float s = 0.0f;
        for (int j = 0; j < 6; ++j)
            s += kWeights[k][j] * pw[5 - j];
        w[k] = s;
    }
}

void resample(CyclicalBufferReader<float>& reader, float* out, double position, double step, int n, int channels)
{
    if (n < 1)
        return;
    std::fill(out, out + size_t(n) * size_t(channels), 0.0f);
    double x = std::max(0.0, position);
    float w[6];
    for (int j = 0; j < n; ++j)
    {
        const double f = x + 0.5;
        // x = 10.25 gives f = 10.75, i = 10 and fraction 0.75: the taps are frames 7 to 12, tap 2
        // is frame 9, and the point is 9.75.
        const double i = std::floor(f);
        fracDelayCoefficients(float(f - i), w);
        reader.setPosition(int64_t(i) - 3);
        float* dst = out + size_t(j) * size_t(channels);
        int tap = 0;
        // The six frames may come in several runs, so tap counts across them; a null run adds
        // nothing but still uses up its taps.
        reader.extract(6, [&](int count, const float* src) {
            if (src != nullptr)
            {
                // The ring may carry more channels than asked for: use its stride.
                const int64_t stride = reader.getRing()->getNumChannels();
                const int ch = int(std::min<int64_t>(stride, channels));
                for (int k = 0; k < count; ++k)
                    for (int c = 0; c < ch; ++c)
                        dst[c] += w[tap + k] * src[k * stride + c];
            }
            tap += count;
        });
        x += step;
    }
}

void quickResample(CyclicalBufferReader<float>& reader, float* out, double position, double step, int n, int channels)
{
    if (n < 1)
        return;
    const size_t total = size_t(n) * size_t(channels);
    const double base = std::floor(position);
    reader.setPosition(int64_t(base));
    if (position < 0.0)
    {
        std::fill(out, out + total, 0.0f);
        return;
    }
    const int64_t stride = reader.getRing() != nullptr ? reader.getRing()->getNumChannels() : channels;
    // At step 1 the fraction never changes which frame is picked, so the frames are consecutive
    // and one call fetches them.
    if (step == 1.0 && stride == channels)
    {
        reader.extractZero(n, out);
        return;
    }
    std::fill(out, out + total, 0.0f);
    const int ch = int(std::min<int64_t>(stride, channels));
    float fr = float(position - base);
    const double want = std::ceil(double(n) * step);
    // The cap keeps the conversion to int defined; a step of zero or less asks for no frames.
    const int count = want > 0.0 ? int(std::min(want, 2147483647.0)) : 0;
    int j = 0;
    reader.extract(count, [&](int len, const float* src) {
        while (j < n && fr < float(len))
        {
            const int idx = std::max(0, int(std::floor(fr)));
            if (src != nullptr)
                std::copy(src + int64_t(idx) * stride, src + int64_t(idx) * stride + ch,
                          out + size_t(j) * size_t(channels));
            fr = float(double(fr) + step);
            ++j;
        }
        // fr is relative to the start of a run. Position 4.5 with step 1.5 picks offsets 0, 2, 3,
        // 5; after a first run of 4 frames, fr = 5 becomes 1.
        fr -= float(len);
    });
}

void fracDelay(int frames, const std::complex<float>* table, int count, const float* positions,
               std::complex<float>* out, int channels)
{
    float w[6];
    for (int i = 0; i < count; ++i)
    {
        const float d = positions[i] - 2.0f;
        // With ceil - 1, a whole position gets fraction 1, so position frames - 3 still fits: 7 of
        // 10 frames gives s = 4, rows 4 to 9.
        int s = std::max(0, int(std::ceil(d)) - 1);
        const float fraction = d - float(s);
        if (s + 6 > frames || fraction < 0.0f || fraction > 1.0f)
        {
            std::printf("fracdly error %d %d %g\n", s, frames, double(fraction));
            std::printf("x[0]=%g x[m-1]=%g n=%d\n", double(positions[0]), double(positions[count - 1]), frames);
            s = 0;
        }
        fracDelayCoefficients(fraction, w);
        for (int c = 0; c < channels; ++c)
        {
            std::complex<float> acc(0.0f, 0.0f);
            // Tested again because s may have been reset; a table under six rows gives zero.
            if (s + 6 <= frames)
                for (int k = 0; k < 6; ++k)
                    acc += w[k] * table[size_t(s + k) * size_t(channels) + size_t(c)];
            out[size_t(i) * size_t(channels) + size_t(c)] = acc;
        }
    }
}

// Returns 0 when n is below 1.
float dotProduct(int n, const float* a, const float* b)
{
    float s = 0.0f;
    for (int i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

} // namespace dorvik
