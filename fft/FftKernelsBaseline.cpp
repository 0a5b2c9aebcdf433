// Radix passes and chains for baseline x86-64 (or any other target).
#include "fft/FftKernels.h"

namespace dorvik::fftk
{
namespace baseline
{
#include "fft/FftPasses.inc"
} // namespace baseline

const KernelSet& baselineKernels()
{
    return baseline::kernelSet;
}

const KernelSet& kernels()
{
#if defined(__x86_64__)
    static const KernelSet* const chosen = __builtin_cpu_supports("avx512f") ? &avx512Kernels() :
                                           __builtin_cpu_supports("avx2")    ? &avx2Kernels() :
                                                                               &baselineKernels();
    return *chosen;
#else
    return baselineKernels();
#endif
}

} // namespace dorvik::fftk
