// Radix passes and chains for baseline x86-64 (or any other target).
#include "fft/FftKernels.h"

#include <cstdlib>
#include <string>

#include "fft/FFT.h"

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
    static const int cap = simdCap();
    static const KernelSet* const chosen = cap >= 2 && __builtin_cpu_supports("avx512f") ? &avx512Kernels() :
                                           cap >= 1 && __builtin_cpu_supports("avx2")    ? &avx2Kernels() :
                                                                                           &baselineKernels();
    return *chosen;
#else
    return baselineKernels();
#endif
}

} // namespace dorvik::fftk

int dorvik::simdCap()
{
    static const int cap = [] {
        const char* v = std::getenv("DORVIK_SIMD");
        const std::string s = v != nullptr ? v : "";
        return s == "baseline" ? 0 : s == "avx2" ? 1 : 2;
    }();
    return cap;
}
