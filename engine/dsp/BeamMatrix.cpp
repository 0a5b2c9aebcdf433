#include "engine/dsp/BeamMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "fft/ParallelPool.h"

// 8-lane vectors are split into SSE halves in the baseline build; no ABI crosses files.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace dorvik
{

namespace
{

// Matrix product kernels. The planar input holds, per bin, lanes real parts then lanes
// imaginary parts; the filter table holds the same planar entries bin-major (bin k, beam
// b at k * beams + b), so that one pass over the table is a single sequential stream and
// the input entry of a bin stays in L1 while every beam reads it. lanes is a multiple of
// 8 for the vector kernels. The baseline and AVX2 builds run the same IEEE operations in
// the same order (no FMA), so their results are bit-identical.
typedef float v8sf __attribute__((vector_size(32)));
typedef int v8si __attribute__((vector_size(32)));

inline __attribute__((always_inline)) v8sf load8(const float* p)
{
    v8sf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline __attribute__((always_inline)) void store8(float* p, v8sf v)
{
    std::memcpy(p, &v, sizeof v);
}

// (hsum(a), hsum(c)) with hsum(v) = ((v0 + v4) + (v1 + v5)) + ((v2 + v6) + (v3 + v7)).
inline __attribute__((always_inline)) std::complex<float> hsum2(v8sf a, v8sf c)
{
    const v8sf lo = __builtin_shuffle(a, c, v8si{0, 1, 2, 3, 8, 9, 10, 11});
    const v8sf hi = __builtin_shuffle(a, c, v8si{4, 5, 6, 7, 12, 13, 14, 15});
    const v8sf s = lo + hi;
    const v8sf t =
        __builtin_shuffle(s, v8si{0, 2, 4, 6, 0, 2, 4, 6}) + __builtin_shuffle(s, v8si{1, 3, 5, 7, 1, 3, 5, 7});
    return {t[0] + t[1], t[2] + t[3]};
}

// The products over bins k0..k1. X holds 2 * lanes floats per bin: planar, or (Interleaved)
// the spectrum's own complex values, split into real and imaginary parts in registers, which
// for a few beams saves the pass that writes the planar input.
template <bool Interleaved>
inline __attribute__((always_inline)) void productBody(const float* X, const float* H, int lanes, int beams, int k0,
                                                       int k1, std::complex<float>* out, int outLanes)
{
    const size_t stride = 2 * size_t(lanes);
    for (int k = k0; k <= k1; ++k)
    {
        const float* x = X + size_t(k) * stride;
        const float* h = H + size_t(k) * size_t(beams) * stride;
        std::complex<float>* o = out + size_t(k) * size_t(outLanes);
        for (int b = 0; b < beams; ++b, h += stride)
        {
            v8sf rr = {0}, ii = {0}, ri = {0}, ir = {0};
            for (int l = 0; l < lanes; l += 8)
            {
                v8sf xr, xi;
                if constexpr (Interleaved)
                {
                    const v8sf a = load8(x + 2 * l), c = load8(x + 2 * l + 8);
                    xr = __builtin_shuffle(a, c, v8si{0, 2, 4, 6, 8, 10, 12, 14});
                    xi = __builtin_shuffle(a, c, v8si{1, 3, 5, 7, 9, 11, 13, 15});
                }
                else
                {
                    xr = load8(x + l);
                    xi = load8(x + lanes + l);
                }
                const v8sf hr = load8(h + l), hi = load8(h + lanes + l);
                rr += xr * hr;
                ii += xi * hi;
                ri += xr * hi;
                ir += xi * hr;
            }
            o[b] = hsum2(rr - ii, ri + ir);
        }
    }
}

// The same products from the interleaved spectrum through one planar entry of scratch per
// bin (kept in L1 while every beam reads it), without a planar copy of the whole frame.
inline __attribute__((always_inline)) void productStagedBody(const std::complex<float>* X, const float* H, int lanes,
                                                             int beams, int k0, int k1, std::complex<float>* out,
                                                             int outLanes, float* scratch)
{
    const size_t stride = 2 * size_t(lanes);
    for (int k = k0; k <= k1; ++k)
    {
        const float* xi = reinterpret_cast<const float*>(X) + size_t(k) * stride;
        for (int l = 0; l < lanes; l += 8)
        {
            const v8sf a = load8(xi + 2 * l), c = load8(xi + 2 * l + 8);
            store8(scratch + l, __builtin_shuffle(a, c, v8si{0, 2, 4, 6, 8, 10, 12, 14}));
            store8(scratch + lanes + l, __builtin_shuffle(a, c, v8si{1, 3, 5, 7, 9, 11, 13, 15}));
        }
        productBody<false>(scratch - size_t(k) * stride, H, lanes, beams, k, k, out, outLanes);
    }
}

void productStagedBaseline(const std::complex<float>* X, const float* H, int lanes, int beams, int k0, int k1,
                           std::complex<float>* out, int outLanes, float* scratch)
{
    productStagedBody(X, H, lanes, beams, k0, k1, out, outLanes, scratch);
}

__attribute__((target("avx2"))) void productStagedAvx2(const std::complex<float>* X, const float* H, int lanes,
                                                       int beams, int k0, int k1, std::complex<float>* out,
                                                       int outLanes, float* scratch)
{
    productStagedBody(X, H, lanes, beams, k0, k1, out, outLanes, scratch);
}

void productDirectBaseline(const std::complex<float>* X, const float* H, int lanes, int beams, int k0, int k1,
                           std::complex<float>* out, int outLanes)
{
    productBody<true>(reinterpret_cast<const float*>(X), H, lanes, beams, k0, k1, out, outLanes);
}

__attribute__((target("avx2"))) void productDirectAvx2(const std::complex<float>* X, const float* H, int lanes,
                                                       int beams, int k0, int k1, std::complex<float>* out,
                                                       int outLanes)
{
    productBody<true>(reinterpret_cast<const float*>(X), H, lanes, beams, k0, k1, out, outLanes);
}

// Any lane count (1 or 4 lanes).
void productDirectScalar(const std::complex<float>* X, const float* H, int lanes, int beams, int k0, int k1,
                         std::complex<float>* out, int outLanes)
{
    const size_t stride = 2 * size_t(lanes);
    for (int k = k0; k <= k1; ++k)
    {
        const std::complex<float>* x = X + size_t(k) * size_t(lanes);
        for (int b = 0; b < beams; ++b)
        {
            const float* h = H + (size_t(k) * size_t(beams) + size_t(b)) * stride;
            float rr = 0, ii = 0, ri = 0, ir = 0;
            for (int l = 0; l < lanes; ++l)
            {
                rr += x[l].real() * h[l];
                ii += x[l].imag() * h[lanes + l];
                ri += x[l].real() * h[lanes + l];
                ir += x[l].imag() * h[l];
            }
            out[size_t(k) * size_t(outLanes) + size_t(b)] = {rr - ii, ri + ir};
        }
    }
}

void productStagedScalar(const std::complex<float>* X, const float* H, int lanes, int beams, int k0, int k1,
                         std::complex<float>* out, int outLanes, float*)
{
    productDirectScalar(X, H, lanes, beams, k0, k1, out, outLanes);
}

bool haveAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

} // namespace

namespace matrix_kernels
{

const Set& baseline()
{
    static const Set s{productDirectBaseline, productStagedBaseline};
    return s;
}

const Set& avx2()
{
    static const Set s{productDirectAvx2, productStagedAvx2};
    return s;
}

const Set& scalar()
{
    static const Set s{productDirectScalar, productStagedScalar};
    return s;
}

const Set& best()
{
    static const Set& s = haveAvx2() ? avx2() : baseline();
    return s;
}

} // namespace matrix_kernels

ConvMtxOut::ConvMtxOut(std::shared_ptr<ConvMtxIn> input)
    : input_(std::move(input)),
      inverse_(0, 1),
      filterFft_(0, 1),
      windowFft_(0, 1)
{
    if (input_)
    {
        readPosition.store(input_->getPosition());
        nfft_ = input_->getNfft();
        hop_ = input_->getHop();
        g_ = input_->getG();
        inLanes_ = input_->getLanes();
        channels_ = input_->getChannels();
        bins_ = nfft_ / 2 + 1;
    }
}

void ConvMtxOut::configure(int beams, bool raw, int oversample)
{
    beams_ = std::max(beams, 0);
    raw_ = raw;
    os_ = std::max(oversample, 1);
    bandwidth_ = 0;
    outLanes_ = laneCount(beams_);
    M_ = os_ * nfft_;
    if (outLanes_ > 0 && M_ > 0)
    {
        inverse_.resize(M_);
        inverse_.resize(M_, outLanes_);
    }
    windowFft_.resize(nfft_, 1);
    product_.resize(size_t(M_ / 2 + 1) * size_t(outLanes_));
    if (raw_)
        filters_.resize(2 * size_t(inLanes_) * size_t(bins_));
    else
        filters_.resize(size_t(beams_) * size_t(bins_) * 2 * size_t(inLanes_));
    planar_.resize(size_t(bins_) * 2 * size_t(inLanes_));
    current_.resize(size_t(M_) * size_t(outLanes_));
    previous_.resize(size_t(M_) * size_t(outLanes_));
    scratchSpectrum_.assign(size_t(bins_), {0, 0});
    if (scratchSamples_.size() < size_t(nfft_))
        scratchSamples_.resize(size_t(nfft_));
    // Plans for every thread of any pool up to the machine's core count, and a first
    // transform, so that proc allocates nothing on any such pool.
    if (outLanes_ > 0 && M_ > 0)
    {
        inverse_.reservePlans(int(std::max(1u, std::thread::hardware_concurrency())));
        inverse_.inverse(product_.data(), current_.data());
        current_.zero();
    }
}

void ConvMtxOut::setFilter(int capsule, int beam, int L, const std::complex<float>* F)
{
    if (L <= 0 || nfft_ <= 0)
        return;
    if (capsule < 0 || capsule >= std::max(inLanes_, 1) || beam < 0 || beam >= beams_)
        return;
    int e = -1;
    for (int k = L / 2; k >= 0; --k)
        if (!(F[k].real() == 0 && F[k].imag() == 0))
        {
            e = k;
            break;
        }
    if (e == 0)
        return;
    bandwidth_ = std::max(bandwidth_, float(e) / float(L));
    if (filterFft_.getSize() != L)
        filterFft_.resize(L, 1);
    if (scratchSamples_.size() < size_t(std::max(nfft_, L)))
        scratchSamples_.resize(size_t(std::max(nfft_, L)));
    float* s = scratchSamples_.data();
    filterFft_.inverse(F, s);
    if (g_ < nfft_)
        std::fill(s + g_, s + nfft_, 0.0f);
    windowFft_.forward(s, scratchSpectrum_.data());
    const std::complex<float>* S = scratchSpectrum_.data();
    if (raw_)
    {
        std::complex<float>* row =
            reinterpret_cast<std::complex<float>*>(filters_.data()) + size_t(beam) * size_t(bins_);
        std::copy(S, S + bins_, row);
    }
    else
    {
        const size_t entry = 2 * size_t(inLanes_);
        const size_t step = size_t(beams_) * entry;
        float* e = filters_.data() + size_t(beam) * entry + size_t(capsule);
        for (int k = 0; k < bins_; ++k, e += step)
        {
            e[0] = S[k].real();
            e[inLanes_] = S[k].imag();
        }
    }
}

int ConvMtxOut::getNframes() const
{
    if (!input_)
        return 0;
    const int64_t w = input_->getPosition();
    int sum = 0;
    for (int64_t p = readPosition.load(); p < w; ++p)
        if (const ConvMtxIn::Hold f = input_->hold(p))
            sum += f.carried();
    return sum;
}

int ConvMtxOut::topBin() const
{
    return std::min(nfft_ / 2, int(std::ceil(double(nfft_) * double(bandwidth_))));
}

void ConvMtxOut::proc(float* out, int n, ParallelPool& pool)
{
    if (!input_)
        return;
    int64_t rp = readPosition.load();
    while (n > 0 && rp < input_->getPosition())
    {
        // Held while its spectrum is read: the writer may run on another thread.
        if (const ConvMtxIn::Hold f = input_->hold(rp))
        {
            int m = std::min(n, f.carried());
            proc1(m, f.get() + ConvMtxIn::headerSlots, out, pool);
            if (out)
                out += size_t(os_) * size_t(beams_) * size_t(m);
            n -= m;
        }
        readPosition.store(++rp);
    }
}

void ConvMtxOut::productRaw(int b, int K)
{
    std::complex<float>* prod = product_.data() + b;
    const std::complex<float>* X = rawInput_;
    const std::complex<float>* H =
        reinterpret_cast<const std::complex<float>*>(filters_.data()) + size_t(b) * size_t(bins_);
    for (int k = 0; k <= K; ++k)
        prod[size_t(k) * size_t(outLanes_)] = X[size_t(k) * size_t(inLanes_) + size_t(b)] * H[k];
}

void ConvMtxOut::productBins(int k0, int k1)
{
    const matrix_kernels::Set& ks = inLanes_ % 8 == 0 ? matrix_kernels::best() : matrix_kernels::scalar();
    if (beams_ <= directBeams)
    {
        ks.productDirect(rawInput_, filters_.data(), inLanes_, beams_, k0, k1, product_.data(), outLanes_);
    }
    else
    {
        // The planar entry of the job's first bin is its scratch.
        float* scratch = planar_.data() + size_t(k0) * 2 * size_t(inLanes_);
        ks.productStaged(rawInput_, filters_.data(), inLanes_, beams_, k0, k1, product_.data(), outLanes_, scratch);
    }
}

void ConvMtxOut::proc1(int n, const std::complex<float>* X, float* out, ParallelPool& pool)
{
    if (n <= 0 || !out || beams_ <= 0)
        return;
    n = std::min(n, hop_);
    const int K = topBin();
    rawInput_ = X;
    if (raw_)
    {
        auto job = [this, K](int b, int) { productRaw(b, K); };
        pool.run(job, beams_);
    }
    else
    {
        // One job per run of bins: each writes all beams of its bins.
        const int parts = std::clamp(pool.getNumThreads(), 1, K + 1);
        auto job = [this, K, parts](int part, int) {
            const int k0 = int(int64_t(K + 1) * part / parts), k1 = int(int64_t(K + 1) * (part + 1) / parts) - 1;
            productBins(k0, k1);
        };
        pool.run(job, parts);
    }
    if (os_ > 1 && K == nfft_ / 2)
    {
        // Bin nfft/2 stands for both its halves in the oversampled spectrum.
        std::complex<float>* ny = product_.data() + size_t(K) * size_t(outLanes_);
        for (int b = 0; b < beams_; ++b)
            ny[b] = {0.5f * ny[b].real(), 0.0f};
    }

    inverse_.inverse(product_.data(), current_.data(), pool);

    const size_t OL = size_t(outLanes_);
    const size_t from = size_t(os_) * size_t(hop_ - n);
    const size_t tail = size_t(os_) * size_t(g_ - 1);
    const size_t prevFrom = size_t(os_) * size_t(hop_);
    float* cur = current_.data();
    const float* prev = previous_.data();
    for (size_t r = 0; r < tail; ++r)
    {
        float* c = cur + (from + r) * OL;
        const float* p = prev + (prevFrom + r) * OL;
        for (size_t b = 0; b < size_t(beams_); ++b)
            c[b] += p[b];
    }
    const size_t rows = size_t(os_) * size_t(n);
    const size_t B = size_t(beams_);
    if (OL == B)
    {
        std::memcpy(out, cur + from * OL, rows * B * sizeof(float));
    }
    else
    {
        for (size_t r = 0; r < rows; ++r)
            std::memcpy(out + r * B, cur + (from + r) * OL, B * sizeof(float));
    }
    current_.swap(previous_);
}

} // namespace dorvik
