// Acceptance figures of every designed filter set, both orientations, from the designed
// taps and the array model; file layout of the written sets.
#include "tools/filtergen/Generator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace dorvik;
using namespace dorvik::filtergen;

namespace {

const std::vector<FilterSet>& sets()
{
    static const std::vector<FilterSet> s = filterSets(DORVIK_KEMAR_SOFA);
    return s;
}

const FilterSet& setNamed(const std::string& name)
{
    for (const auto& s : sets())
        if (s.name == name) return s;
    throw std::runtime_error("no set " + name);
}

class FilterSetFigures : public ::testing::TestWithParam<std::string> {};

TEST_P(FilterSetFigures, MeetTheAcceptanceTableInBothOrientations)
{
    const FilterSet& set = setNamed(GetParam());
    for (auto o : {array::Orientation::vertical, array::Orientation::sideAddress}) {
        const DesignedSet d = designSet(set, o, DORVIK_KEMAR_SOFA);
        // File layout.
        const std::string bytes = wavBytes(d);
        ASSERT_EQ(bytes.size(), 58u + 66864u * set.beams.size());
        uint32_t u32;
        uint16_t u16;
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        std::memcpy(&u32, bytes.data() + 4, 4);
        EXPECT_EQ(u32, bytes.size() - 16);
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
        std::memcpy(&u16, bytes.data() + 20, 2);
        EXPECT_EQ(u16, 3);
        std::memcpy(&u16, bytes.data() + 22, 2);
        EXPECT_EQ(u16, 84 * set.beams.size());
        std::memcpy(&u32, bytes.data() + 24, 4);
        EXPECT_EQ(u32, 40202u);
        std::memcpy(&u32, bytes.data() + 46, 4);
        EXPECT_EQ(u32, 199u);
        EXPECT_EQ(bytes.substr(50, 4), "data");
        const DesignedSet back = fromWav(bytes, set, o);
        EXPECT_EQ(back.taps, d.taps);

        auto checks = evaluateSet(d);
        if (set.beams.size() <= 2) {
            auto t = evaluateTemperature(d);
            checks.insert(checks.end(), t.begin(), t.end());
        }
        for (const auto& c : checks)
            if (!c.pass)
                ADD_FAILURE() << c.set << " " << c.orientation << " " << c.beam << " " << c.figure << " = "
                              << c.value << ", accepted " << c.limit;
    }
}

std::vector<std::string> setNames()
{
    std::vector<std::string> n;
    for (const auto& s : sets()) n.push_back(s.name);
    return n;
}

INSTANTIATE_TEST_SUITE_P(AllSets, FilterSetFigures, ::testing::ValuesIn(setNames()),
                         [](const auto& info) {
                             std::string s = info.param;
                             for (auto& ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

TEST(FilterSets, ThirtyTwoSetsWithTheCataloguedBeamCounts)
{
    const std::map<std::string, size_t> beams = {
        {"ATMOS7_0_2", 9}, {"ATMOS7_0_4", 11}, {"AURO11_0", 11}, {"AURO13_0", 13}, {"AURO9_0", 9},
        {"BLUMLEIN", 2}, {"CARDIOID", 1}, {"FIG8-0", 1}, {"FIG8-90", 1}, {"HAMASAKI22_0", 22},
        {"HIDIR", 1}, {"HRTF", 2}, {"HYPERCARDIOID", 1}, {"IMAX12", 12}, {"IMAX6", 6},
        {"LOWNOISE", 1}, {"OMNI", 1}, {"ORTF", 2}, {"SPS32", 32}, {"SPS8", 8},
        {"SURROUND5_0", 5}, {"SURROUND7_0", 7}, {"TOA", 16}, {"VOICE0", 1}, {"VOICE120", 1},
        {"VOICE180", 1}, {"VOICE240", 1}, {"VOICE270", 1}, {"VOICE300", 1}, {"VOICE60", 1},
        {"VOICE90", 1}, {"XY", 2}};
    ASSERT_EQ(sets().size(), beams.size());
    std::string prev;
    for (const auto& s : sets()) {
        EXPECT_LT(prev, s.name);  // file-name order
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
    EXPECT_EQ(wavBytes(designSet(set, array::Orientation::vertical, DORVIK_KEMAR_SOFA)),
              wavBytes(designSet(set, array::Orientation::vertical, DORVIK_KEMAR_SOFA)));
}

TEST(FilterSets, IntegratorRuleRecognisesARampAndRejectsAPulse)
{
    std::vector<float> ramp(199), pulse(199, 0.0f);
    for (int t = 0; t < 199; ++t) ramp[t] = static_cast<float>((t + 50) % 199) / 199.0f - 0.5f;
    pulse[99] = 1.0f;
    EXPECT_TRUE(hasIntegrator(ramp.data(), 1, 199));
    EXPECT_FALSE(hasIntegrator(pulse.data(), 1, 199));
}

TEST(FilterSets, MissingHrtfFileIsAClearError)
{
    EXPECT_THROW(designSet(setNamed("HRTF"), array::Orientation::vertical, "/nonexistent/file.sofa"), std::runtime_error);
}

}  // namespace
