#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "fft/ParallelPool.h"

namespace dorvik
{

class FftPlan;

// Single-precision real FFT (FFTPACK family, mixed radix 2, 3, 4, 5 and generic odd
// factors) over many interleaved channels.
//
// Time data: size frames x numChannels floats, channel c of frame t at [t * C + c].
// Spectra: size/2 + 1 bins x numChannels complex values, channel c of bin k at
// [k * C + c], X_k = sum_t x_t e^(-2 pi i k t / n). Transforms are unnormalised:
// inverse(forward(x)) = size * x.
//
// Channels run in groups of 8 lanes when both arrays are 32-byte aligned and the channel
// count is a multiple of 8, else in groups of 4 when both are 16-byte aligned and the
// count is a multiple of 4, else one channel at a time; one group per pool item (the
// zero-padded forward and the inverse transform take groups of 16 where the CPU has AVX-512F
// and there are at least 16 channels). The results are bit-identical whatever the grouping.
// A single channel runs on the caller.
//
// One object serves one thread at a time. After the first transform on a given pool
// (which sizes the per-thread plans to the pool's thread count) transforms allocate
// nothing; after reservePlans, none does on any pool. A size of 0 makes an empty object
// whose transforms do nothing.
class FFT
{
public:
    // Throws std::invalid_argument for negative values or size * numChannels >= 2^31,
    // std::bad_alloc or the C string "No memory" when memory runs out.
    explicit FFT(int size = 0, int numChannels = 1);
    ~FFT();
    FFT(const FFT& other);            // same dimensions, fresh buffers
    FFT& operator=(const FFT& other); // takes the other's dimensions
    FFT(FFT&&) noexcept;
    FFT& operator=(FFT&&) noexcept;

    // Re-plans for new dimensions; numChannels 0 keeps the channel count; unchanged
    // dimensions do nothing. Same errors as the constructor; after a failure the object
    // is empty (size 0) and a later resize allocates again.
    void resize(int size, int numChannels = 0);
    void setNumChannels(int numChannels);
    int getSize() const;
    int getNumChannels() const;

    // Time data to spectra. Imaginary parts of bin 0 and (even size) bin size/2 are 0.
    // The input is not changed.
    void forward(const float* in, std::complex<float>* out, ParallelPool& pool = processPool);
    // Time data of a zero-padded window to spectra, as forward() of a window whose rows
    // first .. first + rows - 1 are rows of in (row stride inStride floats, of which the
    // first `channels` are read; the others of the window's numChannels are zero) and whose
    // other rows are zero. No window is written; the bits equal those of forward(). Rows
    // outside 0 .. size - 1 are dropped. Channel groups follow out's alignment; on CPUs with
    // AVX-512F, groups of 16 lanes take the place of pairs of groups of 8 (the first such
    // transform sizes their plans for every thread reserved so far).
    void forwardPadded(const float* in, int inStride, int channels, int first, int rows, std::complex<float>* out,
                       ParallelPool& pool = processPool);
    // Spectra to time data, unnormalised; imaginary parts of bin 0 and bin size/2 are
    // not read. The input is not changed.
    void inverse(const std::complex<float>* in, float* out, ParallelPool& pool = processPool);
    // The same transforms between time data and FFTPACK's halfcomplex order (row 0 =
    // Re X0, rows 2k-1 and 2k = Re Xk and Im Xk, row n-1 = Re X(n/2) for even n).
    void forwardPacked(const float* in, float* out, ParallelPool& pool = processPool);
    void inversePacked(const float* in, float* out, ParallelPool& pool = processPool);

    // Sizes the per-thread plans for pools of up to numThreads threads now, so that the
    // first transform on such a pool allocates nothing either, and fixes them: a pool of
    // more threads (made later) runs the lane groups on as many of its threads as there are
    // plans (the same bits) instead of growing them.
    void reservePlans(int numThreads);

private:
    template <bool inv, bool complex, class In, class Out>
    void fn(const In* in, Out* out, ParallelPool& pool);
    void growPlans(int numThreads);
    template <class Job>
    void forLaneGroups(std::uintptr_t address, ParallelPool& pool, Job&& job);
    void makeWidePlans();
    template <class Job>
    bool wideGroups(std::uintptr_t address, ParallelPool& pool, Job&& job);
    template <class Task>
    void runGroups(ParallelPool& pool, int count, Task&& task);

    std::unique_ptr<FftPlan> allPlan;
    // plans16 serve forwardPadded and inverse where the kernels have 16-lane groups: they
    // hold only the dimensions until the first such transform.
    std::vector<std::unique_ptr<FftPlan>> plans1, plans4, plans8, plans16;
    bool fixedPlans = false; // set by reservePlans: transforms never grow the plans
};

// The smallest m >= n whose only prime factors are 2 and 3; n < 2 is returned unchanged.
// Throws std::invalid_argument above 2066242608 (the largest such int).
int nextFftSize(int n);

// The widest instruction set the kernels (the transforms' and the engine's) take: 2 AVX-512F,
// 1 AVX2, 0 baseline; what the CPU has, lowered by DORVIK_SIMD=avx2 or DORVIK_SIMD=baseline to
// measure on this CPU what one without the wider sets runs. The bits are the same with any.
int simdLevel();

} // namespace dorvik
