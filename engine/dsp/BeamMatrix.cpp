#include "engine/dsp/BeamMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <immintrin.h>

#include "fft/FFT.h"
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

// Prefetches the lines of the filter entry (stride floats) prefetchFloats (32 KiB) ahead of h
// into L2 (prefetcht1): the table streams from L3 or memory, where the hardware prefetchers
// alone leave the loads waiting; a request into L1 at that distance would evict lines still
// to be read there. Past the table's end the requests are harmless (a prefetch never faults).
constexpr size_t prefetchFloats = 8192;
inline __attribute__((always_inline)) void prefetchAhead(const float* h, size_t stride)
{
    for (size_t i = 0; i < stride; i += 16)
        __builtin_prefetch(h + prefetchFloats + i, 0, 2);
}

// hsum2 in two steps for four beams at once, the same additions in the same order:
// hsumHalf(a, c) = (a0 + a4, .., a3 + a7, c0 + c4, .., c3 + c7), then hsum4 of four such
// gives the four complex values (interleaved, as stored).
inline __attribute__((always_inline)) v8sf hsumHalf(v8sf a, v8sf c)
{
    return __builtin_shuffle(a, c, v8si{0, 1, 2, 3, 8, 9, 10, 11}) +
           __builtin_shuffle(a, c, v8si{4, 5, 6, 7, 12, 13, 14, 15});
}

inline __attribute__((always_inline)) v8sf pairSums(v8sf u, v8sf v)
{
    return __builtin_shuffle(u, v, v8si{0, 2, 4, 6, 8, 10, 12, 14}) +
           __builtin_shuffle(u, v, v8si{1, 3, 5, 7, 9, 11, 13, 15});
}

inline __attribute__((always_inline)) v8sf hsum4(const v8sf* s)
{
    return pairSums(pairSums(s[0], s[1]), pairSums(s[2], s[3]));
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
            if constexpr (!Interleaved)
                prefetchAhead(h, stride);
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

// The sums of G consecutive beams (entries h, h + stride, ..) for F frames, each beam's and
// frame's in the order of productBody; the beams run side by side, so that their chains of
// additions overlap.
template <int F, int G, bool Interleaved>
inline __attribute__((always_inline)) void beamSums(const float* const* x, const float* h, int lanes, size_t stride,
                                                    v8sf (&re)[G][F], v8sf (&im)[G][F])
{
    if constexpr (!Interleaved)
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g)
            prefetchAhead(h + size_t(g) * stride, stride);
    v8sf rr[G][F], ii[G][F], ri[G][F], ir[G][F];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
        for (int f = 0; f < F; ++f)
            rr[g][f] = ii[g][f] = ri[g][f] = ir[g][f] = v8sf{0};
    for (int l = 0; l < lanes; l += 8)
    {
        v8sf xr[F], xi[F];
#pragma GCC unroll 4
        for (int f = 0; f < F; ++f)
        {
            if constexpr (Interleaved)
            {
                const v8sf a = load8(x[f] + 2 * l), c = load8(x[f] + 2 * l + 8);
                xr[f] = __builtin_shuffle(a, c, v8si{0, 2, 4, 6, 8, 10, 12, 14});
                xi[f] = __builtin_shuffle(a, c, v8si{1, 3, 5, 7, 9, 11, 13, 15});
            }
            else
            {
                xr[f] = load8(x[f] + l);
                xi[f] = load8(x[f] + lanes + l);
            }
        }
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g)
        {
            const float* e = h + size_t(g) * stride;
            const v8sf hr = load8(e + l), hi = load8(e + lanes + l);
#pragma GCC unroll 4
            for (int f = 0; f < F; ++f)
            {
                rr[g][f] += xr[f] * hr;
                ii[g][f] += xi[f] * hi;
                ri[g][f] += xr[f] * hi;
                ir[g][f] += xi[f] * hr;
            }
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
        for (int f = 0; f < F; ++f)
        {
            re[g][f] = rr[g][f] - ii[g][f];
            im[g][f] = ri[g][f] + ir[g][f];
        }
}

// productBody for F frames at once: each filter entry is loaded once and multiplied with
// every frame's spectrum; each frame's sums run in the order of productBody. One frame takes
// its beams in pairs (the registers of a pair's sums fit; more frames fill them alone).
template <int F, bool Interleaved>
inline __attribute__((always_inline)) void productBodyN(const float* const* X, const float* H, int lanes, int beams,
                                                        int k0, int k1, std::complex<float>* const* out, int outLanes)
{
    constexpr int pair = F == 1 ? 2 : 1;
    const size_t stride = 2 * size_t(lanes);
    for (int k = k0; k <= k1; ++k)
    {
        const float* x[F];
        std::complex<float>* o[F];
#pragma GCC unroll 4
        for (int f = 0; f < F; ++f)
        {
            x[f] = X[f] + size_t(k) * stride;
            o[f] = out[f] + size_t(k) * size_t(outLanes);
        }
        const float* h = H + size_t(k) * size_t(beams) * stride;
        // Beams in runs of four: each beam's sums are folded halfway (hsumHalf), then the
        // four finish together into four complex values (hsum4); a shorter run finishes
        // one by one (hsum2).
        for (int b0 = 0; b0 < beams; b0 += 4)
        {
            const int run = std::min(4, beams - b0);
            v8sf half[F][4];
            int j = 0;
            if constexpr (pair > 1)
                for (; run == 4 && j < 4; j += pair, h += pair * stride)
                {
                    v8sf re[pair][F], im[pair][F];
                    beamSums<F, pair, Interleaved>(x, h, lanes, stride, re, im);
#pragma GCC unroll 4
                    for (int g = 0; g < pair; ++g)
#pragma GCC unroll 4
                        for (int f = 0; f < F; ++f)
                            half[f][j + g] = hsumHalf(re[g][f], im[g][f]);
                }
            for (; j < run; ++j, h += stride)
            {
                v8sf re[1][F], im[1][F];
                beamSums<F, 1, Interleaved>(x, h, lanes, stride, re, im);
#pragma GCC unroll 4
                for (int f = 0; f < F; ++f)
                {
                    if (run == 4)
                        half[f][j] = hsumHalf(re[0][f], im[0][f]);
                    else
                        o[f][b0 + j] = hsum2(re[0][f], im[0][f]);
                }
            }
            if (run == 4)
#pragma GCC unroll 4
                for (int f = 0; f < F; ++f)
                    store8(reinterpret_cast<float*>(o[f] + b0), hsum4(half[f]));
        }
    }
}

template <int F>
inline __attribute__((always_inline)) void productDirectBatchBody(const std::complex<float>* const* X, const float* H,
                                                                  int lanes, int beams, int k0, int k1,
                                                                  std::complex<float>* const* out, int outLanes)
{
    const float* x[F];
    for (int f = 0; f < F; ++f)
        x[f] = reinterpret_cast<const float*>(X[f]);
    productBodyN<F, true>(x, H, lanes, beams, k0, k1, out, outLanes);
}

// The planar entries of every frame for one bin in scratch (frame f at f * 2 * lanes).
template <int F>
inline __attribute__((always_inline)) void
productStagedBatchBody(const std::complex<float>* const* X, const float* H, int lanes, int beams, int k0, int k1,
                       std::complex<float>* const* out, int outLanes, float* scratch)
{
    const size_t stride = 2 * size_t(lanes);
    for (int k = k0; k <= k1; ++k)
    {
        const float* x[F];
        for (int f = 0; f < F; ++f)
        {
            const float* xi = reinterpret_cast<const float*>(X[f]) + size_t(k) * stride;
            float* s = scratch + size_t(f) * stride;
            // The spectrum four bins ahead into L2: with few beams a bin's filter entries are
            // read too quickly for the hardware prefetcher to bring the next bins in time.
            for (size_t i = 0; i < stride; i += 16)
                __builtin_prefetch(xi + 4 * stride + i, 0, 2);
            for (int l = 0; l < lanes; l += 8)
            {
                const v8sf a = load8(xi + 2 * l), c = load8(xi + 2 * l + 8);
                store8(s + l, __builtin_shuffle(a, c, v8si{0, 2, 4, 6, 8, 10, 12, 14}));
                store8(s + lanes + l, __builtin_shuffle(a, c, v8si{1, 3, 5, 7, 9, 11, 13, 15}));
            }
            x[f] = s - size_t(k) * stride;
        }
        productBodyN<F, false>(x, H, lanes, beams, k, k, out, outLanes);
    }
}

#define DORVIK_BATCH_KERNELS(suffix, attr)                                                                             \
    attr void productDirectBatch##suffix(const std::complex<float>* const* X, int frames, const float* H, int lanes,   \
                                         int beams, int k0, int k1, std::complex<float>* const* out, int outLanes)     \
    {                                                                                                                  \
        switch (frames)                                                                                                \
        {                                                                                                              \
        case 1:                                                                                                        \
            return productDirectBatchBody<1>(X, H, lanes, beams, k0, k1, out, outLanes);                               \
        case 2:                                                                                                        \
            return productDirectBatchBody<2>(X, H, lanes, beams, k0, k1, out, outLanes);                               \
        default:                                                                                                       \
            return productDirectBatchBody<3>(X, H, lanes, beams, k0, k1, out, outLanes);                               \
        }                                                                                                              \
    }                                                                                                                  \
    attr void productStagedBatch##suffix(const std::complex<float>* const* X, int frames, const float* H, int lanes,   \
                                         int beams, int k0, int k1, std::complex<float>* const* out, int outLanes,     \
                                         float* scratch)                                                               \
    {                                                                                                                  \
        switch (frames)                                                                                                \
        {                                                                                                              \
        case 1:                                                                                                        \
            return productStagedBatchBody<1>(X, H, lanes, beams, k0, k1, out, outLanes, scratch);                      \
        case 2:                                                                                                        \
            return productStagedBatchBody<2>(X, H, lanes, beams, k0, k1, out, outLanes, scratch);                      \
        default:                                                                                                       \
            return productStagedBatchBody<3>(X, H, lanes, beams, k0, k1, out, outLanes, scratch);                      \
        }                                                                                                              \
    }

DORVIK_BATCH_KERNELS(Baseline, )
DORVIK_BATCH_KERNELS(Avx2, __attribute__((target("avx2"))))
DORVIK_BATCH_KERNELS(Avx512, __attribute__((target("avx512f,avx512vl"))))
#undef DORVIK_BATCH_KERNELS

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

__attribute__((target("avx512f,avx512vl"))) void productStagedAvx512(const std::complex<float>* X, const float* H,
                                                                     int lanes, int beams, int k0, int k1,
                                                                     std::complex<float>* out, int outLanes,
                                                                     float* scratch)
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

__attribute__((target("avx512f,avx512vl"))) void productDirectAvx512(const std::complex<float>* X, const float* H,
                                                                     int lanes, int beams, int k0, int k1,
                                                                     std::complex<float>* out, int outLanes)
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

void productDirectBatchScalar(const std::complex<float>* const* X, int frames, const float* H, int lanes, int beams,
                              int k0, int k1, std::complex<float>* const* out, int outLanes)
{
    for (int f = 0; f < frames; ++f)
        productDirectScalar(X[f], H, lanes, beams, k0, k1, out[f], outLanes);
}

void productStagedBatchScalar(const std::complex<float>* const* X, int frames, const float* H, int lanes, int beams,
                              int k0, int k1, std::complex<float>* const* out, int outLanes, float*)
{
    productDirectBatchScalar(X, frames, H, lanes, beams, k0, k1, out, outLanes);
}

bool haveAvx2()
{
    return simdLevel() >= 1;
}

bool haveAvx512()
{
    __builtin_cpu_init();
    return simdLevel() >= 2 && __builtin_cpu_supports("avx512vl");
}

} // namespace

namespace matrix_kernels
{

const Set& baseline()
{
    static const Set s{productDirectBaseline, productStagedBaseline, productDirectBatchBaseline,
                       productStagedBatchBaseline};
    return s;
}

const Set& avx2()
{
    static const Set s{productDirectAvx2, productStagedAvx2, productDirectBatchAvx2, productStagedBatchAvx2};
    return s;
}

const Set& avx512()
{
    static const Set s{productDirectAvx512, productStagedAvx512, productDirectBatchAvx512, productStagedBatchAvx512};
    return s;
}

const Set& scalar()
{
    static const Set s{productDirectScalar, productStagedScalar, productDirectBatchScalar, productStagedBatchScalar};
    return s;
}

const Set& best()
{
    static const Set& s = haveAvx512() ? avx512() : haveAvx2() ? avx2() : baseline();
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
    product_.resize(size_t(maxBatch) * size_t(M_ / 2 + 1) * size_t(outLanes_));
    if (raw_)
        filters_.resize(2 * size_t(inLanes_) * size_t(bins_), true);
    else
        filters_.resize(size_t(beams_) * size_t(bins_) * 2 * size_t(inLanes_), true);
    planar_.resize(size_t(bins_) * 2 * size_t(inLanes_));
    current_.resize(size_t(M_) * size_t(outLanes_));
    previous_.resize(size_t(M_) * size_t(outLanes_));
    scratchSpectrum_.assign(size_t(bins_), {0, 0});
    if (scratchSamples_.size() < size_t(nfft_))
        scratchSamples_.resize(size_t(nfft_));
    // Plans for every thread of any pool made so far (reservedThreads; a pool of more threads
    // made later shares them) and a first transform, so that proc allocates nothing.
    if (outLanes_ > 0 && M_ > 0)
    {
        inverse_.reservePlans(reservedThreads());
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
        std::complex<float>* e = reinterpret_cast<std::complex<float>*>(filters_.data()) + size_t(beam);
        for (int k = 0; k < bins_; ++k)
            e[size_t(k) * size_t(inLanes_)] = S[k];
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

int64_t ConvMtxOut::skipLost()
{
    if (!input_)
        return 0;
    int64_t rp = readPosition.load();
    // Moved by the input (a realignment): nothing counts as lost.
    const bool known = rp == lastRead_ && nextCarried_ >= 0;
    for (;;)
    {
        const int64_t oldest = input_->getPosition() - input_->capacity();
        if (rp >= oldest)
            return 0;
        // A realignment of the input moves the position too: it wins.
        if (!readPosition.compare_exchange_strong(rp, oldest))
            return 0;
        lastRead_ = oldest;
        if (const ConvMtxIn::Hold f = input_->hold(oldest))
        {
            const int64_t lost = known ? f.carriedBefore() - nextCarried_ : 0;
            nextCarried_ = f.carriedBefore();
            return std::max<int64_t>(lost, 0);
        }
        rp = oldest; // overwritten again meanwhile
    }
}

void ConvMtxOut::proc(float* out, int n, ParallelPool& pool)
{
    if (!input_)
        return;
    int64_t rp = readPosition.load();
    while (n > 0 && rp < input_->getPosition())
    {
        // The frames ready now, held while their spectra are read (the writer may run on
        // another thread); frames the ring no longer holds are passed over.
        ConvMtxIn::Hold held[maxBatch];
        const std::complex<float>* spectra[maxBatch];
        int counts[maxBatch];
        int count = 0;
        while (count < maxBatch && n > 0 && rp < input_->getPosition())
        {
            if (ConvMtxIn::Hold f = input_->hold(rp))
            {
                nextCarried_ = f.carriedBefore() + f.carried();
                counts[count] = std::min(n, f.carried());
                spectra[count] = f.get() + ConvMtxIn::headerSlots;
                n -= counts[count];
                held[count++] = std::move(f);
            }
            ++rp;
        }
        procBatch(count, counts, spectra, out, pool);
        if (out)
            for (int f = 0; f < count; ++f)
                out += size_t(os_) * size_t(beams_) * size_t(counts[f]);
        readPosition.store(rp);
    }
    lastRead_ = rp;
}

void ConvMtxOut::productRaw(int k0, int k1)
{
    // Bin by bin along the lanes, each filter entry loaded once for every frame, two channels
    // at a time: (a c - b d, b c + a d) rounded as std::complex's own product; a bin with a
    // NaN part is formed again through std::complex, so that its NaN and infinity rules hold.
    const size_t IL = size_t(inLanes_), OL = size_t(outLanes_), B = size_t(beams_);
    const __m128 flip = _mm_castsi128_ps(_mm_set_epi32(0, int(0x80000000u), 0, int(0x80000000u)));
    for (int k = k0; k <= k1; ++k)
    {
        const std::complex<float>* H = rawEntry(k);
        const float* h = reinterpret_cast<const float*>(H);
        for (int f = 0; f < batch_; ++f)
        {
            const std::complex<float>* X = rawInput_[f] + size_t(k) * IL;
            std::complex<float>* P = productOf(f) + size_t(k) * OL;
            const float* x = reinterpret_cast<const float*>(X);
            float* p = reinterpret_cast<float*>(P);
            __m128 nan = _mm_setzero_ps();
            size_t b = 0;
            for (; b + 2 <= B; b += 2)
            {
                const __m128 xv = _mm_loadu_ps(x + 2 * b), hv = _mm_loadu_ps(h + 2 * b);
                const __m128 hr = _mm_shuffle_ps(hv, hv, _MM_SHUFFLE(2, 2, 0, 0));
                const __m128 hi = _mm_shuffle_ps(hv, hv, _MM_SHUFFLE(3, 3, 1, 1));
                const __m128 xs = _mm_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 3, 0, 1));
                const __m128 r = _mm_add_ps(_mm_mul_ps(xv, hr), _mm_xor_ps(_mm_mul_ps(xs, hi), flip));
                _mm_storeu_ps(p + 2 * b, r);
                nan = _mm_or_ps(nan, _mm_cmpunord_ps(r, r));
            }
            for (; b < B; ++b)
                P[b] = X[b] * H[b];
            if (_mm_movemask_ps(nan) != 0)
                for (b = 0; b < B; ++b)
                    P[b] = X[b] * H[b];
        }
    }
}

void ConvMtxOut::productBins(int k0, int k1)
{
    const matrix_kernels::Set& ks = inLanes_ % 8 == 0 ? matrix_kernels::best() : matrix_kernels::scalar();
    std::complex<float>* outs[maxBatch];
    for (int f = 0; f < batch_; ++f)
        outs[f] = productOf(f);
    if (beams_ <= directBeams)
    {
        ks.productDirectBatch(rawInput_, batch_, filters_.data(), inLanes_, beams_, k0, k1, outs, outLanes_);
        return;
    }
    // The planar entries of the job's first bins are its scratch; a job of fewer bins than
    // frames takes the frames one at a time.
    float* scratch = planar_.data() + size_t(k0) * 2 * size_t(inLanes_);
    if (k1 - k0 + 1 >= batch_)
        ks.productStagedBatch(rawInput_, batch_, filters_.data(), inLanes_, beams_, k0, k1, outs, outLanes_, scratch);
    else
        for (int f = 0; f < batch_; ++f)
            ks.productStaged(rawInput_[f], filters_.data(), inLanes_, beams_, k0, k1, outs[f], outLanes_, scratch);
}

void ConvMtxOut::proc1(int n, const std::complex<float>* X, float* out, ParallelPool& pool)
{
    procBatch(1, &n, &X, out, pool);
}

void ConvMtxOut::procBatch(int count, const int* counts, const std::complex<float>* const* spectra, float* out,
                           ParallelPool& pool)
{
    if (!out || beams_ <= 0)
        return;
    // Frames that contribute nothing are left out.
    int ns[maxBatch];
    batch_ = 0;
    for (int f = 0; f < std::min(count, maxBatch); ++f)
        if (counts[f] > 0)
        {
            ns[batch_] = std::min(counts[f], hop_);
            rawInput_[batch_++] = spectra[f];
        }
    if (batch_ == 0)
        return;
    const int K = topBin();
    const double t0 = times ? times->clock() : 0;
    if (raw_)
    {
        const int parts = std::clamp(pool.getNumThreads(), 1, K + 1);
        auto job = [this, K, parts](int part, int) {
            productRaw(int(int64_t(K + 1) * part / parts), int(int64_t(K + 1) * (part + 1) / parts) - 1);
        };
        pool.run(job, parts);
    }
    else
    {
        // One job per run of bins: each writes all beams of its bins for every frame.
        const int parts = std::clamp(pool.getNumThreads(), 1, K + 1);
        auto job = [this, K, parts](int part, int) {
            const int k0 = int(int64_t(K + 1) * part / parts), k1 = int(int64_t(K + 1) * (part + 1) / parts) - 1;
            productBins(k0, k1);
        };
        pool.run(job, parts);
    }
    if (times)
        times->product += times->clock() - t0;

    for (int f = 0; f < batch_; ++f)
    {
        const int n = ns[f];
        std::complex<float>* product = productOf(f);
        const double t1 = times ? times->clock() : 0;
        if (os_ > 1 && K == nfft_ / 2)
        {
            // Bin nfft/2 stands for both its halves in the oversampled spectrum.
            std::complex<float>* ny = product + size_t(K) * size_t(outLanes_);
            for (int b = 0; b < beams_; ++b)
                ny[b] = {0.5f * ny[b].real(), 0.0f};
        }

        inverse_.inverse(product, current_.data(), pool);
        const double t2 = times ? times->clock() : 0;

        const size_t OL = size_t(outLanes_);
        const size_t from = size_t(os_) * size_t(hop_ - n);
        const size_t tail = size_t(os_) * size_t(g_ - 1);
        const size_t prevFrom = size_t(os_) * size_t(hop_);
        float* cur = current_.data();
        const float* prev = previous_.data();
        const size_t rows = size_t(os_) * size_t(n);
        const size_t B = size_t(beams_);
        // The previous frame's tail is added on the way out; a tail row past the rows given
        // out (a frame shorter than the tail) is kept in the frame, whose rows from the hop on
        // the next frame adds.
        for (size_t r = 0; r < tail; ++r)
        {
            float* c = cur + (from + r) * OL;
            const float* p = prev + (prevFrom + r) * OL;
            float* o = r < rows ? out + r * B : c;
            for (size_t b = 0; b < B; ++b)
                o[b] = c[b] + p[b];
        }
        if (rows > tail)
        {
            if (OL == B)
                std::memcpy(out + tail * B, cur + (from + tail) * OL, (rows - tail) * B * sizeof(float));
            else
                for (size_t r = tail; r < rows; ++r)
                    std::memcpy(out + r * B, cur + (from + r) * OL, B * sizeof(float));
        }
        current_.swap(previous_);
        out += rows * B;
        if (times)
        {
            const double t3 = times->clock();
            times->inverse += t2 - t1;
            times->overlapAdd += t3 - t2;
        }
    }
}

} // namespace dorvik
