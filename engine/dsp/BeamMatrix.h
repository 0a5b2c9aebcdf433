// Beam matrix stage: multiplies the input spectra by one Output's filter
// spectra summed over the capsules, transforms back (optionally oversampled)
// and overlap-adds.
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dsp/InputStage.h"
#include "fft/FFT.h"

namespace dorvik
{

class ParallelPool;

// Matrix product kernels, one set per instruction set; every set gives the same bits.
namespace matrix_kernels
{
// productDirect: bins k0..k1 of the interleaved spectrum X (lanes complex values per bin)
// times the bin-major filter table H (entry of bin k, beam b at (k * beams + b) * 2 * lanes
// floats: lanes real parts, then lanes imaginary parts), summed over the lanes, to
// out[k * outLanes + b].
using ProductDirectFn = void (*)(const std::complex<float>* X, const float* H, int lanes, int beams, int k0, int k1,
                                 std::complex<float>* out, int outLanes);
// productStaged: the same products (the same bits), one bin at a time split into a planar
// entry of 2 * lanes floats of scratch that every beam then reads.
using ProductStagedFn = void (*)(const std::complex<float>* X, const float* H, int lanes, int beams, int k0, int k1,
                                 std::complex<float>* out, int outLanes, float* scratch);
// The same for frames (1 to maxFrames) spectra X[f] to out[f] at once, every filter entry
// loaded once for all of them; each frame's products have the bits of the calls above.
// scratch: frames planar entries (frames x 2 x lanes floats).
constexpr int maxFrames = 3;
using ProductDirectBatchFn = void (*)(const std::complex<float>* const* X, int frames, const float* H, int lanes,
                                      int beams, int k0, int k1, std::complex<float>* const* out, int outLanes);
using ProductStagedBatchFn = void (*)(const std::complex<float>* const* X, int frames, const float* H, int lanes,
                                      int beams, int k0, int k1, std::complex<float>* const* out, int outLanes,
                                      float* scratch);
struct Set
{
    ProductDirectFn productDirect;
    ProductStagedFn productStaged;
    ProductDirectBatchFn productDirectBatch;
    ProductStagedBatchFn productStagedBatch;
};
// Up to this many beams the product reads the spectrum directly; more beams share one
// planar entry per bin.
constexpr int directBeams = 1;
const Set& baseline(); // lanes a multiple of 8
const Set& avx2();     // lanes a multiple of 8; only on a CPU with AVX2
const Set& avx512();   // the AVX2 set with 32 vector registers; only with AVX-512F and VL
const Set& scalar();   // any lane count
const Set& best();     // the fastest vector set of this CPU
} // namespace matrix_kernels

// CPU time of the parts of an Output's processing, summed over calls while attached
// (benchmarks only): clock() returns seconds of the calling thread.
struct StageTimes
{
    double (*clock)() = nullptr;
    double refresh = 0, product = 0, inverse = 0, overlapAdd = 0, filters = 0;
};

class ConvMtxOut
{
public:
    // Reader starts at the input stage's current write position.
    explicit ConvMtxOut(std::shared_ptr<ConvMtxIn> input);

    // Sizes everything for `beams` output channels; raw: one filter per
    // channel (beams = capsule count) instead of a matrix. Clears all state.
    void configure(int beams, bool raw, int oversample);

    // Loads one filter given as L/2 + 1 bins of a size-L spectrum (normalised
    // by the caller). Raw mode: pass the channel as capsule and beam.
    void setFilter(int capsule, int beam, int L, const std::complex<float>* spectrum);

    // Input frames carried by the unread spectral frames; the read position
    // is left unchanged.
    int getNframes() const;

    // Spectral frames whose products one pass over the filter table forms.
    static constexpr int maxBatch = ConvMtxIn::maxHeld;
    static_assert(maxBatch <= matrix_kernels::maxFrames);
    // Moves the read position past the spectral frames the input has overwritten unread and
    // returns the input frames they carried; 0 when none were lost, and after a realignment
    // by the input (the read position moved by another) or before the first frame read.
    int64_t skipLost();

    // Consumes spectral frames covering n input frames and writes
    // oversample * n frames of `beams` interleaved floats (out may be null). The frames
    // ready at the call are taken up to maxBatch at a time, every filter entry read once
    // for all of them; each frame's samples are those of proc1.
    void proc(float* out, int n, ParallelPool& pool);

    // One spectral frame (its spectrum part) contributing n frames.
    void proc1(int n, const std::complex<float>* spectrum, float* out, ParallelPool& pool);
    // count frames (up to maxBatch) in order: frame f contributes n[f] frames from
    // spectra[f]; the output of one follows the other's.
    void procBatch(int count, const int* n, const std::complex<float>* const* spectra, float* out, ParallelPool& pool);

    // Read position in spectral frames; the input sets it to realign.
    std::atomic<int64_t> readPosition{0};
    // Times of the parts when set (benchmarks).
    StageTimes* times = nullptr;
    // The reading thread's own: where its last proc left the read position, and the input
    // frames carried before the frame there (-1: unknown).
    int64_t lastRead_ = -1;
    int64_t nextCarried_ = -1;

    int getBeams() const { return beams_; }
    bool isRaw() const { return raw_; }
    int getOversample() const { return os_; }
    float getBandwidth() const { return bandwidth_; }
    // Highest bin that proc1 computes.
    int topBin() const;
    const std::shared_ptr<ConvMtxIn>& getInput() const { return input_; }
    // Matrix mode: the filter spectra of one beam at one bin at the convolution
    // size, inLanes real parts then inLanes imaginary parts (entries are bin-major).
    const float* filterEntry(int beam, int bin) const
    {
        return filters_.data() + (size_t(bin) * size_t(beams_) + size_t(beam)) * 2 * size_t(inLanes_);
    }
    // Raw mode: the filter spectra of every channel at one bin at the convolution size
    // (inLanes entries, channel c at c; entries are bin-major like the spectra).
    const std::complex<float>* rawEntry(int bin) const
    {
        return reinterpret_cast<const std::complex<float>*>(filters_.data()) + size_t(bin) * size_t(inLanes_);
    }

private:
    void productRaw(int k0, int k1);
    void productBins(int k0, int k1);
    std::complex<float>* productOf(int f)
    {
        return product_.data() + size_t(f) * size_t(M_ / 2 + 1) * size_t(outLanes_);
    }
    static constexpr int directBeams = matrix_kernels::directBeams;

    int beams_ = 0;
    bool raw_ = false;
    std::shared_ptr<ConvMtxIn> input_;
    int nfft_ = 0, hop_ = 0, g_ = 0, inLanes_ = 0, channels_ = 0, bins_ = 0;
    int outLanes_ = 0;
    int M_ = 0;
    dsp::AlignedArray<std::complex<float>> product_; // maxBatch x (M/2 + 1) x outLanes
    dsp::AlignedArray<float> filters_;               // see filterEntry (raw: rawEntry)
    dsp::AlignedArray<float> planar_;                // bins x 2 x inLanes
    dsp::AlignedArray<float> current_, previous_;    // M x outLanes each
    int os_ = 1;
    FFT inverse_;
    FFT filterFft_;
    FFT windowFft_;
    std::vector<std::complex<float>> scratchSpectrum_;
    std::vector<float> scratchSamples_;
    float bandwidth_ = 0;
    const std::complex<float>* rawInput_[maxBatch] = {}; // the current frames' spectra
    int batch_ = 0;                                      // frames of the current batch
};

} // namespace dorvik
