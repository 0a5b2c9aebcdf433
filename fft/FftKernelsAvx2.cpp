// The same radix passes and chains built for AVX2 (no FMA: -mno-fma and
// -ffp-contract=off keep every product and sum rounded on its own, so the results are
// bit-identical to the baseline build). Only called when the CPU has AVX2.
#include "fft/FftKernels.h"

namespace dorvik::fftk
{
namespace avx2
{
#include "fft/FftPasses.inc"
} // namespace avx2

const KernelSet& avx2Kernels()
{
    return avx2::kernelSet;
}

} // namespace dorvik::fftk
