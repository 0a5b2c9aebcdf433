/*
 * Interpolates multichannel complex tables at fractional row positions from six neighbouring rows,
 * beside a plain float dot product. For each position fracDelay picks the rows and the fraction,
 * has fracDelayCoefficients turn the fraction into weights, and applies the same weights to every
 * channel.
 */
#include "engine/dsp/FracDelay.h"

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

// Row 5 - k of the table is row k with the odd powers negated, so weight k at a fraction equals
// weight 5 - k at 1 - fraction; a change to one row has to be mirrored in the other.
void fracDelayCoefficients(float fraction, float* w)
{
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

void fracDelay(int frames, const std::complex<float>* table, int count, const float* positions,
               std::complex<float>* out, int channels)
{
    float w[6];
    for (int i = 0; i < count; ++i)
    {
        const float d = positions[i] - 2.0f;
        // Whole positions take the upper end of the fraction range: position 5 gives s = 2 and
        // fraction 1, position 5.25 gives s = 3 and fraction 0.25. Accepted positions run from 2
        // to frames - 3.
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
            // Fails only for a table of fewer than six rows, whose output is then zero.
            if (s + 6 <= frames)
                for (int k = 0; k < 6; ++k)
                    acc += w[k] * table[size_t(s + k) * size_t(channels) + size_t(c)];
            out[size_t(i) * size_t(channels) + size_t(c)] = acc;
        }
    }
}

float dotProduct(int n, const float* a, const float* b)
{
    float s = 0.0f;
    for (int i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

} // namespace dorvik
