/*
 * Prepares the tables and work buffers of a real FFT and hands them to the kernels chosen for the
 * CPU. A change of dimensions factorizes the size, fills the twiddle and generic-factor tables and
 * allocates the aligned buffers; if that fails, the plan falls back to size 0. Each transform then
 * packs raw pointers to this storage with data() and calls the kernel for its lane count, so a
 * plan must not be resized while one of its transforms runs.
 */
#include "fft/FftPlan.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace dorvik
{

namespace
{

// Cosine and sine in double, rounded to float: correctly rounded for the arguments that
// occur (glibc's cosf and sinf are one unit off for a few per cent of them).
float cosOf(float x)
{
    return static_cast<float>(std::cos(static_cast<double>(x)));
}
float sinOf(float x)
{
    return static_cast<float>(std::sin(static_cast<double>(x)));
}

} // namespace

FftPlan::FftPlan(int s, int c, int l) : numChannels(c), lanes(l)
{
    // size is still 0 here, so a non-zero s goes on to allocate, while s = 0 counts as unchanged
    // and allocates nothing.
    resize(s, 0);
}

FftPlan::FftPlan(const FftPlan& other) : numChannels(other.numChannels), lanes(other.lanes)
{
    resize(other.size, 0);
}

std::vector<int> FftPlan::factorize(int n)
{
    std::vector<int> f;
    if (n <= 1)
        return f;
    int nl = n;
    int ntry = 0;
    for (int j = 0; nl != 1; ++j)
    {
        // Trial divisors run 4, 2, 3, 5, 7, 9 and so on. Taking 4 first leaves at most one factor
        // 2. For n = 22, 2 leaves 11, then 7 * 7 > 11 makes 11 itself the divisor, giving {2, 11}.
        ntry = j < 4 ? (j == 0 ? 4 : j == 1 ? 2 : j == 2 ? 3 : 5) : ntry + 2;
        // Past the square root what is left is prime: take it as the next trial divisor.
        if (ntry > 5 && static_cast<long long>(ntry) * ntry > nl)
            ntry = nl;
        while (nl % ntry == 0)
        {
            // A 2 found after 4s goes to the front: n = 8 gives 4, then 2, stored as {2, 4}. The
            // other factors are appended in ascending order, which data() relies on.
            if (ntry == 2 && !f.empty())
                f.insert(f.begin(), 2);
            else
                f.push_back(ntry);
            nl /= ntry;
        }
    }
    return f;
}

void FftPlan::resize(int s, int c)
{
    if (c == 0)
        c = numChannels;
    if (s == size && c == numChannels)
        return;
    numChannels = c;
    size = s;
    try
    {
        allocate();
    }
    catch (...)
    {
        // Size 0 makes the transforms return early, and a later resize to the size that failed is
        // not mistaken for unchanged dimensions.
        size = 0;
        twiddles.clear();
        factors.clear();
        genericCos.clear();
        genericSin.clear();
        for (auto& w : work)
            w.reset();
        scratch.reset();
        throw;
    }
}

void FftPlan::allocate()
{
    // The old buffers go before the new ones are requested, so the two sets never occupy memory
    // together.
    for (auto& w : work)
        w.reset();
    scratch.reset();
    twiddles.assign(size > 0 ? static_cast<size_t>(size) + 32 : 0, 0.0f);
    factors = factorize(size);
    genericCos.assign(factors.size(), 0.0f);
    genericSin.assign(factors.size(), 0.0f);
    const int n = size;
    if (n >= 1)
    {
        const float argh = 6.2831855f / static_cast<float>(n);
        int base = 0, l1 = 1;
        // The last factor is left out because its ido is 1 and it needs no twiddles. The other
        // runs take n minus the last factor floats: n = 12 = 4 * 3 has ip = 4 and ido = 3, so its
        // three runs start at 0, 3 and 6 and end at 9.
        for (size_t k = 0; k + 1 < factors.size(); ++k)
        {
            const int ip = factors[k];
            const int l2 = l1 * ip;
            const int ido = n / l2;
            for (int j = 1; j < ip; ++j)
            {
                const int ld = j * l1;
                // The angles are formed in float and only the cosine and sine in double.
                // Reordering these products or widening them can change table bits, and with them
                // the transform results.
                const float argld = static_cast<float>(ld) * argh;
                float fi = 0.0f;
                for (int m = 1; m <= (ido - 1) / 2; ++m)
                {
                    fi = fi + 1.0f;
                    const float arg = fi * argld;
                    if (base + 2 * m - 1 >= n + 32)
                        std::abort();
                    twiddles[base + 2 * m - 2] = cosOf(arg);
                    twiddles[base + 2 * m - 1] = sinOf(arg);
                }
                base += ido;
            }
            l1 = l2;
        }
        for (size_t k = 0; k < factors.size(); ++k)
        {
            // Entries of factors up to 5 stay 0; the index matches the factor list.
            if (factors[k] > 5)
            {
                const float arg = 6.2831855f / static_cast<float>(factors[k]);
                genericCos[k] = cosOf(arg);
                genericSin[k] = sinOf(arg);
            }
        }
    }
    const auto alignedBlock = [](size_t count) {
        // The nothrow form returns null on failure, which becomes the thrown C string. The
        // alignment must equal the one AlignedFree passes to delete.
        float* p = static_cast<float*>(::operator new[](count * sizeof(float), std::align_val_t(64), std::nothrow));
        if (!p)
        {
            std::printf("%zu\n", count * sizeof(float));
            throw "No memory";
        }
        return Buffer(p);
    };
    const int width = getWidth();
    // Size 1 has no factors and gets no work buffers, nor does a plan with lanes 0, whose width is
    // 0.
    if (width > 0 && size > 1 && numChannels > 0)
    {
        for (auto& w : work)
            w = alignedBlock(static_cast<size_t>(size) * width);
    }
    // One lane runs as the 1-lane family, which keeps its temporaries in registers.
    if (lanes == allChannels && numChannels > 1)
        scratch = alignedBlock(static_cast<size_t>(fftk::scratchVectors) * numChannels);
}

fftk::PlanData FftPlan::data() const
{
    fftk::PlanData d{};
    d.n = size;
    d.S = numChannels;
    d.numFactors = static_cast<int>(factors.size());
    // Primes above 5 come last in the list, so checking the last factor is enough.
    d.generic = !factors.empty() && factors.back() > 5;
    d.factors = factors.data();
    d.twiddles = twiddles.data();
    d.genericCos = genericCos.data();
    d.genericSin = genericSin.data();
    for (int i = 0; i < 3; ++i)
        d.work[i] = work[i].get();
    d.scratch = scratch.get();
    return d;
}

// Transforms of size 0 (or of a plan without channels) do nothing.
void FftPlan::forwardToComplex(const float* in, std::complex<float>* out) const
{
    if (size == 0 || numChannels == 0 || lanes == 0)
        return;
    fftk::kernels().forwardComplex[fftk::laneIndex(lanes)](data(), in, reinterpret_cast<float*>(out));
}

void FftPlan::inverseFromComplex(const std::complex<float>* in, float* out) const
{
    if (size == 0 || numChannels == 0 || lanes == 0)
        return;
    // laneIndex has no case for 16 and would return 0, the one-lane kernel, so 16-lane plans pick
    // their own entry.
    const fftk::KernelSet& k = fftk::kernels();
    (lanes == 16 ? k.inverseComplex16 :
                   k.inverseComplex[fftk::laneIndex(lanes)])(data(), reinterpret_cast<const float*>(in), out);
}

void FftPlan::forwardPadded(const float* in, int inStride, int valid, int first, int rows,
                            std::complex<float>* out) const
{
    if (size == 0 || numChannels == 0 || lanes == 0)
        return;
    const fftk::KernelSet& k = fftk::kernels();
    (lanes == 16 ? k.forwardPadded16 : k.forwardPadded[fftk::laneIndex(lanes)])(data(), in, inStride, valid, first,
                                                                                rows, reinterpret_cast<float*>(out));
}

void FftPlan::forwardPacked(const float* in, float* out) const
{
    if (size == 0 || numChannels == 0 || lanes == 0)
        return;
    fftk::kernels().forwardPacked[fftk::laneIndex(lanes)](data(), in, out);
}

void FftPlan::inversePacked(const float* in, float* out) const
{
    if (size == 0 || numChannels == 0 || lanes == 0)
        return;
    fftk::kernels().inversePacked[fftk::laneIndex(lanes)](data(), in, out);
}

} // namespace dorvik
