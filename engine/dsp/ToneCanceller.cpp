/*
 * Subtracts one steady tone of known frequency from each channel in place. Samples times a cosine
 * and sine from a one-period table feed a long and a short running sum: the long one yields the
 * tone estimate, the short one reveals sudden growth, which holds the long one still. Phase and
 * sums carry over between calls, so blocks must arrive in order.
 */
#include "engine/dsp/ToneCanceller.h"

#include <algorithm>
#include <cmath>

namespace dorvik
{

ToneCanceller::ToneCanceller(int channels, int N, int period, int index)
    : period_(period),
      index_(index),
      channels_(channels),
      N_(N),
      N10_(N / 10)
{
    if (period_ > 0)
    {
        table_.resize(size_t(period_));
        for (int i = 0; i < period_; ++i)
        {
            // Reduced in 64 bits so that the product cannot overflow and the angle stays within
            // one turn: 12 * 136 = 1632 becomes 7 of 1625.
            long long k = (static_cast<long long>(i) * index_) % period_;
            double w = 2 * M_PI * double(k) / period_;
            table_[size_t(i)] = {float(std::cos(w)), float(std::sin(w))};
        }
    }
    long_.assign(size_t(std::max(0, channels)), {0, 0});
    short_.assign(size_t(std::max(0, channels)), {0, 0});
}

void ToneCanceller::process(float* frames, int n)
{
    if (N_ <= 0 || n <= 0 || period_ <= 0 || channels_ <= 0)
        return;
    // Once its count is full, a sum fed a constant v settles at N * v, which matches the scale k =
    // 2 / N.
    const float longDecay = float(N_) / float(N_ + 1);
    const float shortDecay = float(N10_) / float(N10_ + 1);
    for (int t = 0; t < n; ++t)
    {
        float d = 1, e = 1;
        if (longCount_ < N_)
            ++longCount_;
        else
            d = longDecay;
        if (shortCount_ < N10_)
            ++shortCount_;
        else
            e = shortDecay;
        const float cr = table_[size_t(phase_)].real(), ci = table_[size_t(phase_)].imag();
        const float k = 2.0f / float(longCount_);
        float A = 0, S = 0;
        float* x = frames + size_t(t) * size_t(channels_);
        for (int c = 0; c < channels_; ++c)
        {
            std::complex<float> v(x[c] * cr, x[c] * ci);
            if (freeze_ == 0)
                long_[size_t(c)] = (long_[size_t(c)] + v) * d;
            short_[size_t(c)] = (short_[size_t(c)] + v) * e;
            const std::complex<float> L = long_[size_t(c)];
            x[c] -= k * (L.real() * cr + L.imag() * ci);
            A += std::norm(L);
            S += std::norm(short_[size_t(c)]);
        }
        if (freeze_ > 0)
            --freeze_;
        // The short window is empty for N < 10: no freeze test then.
        if (longCount_ == N_ && N10_ > 0)
        {
            float ratio = float(N_) / float(N10_);
            // Compares mean powers over all channels: for N = 1000 the long sums freeze for 100
            // frames when 100 * S > 2 * A.
            if (ratio * ratio * S > 2 * A)
                freeze_ = N10_;
        }
        if (++phase_ == period_)
            phase_ = 0;
    }
}

} // namespace dorvik
