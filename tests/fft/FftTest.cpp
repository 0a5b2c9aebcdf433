/*
 * Checks the FFT object and its plans against a direct DFT, against values worked out by hand and
 * against each other, down to the last bit where two ways of computing must agree. Signals are
 * stored frame by frame with C channels side by side, so frame t of channel c sits at t * C + c,
 * and spectra have n / 2 + 1 such rows. Aligned buffers with a chosen offset steer the object to
 * different lane widths. The global operator new is replaced for the whole program, so that tests
 * can count allocations or make one fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "fft/FFT.h"
#include "fft/FftPlan.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counting allocator: transforms must not allocate; a flag makes the next aligned nothrow
// allocation fail.
namespace
{
// Raised once per request, failed ones included; tests read it before and after a stretch of code
// and compare. It is atomic because pool threads may allocate at the same time.
std::atomic<long> gAllocations{0};
// Set by a test and cleared by the first aligned allocation that sees it, so just one request
// fails and the next can succeed.
std::atomic<bool> gFailAligned{false};
} // namespace

void* operator new(std::size_t n)
{
    ++gAllocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    return ::operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    ++gAllocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept
{
    return ::operator new(n, t);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    ++gAllocations;
    // exchange reads and clears the flag in one step, so if several threads allocate at once only
    // one of them gets the null.
    if (gFailAligned.exchange(false))
        return nullptr;
    const std::size_t al = static_cast<std::size_t>(a);
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at 64 become (100
    // + 63) / 64 * 64 = 128.
    return std::aligned_alloc(al, (n + al - 1) / al * al);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept
{
    return ::operator new(n, a, t);
}
// Goes through the nothrow form, so it is counted there and can also use up the failure flag; the
// null then becomes bad_alloc.
void* operator new(std::size_t n, std::align_val_t a)
{
    if (void* p = ::operator new(n, a, std::nothrow))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    return ::operator new(n, a);
}
// Memory from the operator new forms above comes from malloc or aligned_alloc, and free takes
// both, so the delete forms need neither size nor alignment.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

using dorvik::FFT;
using cf = std::complex<float>;

namespace
{

// 32-byte aligned storage with an optional offset in elements.
template <class T>
struct Aligned
{
    // The extra 64 / sizeof(T) elements leave room to move the start up to the next 64-byte
    // boundary without losing any of the n elements or the offset.
    Aligned(size_t n, size_t offset = 0) : storage(n + offset + 64 / sizeof(T)), off(offset)
    {
        auto addr = reinterpret_cast<std::uintptr_t>(storage.data());
        // Elements to skip to the next 64-byte boundary: with addr % 64 = 16 it is 48 bytes, 12
        // floats or 6 complex values; the outer % 64 gives 0 when the address is already on one.
        // The result holds for this address only, so storage must not be resized.
        base = (64 - addr % 64) % 64 / sizeof(T);
    }
    T* data() { return storage.data() + base + off; }
    T& operator[](size_t i) { return data()[i]; }
    std::vector<T> copy(size_t n) { return std::vector<T>(data(), data() + n); }
    std::vector<T> storage;
    size_t off, base = 0;
};

// Uniform values in [-1, 1), drawn in storage order. The same seed with another C gives a channel
// other values, so a test that compares channel counts has to draw one signal and copy from it.
std::vector<float> randomSignal(int n, int C, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(size_t(n) * C);
    for (auto& v : x)
        v = u(rng);
    return x;
}

// Stricter than == for floats in that -0 and +0 differ, while NaNs with the same bits match.
bool sameBits(const void* a, const void* b, size_t bytes)
{
    return std::memcmp(a, b, bytes) == 0;
}

struct Dims
{
    int n, C;
};

} // namespace

// Forward and inverse against a direct DFT in double, and the round trip n * x.
class FftAccuracy : public ::testing::TestWithParam<Dims>
{};

TEST_P(FftAccuracy, MatchesDirectDft)
{
    const auto [n, C] = GetParam();
    FFT fft(n, C);
    const int bins = n / 2 + 1;
    auto x = randomSignal(n, C, 1234 + n);
    Aligned<float> in(x.size());
    std::copy(x.begin(), x.end(), in.data());
    Aligned<cf> spec(size_t(bins) * C);
    fft.forward(in.data(), spec.data());

    // Direct DFT of a few channels (all of them for small objects).
    const double twoPi = 6.283185307179586;
    double maxErr = 0, maxInvErr = 0;
    // With 88 channels this visits 0, 7, ..., 84, thirteen in all. The step of 7 shares no factor
    // with 4 or 8, so the chosen channels fall on different positions within a lane group.
    for (int c = 0; c < C; c += (C > 8 ? 7 : 1))
    {
        for (int k = 0; k < bins; ++k)
        {
            double re = 0, im = 0;
            for (int t = 0; t < n; ++t)
            {
                // The product is reduced modulo n before it becomes an angle, which keeps the
                // argument below one turn and the reference accurate: k = 800, t = 1599, n = 1600
                // gives 1279200 % 1600 = 800, half a turn.
                const double ph = twoPi * double((std::int64_t(k) * t) % n) / n;
                re += x[size_t(t) * C + c] * std::cos(ph);
                im -= x[size_t(t) * C + c] * std::sin(ph);
            }
            const cf got = spec[size_t(k) * C + c];
            maxErr = std::max(maxErr, std::abs(std::complex<double>(got) - std::complex<double>(re, im)));
        }
        // Bin 0 of real input is real, and so is bin n / 2 for even n; the imaginary part must be
        // +0 in bits, not a small remainder or -0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(spec[c].imag()), 0u);
        if (n % 2 == 0)
        {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(spec[size_t(n / 2) * C + c].imag()), 0u);
        }
    }
    // Typical error of a float FFT: eps * sqrt(n) * log n; the generic passes' recurrences
    // add more at n = 199.
    const double tol = 2e-6 * std::sqrt(double(n)) * (std::log2(double(n)) + 1) * (n == 199 ? 8 : 1) + 1e-6;
    EXPECT_LT(maxErr, tol) << "n=" << n;

    Aligned<float> back(x.size());
    fft.inverse(spec.data(), back.data());
    // The inverse does not divide by n, so each output is held against n * x, and the bound below
    // is looser than the forward one.
    for (size_t i = 0; i < x.size(); ++i)
        maxInvErr = std::max(maxInvErr, std::abs(double(back[i]) - double(n) * x[i]));
    EXPECT_LT(maxInvErr, n == 199 ? 0.01 : 20 * tol) << "n=" << n;
}

INSTANTIATE_TEST_SUITE_P(SystemSizes, FftAccuracy,
                         ::testing::Values(Dims{1536, 88}, Dims{1600, 4}, Dims{486, 1}, Dims{1296, 1}, Dims{199, 1},
                                           Dims{28, 1}, Dims{49, 1}, Dims{96, 1}, Dims{1, 1}, Dims{2, 1}, Dims{3, 1},
                                           Dims{199, 8}, Dims{49, 12}, Dims{28, 5}, Dims{12, 1}, Dims{5, 4},
                                           Dims{7, 1}));

TEST(Fft, FourPointExample)
{
    // Bin 1 is (1 - 3) + i (4 - 2) = -2 + 2i and bin 2 is 1 - 2 + 3 - 4 = -2. These are small
    // integers, which float holds exactly, so the test asks for equality; the inverse returns 4 *
    // x.
    FFT fft(4, 1);
    const float x[4] = {1, 2, 3, 4};
    cf X[3];
    fft.forward(x, X);
    EXPECT_EQ(X[0], cf(10, 0));
    EXPECT_EQ(X[1], cf(-2, 2));
    EXPECT_EQ(X[2], cf(-2, 0));
    float y[4];
    fft.inverse(X, y);
    EXPECT_EQ(std::vector<float>(y, y + 4), (std::vector<float>{4, 8, 12, 16}));
}

TEST(Fft, ExactIdentities)
{
    for (int n : {1, 2, 3, 12, 28, 49, 96, 199, 486, 1536, 1600})
    {
        const int C = 3, bins = n / 2 + 1;
        FFT fft(n, C);
        std::vector<float> x(size_t(n) * C, 0.0f);
        std::vector<cf> X(size_t(bins) * C);
        // Unit impulse at frame 0: every bin exactly (1, 0).
        for (int c = 0; c < C; ++c)
            x[c] = 1.0f;
        fft.forward(x.data(), X.data());
        for (const cf& v : X)
            ASSERT_EQ(v, cf(1, 0)) << "n=" << n;
        // Constant 1: bin 0 is exactly n.
        std::fill(x.begin(), x.end(), 1.0f);
        fft.forward(x.data(), X.data());
        for (int c = 0; c < C; ++c)
            ASSERT_EQ(X[c], cf(float(n), 0)) << "n=" << n;
        // Bin 0 alone, with garbage in the imaginary parts of bins 0 and n/2, which are
        // not read: the inverse is exactly 1 everywhere.
        std::fill(X.begin(), X.end(), cf(0, 0));
        for (int c = 0; c < C; ++c)
        {
            X[c] = cf(1, 123.0f);
            if (n % 2 == 0 && n > 1)
                X[size_t(n / 2) * C + c] = cf(0, -77.0f);
        }
        fft.inverse(X.data(), x.data());
        for (float v : x)
            ASSERT_EQ(v, 1.0f) << "n=" << n;
    }
}

// The lane families and one-channel objects give bit-identical values per channel.
TEST(Fft, LaneFamiliesAreBitIdentical)
{
    for (int n : {1536, 6144, 384, 486, 199, 49, 28, 1600, 96, 3})
    {
        const int bins = n / 2 + 1;
        // One signal of 88 channels serves all the runs: each object gets its first C channels, so
        // channel c has the same samples whatever C is.
        auto x88 = randomSignal(n, 88, 99 + n);
        auto run = [&](int C, size_t inOffset, size_t outOffset, std::vector<float>& back) {
            FFT fft(n, C);
            Aligned<float> in(size_t(n) * C, inOffset);
            for (int t = 0; t < n; ++t)
                for (int c = 0; c < C; ++c)
                    in[size_t(t) * C + c] = x88[size_t(t) * 88 + c];
            const auto inCopy = in.copy(size_t(n) * C);
            Aligned<cf> spec(size_t(bins) * C, outOffset);
            fft.forward(in.data(), spec.data());
            EXPECT_EQ(in.copy(size_t(n) * C), inCopy) << "forward changed its input, n=" << n;
            const auto specCopy = spec.copy(size_t(bins) * C);
            Aligned<float> out(size_t(n) * C, inOffset);
            fft.inverse(spec.data(), out.data());
            EXPECT_TRUE(sameBits(spec.data(), specCopy.data(), specCopy.size() * sizeof(cf)))
                << "inverse changed its input, n=" << n;
            back = out.copy(size_t(n) * C);
            return specCopy;
        };
        std::vector<float> b8, b4, b1, bs;
        const auto s8 = run(88, 0, 0, b8); // 11 groups of 8 (the inverse: 5 of 16 and 1 of 8 with AVX-512F)
        const auto s4 = run(84, 0, 0, b4); // 21 groups of 4
        const auto s1 = run(84, 0, 1, b1); // output only 8-byte aligned: 84 single lanes
        for (int c = 0; c < 84; ++c)
        {
            for (int k = 0; k < bins; ++k)
            {
                ASSERT_TRUE(sameBits(&s8[size_t(k) * 88 + c], &s4[size_t(k) * 84 + c], sizeof(cf)))
                    << n << " " << c << " " << k;
                ASSERT_TRUE(sameBits(&s8[size_t(k) * 88 + c], &s1[size_t(k) * 84 + c], sizeof(cf)));
            }
            for (int t = 0; t < n; ++t)
            {
                ASSERT_TRUE(sameBits(&b8[size_t(t) * 88 + c], &b4[size_t(t) * 84 + c], 4));
                ASSERT_TRUE(sameBits(&b8[size_t(t) * 88 + c], &b1[size_t(t) * 84 + c], 4));
            }
        }
        // One-channel objects (the all-channel plan on the caller) on a few channels.
        for (int c : {0, 37, 83})
        {
            FFT one(n, 1);
            std::vector<float> xc(n), yc(n);
            std::vector<cf> sc(bins);
            for (int t = 0; t < n; ++t)
                xc[t] = x88[size_t(t) * 88 + c];
            one.forward(xc.data(), sc.data());
            one.inverse(sc.data(), yc.data());
            for (int k = 0; k < bins; ++k)
                ASSERT_TRUE(sameBits(&sc[k], &s8[size_t(k) * 88 + c], sizeof(cf))) << n << " " << c;
            for (int t = 0; t < n; ++t)
                ASSERT_TRUE(sameBits(&yc[t], &b8[size_t(t) * 88 + c], 4));
        }
    }
}

// The all-channel plan (every channel of a row at once) gives, channel by channel, the bits
// of the 1-lane plan, in all five transforms; with no channels it touches nothing.
TEST(FftPlan, AllChannelPlanMatchesTheLaneFamilies)
{
    using dorvik::FftPlan;
    for (int n : {1536, 486, 199, 49, 28, 1600, 96, 3, 2, 1})
    {
        const int S = 11, bins = n / 2 + 1;
        // Eleven channels are no multiple of 4 or 8, so the all-channel plan is tried on a row
        // that does not fill whole vectors of those widths. The 1-lane plan has the same stride
        // and is moved along by one channel per call.
        FftPlan all(n, S, FftPlan::allChannels), one(n, S, 1);
        ASSERT_EQ(all.getWidth(), S);
        const auto x = randomSignal(n, S, 17 + n);
        auto xa = x, x1 = x;
        std::vector<cf> Xa(size_t(bins) * S), X1(Xa.size()), Pa(Xa.size()), P1(Xa.size());
        std::vector<float> ya(x.size()), y1(x.size()), ha(x.size()), h1(x.size()), ga(x.size()), g1(x.size());
        all.forwardToComplex(xa.data(), Xa.data());
        all.inverseFromComplex(Xa.data(), ya.data());
        all.forwardPacked(xa.data(), ha.data());
        all.inversePacked(ha.data(), ga.data());
        // Rows first .. first + rows - 1 of the first 7 channels, the rest zero.
        const int first = n > 2 ? 2 : 0, rows = n > 2 ? n / 2 : 1, valid = 7;
        // For n = 96 this is first = 2 and rows = 48, so frames 2 to 49 are filled; for n = 3 just
        // frame 2, and for n of 1 or 2 just frame 0.
        all.forwardPadded(x.data(), S, valid, first, rows, Pa.data());
        for (int c = 0; c < S; ++c)
        {
            one.forwardToComplex(x1.data() + c, X1.data() + c);
            one.inverseFromComplex(X1.data() + c, y1.data() + c);
            one.forwardPacked(x1.data() + c, h1.data() + c);
            one.inversePacked(h1.data() + c, g1.data() + c);
            // A 1-lane plan sees one channel, so its count of valid channels is 1 or 0; with 0,
            // for channels 7 to 10, it must give the same spectrum of zero input that the wide
            // plan gives there.
            one.forwardPadded(x.data() + c, S, c < valid ? 1 : 0, first, rows, P1.data() + c);
        }
        EXPECT_EQ(xa, x) << "input changed, n=" << n;
        EXPECT_TRUE(sameBits(Xa.data(), X1.data(), Xa.size() * sizeof(cf))) << n;
        EXPECT_TRUE(sameBits(ya.data(), y1.data(), ya.size() * 4)) << n;
        EXPECT_TRUE(sameBits(ha.data(), h1.data(), ha.size() * 4)) << n;
        EXPECT_TRUE(sameBits(ga.data(), g1.data(), ga.size() * 4)) << n;
        EXPECT_TRUE(sameBits(Pa.data(), P1.data(), Pa.size() * sizeof(cf))) << n;
    }
    FftPlan none(96, 0, FftPlan::allChannels);
    float x[4] = {1, 2, 3, 4};
    cf X[2] = {cf(9, 9), cf(9, 9)};
    none.forwardToComplex(x, X);
    none.inverseFromComplex(X, x);
    EXPECT_EQ(X[0], cf(9, 9));
    EXPECT_EQ(x[0], 1.0f);
}

// A one-channel transform runs the butterflies of each pass side by side; in every kernel
// build and at every size it gives the bits of the passes taken one butterfly at a time.
TEST(FftPlan, SideBySideButterfliesKeepTheScalarBits)
{
    using namespace dorvik::fftk;
    std::vector<const KernelSet*> sets{&baselineKernels()};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        sets.push_back(&avx2Kernels());
#endif
    std::vector<int> sizes;
    for (int n = 1; n <= 1100; ++n)
        sizes.push_back(n);
    for (int n : {1152, 1296, 1536, 1600, 1728, 2048, 2187, 2304, 2500, 3072, 3125, 4096, 4374, 6144})
        sizes.push_back(n);
    for (const KernelSet* ks : sets)
        for (int n : sizes)
        {
            dorvik::FftPlan plan(n, 1, dorvik::FftPlan::allChannels);
            const auto d = plan.data();
            const auto x = randomSignal(n, 1, 23 + n);
            const int bins = n / 2 + 1;
            std::vector<float> a = x, b = x, ya(n), yb(n), ha(n), hb(n), ga(n), gb(n);
            std::vector<float> Xa(2 * bins), Xb(2 * bins);
            ks->forwardComplex[laneIndex(allLanes)](d, a.data(), Xa.data());
            ks->forwardComplexScalar(d, b.data(), Xb.data());
            // Both inverses read the scalar spectrum Xb, and both packed inverses read hb, so a
            // mismatch in a forward transform does not also show up as one in the inverse.
            ks->inverseComplex[laneIndex(allLanes)](d, Xb.data(), ya.data());
            ks->inverseComplexScalar(d, Xb.data(), yb.data());
            ks->forwardPacked[laneIndex(allLanes)](d, a.data(), ha.data());
            ks->forwardPackedScalar(d, b.data(), hb.data());
            ks->inversePacked[laneIndex(allLanes)](d, hb.data(), ga.data());
            ks->inversePackedScalar(d, hb.data(), gb.data());
            ASSERT_TRUE(sameBits(Xa.data(), Xb.data(), Xa.size() * 4)) << "forward n=" << n;
            ASSERT_TRUE(sameBits(ya.data(), yb.data(), ya.size() * 4)) << "inverse n=" << n;
            ASSERT_TRUE(sameBits(ha.data(), hb.data(), ha.size() * 4)) << "forward packed n=" << n;
            ASSERT_TRUE(sameBits(ga.data(), gb.data(), ga.size() * 4)) << "inverse packed n=" << n;
        }
}

// Results of the four transforms, as hashes of their bits, stay what they were before the
// passes were vectorised inside one transform (one channel on the all-channel plan, three
// on the 1-lane plans).
TEST(Fft, ResultsKeepTheirHashes)
{
    struct Row
    {
        int C, n;
        std::uint64_t hash;
    };
    // The hashes follow the exact output bits, so a change in rounding or in the order of
    // additions shows up here even when the results stay within the accuracy bounds.
    const Row rows[] = {
        {1, 49, 0x10aca3edada45113},   {1, 96, 0x9733bd816b59585f},   {1, 199, 0xa81b3643aa78c747},
        {1, 486, 0xa7d5148b2ee77d5b},  {1, 1296, 0x4146196d7773ae23}, {1, 1536, 0x2dae3efef86132b3},
        {1, 1600, 0x7315ea92b2a88da3}, {1, 3072, 0x20f8b12843cf5cab}, {1, 4374, 0xff27315876c054a3},
        {3, 49, 0xa3a833de6d1925df},   {3, 96, 0x0c0978efc2929697},   {3, 199, 0xceeb02d69308eccb},
        {3, 486, 0xabc6dabc30669717},  {3, 1296, 0x56b9e1b08b606313}, {3, 1536, 0xae50742de5d97293},
        {3, 1600, 0x1bb8de4aa687e08b}, {3, 3072, 0x026444bcd96016e7}, {3, 4374, 0x044425f8a4d2fd8b},
    };
    // Mixes in byte by byte, xor then multiply, so the order of bytes and of buffers matters. The
    // running value is passed in and returned, which lets one hash cover four buffers. It reads
    // floats as they lie in memory and so depends on the byte order of the machine.
    const auto fnv = [](const void* p, size_t bytes, std::uint64_t h) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < bytes; ++i)
            h = (h ^ b[i]) * 1099511628211ull;
        return h;
    };
    for (const Row& r : rows)
    {
        const size_t count = size_t(r.n) * r.C;
        std::vector<float> x(count), y(count), p(count), q(count);
        std::uint32_t s = 12345u + r.n;
        for (float& v : x)
        {
            // Unsigned arithmetic wraps modulo 2^32, so this generator gives the same input
            // everywhere; the output of uniform_real_distribution may differ between standard
            // libraries and would change the hashes.
            s = s * 1664525u + 1013904223u;
            // The upper 24 bits minus 2^23, divided by 2^23, lie in [-1, 1) and are exact in
            // float: 0 gives -1, 2^23 gives 0 and 2^24 - 1 gives just under 1.
            v = float(std::int32_t(s >> 8) - (1 << 23)) / float(1 << 23);
        }
        const auto x0 = x;
        std::vector<cf> X(size_t(r.n / 2 + 1) * r.C);
        FFT f(r.n, r.C);
        f.forward(x.data(), X.data());
        x = x0;
        f.inverse(X.data(), y.data());
        f.forwardPacked(x.data(), p.data());
        x = x0;
        f.inversePacked(p.data(), q.data());
        std::uint64_t h = 1469598103934665603ull;
        // The order spectrum, inverse, packed forward, packed inverse is part of the recorded
        // hashes and has to stay.
        h = fnv(X.data(), X.size() * sizeof(cf), h);
        h = fnv(y.data(), y.size() * 4, h);
        h = fnv(p.data(), p.size() * 4, h);
        h = fnv(q.data(), q.size() * 4, h);
        EXPECT_EQ(h, r.hash) << "C=" << r.C << " n=" << r.n;
    }
}

// The baseline and AVX2 builds of the kernels give the same bits.
TEST(Fft, KernelBuildsAreBitIdentical)
{
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2";
    using namespace dorvik::fftk;
    for (int n : {1536, 1600, 199, 49})
    {
        for (int lanes : {1, 4, 8, dorvik::FftPlan::allChannels})
        {
            const int S = 16;
            // A plan of 1, 4 or 8 lanes covers only the first of the 16 channels, and the other
            // columns stay zero in both buffers. Comparing whole buffers thus also catches a write
            // outside the lanes by one build.
            dorvik::FftPlan plan(n, S, lanes);
            auto x = randomSignal(n, S, 5 + lanes);
            std::vector<cf> X1(size_t(n / 2 + 1) * S), X2(X1.size());
            std::vector<float> y1(x.size()), y2(x.size());
            baselineKernels().forwardComplex[laneIndex(lanes)](plan.data(), x.data(), (float*)X1.data());
            avx2Kernels().forwardComplex[laneIndex(lanes)](plan.data(), x.data(), (float*)X2.data());
            baselineKernels().inverseComplex[laneIndex(lanes)](plan.data(), (float*)X1.data(), y1.data());
            avx2Kernels().inverseComplex[laneIndex(lanes)](plan.data(), (float*)X1.data(), y2.data());
            EXPECT_TRUE(sameBits(X1.data(), X2.data(), X1.size() * sizeof(cf))) << n << " " << lanes;
            EXPECT_TRUE(sameBits(y1.data(), y2.data(), y1.size() * 4)) << n << " " << lanes;
        }
    }
#else
    GTEST_SKIP();
#endif
}

// A NaN in one channel leaves every other channel bit-identical, in every family.
TEST(Fft, LanesAreIsolated)
{
    const int n = 1536, bins = n / 2 + 1;
    for (auto [C, outOffset] : {std::pair{88, 0}, std::pair{84, 0}, std::pair{84, 1}})
    {
        FFT fft(n, C);
        auto x = randomSignal(n, C, 7);
        Aligned<float> in(x.size());
        std::copy(x.begin(), x.end(), in.data());
        Aligned<cf> clean(size_t(bins) * C, outOffset), dirty(size_t(bins) * C, outOffset);
        fft.forward(in.data(), clean.data());
        // Channel 13 lies in the group 8 to 15 when lanes go by 8, and in 12 to 15 when they go by
        // 4, so it has neighbours in the same vector that must not change.
        in[size_t(100) * C + 13] = std::nanf("");
        fft.forward(in.data(), dirty.data());
        for (int k = 0; k < bins; ++k)
            for (int c = 0; c < C; ++c)
                if (c != 13)
                {
                    ASSERT_TRUE(sameBits(&clean[size_t(k) * C + c], &dirty[size_t(k) * C + c], sizeof(cf)));
                }
        // Shows that the NaN did reach the transform; otherwise the comparison above would pass
        // without testing anything. Each bin sums over all frames, so another bin would serve as
        // well.
        EXPECT_TRUE(std::isnan(dirty[size_t(5) * C + 13].real()));
    }
}

TEST(Fft, PackedFormsMatchComplexForms)
{
    for (int n : {1, 2, 12, 28, 49, 199, 1600})
    {
        const int C = 4, bins = n / 2 + 1;
        FFT fft(n, C);
        auto x = randomSignal(n, C, 3);
        const auto xCopy = x;
        std::vector<float> hc(x.size()), back(x.size());
        std::vector<cf> X(size_t(bins) * C);
        fft.forwardPacked(x.data(), hc.data());
        fft.forward(x.data(), X.data());
        EXPECT_EQ(x, xCopy);
        for (int c = 0; c < C; ++c)
        {
            EXPECT_EQ(hc[c], X[c].real());
            // Packed rows are r0, r1, i1, r2, i2, ...: bin k has its real part at row 2k - 1 and
            // its imaginary part at 2k. For n = 12, k runs to 6 and r6 is the last row, 11, with
            // no imaginary row after it; an odd n such as 49 ends with i24 at row 48.
            for (int k = 1; 2 * k < n + 1 && 2 * k - 1 < n; ++k)
            {
                EXPECT_EQ(hc[size_t(2 * k - 1) * C + c], X[size_t(k) * C + c].real());
                if (2 * k < n)
                {
                    EXPECT_EQ(hc[size_t(2 * k) * C + c], X[size_t(k) * C + c].imag());
                }
            }
        }
        const auto hcCopy = hc;
        fft.inversePacked(hc.data(), back.data());
        EXPECT_EQ(hc, hcCopy);
        std::vector<float> back2(x.size());
        fft.inverse(X.data(), back2.data());
        EXPECT_EQ(back, back2) << n;
        if (n == 1)
        {
            EXPECT_EQ(back, x);
        }
    }
}

TEST(Fft, SizeZeroAndResize)
{
    FFT empty; // size 0, one channel
    EXPECT_EQ(empty.getSize(), 0);
    EXPECT_EQ(empty.getNumChannels(), 1);
    float x[4] = {1, 2, 3, 4};
    cf X[4] = {cf(9, 9), cf(9, 9), cf(9, 9), cf(9, 9)};
    empty.forward(x, X);
    empty.inverse(X, x);
    EXPECT_EQ(X[0], cf(9, 9));
    EXPECT_EQ(x[0], 1.0f);

    FFT f(0, 88);
    f.forward(x, X); // size 0 with channels: nothing
    // A channel count of 0 keeps the current one, here 88; setNumChannels in turn keeps the size.
    f.resize(96, 0);
    EXPECT_EQ(f.getSize(), 96);
    EXPECT_EQ(f.getNumChannels(), 88);
    f.setNumChannels(4);
    EXPECT_EQ(f.getSize(), 96);
    EXPECT_EQ(f.getNumChannels(), 4);
    f.resize(12, 1);
    float y[12] = {1};
    cf Y[7];
    f.forward(y, Y);
    for (const cf& v : Y)
        EXPECT_EQ(v, cf(1, 0));

    FFT g(1536, 88);
    FFT h(g); // fresh object of the same dimensions
    EXPECT_EQ(h.getSize(), 1536);
    EXPECT_EQ(h.getNumChannels(), 88);
}

// A one-frame transform has no work buffers: the padded forward takes its one row directly.
TEST(Fft, PaddedForwardOfOneFrame)
{
    const float rows[2][4] = {{0.5f, -2.0f, 7.0f, 9.0f}, {1, 1, 1, 1}};
    for (int C : {1, 3})
    {
        FFT f(1, C);
        std::vector<cf> X(C, cf(5, 5));
        // The row holds 4 floats, of which 2 are valid. With C = 3 the third output must be 0, not
        // the 7 stored there; with C = 1 the valid count exceeds the channels and the one output
        // is 0.5.
        f.forwardPadded(rows[0], 4, 2, 0, 1, X.data());
        for (int c = 0; c < C; ++c)
            EXPECT_EQ(X[c], cf(c < 2 ? rows[0][c] : 0.0f, 0)) << C << " " << c;
        f.forwardPadded(rows[0], 4, 2, 1, 1, X.data()); // the row lies past the frame
        for (int c = 0; c < C; ++c)
            EXPECT_EQ(X[c], cf(0, 0)) << C << " " << c;
    }
}

// The zero-padded transform gives the bits of forward() on the written-out window, whatever
// the lane groups (16 lanes where the CPU has AVX-512F, else 8, 4 or 1): windows with the
// block at either end, cut by the frame, and with fewer channels read than the object has.
TEST(Fft, PaddedForwardMatchesTheWindowInEveryGrouping)
{
    // Row 0 of the block falls on frame first, which may be negative; rows that land outside
    // frames 0 to n - 1 are dropped, and columns from channels on count as zero.
    struct Case
    {
        int n, first, rows, channels;
    };
    // At first = 1200, rows 0 to 335 of the 900 land inside the 1536 frames; at first = -30, rows
    // 30 to 99 land on frames 0 to 69; 555 + 1045 = 1600 ends exactly on the last frame.
    const Case cases[] = {{1536, 21, 1024, 84}, {1536, 0, 1536, 88},   {1536, 1200, 900, 84},
                          {1536, -30, 100, 13}, {1600, 555, 1045, 84}, {1296, 1, 1000, 88},
                          {486, 100, 200, 84},  {199, 3, 150, 84},     {96, 40, 56, 1}};
    for (const Case& k : cases)
    {
        for (int C : {88, 84, 8})
        {
            const int n = k.n, bins = n / 2 + 1, channels = std::min(k.channels, C);
            auto block = randomSignal(std::max(k.rows, 1), C, unsigned(7 * n + C));
            for (int t = 0; t < k.rows; t += 7)
                block[size_t(t) * C] = -0.0f; // signed zeros keep their sign through both paths
            Aligned<float> window(size_t(n) * C);
            for (int t = 0; t < n; ++t)
                for (int c = 0; c < C; ++c)
                {
                    const int r = t - k.first;
                    window[size_t(t) * C + c] = r >= 0 && r < k.rows && c < channels ? block[size_t(r) * C + c] : 0.0f;
                }
            Aligned<cf> want(size_t(bins) * C), got(size_t(bins) * C);
            FFT f(n, C);
            f.forward(window.data(), want.data());
            f.forwardPadded(block.data(), C, channels, k.first, k.rows, got.data());
            EXPECT_TRUE(sameBits(want.data(), got.data(), size_t(bins) * C * sizeof(cf)))
                << "n=" << n << " C=" << C << " first=" << k.first;
        }
    }
}

// The 16-lane build gives, lane for lane, the bits of two 8-lane groups.
TEST(Fft, SixteenLanePaddedGroupsMatchEightLaneOnes)
{
    using namespace dorvik::fftk;
    if (kernels().forwardPadded16 == nullptr)
        GTEST_SKIP() << "no 16-lane kernels on this CPU";
    for (int n : {1536, 1600, 1296, 486, 199, 96})
        for (int valid : {16, 11, 0})
        {
            // Three columns beyond the 16 lanes keep their (7, 7) in both results, so the
            // comparison of whole buffers also catches writes past the group.
            const int S = 19, bins = n / 2 + 1, first = n / 5, rows = n / 2;
            dorvik::FftPlan p16(n, S, 16), p8(n, S, 8);
            const auto x = randomSignal(rows, S, unsigned(n + valid));
            std::vector<cf> X16(size_t(bins) * S, cf(7, 7)), X8(X16);
            p16.forwardPadded(x.data(), S, valid, first, rows, X16.data());
            // The valid count is split over the two groups: 11 becomes 8 and 3, 16 becomes 8 and
            // 8, and 0 leaves both with zero input.
            p8.forwardPadded(x.data(), S, std::min(valid, 8), first, rows, X8.data());
            p8.forwardPadded(x.data() + 8, S, std::max(valid - 8, 0), first, rows, X8.data() + 8);
            EXPECT_TRUE(sameBits(X16.data(), X8.data(), X16.size() * sizeof(cf))) << n << " " << valid;
        }
}

TEST(Fft, BadDimensionsAreErrors)
{
    EXPECT_THROW(FFT(-1, 1), std::invalid_argument);
    EXPECT_THROW(FFT(16, -2), std::invalid_argument);
    EXPECT_THROW(FFT(1 << 24, 128), std::invalid_argument); // 2^31 floats
    FFT f(16, 2);
    // 2^28 * 8 is again 2^31 values. The dimensions have to be checked before the old state is
    // given up, since the object must still have size 16 afterwards.
    EXPECT_THROW(f.resize(1 << 28, 8), std::invalid_argument);
    EXPECT_EQ(f.getSize(), 16); // unchanged
    EXPECT_THROW(f.resize(-4), std::invalid_argument);
}

TEST(Fft, FailedAllocationLeavesAnEmptyObjectThatResizesLater)
{
    FFT f(96, 8);
    gFailAligned = true;
    try
    {
        f.resize(1536, 8);
        FAIL() << "no exception";
    }
    catch (const char* what)
    {
        EXPECT_STREQ(what, "No memory");
    }
    // A failed resize drops the size to 0 but keeps the channel count, so the object stays usable
    // as an empty one and can be resized again once memory is available.
    EXPECT_EQ(f.getSize(), 0);
    EXPECT_EQ(f.getNumChannels(), 8);
    std::vector<float> x(1536 * 8, 0.0f);
    std::vector<cf> X(769 * 8, cf(5, 5));
    f.forward(x.data(), X.data()); // empty: does nothing
    EXPECT_EQ(X[0], cf(5, 5));
    f.resize(1536, 8);
    for (int c = 0; c < 8; ++c)
        x[c] = 1.0f;
    f.forward(x.data(), X.data());
    for (const cf& v : X)
        ASSERT_EQ(v, cf(1, 0));
}

TEST(Fft, TransformsAllocateNothing)
{
    const int n = 1536, C = 88;
    FFT fft(n, C);
    Aligned<float> in(size_t(n) * C), out(size_t(n) * C);
    Aligned<cf> spec(size_t(n / 2 + 1) * C), spec2(size_t(n / 2 + 1) * C, 1);
    FFT one(199, 1);
    std::vector<float> x(199, 0.5f), y(199);
    std::vector<cf> s(100);
    fft.forward(in.data(), spec.data());
    const long before = gAllocations;
    for (int i = 0; i < 20; ++i)
    {
        fft.forward(in.data(), spec.data());
        fft.inverse(spec.data(), out.data());
        fft.forward(in.data(), spec2.data()); // single lanes
        fft.inverse(spec2.data(), out.data());
        one.forward(x.data(), s.data());
        one.inverse(s.data(), y.data());
    }
    EXPECT_EQ(gAllocations - before, 0);

    // A pool with four threads grows the per-thread plans once; then nothing either.
    dorvik::ParallelPool pool(4);
    fft.forward(in.data(), spec.data(), pool);
    const long before4 = gAllocations;
    for (int i = 0; i < 20; ++i)
    {
        fft.forward(in.data(), spec.data(), pool);
        fft.inverse(spec.data(), out.data(), pool);
    }
    // The counter covers the whole process, so allocations made on the pool's threads would be
    // seen here too.
    EXPECT_EQ(gAllocations - before4, 0);
}

TEST(Fft, MultiThreadedPoolGivesTheSameBits)
{
    const int n = 486, C = 88, bins = n / 2 + 1;
    FFT a(n, C), b(n, C);
    auto x = randomSignal(n, C, 11);
    Aligned<float> in(x.size());
    std::copy(x.begin(), x.end(), in.data());
    Aligned<cf> s1(size_t(bins) * C), s2(size_t(bins) * C);
    a.forward(in.data(), s1.data());
    dorvik::ParallelPool pool(3);
    for (int rep = 0; rep < 5; ++rep)
    {
        b.forward(in.data(), s2.data(), pool);
        ASSERT_TRUE(sameBits(s1.data(), s2.data(), size_t(bins) * C * sizeof(cf)));
    }

    // Plans reserved for two threads, then a pool of seven: the lane groups run on the two
    // plans, with the same bits and no allocation (the padded form's first transform on one
    // thread gives the 16-lane plans their buffers).
    FFT r(n, C);
    r.reservePlans(2);
    Aligned<cf> s3(size_t(bins) * C), s4(size_t(bins) * C);
    Aligned<float> back1(size_t(n) * C), back3(size_t(n) * C);
    r.forwardPadded(in.data(), C, C, 0, n, s4.data());
    a.inverse(s1.data(), back1.data());
    dorvik::ParallelPool big(7);
    const long before = gAllocations;
    for (int rep = 0; rep < 3; ++rep)
    {
        r.forward(in.data(), s3.data(), big);
        r.inverse(s3.data(), back3.data(), big);
        // With first = 0, rows = n and all channels valid the padded form equals the plain one, so
        // s4 can be held against s1.
        r.forwardPadded(in.data(), C, C, 0, n, s4.data(), big);
    }
    EXPECT_EQ(gAllocations - before, 0);
    EXPECT_TRUE(sameBits(s1.data(), s3.data(), size_t(bins) * C * sizeof(cf)));
    EXPECT_TRUE(sameBits(s1.data(), s4.data(), size_t(bins) * C * sizeof(cf)));
    EXPECT_TRUE(sameBits(back1.data(), back3.data(), size_t(n) * C * sizeof(float)));
}

TEST(FftPlan, FactorsAndTwiddles)
{
    using P = dorvik::FftPlan;
    // Fours are taken out first, a single remaining 2 goes to the front, and the odd primes
    // follow: 96 = 4 * 4 * 6 becomes 2, 4, 4, 3.
    EXPECT_EQ(P::factorize(1600), (std::vector<int>{4, 4, 4, 5, 5}));
    EXPECT_EQ(P::factorize(96), (std::vector<int>{2, 4, 4, 3}));
    EXPECT_EQ(P::factorize(199), (std::vector<int>{199}));
    EXPECT_EQ(P::factorize(28), (std::vector<int>{4, 7}));
    EXPECT_EQ(P::factorize(49), (std::vector<int>{7, 7}));
    EXPECT_EQ(P::factorize(1536), (std::vector<int>{2, 4, 4, 4, 4, 3}));
    EXPECT_EQ(P::factorize(12), (std::vector<int>{4, 3}));
    EXPECT_EQ(P::factorize(1), (std::vector<int>{}));
    // The largest int is prime and must come back whole. Trying divisors up to its square root,
    // about 46341, must not square them in int, because 46341 * 46341 no longer fits.
    EXPECT_EQ(P::factorize(2147483647), (std::vector<int>{2147483647}));
    EXPECT_EQ(P::factorize(2 * 3 * 7 * 11 * 13), (std::vector<int>{2, 3, 7, 11, 13}));

    P plan(12, 1, 1);
    const float argh = 6.2831855f / 12.0f;
    // Angles are built in float, then cosine and sine are taken in double and rounded. The checks
    // in the loop ask for equality, so these steps must round just as the plan's do.
    auto cs = [](float a) { return std::pair{float(std::cos(double(a))), float(std::sin(double(a)))}; };
    const float* w = plan.getTwiddles();
    // Factor 4 (l1 = 1, ido = 3): j = 1, 2, 3 at entries 0, 3, 6.
    for (int j = 1; j <= 3; ++j)
    {
        const auto [c, s] = cs(1.0f * (float(j) * argh));
        // Run j starts at 3 * (j - 1), the same layout as wa in the pass tests: j = 2 stands for
        // 60 degrees and sits at entry 3, j = 3 for 90 degrees and sits at 6, which is why w[7] is
        // a sine near 1.
        EXPECT_EQ(w[3 * (j - 1)], c) << j;
        EXPECT_EQ(w[3 * (j - 1) + 1], s) << j;
    }
    EXPECT_NEAR(w[0], std::cos(M_PI / 6), 1e-7);
    EXPECT_NEAR(w[7], 1.0, 1e-7);
}

TEST(NextFftSize, Examples)
{
    // For positive n the result is the smallest number >= n with no prime factor but 2 and 3: 5
    // goes to 6, 25 to 27, and 1537 passes over 1600 to 1728 = 2^6 * 3^3. Zero and negative n come
    // back unchanged.
    const std::pair<int, int> table[] = {{0, 0},
                                         {1, 1},
                                         {2, 2},
                                         {5, 6},
                                         {7, 8},
                                         {10, 12},
                                         {17, 18},
                                         {25, 27},
                                         {100, 108},
                                         {1000, 1024},
                                         {1520, 1536},
                                         {1537, 1728},
                                         {4097, 4374},
                                         {1536, 1536},
                                         {-5, -5},
                                         {2066242608, 2066242608},
                                         {1934917633, 2038431744},
                                         {2038431745, 2066242608}};
    for (auto [n, m] : table)
        EXPECT_EQ(dorvik::nextFftSize(n), m) << n;
    // 2066242608 = 2^4 * 3^17 is the largest such number an int can hold, the next being 2^31, so
    // a larger n has no answer and must throw.
    EXPECT_THROW(dorvik::nextFftSize(2066242609), std::invalid_argument);
}
