/*
 * Moves FIR taps between time and frequency, combines the resulting curves and measures where
 * energy sits in circular time. A zero-padded transform is taken once in init(), and sample() then
 * reads it at other bin spacings by six-point interpolation, giving zeros while M_ is 0. Curves
 * can be multiplied into running products, so a change to one recomputes the products from that
 * curve up. Energy windows need their spectra added first, because both window searches start from
 * the centroid of the summed energy.
 */
#include "engine/dsp/FilterSpectra.h"

#include "engine/dsp/FracDelay.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace dorvik
{

namespace
{

std::atomic<int> fracDelayClamps{0};

// Six-point interpolation of a complex table (one channel) at array position p.
// Positions outside the table are clamped to its ends and counted.
cfloat interpolate(const cfloat* table, int frames, float p)
{
    const float lo = 2.0f, hi = float(frames - 3);
    if (!(p >= lo && p <= hi))
    {
        fracDelayClamps.fetch_add(1, std::memory_order_relaxed);
        p = p > hi ? hi : lo; // NaN goes to the low end
    }
    float d = p - 2.0f;
    // Puts p between the third and fourth of the six points: p = 10.25 gives s = 8 and frac =
    // 0.25. A whole p such as 10 gives s = 7 and frac = 1, while p = 2 keeps s = 0 and frac = 0.
    int s = std::max(0, int(std::ceil(d)) - 1);
    if (s + 6 > frames)
        s = frames - 6;
    float frac = d - float(s);
    float w[6];
    fracDelayCoefficients(frac, w);
    cfloat acc(0, 0);
    for (int k = 0; k < 6; ++k)
        acc += w[k] * table[s + k];
    return acc;
}

cfloat divideSmith(cfloat num, cfloat den)
{
    const float qnan = std::numeric_limits<float>::quiet_NaN();
    float a = num.real(), b = num.imag(), c = den.real(), d = den.imag();
    // A zero divisor divides by zero on purpose: the quotient is inf, or NaN over a zero
    // numerator, as IEEE division gives, never a made-up finite value.
    if (c == 0 && d == 0)
        return cfloat(a / c, b / d);
    if (!std::isfinite(c) || !std::isfinite(d))
        return cfloat(qnan, qnan);
    // Dividing by the larger component first avoids forming c * c + d * d, which could overflow or
    // underflow in float. For (1+2i)/(3+4i), r = 0.75 and t = 6.25, giving 0.44+0.08i.
    if (std::abs(c) >= std::abs(d))
    {
        float r = d / c, t = c + d * r;
        if (t == 0 || !std::isfinite(t))
            return cfloat(qnan, qnan);
        return cfloat((a + b * r) / t, (b - a * r) / t);
    }
    float r = c / d, t = c * r + d;
    if (t == 0 || !std::isfinite(t))
        return cfloat(qnan, qnan);
    return cfloat((a * r + b) / t, (b * r - a) / t);
}

} // namespace

int takeFracDelayClamps()
{
    // Reading and clearing in one atomic step means a clamp counted by another thread meanwhile is
    // not lost.
    return fracDelayClamps.exchange(0, std::memory_order_relaxed);
}

void FilterSpectrum::init(const float* taps, int len)
{
    // Requests at least four points per tap, and about len + 1000 points when the filter is short,
    // so that interpolation works on a finely spaced table.
    M_ = 4 * nextFftSize(std::max(len, (len + 1003) / 4));
    std::vector<float> buffer(size_t(M_), 0.0f);
    std::copy(taps, taps + len, buffer.begin());
    // Holds two guard bins, the M_ / 2 + 1 transform bins, then four more guards, so the six-point
    // reads near either end stay inside the table.
    fine_.assign(size_t(M_ / 2 + 7), cfloat(0, 0));
    // One plan per set-up thread, re-planned only when the size changes.
    thread_local FFT fft;
    fft.resize(M_, 1);
    fft.forward(buffer.data(), fine_.data() + 2);
    cfloat* X = fine_.data() + 2;
    const int half = M_ / 2;
    if (continueSpectrum)
    {
        std::complex<double> sum(0, 0);
        for (int j = 0; j <= half - 2; ++j)
        {
            std::complex<double> x0(X[j]), x1(X[j + 1]);
            double m = std::abs(x0);
            // Each neighbour pair adds its phase advance weighted by the magnitude of x1. A zero
            // x0 makes the sum NaN; step then becomes 0, the bins from half up are zeroed and
            // sample() fills with zeros.
            sum += x1 * std::conj(x0) / m;
        }
        std::complex<double> step = sum / std::abs(sum);
        if (!std::isfinite(step.real()) || !std::isfinite(step.imag()))
            step = 0;
        step_ = cfloat(step);
        // Extrapolation starts one bin below Nyquist and overwrites the Nyquist bin, which is real
        // for real taps and so cannot carry the running phase. Magnitude stays constant because
        // step has unit length.
        std::complex<double> v(X[half - 1]);
        for (int k = 0; k < 5; ++k)
        {
            v *= step;
            X[half + k] = cfloat(v);
        }
    }
    else
    {
        step_ = cfloat(0, 0);
    }
    // Real taps have a conjugate-symmetric spectrum, so the bins below zero mirror those above.
    X[-1] = std::conj(X[1]);
    X[-2] = std::conj(X[2]);
}

void FilterSpectrum::sample(cfloat* out, int N, float scale) const
{
    const int bins = N / 2 + 1;
    if (M_ == 0)
    {
        std::fill(out, out + bins, cfloat(0, 0));
        return;
    }
    const float d = scale * float(M_) / float(N);
    const int frames = M_ / 2 + 7;
    int count = N / 2;
    if (d > 0)
    {
        // Keeps i * d + 2 within the last position interpolate() accepts. With M_ = 4096, N = 1024
        // and scale = 2, d is 8 and lim is 256, so bins 257 to 512 are filled below.
        float lim = std::floor(float(M_ / 2 + 2) / d);
        if (lim < float(count))
            count = int(lim);
    }
    count += 1;
    for (int i = 0; i < count; ++i)
        out[i] = interpolate(fine_.data(), frames, float(i) * d + 2.0f);
    if (count < bins)
    {
        if (continueSpectrum && std::abs(step_) > 0)
        {
            // phi is the phase advance per fine bin, and one output bin spans d fine bins, hence
            // the product.
            const double phi = std::arg(std::complex<double>(step_));
            const std::complex<double> last(out[count - 1]);
            for (int k = 0; count + k < bins; ++k)
                out[count + k] = cfloat(last * std::polar(1.0, phi * double(d) * double(k + 1)));
        }
        else
        {
            std::fill(out + count, out + bins, cfloat(0, 0));
        }
    }
}

void SpectrumAccumulator::setSize(int L)
{
    L_ = L;
    bins_ = L / 2 + 1;
    reset();
}

void SpectrumAccumulator::setCurves(int n)
{
    n_ = n;
    reset();
}

void SpectrumAccumulator::reset()
{
    last_ = 0;
    curves_.assign(size_t(std::max(n_, 1)) * size_t(bins_), cfloat(1, 0));
    products_.assign(curves_.size(), cfloat(1, 0));
}

void SpectrumAccumulator::set(int i, const cfloat* curve)
{
    if (i < 0 || i >= n_)
        return;
    const size_t B = size_t(bins_);
    std::copy(curve, curve + B, curves_.begin() + long(size_t(i) * B));
    // Slots skipped between the old last_ and i still hold unit curves, so their products equal
    // the one at last_. They must be filled before products_[i] is built from its predecessor.
    if (last_ < i)
    {
        for (int m = last_ + 1; m < i; ++m)
            std::copy(products_.begin() + long(size_t(last_) * B), products_.begin() + long(size_t(last_ + 1) * B),
                      products_.begin() + long(size_t(m) * B));
        last_ = i;
    }
    int m = i;
    if (i == 0)
    {
        std::copy(curve, curve + B, products_.begin());
        m = 1;
    }
    for (; m <= last_; ++m)
    {
        const cfloat* prev = products_.data() + size_t(m - 1) * B;
        const cfloat* cur = curves_.data() + size_t(m) * B;
        cfloat* dst = products_.data() + size_t(m) * B;
        for (size_t k = 0; k < B; ++k)
            dst[k] = prev[k] * cur[k];
    }
}

bool hasIntegrator(const float* taps, int capsules, int len)
{
    const int q = len / 4, h = len / 2;
    if (h == 0)
        return false;
    double E = 0, R = 0;
    for (int c = 0; c < capsules; ++c)
    {
        const float* v = taps + size_t(c) * size_t(len);
        double r = 0;
        for (int m = 0; m < h; ++m)
        {
            // Reads the half of the circle centred on sample 0: for len = 8, samples 6, 7, 0, 1.
            // The ramp favours a step there: levels of -0.5 then 0.5 with h = 64 give E = 16 and R
            // = 64, whereas a lone unit impulse gives R of at most 0.25 against E = 1.
            double x = v[(h + q + m) % len];
            r += (double(m) / h - 0.5) * x;
            E += x * x;
        }
        R += r * r;
    }
    return E < R;
}

// Divides the taps' spectrum by the response of P, circularly over len, and writes the result back
// in place. The work grows with the square of len.
void applyToTaps(float* taps, int len, const ZpkFilter& P)
{
    if (len <= 0)
        return;
    const int bins = len / 2 + 1;
    // Direct transforms at the taps' own length (any length), with one table of twiddles.
    std::vector<std::complex<double>> w(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i)
        w[size_t(i)] = std::polar(1.0, 2 * M_PI * i / len);
    std::vector<cfloat> X(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k)
    {
        std::complex<double> s(0, 0);
        size_t idx = 0;
        for (int t = 0; t < len; ++t)
        {
            s += double(taps[t]) * std::conj(w[idx]);
            idx += size_t(k);
            if (idx >= size_t(len))
                idx -= size_t(len);
        }
        X[size_t(k)] = cfloat(s);
    }
    for (int k = 0; k < bins; ++k)
    {
        // w[k] is also the unit-circle point of bin k. The factor len supplies the inverse
        // transform's 1 / len.
        cfloat H = cfloat(P.evaluate(w[size_t(k)]) * double(len));
        X[size_t(k)] = divideSmith(X[size_t(k)], H);
    }
    // Must follow the division, since it replaces whatever quotient came out at z = 1 before bin 0
    // enters every output sample.
    replaceBinZero(X.data(), bins);
    for (int t = 0; t < len; ++t)
    {
        double s = X[0].real();
        size_t idx = size_t(t);
        for (int k = 1; k < bins; ++k)
        {
            double v = (std::complex<double>(X[size_t(k)]) * w[idx]).real();
            // Bins stand for themselves and their conjugates, except Nyquist at even len: with len
            // = 8, bins 1 to 3 count twice and bin 4 once.
            s += (2 * k == len) ? v : 2 * v;
            idx += size_t(t);
            if (idx >= size_t(len))
                idx -= size_t(len);
        }
        taps[t] = float(s);
    }
}

void replaceBinZero(cfloat* S, int bins)
{
    float v = 0;
    for (int k = 1; k <= 3 && k < bins; ++k)
        v += S[k].real();
    S[0] = cfloat(-v, 0);
}

EnergyWindow::EnergyWindow(int L)
    : L_(L),
      fft_(L, 1),
      energy_(size_t(std::max(L, 0)), 0.0f),
      samples_(size_t(std::max(L, 0)), 0.0f),
      spectrum_(size_t(std::max(L, 0) / 2 + 1))
{}

bool EnergyWindow::add(const cfloat* spectrum)
{
    const int bins = L_ / 2 + 1;
    // Checked before anything is accumulated, so a rejected spectrum leaves the energy unchanged.
    for (int k = 0; k < bins; ++k)
        if (std::isnan(spectrum[k].real()))
            return false;
    fft_.inverse(spectrum, samples_.data());
    for (int t = 0; t < L_; ++t)
        energy_[size_t(t)] += samples_[size_t(t)] * samples_[size_t(t)];
    return true;
}

// Circular mean, so energy straddling the wrap does not average to the middle. The result is
// signed: with L = 8 and all energy at sample 6 it is -2, which is why callers add L.
float EnergyWindow::centroid() const
{
    double s = 0, c = 0;
    for (int t = 0; t < L_; ++t)
    {
        double w = 2 * M_PI * t / L_;
        s += energy_[size_t(t)] * std::sin(w);
        c += energy_[size_t(t)] * std::cos(w);
    }
    return float(std::atan2(s, c) / (2 * M_PI) * L_);
}

float EnergyWindow::window(int G, int& start, int& end) const
{
    const int L = L_;
    double total = 0;
    for (float e : energy_)
        total += e;
    int c = int(std::round(centroid() + float(L)));
    int cm = ((c % L) + L) % L;
    // Starts opposite the centroid and trims inwards: L = 8 with centre 6 gives start = 2 and end
    // = 1. end is inclusive until the loop finishes, then exclusive, and the window may wrap.
    start = (cm + L - L / 2) % L;
    end = (cm + L / 2 - 1 + L) % L;
    double dropped = 0;
    for (int k = 0; k < L - G; ++k)
    {
        if (energy_[size_t(start)] > energy_[size_t(end)])
        {
            dropped += energy_[size_t(end)];
            end = (end - 1 + L) % L;
        }
        else
        {
            dropped += energy_[size_t(start)];
            start = (start + 1) % L;
        }
    }
    end = (end + 1) % L;
    return total > 0 ? float(dropped / total) : 0.0f;
}

float EnergyWindow::windowByShare(float share, int& start, int& end) const
{
    const int L = L_;
    double total = 0;
    for (float e : energy_)
        total += e;
    int c = int(std::round(centroid() + float(L)));
    start = (((c % L) + L) % L + L - L / 2) % L;
    end = (start - 1 + L) % L;
    // Energy that may be discarded. Energies 1, 5, 3, 1 with share 0.2 give a budget of 2 and
    // start = 3; samples 3 and 0 go, leaving start = 1 and end = 3.
    double budget = double(share) * total;
    int kept = L;
    // The count ends the loop on silent input, where zero-energy samples never exhaust the budget.
    while (kept > 0)
    {
        double es = energy_[size_t(start)], ee = energy_[size_t(end)];
        if (budget < es && budget < ee)
            break;
        bool dropStart = !(es > ee);
        if (dropStart && budget < es)
            dropStart = false;
        if (!dropStart && budget < ee)
            dropStart = true;
        if (dropStart)
        {
            budget -= es;
            start = (start + 1) % L;
        }
        else
        {
            budget -= ee;
            end = (end - 1 + L) % L;
        }
        --kept;
    }
    end = (end + 1) % L;
    return total > 0 ? float((double(share) * total - budget) / total) : 0.0f;
}

} // namespace dorvik
