// The lane groups of IirCascadeBank give bit for bit the samples and state of
// running every channel's cascade on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/dsp/FilterDesign.h"

using namespace dorvik;

namespace
{

// Output cascades: as in one Output (LFE low-pass on some channels, high-pass on
// the others, all of the same length), or of mixed structures: with the integrator
// section, low cut only (fewer sections), longer crossovers, none.
IirCascade cascadeFor(int b, bool mixed)
{
    IirCascade c;
    // With mixed false all channels share the same design numbers and differ only in the flag set
    // by b % 5 == 3: of 11 channels, 3 and 8 have it; of 1 or 3 channels, none.
    if (!mixed)
    {
        c.build(designOutputFilter(80, 120, 4, b % 5 == 3, 1000, 96000).toSections());
        return c;
    }
    switch (b % 8)
    {
    case 0:
        c.build(designOutputFilter(80, 120, 4, true, 0, 96000).toSections());
        break;
    case 1:
    case 4:
        c.build(designOutputFilter(80, 120, 4, false, 0, 96000).toSections());
        break;
    case 2:
        c.build(designOutputFilter(80, 120, 4, false, 1000, 96000).toSections());
        break;
    case 3:
        c.build(designOutputFilter(80, 120, 4, true, 1000, 96000).toSections());
        break;
    case 5:
        c.build(designOutputFilter(40, 0, 0, false, 0, 96000).toSections());
        break;
    case 6:
        // Channels 6 and 22 get no sections at all, 14 and 30 the longer crossover, so 11 channels
        // include one empty cascade and 32 include two.
        c.build(b % 16 != 6 ? designOutputFilter(30, 200, 8, false, 0, 96000).toSections() : std::vector<double>{});
        break;
    default:
        c.build(designOutputFilter(30, 200, 16, true, 1000, 96000).toSections());
    }
    return c;
}

bool sameBits(const std::vector<float>& x, const std::vector<float>& y)
{
    // Bytes are compared because == would take -0 and 0 as equal and a NaN as unequal to itself.
    // Empty vectors skip memcmp, since their data() may be null.
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
}

bool sameState(const IirCascade& x, const IirCascade& y)
{
    if (x.sections.size() != y.sections.size())
        return false;
    for (size_t s = 0; s < x.sections.size(); ++s)
    {
        const std::vector<double>& a = x.sections[s].state;
        const std::vector<double>& b = y.sections[s].state;
        if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) != 0)
            return false;
    }
    return true;
}

} // namespace

TEST(IirCascadeBank, LaneGroupsEqualCascadesRunAlone)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<IirPath> paths{IirPath::scalar, IirPath::sse2};
    for (IirPath p : {IirPath::avx2, IirPath::avx512})
        if (IirCascadeBank::supported(p))
            paths.push_back(p);
    for (IirPath path : paths)
        for (bool mixed : {false, true})
            for (int B : {1, 3, 5, 11, 32})
            {
                SCOPED_TRACE(testing::Message()
                             << "path " << int(path) << (mixed ? ", mixed, " : ", ") << B << " channels");
                std::vector<IirCascade> alone;
                for (int b = 0; b < B; ++b)
                    alone.push_back(cascadeFor(b, mixed));
                IirCascadeBank bank;
                bank.build(alone, path);
                ASSERT_EQ(bank.channels(), B);
                // Channels 0 and 1 differ only in the low-pass flag even when mixed, so 3 channels
                // must fit in at most 2 jobs on a vector path.
                if (path != IirPath::scalar && B >= 3)
                {
                    EXPECT_LT(bank.jobs(), B); // lanes shared
                }
                for (int b = 0; mixed && b < B; ++b)
                { // the others start from zero state
                    const float level = 0.01f * float(b % 5) - 0.02f;
                    alone[size_t(b)].settle(level);
                    bank.settle(b, level);
                }
                // The seed leaves out the path, so every path filters the same noise; 5 mixed
                // channels use seed 105.
                std::mt19937 rng(unsigned(B + 100 * mixed));
                std::normal_distribution<float> noise(0, 0.3f);
                // State carries over between blocks, so the later ones also test resuming. Lengths
                // 63, 64 and 65 straddle a power of two, and 0 is an empty call between two real
                // ones.
                const int blocks[] = {7, 1, 63, 64, 65, 129, 1001, 0, 3};
                for (size_t k = 0; k < std::size(blocks); ++k)
                {
                    const int n = blocks[k];
                    std::vector<float> x(size_t(n) * size_t(B));
                    for (float& v : x)
                        v = noise(rng);
                    if (k == 0) // signed zeros and subnormal inputs
                        for (size_t i = 0; i < x.size(); ++i)
                            x[i] = i % 3 == 0 ? -0.0f : i % 3 == 1 ? 0.0f : 1e-40f;
                    // The last block has 3 frames: the NaN goes to channel 0 in frame 0, the
                    // infinities to channel 1 in frames 1 and 2. It must stay last, because a
                    // recursive filter keeps a NaN in its state and later blocks would then
                    // compare little else on those channels.
                    if (k == 8 && B > 2)
                    { // non-finite inputs on two channels
                        x[0] = nan;
                        x[size_t(B) + 1] = inf;
                        x[2 * size_t(B) + 1] = -inf;
                    }
                    std::vector<float> y = x;
                    // Samples are interleaved by frame, so channel b starts at offset b and steps
                    // by B. The bank works on the same layout in y, which is complete only after
                    // all its jobs have run.
                    for (int b = 0; b < B; ++b)
                        alone[size_t(b)].run(n, x.data() + b, B);
                    for (int j = 0; j < bank.jobs(); ++j)
                        bank.runJob(j, n, y.data());
                    ASSERT_TRUE(sameBits(x, y)) << "block " << k;
                    // A state difference may reach the samples only in a later block, so it is
                    // checked after each one.
                    for (int b = 0; b < B; ++b)
                        ASSERT_TRUE(sameState(alone[size_t(b)], bank.cascades()[size_t(b)])) << b;
                }
            }
}
