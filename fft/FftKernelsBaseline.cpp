// Radix passes and chains for baseline x86-64 (or any other target).
#include "fft/FftKernels.h"

#include <algorithm>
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
    static const int level = simdLevel();
    // Both statics are set on the first call and kept, so changing DORVIK_SIMD afterwards has no
    // effect on the set.
    static const KernelSet* const chosen = level >= 2 ? &avx512Kernels() :
                                           level >= 1 ? &avx2Kernels() :
                                                        &baselineKernels();
    return *chosen;
#else
    return baselineKernels();
#endif
}

} // namespace dorvik::fftk

int dorvik::simdLevel()
{
    static const int level = [] {
        const char* v = std::getenv("DORVIK_SIMD");
        const std::string s = v != nullptr ? v : "";
        // Unset or unknown values give 2, which caps nothing. The smaller value wins below: avx2
        // on a CPU with AVX-512F gives min(1, 2) = 1, on one without AVX2 min(1, 0) = 0, so the
        // variable can lower the level but not raise it.
        const int cap = s == "baseline" ? 0 : s == "avx2" ? 1 : 2;
#if defined(__x86_64__)
        __builtin_cpu_init();
        const int cpu = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
#else
        const int cpu = 0;
#endif
        return std::min(cap, cpu);
    }();
    return level;
}
