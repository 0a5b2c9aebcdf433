#pragma once

// Internal interface between the FFT plans and the radix-pass kernels. The kernels are
// compiled twice (baseline x86-64 and AVX2 without FMA: the same IEEE single-precision
// operations, so the same bits) and chosen once at run time.

#include <cstdint>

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
    float* scratch; // all-channel plans of more than one lane: scratchVectors x S floats
};

// Lane vectors of scratch that an all-channel transform or pass needs.
constexpr int scratchVectors = 29;

// The lane count that names the all-channel kind of plan (W = S).
constexpr int allLanes = -1;

using ForwardComplexFn = void (*)(const PlanData&, const float* in, float* outComplex);
using InverseComplexFn = void (*)(const PlanData&, const float* inComplex, float* out);
using PackedFn = void (*)(const PlanData&, const float* in, float* out);
// One radix pass (for tests): radix 2 to 5 read a and write b; generic passes take a as
// the first buffer and b as the second. Twiddle run q starts at wa + (q - 1) * ido. The
// all-channel pass works on a.s lanes with scratchVectors x a.s floats of scratch; the
// others ignore scratch.
using PassFn = void (*)(bool inverse, int ip, int ido, int l1, Buf a, Buf b, const float* wa, float dcp, float dsp,
                        float* scratch);

// Forward transform of a zero-padded window (see FFT::forwardPadded); `valid` lanes of each
// input row are used (0 to W), the rest are zero. With inStride >= W, a row that another
// row follows may be loaded whole, the lanes from valid up discarded.
using ForwardPaddedFn = void (*)(const PlanData&, const float* in, int inStride, int valid, int first, int rows,
                                 float* outComplex);

// Entry points per lane family: index 0 for 1 lane, 1 for 4 lanes, 2 for 8 lanes, 3 for
// all channels (W = S).
struct KernelSet
{
    ForwardComplexFn forwardComplex[4];
    InverseComplexFn inverseComplex[4];
    PackedFn forwardPacked[4];
    PackedFn inversePacked[4];
    PassFn pass[4];
    ForwardPaddedFn forwardPadded[4];
    // The 1-lane transforms with every pass one butterfly at a time (for tests: the
    // side-by-side passes must give these bits).
    ForwardComplexFn forwardComplexScalar;
    InverseComplexFn inverseComplexScalar;
    PackedFn forwardPackedScalar;
    PackedFn inversePackedScalar;
    // The zero-padded forward transform of 16-lane groups (plans of 16 lanes), where the
    // build has it; null otherwise.
    ForwardPaddedFn forwardPadded16;
    // The inverse transform of 16-lane groups, likewise.
    InverseComplexFn inverseComplex16;
};

const KernelSet& baselineKernels();
#if defined(__x86_64__)
const KernelSet& avx2Kernels();
// The AVX2 set with forwardPadded16 built for AVX-512 (only where the CPU has AVX-512F).
const KernelSet& avx512Kernels();
#endif

// The set for this CPU (AVX2 where available, with 16-lane groups where AVX-512F is).
const KernelSet& kernels();

inline int laneIndex(int lanes)
{
    return lanes == allLanes ? 3 : lanes == 8 ? 2 : lanes == 4 ? 1 : 0;
}

} // namespace dorvik::fftk
