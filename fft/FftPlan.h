#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "fft/FftKernels.h"

namespace dorvik
{

// Everything one real FFT of size n needs for a group of `lanes` channels (1, 4 or 8; 16 for
// the zero-padded forward transform only, where the kernels have it) of
// an object with numChannels channels (the row stride of the caller's arrays): factor
// list, twiddle table, base-angle cosines of generic factors and three work buffers of
// n x lanes floats, 64-byte aligned. The all-channel kind (lanes = allChannels) transforms
// every channel of the rows at once, with scratch vectors when it has more than one. A
// plan with lanes 0 only records its dimensions.
class FftPlan
{
public:
    static constexpr int allChannels = fftk::allLanes;

    FftPlan(int size, int numChannels, int lanes);
    FftPlan(const FftPlan& other); // same dimensions, fresh tables and buffers
    FftPlan& operator=(const FftPlan&) = delete;

    // numChannels 0 keeps the channel count; unchanged dimensions do nothing. On an
    // allocation failure ("No memory" or std::bad_alloc) the plan is left empty (size 0).
    void resize(int size, int numChannels);

    int getSize() const { return size; }
    int getNumChannels() const { return numChannels; }
    int getLanes() const { return lanes; }
    // Channels transformed at once: lanes, or numChannels for the all-channel kind.
    int getWidth() const { return lanes == allChannels ? numChannels : lanes; }
    const std::vector<int>& getFactors() const { return factors; }
    const float* getTwiddles() const { return twiddles.data(); }

    // The transforms of one lane group; pointers are already offset to its first channel.
    void forwardToComplex(const float* in, std::complex<float>* out) const;
    void inverseFromComplex(const std::complex<float>* in, float* out) const;
    void forwardPacked(const float* in, float* out) const;
    void inversePacked(const float* in, float* out) const;
    // Zero-padded forward transform (FFT::forwardPadded) of one lane group: valid lanes of
    // each input row are used (see fftk::ForwardPaddedFn).
    void forwardPadded(const float* in, int inStride, int valid, int first, int rows, std::complex<float>* out) const;

    // FFTPACK's factor list of n (rffti1): a leading 2, then 4s, 3s, 5s, larger primes.
    static std::vector<int> factorize(int n);

    // The plan as the kernels see it (tests call the kernel builds with it directly).
    fftk::PlanData data() const;

private:
    struct AlignedFree
    {
        void operator()(float* p) const { ::operator delete[](p, std::align_val_t(64)); }
    };
    using Buffer = std::unique_ptr<float[], AlignedFree>;

    void allocate();

    int numChannels = 0;
    int size = 0;
    int lanes = 0;
    std::vector<float> twiddles;
    std::vector<int> factors;
    std::vector<float> genericCos, genericSin;
    Buffer work[3];
    Buffer scratch;
};

} // namespace dorvik
