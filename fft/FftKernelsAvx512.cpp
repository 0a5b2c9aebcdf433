// The zero-padded forward transform and the inverse transform of 16-lane groups, built for AVX-512F (no FMA:
// -ffp-contract=off keeps every product and sum rounded on its own, so the results are
// bit-identical to the other builds). Only these transforms and the passes they call
// are built here; the set is the AVX2 one with them added. Only called when the CPU has AVX-512F.
#include "fft/FftKernels.h"

namespace dorvik::fftk
{
namespace avx512
{
#define DORVIK_FFT_PADDED16_ONLY
#include "fft/FftPasses.inc"
#undef DORVIK_FFT_PADDED16_ONLY
} // namespace avx512

const KernelSet& avx512Kernels()
{
    static const KernelSet set = [] {
        KernelSet s = avx2Kernels();
        s.forwardPadded16 = avx512::forwardPaddedT<16>;
        s.inverseComplex16 = avx512::inverseComplexT<16>;
        return s;
    }();
    return set;
}

} // namespace dorvik::fftk
