// Radix passes against worked examples, bit for bit, in every lane family and in every
// kernel build (baseline and, where the CPU has it, AVX2).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fft/FftKernels.h"

using namespace dorvik::fftk;

namespace
{

// The AVX2 set joins only after the run-time check, because calling its kernels on a CPU without
// those instructions would end the test with an illegal instruction.
std::vector<const KernelSet*> kernelSets()
{
    std::vector<const KernelSet*> sets{&baselineKernels()};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        sets.push_back(&avx2Kernels());
#endif
    return sets;
}

// Fills lanes that a pass must leave alone. No case has this value in its input or its expected
// output, so a stray write shows up as a changed lane.
constexpr float kSentinel = 12345.678f;

// One pass with its input and the result wanted. in and expected each hold ip * ido * l1 values,
// one per row; runCase copies each value across the lanes under test.
struct Case
{
    std::string name;
    bool inverse;
    int ip, ido, l1;
    std::vector<float> wa; // runs of ido floats
    std::vector<float> in, expected;
};

std::vector<float> iota(int n)
{
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = float(i + 1);
    return v;
}

// Twiddle runs of ido floats with the given leading pairs.
std::vector<float> runs(int ido, std::vector<std::vector<float>> heads)
{
    // Entries past each leading pair, and 32 more after the last run, hold 999, so a pass that
    // uses a twiddle the case did not set lands far from the expected result. runs(4, {{0.5f,
    // 0.25f}}) gives 36 floats: 0.5, 0.25, then 999.
    std::vector<float> wa(heads.size() * ido + 32, 999.0f);
    for (size_t q = 0; q < heads.size(); ++q)
        for (size_t i = 0; i < heads[q].size(); ++i)
            wa[q * ido + i] = heads[q][i];
    return wa;
}

std::vector<Case> cases()
{
    const float m0 = -0.0f;
    // Cosine and sine of one fifth of a turn (0.309017, 0.951057) and of two fifths (-0.809017,
    // 0.587785). A unit at row 1 has the bins cos(2 pi k / 5) - i sin(2 pi k / 5), so "r5 fwd e1"
    // expects the sines negated.
    const float tr11 = std::bit_cast<float>(0x3E9E377Au), ti11 = std::bit_cast<float>(0x3F737871u);
    const float tr12 = std::bit_cast<float>(0xBF4F1BBDu), ti12 = std::bit_cast<float>(0x3F167918u);
    // 2^-24 is half the step from 1 to the next float, one1. Added to 1 one after the other, two
    // such terms each round back to 1; added together first they make 2^-23 and reach one1. The
    // two grouping cases therefore fix the order of additions. The inverse counts each input bin
    // twice, so it starts from 2^-25.
    const float e24 = std::ldexp(1.0f, -24), e25 = std::ldexp(1.0f, -25);
    const float one1 = std::bit_cast<float>(0x3F800001u);
    // Traced in "r2 fwd ido4": rows 5 and 6 hold 6 and 7, and the pair turns them into 0.5 * 6 +
    // 0.25 * 7 = 4.75 and 0.5 * 7 - 0.25 * 6 = 2. Rows 1 and 5 of the result are then 2 + 4.75 =
    // 6.75 and 2 - 4.75 = -2.75.
    auto w2 = runs(4, {{0.5f, 0.25f}});
    auto w3 = runs(3, {{0.5f, 0.25f}, {0.25f, -0.5f}});
    auto w4a = runs(4, {{0.5f, 0.25f}, {0.75f, -0.5f}, {-0.25f, 0.125f}});
    auto w4b = runs(3, {{0.5f, 0.25f}, {0.75f, -0.5f}, {-0.25f, 0.125f}});
    // With only positive twiddles the products of +0 inputs stay +0, so a -0 in the expected rows
    // comes from the arithmetic of the pass, not from the sign of a twiddle.
    auto w4p = runs(4, {{0.5f, 0.25f}, {0.75f, 0.5f}, {0.25f, 0.125f}});
    auto w5 = runs(3, {{0.5f, 0.25f}, {0.25f, -0.5f}, {-0.5f, 0.75f}, {0.75f, 0.5f}});
    std::vector<float> none(32, 999.0f);
    // With ido = l1 = 1 forward results are packed as r0, r1, i1, r2, ...: {1, 2, 3, 4} gives r0 =
    // 10, r1 = 1 - 3 = -2, i1 = 4 - 2 = 2 and r2 = 1 - 2 + 3 - 4 = -2. The inverse does not
    // divide, so it turns these into 4 times the input.
    return {
        {"r2 fwd ido1 a", false, 2, 1, 1, none, {1, 0}, {1, 1}},
        {"r2 fwd ido1 b", false, 2, 1, 1, none, {0, 1}, {1, -1}},
        {"r2 inv ido1 a", true, 2, 1, 1, none, {1, 1}, {2, 0}},
        {"r2 inv ido1 b", true, 2, 1, 1, none, {1, -1}, {0, 2}},
        {"r2 fwd ido4", false, 2, 4, 1, w2, iota(8), {6, 6.75f, 5, 4, -8, -2.75f, -1, -4}},
        {"r2 inv ido4", true, 2, 4, 1, w2, iota(8), {9, 8, -4, 8, -7, -4.5f, 4, -10}},
        {"r2 fwd ido2", false, 2, 2, 1, none, {1, 2, 3, 4}, {4, 2, -4, -2}},
        {"r2 inv ido2", true, 2, 2, 1, none, {4, 2, -4, -2}, {2, 4, 6, 8}},
        {"r2 fwd -0", false, 2, 2, 1, none, {1, 2, 3, 0}, {4, 2, m0, -2}},
        {"r2 inv -0", true, 2, 2, 1, none, {1, 2, 0, 5}, {6, 4, -4, m0}},
        {"r3 fwd e0", false, 3, 1, 1, none, {1, 0, 0}, {1, 1, 0}},
        {"r3 fwd e1", false, 3, 1, 1, none, {0, 1, 0}, {1, -0.5f, -0.8660254f}},
        {"r3 fwd e2", false, 3, 1, 1, none, {0, 0, 1}, {1, -0.5f, 0.8660254f}},
        {"r3 fwd ones", false, 3, 1, 1, none, {1, 1, 1}, {3, 0, 0}},
        {"r3 inv e0", true, 3, 1, 1, none, {1, 1, 0}, {3, 0, 0}},
        {"r3 inv e1", true, 3, 1, 1, none, {1, -0.5f, -0.8660254f}, {0, 3, 0}},
        {"r3 inv e2", true, 3, 1, 1, none, {1, -0.5f, 0.8660254f}, {0, 0, 3}},
        {"r3 inv ones", true, 3, 1, 1, none, {3, 0, 0}, {3, 3, 3}},
        {"r3 fwd ido3",
         false,
         3,
         3,
         1,
         w3,
         iota(9),
         {12, 3.5f, 11, 5.1471143f, -4.629165f, -4.5f, 2.598076f, -2.6471143f, -6.629165f}},
        {"r3 inv ido3",
         true,
         3,
         3,
         1,
         w3,
         iota(9),
         {13, 14, 7, -17.124355f, -9.178204f, -1.7990379f, 7.1243553f, 0.79903805f, -4.678203f}},
        {"r4 fwd ido1", false, 4, 1, 1, none, {1, 2, 3, 4}, {10, -2, 2, -2}},
        {"r4 inv ido1", true, 4, 1, 1, none, {10, -2, 2, -2}, {4, 8, 12, 16}},
        {"r4 fwd l1=2", false, 4, 1, 2, none, iota(8), {16, -4, 4, -4, 20, -4, 4, -4}},
        {"r4 inv l1=2", true, 4, 1, 2, none, iota(8), {9, 25, -9, -17, 1, 1, 3, 11}},
        {"r4 fwd ido4",
         false,
         4,
         4,
         1,
         w4a,
         iota(16),
         {28, 7.125f, 12.75f, -1.6568542f, -28.970562f, -7.5f, 3.875f, -8, 8, 7.5f, -16.625f, 9.656855f, -4.970562f,
          0.875f, -19.75f, -8}},
        {"r4 inv ido4",
         true,
         4,
         4,
         1,
         w4a,
         iota(16),
         {33, 32, -8, 32, -33, -20.5f, 3.5f, -36.76955f, 1, -8, -12, 16, 3, -3.25f, -2.75f, -14.142136f}},
        {"r4 fwd ido3",
         false,
         4,
         3,
         1,
         w4b,
         iota(12),
         {22, 6.25f, 11.125f, -5.625f, 2.5f, -6, 6, 6.625f, -13, 0.75f, -16.375f, -6}},
        {"r4 inv ido3", true, 4, 3, 1, w4b, iota(12), {25, 24, -4, -25, -15.5f, 3.5f, 1, -6, -9, 3, -2.75f, -1.75f}},
        {"r4 fwd -0 ido4",
         false,
         4,
         4,
         1,
         w4p,
         std::vector<float>(16, 0.0f),
         {0, 0, 0, 0, m0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"r4 inv -0 ido4",
         true,
         4,
         4,
         1,
         w4p,
         std::vector<float>(16, 0.0f),
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, m0}},
        {"r4 fwd -0 ido2", false, 4, 2, 1, none, std::vector<float>(8, 0.0f), {0, 0, m0, 0, 0, 0, 0, 0}},
        {"r4 inv -0 ido2", true, 4, 2, 1, none, std::vector<float>(8, 0.0f), {0, 0, 0, 0, 0, 0, 0, m0}},
        {"r5 fwd e0", false, 5, 1, 1, none, {1, 0, 0, 0, 0}, {1, 1, 0, 1, 0}},
        {"r5 fwd e1", false, 5, 1, 1, none, {0, 1, 0, 0, 0}, {1, tr11, -ti11, tr12, -ti12}},
        {"r5 inv e0", true, 5, 1, 1, none, {1, 1, 0, 1, 0}, {5, 0, 0, 0, 0}},
        {"r5 inv e1", true, 5, 1, 1, none, {1, tr11, -ti11, tr12, -ti12}, {0, 5, 0, 0, 0}},
        {"r5 fwd grouping", false, 5, 1, 1, none, {1, e24, e24, 0, 0}, {one1, 1, NAN, 1, NAN}},
        {"r5 inv grouping", true, 5, 1, 1, none, {1, e25, 0, e25, 0}, {one1, 1, 1, 1, 1}},
        {"r5 fwd ido3",
         false,
         5,
         3,
         1,
         w5,
         iota(15),
         {35, 25, 1, -1.6825991f, 5.5152655f, -7.5f, 10.322865f, 17.661312f, 28.16774f, 5.4767647f, 6.848892f, -7.5f,
          2.4368975f, -36.45548f, -1.8035841f}},
        {"r5 inv ido3",
         true,
         5,
         3,
         1,
         w5,
         iota(15),
         {37, 38, 11, -43.305412f, -22.941547f, -6.9986696f, 15.206682f, 3.825128f, -8.216613f, -17.790274f, 6.5553226f,
          -13.819247f, 13.889004f, 13.744436f, 3.5779767f}},
    };
}

// Runs one pass on lanes [offset, offset + W) of arrays with row stride S, every lane
// holding the case's input; the other lanes hold a sentinel that must survive. W = allLanes
// runs the all-channel family on all S lanes, its scratch full of NaNs.
void runCase(const KernelSet& ks, int W, int S, int offset, const Case& c)
{
    // The family has to be looked up before W changes: allLanes is a marker, and S in its place
    // would ask for a family by width.
    const int family = laneIndex(W);
    if (W == allLanes)
        W = S;
    const int rows = static_cast<int>(c.in.size());
    std::vector<float> a(rows * S, kSentinel), b(rows * S, kSentinel);
    std::vector<float> scratch(scratchVectors * S, std::nanf(""));
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < W; ++j)
            a[r * S + offset + j] = c.in[r];
    const std::vector<float> before = a;
    // Both buffers start at the lane offset but keep the full row stride S. The two zeros take the
    // places of the cosine and sine that GenericPass hands to its passes.
    ks.pass[family](c.inverse, c.ip, c.ido, c.l1, Buf{a.data() + offset, S}, Buf{b.data() + offset, S}, c.wa.data(),
                    0.0f, 0.0f, scratch.data());
    EXPECT_EQ(a, before) << c.name << ": input changed";
    for (int r = 0; r < rows; ++r)
    {
        for (int j = 0; j < S; ++j)
        {
            const bool mine = j >= offset && j < offset + W;
            const float want = mine ? c.expected[r] : kSentinel;
            if (std::isnan(want))
                continue; // not pinned down by the example
            // Comparing bits tells -0 from +0, which == would treat as equal; several cases expect
            // -0 in one row.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(b[r * S + j]), std::bit_cast<std::uint32_t>(want))
                << c.name << " W=" << W << " row " << r << " lane " << j << ": " << b[r * S + j] << " want " << want;
        }
    }
}

} // namespace

TEST(FftPasses, ConstantsHaveTheirBitPatterns)
{
    // The radix-3 cases write this constant as a decimal literal and compare bits, so they rely on
    // the literal rounding to exactly this float.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(0.8660254f), 0x3F5DB3D7u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(-0.8660254f), 0xBF5DB3D7u);
}

TEST(FftPasses, WorkedExamplesInEveryFamilyAndBuild)
{
    for (const KernelSet* ks : kernelSets())
        for (const Case& c : cases())
        {
            runCase(*ks, 1, 1, 0, c);
            // Lane 3 of 5 leaves sentinels on both sides of the group, which runs with S equal to
            // W cannot do.
            runCase(*ks, 1, 5, 3, c);
            runCase(*ks, 4, 4, 0, c);
            runCase(*ks, 4, 12, 4, c);
            runCase(*ks, 8, 8, 0, c);
            runCase(*ks, 8, 16, 8, c);
            runCase(*ks, 8, 11, 1, c); // only float-aligned
            runCase(*ks, allLanes, 11, 0, c);
            runCase(*ks, allLanes, 1, 0, c);
        }
}

// With no lanes an all-channel pass touches nothing: every buffer keeps its sentinels.
TEST(FftPasses, AllChannelPassWithoutLanesWritesNothing)
{
    for (const KernelSet* ks : kernelSets())
        for (const Case& c : cases())
        {
            // There is one float per row although the stride is 0, so a pass that wrote even one
            // lane would hit a sentinel.
            std::vector<float> a(c.in.size(), kSentinel), b(c.in.size(), kSentinel), scratch(8, kSentinel);
            ks->pass[laneIndex(allLanes)](c.inverse, c.ip, c.ido, c.l1, Buf{a.data(), 0}, Buf{b.data(), 0}, c.wa.data(),
                                          0.0f, 0.0f, scratch.data());
            for (float v : a)
                EXPECT_EQ(v, kSentinel) << c.name;
            for (float v : b)
                EXPECT_EQ(v, kSentinel) << c.name;
        }
}

// Generic passes with ido = l1 = 1, for ip = 7 and 199.
class GenericPass : public ::testing::TestWithParam<int>
{};

TEST_P(GenericPass, ImpulseAndSymmetries)
{
    const int ip = GetParam();
    const float arg = 6.2831855f / float(ip);
    const float dcp = float(std::cos(double(arg))), dsp = float(std::sin(double(arg)));
    const KernelSet& ks = baselineKernels();
    std::vector<float> wa(32), a(ip), b(ip);

    // Forward of x = (1, 0, ...): r_m = 1 exactly, i_m = +0; input read from the second buffer.
    std::fill(a.begin(), a.end(), kSentinel);
    std::fill(b.begin(), b.end(), 0.0f);
    b[0] = 1;
    ks.pass[0](false, ip, 1, 1, Buf{a.data(), 1}, Buf{b.data(), 1}, wa.data(), dcp, dsp, nullptr);
    EXPECT_EQ(a[0], 1.0f);
    for (int m = 1; 2 * m < ip; ++m)
    {
        EXPECT_EQ(a[2 * m - 1], 1.0f) << m;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a[2 * m]), 0u) << m;
    }
    // Inverse of (1, 0, ...): exactly 1 everywhere, result in the second buffer.
    std::fill(a.begin(), a.end(), 0.0f);
    std::fill(b.begin(), b.end(), kSentinel);
    a[0] = 1;
    ks.pass[0](true, ip, 1, 1, Buf{a.data(), 1}, Buf{b.data(), 1}, wa.data(), dcp, dsp, nullptr);
    for (int t = 0; t < ip; ++t)
        EXPECT_EQ(b[t], 1.0f) << t;

    // Inverse with only real inputs is exactly symmetric; with only imaginary ones
    // exactly antisymmetric with element 0 zero.
    for (int imag = 0; imag < 2; ++imag)
    {
        std::fill(a.begin(), a.end(), 0.0f);
        // Bin m has its real part at row 2m - 1 and its imaginary part at 2m, so for ip = 7 imag =
        // 0 fills rows 1, 3, 5 and imag = 1 fills rows 2, 4, 6.
        for (int m = 1; 2 * m < ip; ++m)
            a[2 * m - 1 + imag] = std::sin(0.37f * m) * 0.9f;
        if (!imag)
            a[0] = 0.25f;
        ks.pass[0](true, ip, 1, 1, Buf{a.data(), 1}, Buf{b.data(), 1}, wa.data(), dcp, dsp, nullptr);
        if (imag)
        {
            EXPECT_EQ(b[0], 0.0f);
        }
        // cos(2 pi m t / ip) is the same at t and ip - t, while the sine changes sign; for ip = 7
        // this pairs rows 1 and 6, 2 and 5, 3 and 4.
        for (int t = 1; t < ip; ++t)
            EXPECT_EQ(b[t], imag ? -b[ip - t] : b[ip - t]) << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Primes, GenericPass, ::testing::Values(7, 199));
