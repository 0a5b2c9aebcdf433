#pragma once

// Internal interface between the FFT plans and the radix-pass kernels. The kernels are
// compiled twice (baseline x86-64 and AVX2 without FMA: the same IEEE single-precision
// operations, so the same bits) and chosen once at run time.

namespace dorvik::fftk
{

// A float array whose element e holds its lanes at p[e * s + 0 .. W - 1].
struct Buf
{
    float* p;
    int s;
};

// What one transform needs of a plan: dimensions, tables and the plan's work buffers
// (three buffers of n elements each, compact: row stride W).
struct PlanData
{
    int n; // transform size
    int S; // row stride of the caller's arrays (the object's channel count)
    int numFactors;
    bool generic; // the size has a factor of 7 or more
    const int* factors;
    const float* twiddles;
    const float* genericCos; // per factor index: cos and sin of 2 pi / ip (generic factors)
    const float* genericSin;
    float* work[3];
};

using ForwardComplexFn = void (*)(const PlanData&, const float* in, float* outComplex);
using InverseComplexFn = void (*)(const PlanData&, const float* inComplex, float* out);
using PackedFn = void (*)(const PlanData&, const float* in, float* out);
// One radix pass (for tests): radix 2 to 5 read a and write b; generic passes take a as
// the first buffer and b as the second. Twiddle run q starts at wa + (q - 1) * ido.
using PassFn = void (*)(bool inverse, int ip, int ido, int l1, Buf a, Buf b, const float* wa, float dcp, float dsp);

// Forward transform of a zero-padded window (see FFT::forwardPadded); `valid` lanes of each
// input row are read (0 to W), the rest are zero.
using ForwardPaddedFn = void (*)(const PlanData&, const float* in, int inStride, int valid, int first, int rows,
                                 float* outComplex);

// Entry points per lane width: index 0 for 1 lane, 1 for 4 lanes, 2 for 8 lanes.
struct KernelSet
{
    ForwardComplexFn forwardComplex[3];
    InverseComplexFn inverseComplex[3];
    PackedFn forwardPacked[3];
    PackedFn inversePacked[3];
    PassFn pass[3];
    ForwardPaddedFn forwardPadded[3];
};

const KernelSet& baselineKernels();
#if defined(__x86_64__)
const KernelSet& avx2Kernels();
#endif

// The set for this CPU (AVX2 where available).
const KernelSet& kernels();

inline int laneIndex(int lanes)
{
    return lanes == 8 ? 2 : lanes == 4 ? 1 : 0;
}

} // namespace dorvik::fftk
