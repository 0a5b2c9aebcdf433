/*
 * Reads a stretch of a frame ring at a chosen rate into an interleaved block. Both functions set
 * the reader's position themselves, so where it stood before has no effect, and frames the ring
 * does not hold come out as silence. One weighs six neighbouring frames for each output frame, the
 * other copies whole frames.
 */
#include "engine/Resample.h"

#include "engine/dsp/FracDelay.h"

#include <algorithm>
#include <cmath>

namespace dorvik
{

void resample(CyclicalBufferReader<float>& reader, float* out, double position, double step, int n, int channels)
{
    if (n < 1)
        return;
    std::fill(out, out + size_t(n) * size_t(channels), 0.0f);
    double x = std::max(0.0, position);
    float w[6];
    for (int j = 0; j < n; ++j)
    {
        // The 0.5 centres the taps: at x = 10, i is 10 and the fraction 0.5, so frames 7 to 12 are
        // weighted around 9.5.
        const double f = x + 0.5;
        const double i = std::floor(f);
        fracDelayCoefficients(float(f - i), w);
        reader.setPosition(int64_t(i) - 3);
        float* dst = out + size_t(j) * size_t(channels);
        int tap = 0;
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
            // Null pieces count too, or later frames would meet the wrong weights.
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
    if (step == 1.0 && stride == channels)
    {
        reader.extractZero(n, out);
        return;
    }
    std::fill(out, out + total, 0.0f);
    const int ch = int(std::min<int64_t>(stride, channels));
    float fr = float(position - base);
    // Source frames to walk: n = 4 at step 0.5 from position 10 needs 2 and copies frames 10, 10,
    // 11, 11.
    const double want = std::ceil(double(n) * step);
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
        // Rebases fr to the next piece: at step 2, a first piece of 3 frames takes fr through 0
        // and 2 to 4, which carries on as 1.
        fr -= float(len);
    });
}

} // namespace dorvik
