/*
 * Turns a shared stream of input spectra into beam samples by overlap-add convolution. ConvMtxOut
 * reads frames of a ConvMtxIn at its own readPosition, multiplies each bin by per-beam filters
 * with one pool job per beam, transforms the products back and adds the tail of the block before.
 * configure() has to run first, as it sizes the buffers and resets the bandwidth; setFilter() then
 * loads the filters and proc() consumes the frames.
 */
#include "engine/BeamMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "fft/ParallelPool.h"

// 8-lane vectors are split into SSE halves in the baseline build; no ABI crosses files.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace dorvik {

namespace {

// Complex dot products over the lanes of planar entries (lanes real parts,
// then lanes imaginary parts) for bins 0..K of one beam. lanes is a multiple
// of 8 and both arrays are 32-byte aligned.
typedef float v8sf __attribute__((vector_size(32)));

inline v8sf load8(const float* p)
{
    v8sf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline float hsum(v8sf v)
{
    return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// The four sums keep the parts of the complex product apart until the bin is done, which leaves
// one horizontal sum per output part. For x = 1 + 2i and h = 3 + 4i they hold 3, 8, 4 and 6,
// giving -5 + 10i; neither factor is conjugated.
#define DORVIK_MATRIX_KERNEL_BODY                                                        \
    const size_t stride = 2 * size_t(lanes);                                             \
    for (int k = 0; k <= K; ++k) {                                                       \
        const float* x = X + size_t(k) * stride;                                         \
        const float* h = H + size_t(k) * stride;                                         \
        v8sf rr = {0}, ii = {0}, ri = {0}, ir = {0};                                     \
        for (int l = 0; l < lanes; l += 8) {                                             \
            v8sf xr = load8(x + l), xi = load8(x + lanes + l);                           \
            v8sf hr = load8(h + l), hi = load8(h + lanes + l);                           \
            rr += xr * hr;                                                               \
            ii += xi * hi;                                                               \
            ri += xr * hi;                                                               \
            ir += xi * hr;                                                               \
        }                                                                                \
        out[size_t(k) * size_t(outStride)] = {hsum(rr - ii), hsum(ri + ir)};             \
    }

void matrixKernelBaseline(const float* X, const float* H, int lanes, int K, std::complex<float>* out,
                          int outStride)
{
    DORVIK_MATRIX_KERNEL_BODY
}

// Valid only on a CPU with AVX2, hence the call through matrixKernel.
__attribute__((target("avx2"))) void matrixKernelAvx2(const float* X, const float* H, int lanes, int K,
                                                      std::complex<float>* out, int outStride)
{
    DORVIK_MATRIX_KERNEL_BODY
}

#undef DORVIK_MATRIX_KERNEL_BODY

using MatrixKernel = void (*)(const float*, const float*, int, int, std::complex<float>*, int);

MatrixKernel chooseKernel()
{
    // Needed because this runs during static initialisation, possibly before the runtime has
    // detected the CPU.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? matrixKernelAvx2 : matrixKernelBaseline;
}

const MatrixKernel matrixKernel = chooseKernel();

// Any lane count (1 or 4 lanes).
void matrixKernelScalar(const float* X, const float* H, int lanes, int K, std::complex<float>* out,
                        int outStride)
{
    const size_t stride = 2 * size_t(lanes);
    for (int k = 0; k <= K; ++k) {
        const float* x = X + size_t(k) * stride;
        const float* h = H + size_t(k) * stride;
        float rr = 0, ii = 0, ri = 0, ir = 0;
        for (int l = 0; l < lanes; ++l) {
            rr += x[l] * h[l];
            ii += x[lanes + l] * h[lanes + l];
            ri += x[l] * h[lanes + l];
            ir += x[lanes + l] * h[l];
        }
        out[size_t(k) * size_t(outStride)] = {rr - ii, ri + ir};
    }
}

} // namespace

// Reading starts at the input's current position, so frames written earlier are not rendered.
ConvMtxOut::ConvMtxOut(std::shared_ptr<ConvMtxIn> input)
    : input_(std::move(input)), inverse_(0, 1), filterFft_(0, 1), windowFft_(0, 1)
{
    if (input_) {
        readPosition.store(input_->getPosition());
        nfft_ = input_->getNfft();
        hop_ = input_->getHop();
        g_ = input_->getG();
        inLanes_ = input_->getLanes();
        channels_ = input_->getChannels();
        bins_ = nfft_ / 2 + 1;
    }
}

// Filters have to be set again after each call, since the bandwidth restarts at 0. With nfft_ =
// 1024 and an oversample of 2, M_ is 2048 and product_ has 1025 rows of outLanes_ values.
void ConvMtxOut::configure(int beams, bool raw, int oversample)
{
    beams_ = std::max(beams, 0);
    raw_ = raw;
    os_ = std::max(oversample, 1);
    bandwidth_ = 0;
    outLanes_ = laneCount(beams_);
    M_ = os_ * nfft_;
    if (outLanes_ > 0 && M_ > 0) {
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
    if (scratchSamples_.size() < size_t(nfft_)) scratchSamples_.resize(size_t(nfft_));
    // First transform sizes the plans, so that proc allocates nothing.
    if (outLanes_ > 0 && M_ > 0) {
        inverse_.inverse(product_.data(), current_.data());
        current_.zero();
    }
}

// Brings a response of L / 2 + 1 bins to the engine's size: back to time, cut to g_ samples,
// zero-padded to nfft_ and forward again. The cut limits the convolution's tail to the g_ - 1
// samples that proc1() overlaps.
void ConvMtxOut::setFilter(int capsule, int beam, int L, const std::complex<float>* F)
{
    if (L <= 0 || nfft_ <= 0) return;
    if (capsule < 0 || capsule >= std::max(inLanes_, 1) || beam < 0 || beam >= beams_) return;
    // Becomes the highest non-zero bin, or stays -1 for an all-zero response, which leaves the
    // bandwidth as it is and stores a zero filter.
    int e = -1;
    for (int k = L / 2; k >= 0; --k)
        if (!(F[k].real() == 0 && F[k].imag() == 0)) {
            e = k;
            break;
        }
    if (e == 0) return;
    // Kept as a fraction of the sample rate because L and nfft_ may differ: bin 100 of L = 512
    // gives 0.1953125, which topBin() turns into bin 200 for nfft_ = 1024.
    bandwidth_ = std::max(bandwidth_, float(e) / float(L));
    if (filterFft_.getSize() != L) filterFft_.resize(L, 1);
    if (scratchSamples_.size() < size_t(std::max(nfft_, L))) scratchSamples_.resize(size_t(std::max(nfft_, L)));
    float* s = scratchSamples_.data();
    filterFft_.inverse(F, s);
    if (g_ < nfft_) std::fill(s + g_, s + nfft_, 0.0f);
    windowFft_.forward(s, scratchSpectrum_.data());
    const std::complex<float>* S = scratchSpectrum_.data();
    if (raw_) {
        std::complex<float>* row = reinterpret_cast<std::complex<float>*>(filters_.data()) + size_t(beam) * size_t(bins_);
        std::copy(S, S + bins_, row);
    } else {
        const size_t entry = 2 * size_t(inLanes_);
        float* base = filters_.data() + size_t(beam) * size_t(bins_) * entry;
        for (int k = 0; k < bins_; ++k) {
            base[size_t(k) * entry + size_t(capsule)] = S[k].real();
            base[size_t(k) * entry + size_t(inLanes_) + size_t(capsule)] = S[k].imag();
        }
    }
}

int ConvMtxOut::getNframes() const
{
    if (!input_) return 0;
    const int64_t w = input_->getPosition();
    int sum = 0;
    for (int64_t p = readPosition.load(); p < w; ++p)
        if (const std::complex<float>* f = input_->frameAt(p)) sum += int(f[0].real());
    return sum;
}

int ConvMtxOut::topBin() const
{
    return std::min(nfft_ / 2, int(std::ceil(double(nfft_) * double(bandwidth_))));
}

// Here n counts samples at the input rate, each giving os_ * beams_ output values. A frame counts
// as read even if n cuts it short or out is null, and null frames are stepped over.
void ConvMtxOut::proc(float* out, int n, ParallelPool& pool)
{
    if (!input_) return;
    int64_t rp = readPosition.load();
    while (n > 0 && rp < input_->getPosition()) {
        const std::complex<float>* f = input_->frameAt(rp);
        if (f) {
            int m = std::min(n, int(f[0].real()));
            proc1(m, f + ConvMtxIn::headerSlots, out, pool);
            if (out) out += size_t(os_) * size_t(beams_) * size_t(m);
            n -= m;
        }
        readPosition.store(++rp);
    }
}

// Runs as a pool job. Beam b writes only lane b of each row of product_, so the jobs need no lock.
void ConvMtxOut::productBeam(int b, int K)
{
    std::complex<float>* prod = product_.data() + b;
    if (raw_) {
        const std::complex<float>* X = planarInput_;
        const std::complex<float>* H = reinterpret_cast<const std::complex<float>*>(filters_.data()) + size_t(b) * size_t(bins_);
        for (int k = 0; k <= K; ++k) prod[size_t(k) * size_t(outLanes_)] = X[size_t(k) * size_t(inLanes_) + size_t(b)] * H[k];
    } else {
        const float* H = filters_.data() + size_t(b) * size_t(bins_) * 2 * size_t(inLanes_);
        if (inLanes_ % 8 == 0)
            matrixKernel(planar_.data(), H, inLanes_, K, prod, outLanes_);
        else
            matrixKernelScalar(planar_.data(), H, inLanes_, K, prod, outLanes_);
    }
    // Without oversampling this bin is still the top of the spectrum and stays whole. With it, the
    // inverse counts the bin and its mirror, so a value of 2 has to become 1 + 1.
    if (os_ > 1 && K == nfft_ / 2) {
        // Bin nfft/2 stands for both its halves in the oversampled spectrum.
        std::complex<float>& ny = prod[size_t(K) * size_t(outLanes_)];
        ny = {0.5f * ny.real(), 0.0f};
    }
}

// Takes the n new samples as the last of the hop_ samples a frame covers, so output starts at row
// os_ * (hop_ - n). The overlap needs hop_ + g_ - 1 to fit in nfft_.
void ConvMtxOut::proc1(int n, const std::complex<float>* X, float* out, ParallelPool& pool)
{
    if (n <= 0 || !out || beams_ <= 0) return;
    n = std::min(n, hop_);
    const int K = topBin();
    if (raw_) {
        planarInput_ = X;
    } else {
        const size_t entry = 2 * size_t(inLanes_);
        for (int k = 0; k <= K; ++k) {
            const std::complex<float>* x = X + size_t(k) * size_t(inLanes_);
            float* p = planar_.data() + size_t(k) * entry;
            for (int c = 0; c < channels_; ++c) {
                p[c] = x[c].real();
                p[size_t(inLanes_) + size_t(c)] = x[c].imag();
            }
        }
    }
    auto job = [this, K](int b, int) { productBeam(b, K); };
    pool.run(job, beams_);

    inverse_.inverse(product_.data(), current_.data(), pool);

    const size_t OL = size_t(outLanes_);
    const size_t from = size_t(os_) * size_t(hop_ - n);
    const size_t tail = size_t(os_) * size_t(g_ - 1);
    const size_t prevFrom = size_t(os_) * size_t(hop_);
    float* cur = current_.data();
    const float* prev = previous_.data();
    // With hop_ = 4, n = 3, g_ = 3 and no oversampling, previous rows 4 and 5 are added to current
    // rows 1 and 2. When n is shorter than the tail, the sums that land past row hop_ carry over
    // to the next block.
    for (size_t r = 0; r < tail; ++r) {
        float* c = cur + (from + r) * OL;
        const float* p = prev + (prevFrom + r) * OL;
        for (size_t b = 0; b < size_t(beams_); ++b) c[b] += p[b];
    }
    const size_t rows = size_t(os_) * size_t(n);
    const size_t B = size_t(beams_);
    if (OL == B) {
        std::memcpy(out, cur + from * OL, rows * B * sizeof(float));
    } else {
        for (size_t r = 0; r < rows; ++r) std::memcpy(out + r * B, cur + (from + r) * OL, B * sizeof(float));
    }
    // Makes this block's tail the next call's previous one without copying.
    current_.swap(previous_);
}

} // namespace dorvik
