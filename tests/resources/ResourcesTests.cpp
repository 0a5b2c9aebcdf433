/*
 * Checks the compiled-in resource table through its two calls, the name list and the lookup by
 * name. The tables at the top hold the expected names and beam counts, so a new resource needs an
 * entry there and new totals in the tests. Filter files are present in just some builds, and
 * haveFilterSets switches the expectations that depend on them. The tests share no changing state
 * and can run in any order.
 */
#include "data/resources/Resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
// One row stands for two files, since filterFileNames adds both endings to the name. The beam
// count scales the expected file size.
struct FilterSet
{
    const char* name;
    int beams;
};

const FilterSet filterSets[] = {
    {"ATMOS7_0_2", 9},  {"ATMOS7_0_4", 11}, {"AURO11_0", 11},     {"AURO13_0", 13}, {"AURO9_0", 9},
    {"BLUMLEIN", 2},    {"CARDIOID", 1},    {"FIG8-0", 1},        {"FIG8-90", 1},   {"HAMASAKI22_0", 22},
    {"HIDIR", 1},       {"HRTF", 2},        {"HYPERCARDIOID", 1}, {"IMAX12", 12},   {"IMAX6", 6},
    {"LOWNOISE", 1},    {"OMNI", 1},        {"ORTF", 2},          {"SPS32", 32},    {"SPS8", 8},
    {"SURROUND5_0", 5}, {"SURROUND7_0", 7}, {"TOA", 16},          {"VOICE0", 1},    {"VOICE120", 1},
    {"VOICE180", 1},    {"VOICE240", 1},    {"VOICE270", 1},      {"VOICE300", 1},  {"VOICE60", 1},
    {"VOICE90", 1},     {"XY", 2},
};

const char* const iconNames[] = {
    "icon-ATMOS7_1_2.svg",  "icon-ATMOS7_1_4.svg",    "icon-AURO11_1.svg",     "icon-AURO13_1.svg",
    "icon-AURO9_1.svg",     "icon-BLUMLEIN.svg",      "icon-CARDIOID.svg",     "icon-FIG8-0.svg",
    "icon-FIG8-90.svg",     "icon-FOA.svg",           "icon-HAMASAKI22_2.svg", "icon-HIDIR.svg",
    "icon-HRTF.svg",        "icon-HYPERCARDIOID.svg", "icon-IMAX12.svg",       "icon-IMAX6.svg",
    "icon-LOWNOISE.svg",    "icon-OMNI.svg",          "icon-ORTF.svg",         "icon-RAW.svg",
    "icon-SOA.svg",         "icon-SPS32.svg",         "icon-SPS8.svg",         "icon-SURROUND5_0.svg",
    "icon-SURROUND5_1.svg", "icon-SURROUND7_1.svg",   "icon-TOA.svg",          "icon-VOICE1.svg",
    "icon-VOICE2.svg",      "icon-VOICE3.svg",        "icon-VOICE4.svg",       "icon-VOICE6.svg",
    "icon-XY.svg",          "icon-tql3.svg",          "side-address.svg",      "undefined.svg",
    "vertical.svg",
};

#ifdef DORVIK_HAVE_FILTER_SETS
constexpr bool haveFilterSets = true;
#else
constexpr bool haveFilterSets = false;
#endif

// Two names for each of the 32 rows give 64. They come in table order with vertical first, so a
// caller that compares lists has to sort them.
std::vector<std::string> filterFileNames()
{
    std::vector<std::string> names;
    for (const auto& s : filterSets)
        for (const char* o : {"-2-vertical.wav", "-2-side-address.wav"})
            names.push_back(std::string(s.name) + o);
    return names;
}

// Reads four bytes stored lowest first, starting from the highest: B0 2E 09 00 gives 0x00092EB0,
// or 601776. The caller makes sure that four bytes exist from that position.
uint32_t le32(const std::string& s, std::size_t at)
{
    uint32_t v = 0;
    // Without the unsigned cast a byte such as B0 could be sign-extended and fill the higher bytes
    // with ones.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
} // namespace

TEST(Resources, NamesAreTheCompiledInFilesInAscendingOrder)
{
    std::vector<std::string> expected(std::begin(iconNames), std::end(iconNames));
    expected.push_back("config-2.json");
    if (haveFilterSets)
        for (auto& n : filterFileNames())
            expected.push_back(n);
    // Byte order puts capitals before small letters, so the filter names come before
    // config-2.json.
    std::sort(expected.begin(), expected.end());

    const auto names = resourceNames();
    // 37 icons and the catalogue make 38; the 64 filter files bring it to 102.
    EXPECT_EQ(names.size(), haveFilterSets ? 102u : 38u);
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    if (haveFilterSets)
    {
        EXPECT_EQ(names.front(), "ATMOS7_0_2-2-side-address.wav");
        EXPECT_EQ(names[63], "XY-2-vertical.wav");
        EXPECT_EQ(names[64], "config-2.json");
    }
    EXPECT_EQ(names.back(), "vertical.svg");
}

TEST(Resources, CatalogueTextHasItsSizeLinesAndCharacterSet)
{
    const std::string text = getResource("config-2.json");
    ASSERT_EQ(text.size(), 100953u);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3550);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); }))
        << "only printable ASCII and line feeds";
    EXPECT_EQ(text.find(" \n"), std::string::npos) << "no trailing blanks";
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "no empty lines";
}

TEST(Resources, UnknownNamesGiveEmptyStrings)
{
    for (const char* name : {"", "Config-2.json", "null", "config-2.json ", " config-2.json", "config-3.json",
                             "icons/icon-OMNI.svg", "ICON-OMNI.SVG", "omni-2-vertical.wav"})
        EXPECT_EQ(getResource(name), "") << "'" << name << "'";
    // The name has 13 characters, and the explicit length of 14 keeps the zero in the string; a
    // lookup that stopped at the zero would find the catalogue.
    EXPECT_EQ(getResource(std::string("config-2.json\0", 14)), "") << "embedded zero";
}

TEST(Resources, EveryCallReturnsItsOwnCopy)
{
    for (const char* name : {"config-2.json", "icon-OMNI.svg"})
    {
        std::string a = getResource(name);
        const std::string b = getResource(name);
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a, b);
        EXPECT_NE(a.data(), b.data());
        // Neither text starts with x, so a write into shared storage would show in the next
        // lookup.
        a[0] = 'x';
        EXPECT_EQ(getResource(name), b) << "a changed copy leaves the table as it was";
    }
}

TEST(Resources, IconsAreSvgDocumentsOfTheirSizes)
{
    for (const char* name : iconNames)
    {
        const std::string svg = getResource(name);
        EXPECT_GE(svg.size(), 804u) << name;
        EXPECT_LE(svg.size(), 72381u) << name;
        // Searching backwards from position 0 can match just there, which makes this a test of the
        // beginning.
        EXPECT_EQ(svg.rfind("<?xml", 0), 0u) << name;
        EXPECT_NE(svg.find("<svg"), std::string::npos) << name;
        EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n") << name;
    }
    EXPECT_EQ(getResource("icon-HIDIR.svg").size(), 1896u);
    EXPECT_EQ(getResource("icon-tql3.svg").size(), 4776u);
}

// Every icon and filter file that the catalogue names is compiled in.
TEST(Resources, CatalogueReferencesExist)
{
    const std::string text = getResource("config-2.json");
    const auto names = resourceNames();
    const std::set<std::string> known(names.begin(), names.end());
    const auto filters = filterFileNames();
    const std::set<std::string> filterNames(filters.begin(), filters.end());

    // The text value of every member with the given key.
    auto valuesOf = [&text](const std::string& key) {
        std::set<std::string> values;
        // Matches one exact spacing, a single blank after the colon, and text values alone; a null
        // or a number is passed over.
        const std::string pattern = "\"" + key + "\": \"";
        for (auto at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1))
        {
            // For "icon": "icon-OMNI.svg" the pattern is 9 characters long, so the value starts 9
            // after the match and its 13 characters end at the next quote. The set drops repeats.
            const auto begin = at + pattern.size();
            values.insert(text.substr(begin, text.find('"', begin) - begin));
        }
        return values;
    };
    const auto icons = valuesOf("icon");
    const auto files = valuesOf("filename");

    EXPECT_EQ(icons.size(), 37u) << "every icon is used";
    for (const auto& n : icons)
        EXPECT_TRUE(known.count(n)) << n;
    // Checked in both kinds of build, because the catalogue names the filter files even where they
    // are not compiled in.
    EXPECT_EQ(files, filterNames) << "the catalogue uses exactly the 64 filter files";
    if (haveFilterSets)
    {
        for (const auto& n : files)
            EXPECT_TRUE(known.count(n)) << n;
    }
}

TEST(Resources, FilterFilesHaveTheirLayoutSizes)
{
    if (!haveFilterSets)
        GTEST_SKIP() << "built without the filter generator";
    const std::string omni = getResource("OMNI-2-vertical.wav");
    ASSERT_EQ(omni.size(), 66922u);
    EXPECT_EQ(omni.substr(0, 4), "RIFF");

    for (const auto& s : filterSets)
        for (const char* o : {"-2-vertical.wav", "-2-side-address.wav"})
        {
            const std::string name = std::string(s.name) + o;
            const std::string wav = getResource(name);
            // A header of 58 bytes and 66864 bytes for each beam: 2 beams give 133786. A wrong
            // size ends the test before the fixed offsets below are read.
            ASSERT_EQ(wav.size(), 58u + 66864u * static_cast<unsigned>(s.beams)) << name;
            EXPECT_EQ(wav.substr(0, 4), "RIFF") << name;
            EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ") << name;
            EXPECT_EQ(wav.substr(50, 4), "data") << name;
            EXPECT_EQ(le32(wav, 54), wav.size() - 58) << name;
        }
}

TEST(Resources, ConcurrentRequestsAgree)
{
    const std::string expected = getResource("config-2.json");
    std::vector<std::thread> threads;
    // Each thread writes its own element and the main thread reads them after the joins, so the
    // counts need no lock.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                if (getResource("config-2.json") != expected || getResource("nothing") != "")
                    ++mismatches[static_cast<std::size_t>(t)];
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
