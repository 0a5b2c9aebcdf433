// Acceptance figures of every designed filter set, both orientations and both engine paths,
// from the designed taps and the array model; the evaluation itself against closed forms;
// file layout of the written sets.
#include "tests/array/BuiltSets.h"
#include "tools/filtergen/Generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

using namespace dorvik;
using namespace dorvik::filtergen;
using namespace dorvik::filtergen::suite;

namespace
{

// The suite's grid: 1/12 octave and 32 x 64 directions, plus the frequencies at which the
// dense grid of dorvik_filtergen --eval finds the worst points of the figures.
EvalGrid suiteGrid()
{
    EvalGrid g = EvalGrid::make(12, 32, 64, 72);
    for (double f :
         {281.0,  289.0,  459.0,  472.0,  515.0,  561.0,  595.0,  687.0,  1000.0, 1059.0, 1091.0, 1155.0, 1250.0,
          1260.0, 1297.0, 1335.0, 1414.0, 1782.0, 2181.0, 2748.0, 2828.0, 3775.0, 4117.0, 4490.0, 4757.0, 4800.0})
        g.freqs.push_back(f);
    // The extra frequencies were appended at the end, so the list is put back into ascending
    // order.
    std::sort(g.freqs.begin(), g.freqs.end());
    return g;
}

TEST(FilterSets, EveryAcceptanceFigureHoldsInBothOrientationsOnTheLowCutPath)
{
    const auto checks = evaluate(designed(), suiteGrid());
    int lf0Outside = 0;
    for (const auto& c : checks)
    {
        if (c.pass)
            continue;
        if (!c.asserted)
        {
            // A figure outside its limit that is not asserted is counted instead of failed. The
            // count must end above zero, which shows that such figures are still reported as
            // outside and have not been dropped or marked as passing.
            ++lf0Outside;
            continue;
        }
        ADD_FAILURE() << c.set << " " << c.orientation << " " << c.path << " " << c.beam << " " << c.figure << " = "
                      << c.value << " at " << c.atHz << " Hz, accepted " << c.limit;
    }
    // The LF 0 path is reported, not required (see the README); its figures exist for every
    // set with an integrator beam.
    EXPECT_GT(lf0Outside, 0);
}

TEST(FilterSets, FilesHaveTheCompiledInLayout)
{
    for (const auto& d : designed())
    {
        const FilterSet& set = setNamed(d.name);
        const std::string bytes = wavBytes(d);
        // One beam takes 84 capsules * 199 taps * 4 bytes = 66864 bytes after a 58-byte header, so
        // OMNI with its single beam is 66922 bytes long.
        ASSERT_EQ(bytes.size(), 58u + 66864u * set.beams.size()) << d.name;
        uint32_t u32;
        uint16_t u16;
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        std::memcpy(&u32, bytes.data() + 4, 4);
        EXPECT_EQ(u32, bytes.size() - 16);
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        // Fields are copied out with memcpy because offsets such as 22 and 46 are not aligned for
        // a direct 32-bit read. The copy keeps the byte order of the host, so these comparisons
        // expect a little-endian machine. Format tag 3 is IEEE float.
        std::memcpy(&u16, bytes.data() + 20, 2);
        EXPECT_EQ(u16, 3);
        std::memcpy(&u16, bytes.data() + 22, 2);
        // Each pair of beam and capsule is a WAV channel of its own, and the taps are its samples:
        // a two-beam set has 168 channels of 199 samples.
        EXPECT_EQ(u16, 84 * set.beams.size());
        std::memcpy(&u32, bytes.data() + 24, 4);
        EXPECT_EQ(u32, 40202u);
        std::memcpy(&u32, bytes.data() + 46, 4);
        EXPECT_EQ(u32, 199u);
        EXPECT_EQ(bytes.substr(50, 4), "data");
        // Reading the file back must return equal floats, with no tolerance, so writing and
        // parsing may not rescale or round the taps.
        EXPECT_EQ(fromWav(bytes, set, d.orientation).taps, d.taps) << d.name;
    }
}

// A filter set whose only beam is capsule m itself: a unit tap at the centre.
DesignedSet capsuleSet(int m, array::Orientation o)
{
    DesignedSet d;
    d.name = "CAPSULE";
    d.orientation = o;
    Beam b;
    b.label = "capsule";
    b.normaliseOnAxis = false;
    d.beams = {b};
    d.taps.assign(array::kCapsules * kTaps, 0.0f);
    // Taps are stored capsule by capsule, so capsule m owns the kTaps values starting at m *
    // kTaps.
    d.taps[m * kTaps + kCentre] = 1.0f;
    return d;
}

// With one unit tap the right answer is known: the beam is the capsule's own response. This tests
// the evaluation code without depending on any designed filter.
TEST(Evaluation, SingleCapsuleMatchesTheModalSeries)
{
    const EvalGrid g = EvalGrid::make(24, 48, 96, 72);
    const int m = 17;
    for (auto o : {array::Orientation::vertical, array::Orientation::sideAddress})
    {
        const DesignedSet d = capsuleSet(m, o);
        const auto R = array::orientationRotation(o);
        // Grid directions are in world coordinates, capsule directions in array coordinates. R
        // takes world to array, so the capsule's axis goes back through the transpose, while the
        // grid directions below go forward through R before they reach the array model.
        const Vec3 axis = array::rotateTransposed(R, array::capsuleDirections()[m]); // world
        for (double f : {250.0, 1000.0, 4000.0, 12000.0, 19600.0})
        {
            const auto r = tapResponses(d, f, g, Path::lowCut);
            // A step of 97 shares no factor with the grid's 48 and 96, so the samples do not fall
            // into one row or column of directions.
            for (size_t q = 0; q < g.dirs.size(); q += 97)
            {
                const cplx want = array::capsuleResponse(m, array::rotate(R, g.dirs[q]), f);
                // The same reference is held against two routes: direct evaluation at a direction
                // to 1e-9, and the values computed for the whole grid to the looser 1e-5.
                EXPECT_LT(std::abs(r->at(g.dirs[q])[0] - want), 1e-9 * std::abs(want)) << f;
                EXPECT_LT(std::abs(cplx(r->onGrid()[q]) - want), 1e-5 * std::abs(want)) << f;
            }
            // DI towards the capsule: |sum B_n|^2 / sum |B_n|^2 / (2n + 1).
            const double ka = 2 * M_PI * f * array::kRadius / array::kDesignSpeed;
            // On the axis every Legendre polynomial equals 1, so the pressure is the plain sum of
            // the coefficients. Averaged over the sphere the orders are orthogonal and the square
            // of order n contributes 1 / (2n + 1), which gives the diffuse sum.
            cplx axial(0, 0);
            double diffuse = 0;
            for (int n = 0; n <= array::seriesOrder(ka); ++n)
            {
                const cplx B = array::modalCoefficient(n, ka);
                axial += B;
                diffuse += std::norm(B) / (2 * n + 1);
            }
            EXPECT_NEAR(directivityDb(*r, 0, axis, g), 10 * std::log10(std::norm(axial) / diffuse), 1e-4) << f;
        }
    }
}

TEST(Evaluation, TargetPatternsGiveTheirClosedFormFigures)
{
    const EvalGrid g = EvalGrid::make(6, 48, 96, 72);
    struct Row
    {
        const char* set;
        const char* beam;
        const char* figure;
        double want, tol;
    };
    // The wanted values follow from the ideal patterns. A cardioid (1 + cos) / 2 has a mean power
    // of 1/3, hence 10 log10(3) = 4.77 dB; squaring that pattern gives 1/5 and 6.99 dB. Figures
    // named after a rounded level keep the rounding as their value: 6.0206 - 6.02 = 0.0006 dB. For
    // ORTF, 17 cm of spacing times sin 30 degrees is a path difference of 0.085 m.
    const Row rows[] = {
        {"CARDIOID", "cardioid", "DI (dB), min", 10 * std::log10(3.0), 1e-6},
        {"CARDIOID", "cardioid", "90 deg cone, worst |dev from -6.02| (dB)", 6.0206 - 6.02, 1e-4},
        {"HYPERCARDIOID", "hypercardioid", "DI (dB), max", 10 * std::log10(4.0), 1e-6},
        {"FIG8-0", "fig8-0", "DI (dB), min", 10 * std::log10(3.0), 1e-6},
        {"FIG8-90", "fig8-90", "DI (dB), max", 10 * std::log10(3.0), 1e-6},
        {"VOICE120", "VOICE120", "DI from 1 kHz (dB), min", 10 * std::log10(5.0), 1e-6},
        {"VOICE120", "VOICE120", "90 deg cone from 1 kHz, worst |dev from -12.04| (dB)", 12.0412 - 12.04, 1e-4},
        {"XY", "left", "at 0 deg, |dev from -1.37| (dB)", std::abs(20 * std::log10(0.5 + 0.5 * std::sqrt(0.5)) + 1.375),
         1e-4},
        {"TOA", "ACN5", "pattern gain error (dB)", 0.0, 1e-5},
        {"TOA", "first order", "direction error (deg)", 0.0, 1e-3},
        {"ORTF", "pair", "delay at 30 deg below 1.5 kHz (ms), max", 0.085 / array::kDesignSpeed * 1000, 1e-4},
    };
    std::map<std::string, std::vector<Check>> bySet;
    for (const auto& row : rows)
    {
        // Several rows share a set, so its figures are computed at the first row and reused. The
        // pass check on all of them also runs just that once.
        if (!bySet.count(row.set))
        {
            bySet[row.set] = evaluateTargets(designedNamed(row.set, array::Orientation::vertical), g);
            for (const auto& c : bySet[row.set])
                EXPECT_TRUE(c.pass) << c.set << " " << c.beam << " " << c.figure << " = " << c.value;
        }
        // Rows find their figure by its text. Without this flag a renamed beam or figure would
        // match nothing and its row would pass unchecked.
        bool found = false;
        for (const auto& c : bySet[row.set])
            if (c.beam == row.beam && c.figure == row.figure)
            {
                found = true;
                EXPECT_NEAR(c.value, row.want, row.tol) << row.set << " " << row.figure;
            }
        EXPECT_TRUE(found) << row.set << " " << row.figure;
    }
    // Nulls on the whole cone: a hypercardioid's at 109.47 degrees, a figure-of-eight's at 90.
    for (const auto& [set, figure] : {std::pair{"HYPERCARDIOID", "null cone at 109.47 deg, worst (dB)"},
                                      std::pair{"FIG8-90", "null cone at 90 deg, worst (dB)"}})
    {
        // The hypercardioid (1 + 3 cos) / 4 is zero where cos = -1/3, which is 109.47 degrees. The
        // limit of -60 dB means an amplitude below a thousandth.
        for (const auto& c : evaluateTargets(designedNamed(set, array::Orientation::sideAddress), g))
            if (c.figure == figure)
            {
                EXPECT_LT(c.value, -60) << set;
            }
    }
}

TEST(Evaluation, GridIsAWholeSphereQuadrature)
{
    const EvalGrid g = EvalGrid::dense();
    // The weighted sums must equal the exact integrals of 1, z^2 and x^4 over the sphere: 4 pi, 4
    // pi / 3 and 4 pi / 5. The first checks the total weight, the second the spread over height,
    // and the third also involves the azimuth.
    double w = 0, z2 = 0, x4 = 0;
    for (size_t q = 0; q < g.dirs.size(); ++q)
    {
        w += g.weights[q];
        z2 += g.weights[q] * g.dirs[q][2] * g.dirs[q][2];
        x4 += g.weights[q] * std::pow(g.dirs[q][0], 4);
    }
    EXPECT_NEAR(w, 4 * M_PI, 1e-12);
    EXPECT_NEAR(z2, 4 * M_PI / 3, 1e-12);
    EXPECT_NEAR(x4, 4 * M_PI / 5, 1e-12);
    EXPECT_DOUBLE_EQ(g.freqs.front(), 250.0);
    EXPECT_DOUBLE_EQ(g.freqs.back(), 19600.0);
    // Neighbouring frequencies may be at most 1/24 octave apart, a ratio of about 1.029. Closer
    // ones are allowed, so extra points do not break the rule.
    for (size_t i = 1; i < g.freqs.size(); ++i)
        EXPECT_LE(g.freqs[i] / g.freqs[i - 1], std::exp2(1.0 / 24) + 1e-9);
    // The expression is the dot product with the axis at azimuth 30 (pi / 6) and elevation 20
    // degrees (pi / 9), so its arc cosine is the angle from the axis, the same for all points of
    // the cone.
    for (const auto& d : coneDirections(array::directionFromAngles(30, 20), 109.47, 72))
        EXPECT_NEAR(std::acos(d[0] * std::cos(M_PI / 6) * std::cos(M_PI / 9) +
                              d[1] * std::sin(M_PI / 6) * std::cos(M_PI / 9) + d[2] * std::sin(M_PI / 9)) *
                        180 / M_PI,
                    109.47, 1e-9);
}

TEST(FilterSets, ThirtyTwoSetsWithTheCataloguedBeamCounts)
{
    const std::map<std::string, size_t> beams = {
        {"ATMOS7_0_2", 9},  {"ATMOS7_0_4", 11}, {"AURO11_0", 11},     {"AURO13_0", 13}, {"AURO9_0", 9},
        {"BLUMLEIN", 2},    {"CARDIOID", 1},    {"FIG8-0", 1},        {"FIG8-90", 1},   {"HAMASAKI22_0", 22},
        {"HIDIR", 1},       {"HRTF", 2},        {"HYPERCARDIOID", 1}, {"IMAX12", 12},   {"IMAX6", 6},
        {"LOWNOISE", 1},    {"OMNI", 1},        {"ORTF", 2},          {"SPS32", 32},    {"SPS8", 8},
        {"SURROUND5_0", 5}, {"SURROUND7_0", 7}, {"TOA", 16},          {"VOICE0", 1},    {"VOICE120", 1},
        {"VOICE180", 1},    {"VOICE240", 1},    {"VOICE270", 1},      {"VOICE300", 1},  {"VOICE60", 1},
        {"VOICE90", 1},     {"XY", 2}};
    // Equal counts, strictly rising names and each name being in the map together prove that the
    // two lists hold the same names, with none missing and none twice.
    ASSERT_EQ(sets().size(), beams.size());
    std::string prev;
    for (const auto& s : sets())
    {
        EXPECT_LT(prev, s.name); // file-name order
        prev = s.name;
        ASSERT_TRUE(beams.count(s.name)) << s.name;
        EXPECT_EQ(s.beams.size(), beams.at(s.name)) << s.name;
    }
    EXPECT_EQ(fileName("OMNI", array::Orientation::vertical), "OMNI-2-vertical.wav");
    EXPECT_EQ(fileName("OMNI", array::Orientation::sideAddress), "OMNI-2-side-address.wav");
}

TEST(FilterSets, DesignIsDeterministic)
{
    const FilterSet& set = setNamed("XY");
    // Compares whole files byte by byte, so a change in the last bit of one tap fails. The stored
    // side may have been read from the generator's files, in which case this also compares two
    // separate runs.
    EXPECT_EQ(wavBytes(designSet(set, array::Orientation::vertical, DORVIK_KEMAR_SOFA)),
              wavBytes(designedNamed("XY", array::Orientation::vertical)));
}

TEST(FilterSets, IntegratorRuleRecognisesARampAndRejectsAPulse)
{
    std::vector<float> ramp(199), pulse(199, 0.0f);
    // A ramp that wraps around: it starts near -0.25, climbs to 0.495 at tap 148 and falls to -0.5
    // at tap 149.
    for (int t = 0; t < 199; ++t)
        ramp[t] = static_cast<float>((t + 50) % 199) / 199.0f - 0.5f;
    pulse[99] = 1.0f;
    EXPECT_TRUE(hasIntegrator(ramp.data(), 1, 199));
    EXPECT_FALSE(hasIntegrator(pulse.data(), 1, 199));
}

// The error names the file it could not read.
TEST(FilterSets, MissingHrtfFileIsAClearError)
{
    try
    {
        designSet(setNamed("HRTF"), array::Orientation::vertical, "/nonexistent/file.sofa");
        // Reached only when the design returns normally, which would otherwise let the test pass
        // without an error having been raised.
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()), "cannot read HRTF file /nonexistent/file.sofa");
    }
}

} // namespace
