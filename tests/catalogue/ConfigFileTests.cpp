/*
 * Checks ConfigFile against a small catalogue made of JSON text and generated WAV bytes, covering
 * lookups, filter loading, error codes and concurrent reads. Each sample in the good filter files
 * encodes its file, tap and channel, so a wrong index shows up as a wrong number. The files come
 * either from CountingGetter, whose counts reveal what was fetched, or from a temporary folder on
 * disk. In the usual order of calls filterInfo reports the sizes, the test allocates taps x nbeams
 * x nchin floats, and loadFilters fills them.
 */
#include "data/catalogue/ConfigFile.h"

#include "WavBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using dorvik::ConfigFile;
using JSON::BasicValueRef;

namespace
{

// A two-capsule catalogue whose filters name their file, tap and channel:
// value = file id x 1000 + tap x 10 + channel.
const char* const catalogueText = R"({
  "productName": "test",
  "icon": "product.svg",
  "nchin": 2,
  "beamformers":
  [
    {"name": "Mixed", "icon": "mixed.svg", "desc": "Four beams",
     "orientations":
     [
       {"name": "vertical", "rank": 3, "desc": "upright", "icon": "",
        "rot": [[1, 0, 0], [0, 0, 1], [0, -1, 0]],
        "beams":
        [
          {"filename": "A.wav", "channel": 1, "name": "one", "LFE": false},
          {"filename": "A.wav", "channel": 0, "name": "", "LFE": true},
          {"filename": "B.wav", "channel": 0.5},
          {"filename": "A.wav", "channel": 2}
        ]},
       {"name": "partial", "rank": 2.9, "rot": [[1, 2, 3], [4, 5], [6, 7, 8]]}
     ]},
    {"name": "Raw", "icon": "",
     "orientations": [{"name": "undefined", "rank": 0, "rot": [[0, 0, 0], [0, 0, 0], [0, 0, 0]], "beams": []}]},
    {"name": "Faults",
     "orientations":
     [
       {"beams": [{"filename": "A.wav", "channel": 3}]},
       {"beams": [{"filename": "A.wav", "channel": -1}]},
       {"beams": [{"filename": "A.wav", "channel": "nan"}]},
       {"beams": [{"filename": "missing.wav", "channel": 0}]},
       {"beams": [{"filename": "zero.wav", "channel": 0}]},
       {"beams": [{"filename": "short.wav", "channel": 0}]},
       {"beams": [{"filename": "odd.wav", "channel": 0}]},
       {"beams": [{"filename": "empty.wav", "channel": 0}]},
       {"name": "no beams"},
       {"beams": [{"filename": "A.wav", "channel": 0}, {"filename": "missing.wav", "channel": 0}]}
     ]},
    {"name": "Longer",
     "orientations": [{"beams": [{"filename": "A.wav", "channel": 0}, {"filename": "Long.wav", "channel": 0}]}]},
    {"name": "Raw"}
  ]
}
)";

// filterValue(2, 3, 1) is 2000 + 30 + 1 = 2031. The parts stay separate while channels are below
// 10 and taps below 100, and such small whole numbers are exact in a float, so the tests can
// compare with EXPECT_EQ.
float filterValue(int file, int t, int c)
{
    return float(file * 1000 + t * 10 + c);
}

// With two capsules, each beam takes two neighbouring WAV channels: the 6 channels of A.wav hold
// beams 0 to 2, and the 2 channels of B.wav hold beam 0 alone. The arguments of floatWav are
// channels, frames, sample rate and the sample function.
std::map<std::string, std::string> catalogueFiles()
{
    using wavtest::floatWav;
    std::map<std::string, std::string> files;
    files["config.json"] = catalogueText;
    files["A.wav"] = floatWav(6, 4, 40202, [](int t, int c) { return filterValue(1, t, c); });
    files["B.wav"] = floatWav(2, 4, 40202, [](int t, int c) { return filterValue(2, t, c); });
    files["Long.wav"] = floatWav(2, 6, 40202, [](int t, int c) { return filterValue(3, t, c); });
    files["zero.wav"] = floatWav(0, 4, 40202, [](int, int) { return 0.0f; });
    // 6 channels x 4 frames declared, 10 samples present.
    files["short.wav"] = floatWav(6, 4, 40202, [](int, int) { return 0.0f; }).substr(0, 58 + 40);
    // Three channels cannot be divided into whole beams of two capsules.
    files["odd.wav"] = floatWav(3, 4, 40202, [](int, int) { return 0.0f; });
    files["empty.wav"] = "";
    files["mixed.svg"] = "<svg>mixed</svg>";
    files["product.svg"] = "<svg>product</svg>";
    return files;
}

// Serves catalogueFiles() and counts every request by name.
struct CountingGetter
{
    std::map<std::string, std::string> files = catalogueFiles();
    std::map<std::string, int> counts;
    // Guards counts while several threads load filters. The tests read counts directly, after the
    // calls that change it have returned.
    std::mutex mutex;

    // The returned function keeps a pointer to this object, which must therefore outlive the
    // ConfigFile that uses it; the tests declare it first for that reason. A name is counted
    // before it is looked up, so requests for unknown files show in counts too. An unknown name
    // gives an empty string and not an exception, unlike the folder getter.
    dorvik::FileGetter getter()
    {
        return [this](std::string name) {
            std::lock_guard<std::mutex> lock(mutex);
            ++counts[name];
            auto it = files.find(name);
            return it == files.end() ? std::string() : it->second;
        };
    }
};

// Runs f and returns the std::error_code it throws, or a default code with value 0 if it returns
// normally. Exceptions of other types pass through and fail the test.
template <class F>
std::error_code errorOf(F&& f)
{
    try
    {
        f();
    }
    catch (const std::error_code& e)
    {
        return e;
    }
    return {};
}

// Two codes are equal when both value and category match, so a catalogue error never passes for a
// JSON error with the same number.
std::error_code dorvikError(int code)
{
    return std::error_code(code, dorvikanErrorCategory());
}
std::error_code jsonError(int code)
{
    return std::error_code(code, JSON::errorCategory());
}

constexpr float rateScale40202 = 729.7755126953125f;

} // namespace

TEST(ConfigFile, Accessors)
{
    CountingGetter files;
    const ConfigFile cat(files.getter(), "config.json");
    // Taken before the first lookup, so the comparison at the end covers the out-of-range and
    // absent entries as well.
    const std::string before = JSON::writeString(cat.getRoot());

    EXPECT_EQ(cat.numBeamformers(), 5);
    EXPECT_EQ(cat.beamformerName(0), "Mixed");
    EXPECT_EQ(cat.beamformerDesc(0), "Four beams");
    // An absent string reads as the text "null", whether the key is absent, as here, or the index
    // is out of range, as with 40 and -1 below.
    EXPECT_EQ(cat.beamformerDesc(1), "null");
    EXPECT_EQ(cat.beamformerName(40), "null");
    EXPECT_EQ(cat.beamformerName(-1), "null");
    EXPECT_EQ(cat.numOrientations(0), 2);
    // The count has no fallback value: index 40 does not exist and entry 4 has no "orientations",
    // and both raise the JSON type error.
    EXPECT_EQ(errorOf([&] { cat.numOrientations(40); }), jsonError(3));
    EXPECT_EQ(errorOf([&] { cat.numOrientations(4); }), jsonError(3));
    EXPECT_EQ(cat.orientationName(0, 0), "vertical");
    EXPECT_EQ(cat.orientationDesc(0, 0), "upright");
    EXPECT_EQ(cat.orientationDesc(0, 1), "null");
    EXPECT_EQ(cat.orientationRank(0, 0), 3);
    EXPECT_EQ(cat.orientationRank(0, 1), 2); // truncated
    EXPECT_EQ(cat.orientationRank(40, 0), 0);
    EXPECT_EQ(cat.getNchin(), 2);
    EXPECT_EQ(cat.productName(), "test");

    // Name index: the later of two equal names wins.
    EXPECT_EQ(cat.beamformerIndex("Mixed"), 0);
    EXPECT_EQ(cat.beamformerIndex("Raw"), 4);
    EXPECT_EQ(cat.beamformerIndex("nothing"), -1);

    EXPECT_EQ(cat.beamName(0, 0, 0), "one");
    // An empty name that is present stays empty. Beam 2 has no "name" and beam 9 does not exist,
    // so those two read as "null".
    EXPECT_EQ(cat.beamName(0, 0, 1), "");
    EXPECT_EQ(cat.beamName(0, 0, 2), "null");
    EXPECT_EQ(cat.beamName(0, 0, 9), "null");
    // Beams 2 and 3 have no "LFE" key and count as false.
    EXPECT_EQ(cat.lfeFlags(0, 0), (std::vector<bool>{false, true, false, false}));
    EXPECT_TRUE(cat.lfeFlags(1, 0).empty());
    EXPECT_EQ(errorOf([&] { cat.lfeFlags(40, 0); }), jsonError(3));
    EXPECT_TRUE(cat.beams(0, 0).isArray());
    EXPECT_TRUE(cat.beams(0, 7).isNull());

    float rot[9];
    // The 9s mark elements that getRot has not written.
    std::fill(rot, rot + 9, 9.0f);
    cat.getRot(0, 0, rot);
    EXPECT_EQ(std::vector<float>(rot, rot + 9), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, -1, 0}));
    std::fill(rot, rot + 9, 9.0f);
    cat.getRot(0, 1, rot); // the short second row stops the copy
    // The row [4, 5] is not copied even in part, and the complete row after it is not reached, so
    // six marks remain.
    EXPECT_EQ(std::vector<float>(rot, rot + 9), (std::vector<float>{1, 2, 3, 9, 9, 9, 9, 9, 9}));
    std::fill(rot, rot + 9, 9.0f);
    // Neither an absent beamformer nor an orientation without "rot" may touch the buffer. One
    // check after both calls is enough, as nothing refills it in between.
    cat.getRot(40, 0, rot);
    cat.getRot(2, 0, rot);
    EXPECT_EQ(std::vector<float>(rot, rot + 9), std::vector<float>(9, 9.0f));
    cat.getRot(1, 0, rot);
    EXPECT_EQ(std::vector<float>(rot, rot + 9), std::vector<float>(9, 0.0f));

    // Icons: an empty name is not fetched; a missing one asks for "null".
    files.counts.clear();
    EXPECT_EQ(cat.beamformerIcon(0), "<svg>mixed</svg>");
    EXPECT_EQ(cat.productIcon(), "<svg>product</svg>");
    EXPECT_EQ(cat.beamformerIcon(1), "");
    EXPECT_EQ(cat.orientationIcon(0, 0), "");
    EXPECT_EQ(cat.beamformerIcon(40), "");
    // The single request for "null" comes from beamformer 40, which has no icon name to read. The
    // two empty names leave no entry at all.
    EXPECT_EQ(files.counts, (std::map<std::string, int>{{"mixed.svg", 1}, {"null", 1}, {"product.svg", 1}}));

    EXPECT_EQ(JSON::writeString(cat.getRoot()), before); // reading inserted nothing
}

TEST(ConfigFile, LoadFiltersIndexesTapBeamCapsule)
{
    CountingGetter files;
    const ConfigFile cat(files.getter(), "config.json");
    int taps = -1, nchin = -1, nbeams = -1;
    float rateScale = -1;
    // Drops the count for config.json, which the constructor has already fetched.
    files.counts.clear();
    // Taps and rate come from the file of the first beam, so B.wav is not opened although beam 2
    // needs it. The number of beams is the length of the "beams" array.
    cat.filterInfo(0, 0, &taps, &nchin, &nbeams, &rateScale);
    EXPECT_EQ(taps, 4);
    EXPECT_EQ(nchin, 2);
    EXPECT_EQ(nbeams, 4);
    EXPECT_EQ(rateScale, rateScale40202);
    EXPECT_EQ(files.counts, (std::map<std::string, int>{{"A.wav", 1}}));

    // Only the counts asked for: no file is read.
    files.counts.clear();
    // Capsules and beams are known from the JSON alone; passing null for taps and rate avoids the
    // file access.
    cat.filterInfo(0, 0, nullptr, &nchin, &nbeams, nullptr);
    EXPECT_TRUE(files.counts.empty());

    files.counts.clear();
    // 4 taps x 4 beams x 2 capsules = 32 floats.
    std::vector<float> out(size_t(taps * nbeams * nchin), -1.0f);
    cat.loadFilters(0, 0, out.data());
    // Beams (file id, channel): (A, 1), (A, 0), (B, 0), (A, 2).
    const int fileOf[4] = {1, 1, 2, 1};
    // The catalogue gives channel 0.5 for the third beam, which is truncated to 0.
    const int channelOf[4] = {1, 0, 0, 2};
    // The tap is the outermost index and the capsule the innermost. For t = 1, k = 2, m = 1 the
    // position is (1 x 4 + 2) x 2 + 1 = 13, and the value is filterValue(2, 1, 0 x 2 + 1) = 2011.
    // A catalogue channel counts beams, hence the factor nchin to reach the WAV channel.
    for (int t = 0; t < taps; ++t)
        for (int k = 0; k < nbeams; ++k)
            for (int m = 0; m < nchin; ++m)
                EXPECT_EQ(out[size_t((t * nbeams + k) * nchin + m)],
                          filterValue(fileOf[k], t, channelOf[k] * nchin + m))
                    << "tap " << t << " beam " << k << " capsule " << m;
    // A file is read again only when it follows another one.
    EXPECT_EQ(files.counts, (std::map<std::string, int>{{"A.wav", 2}, {"B.wav", 1}}));
}

TEST(ConfigFile, NoBeamsAndShapes)
{
    CountingGetter files;
    const ConfigFile cat(files.getter(), "config.json");
    int taps = -1, nchin = -1, nbeams = -1;
    float rateScale = -1;
    cat.filterInfo(1, 0, &taps, &nchin, &nbeams, &rateScale);
    EXPECT_EQ(taps, 0);
    EXPECT_EQ(nbeams, 0);
    EXPECT_EQ(rateScale, 0.0f);
    // A single float is enough as the target, because an orientation without beams must write
    // nothing.
    float untouched = 5.0f;
    cat.loadFilters(1, 0, &untouched);
    EXPECT_EQ(untouched, 5.0f);

    // A later file with more frames than the first stays within the reported size.
    cat.filterInfo(3, 0, &taps, &nchin, &nbeams, nullptr);
    ASSERT_EQ(taps, 4);
    // The filters take 4 x 2 x 2 = 16 floats, and the 8 behind them must keep their -1.
    std::vector<float> out(size_t(taps * nbeams * nchin) + 8, -1.0f);
    cat.loadFilters(3, 0, out.data());
    // Last element of the filters: (3 x 2 + 1) x 2 + 1 = 15, holding 3031 from the fourth frame of
    // Long.wav. Its frames 4 and 5 are left out.
    EXPECT_EQ(out[size_t((3 * nbeams + 1) * nchin + 1)], filterValue(3, 3, 1));
    for (size_t i = size_t(taps * nbeams * nchin); i < out.size(); ++i)
        EXPECT_EQ(out[i], -1.0f) << i;
}

TEST(ConfigFile, FilterFaults)
{
    CountingGetter files;
    const ConfigFile cat(files.getter(), "config.json");
    // The orientation numbers index the "Faults" entry of the catalogue. Number 8 is not in the
    // table because filterInfo and loadFilters report different errors for it; it is checked after
    // the loop.
    const struct
    {
        int orientation;
        const char* what;
        std::error_code error;
        bool infoFails; // filterInfo also refuses the first file
    } cases[] = {
        {0, "channel equal to the beams in the file", dorvikError(9), false},
        {1, "negative channel", dorvikError(9), false},
        {2, "NaN channel", dorvikError(9), false},
        {3, "file not in the table", dorvikError(9), true},
        {4, "zero channels", dorvikError(9), true},
        {5, "data shorter than channels x frames", dorvikError(9), true},
        {6, "channels not a multiple of the capsules", dorvikError(9), true},
        {7, "empty file", dorvikError(9), true},
        {9, "second file missing", dorvikError(9), false},
    };
    for (const auto& c : cases)
    {
        // Far larger than these filters need, so beams copied before a fault is found still fit.
        std::vector<float> out(64 * 1024);
        EXPECT_EQ(errorOf([&] { cat.loadFilters(2, c.orientation, out.data()); }), c.error) << c.what;
        int taps = 0;
        float scale = 0;
        // Asking for taps and scale makes filterInfo open the first file. It checks the shape of
        // that file but neither the channel numbers nor later files, so cases 0, 1, 2 and 9 pass
        // here and fail in loadFilters.
        const std::error_code info =
            errorOf([&] { cat.filterInfo(2, c.orientation, &taps, nullptr, nullptr, &scale); });
        EXPECT_EQ(info, c.infoFails ? c.error : std::error_code()) << c.what;
    }
    // No "beams": filterInfo raises the JSON type error, loadFilters the catalogue error.
    int nbeams = 0;
    EXPECT_EQ(errorOf([&] { cat.filterInfo(2, 8, nullptr, nullptr, &nbeams, nullptr); }), jsonError(3));
    // Here nbeams is just a spare int in the position of the taps. The type error must come
    // whichever output is asked for.
    EXPECT_EQ(errorOf([&] { cat.filterInfo(2, 8, &nbeams, nullptr, nullptr, nullptr); }), jsonError(3));
    float out[4];
    EXPECT_EQ(errorOf([&] { cat.loadFilters(2, 8, out); }), dorvikError(9));
    // An absent beamformer gives the catalogue error here, where numOrientations gives the JSON
    // one.
    EXPECT_EQ(errorOf([&] { cat.loadFilters(40, 0, out); }), dorvikError(9));

    // Without capsules nothing can be loaded.
    const ConfigFile noCapsules(JSON::parse(R"({"beamformers": [{"orientations": [{"beams": [{}]}]}]})"));
    EXPECT_EQ(errorOf([&] { noCapsules.loadFilters(0, 0, out); }), dorvikError(9));
}

// Built from a parsed tree, the catalogue has an empty getter. Lookups in the tree work, and
// whatever needs a file throws std::bad_function_call.
TEST(ConfigFile, RootOnlyHasNoGetter)
{
    const ConfigFile cat(JSON::parse(catalogueText));
    EXPECT_EQ(cat.numBeamformers(), 5);
    EXPECT_EQ(cat.beamformerIndex("Longer"), 3);
    EXPECT_THROW(cat.beamformerIcon(0), std::bad_function_call);
    EXPECT_EQ(cat.beamformerIcon(1), ""); // empty name: no call
    // Asking for the taps is what forces filterInfo to call the getter.
    int taps;
    EXPECT_THROW(cat.filterInfo(0, 0, &taps, nullptr, nullptr, nullptr), std::bad_function_call);
    float out[32];
    EXPECT_THROW(cat.loadFilters(0, 0, out), std::bad_function_call);
}

TEST(ConfigFile, LoadErrors)
{
    const struct
    {
        const char* what;
        std::string text;
        std::error_code error;
        int line;
    } cases[] = {
        {"empty", "", dorvikError(9), 0},
        {"no beamformers", "{}", jsonError(3), 0},
        {"beamformers not an array", "{\"beamformers\": 3}", jsonError(3), 0},
        {"beamformers null", "{\"beamformers\": null}", jsonError(3), 0},
        {"syntax", "{\n  \"beamformers\":\n  [\n  }", jsonError(1), 4},
    };
    for (const auto& c : cases)
    {
        // Returns the text of the case whatever name is asked for. It refers to c, so it must not
        // be used after this pass of the loop.
        dorvik::FileGetter getter = [&](std::string) { return c.text; };
        try
        {
            ConfigFile cat(getter, "config-2.json");
            // Reached when the constructor accepts the faulty text, which is itself a failure.
            ADD_FAILURE() << c.what;
        }
        catch (const JSON::ErrorWithLineNumber& e)
        {
            // This handler stands before the one for plain std::error_code so that the line number
            // can still be read.
            EXPECT_EQ(e, c.error) << c.what;
            EXPECT_EQ(e.line, c.line) << c.what;
        }
        catch (const std::error_code& e)
        {
            EXPECT_EQ(e, c.error) << c.what;
            // A plain code carries no line, so a case that expects one must not end up here.
            EXPECT_EQ(c.line, 0) << c.what;
        }
    }
    EXPECT_THROW(ConfigFile::init(dorvik::FileGetter(), "x"), std::bad_function_call);
}

TEST(ConfigFile, FromAFolder)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/dorvik-catalogue-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The slash is needed because ConfigFile puts the file name directly behind this text.
    const std::string dir = std::string(pattern) + "/";
    for (const auto& [name, bytes] : catalogueFiles())
    {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before the catalogue reads them. Binary mode keeps the WAV data unchanged.
        std::ofstream(dir + name, std::ios::binary) << bytes;
    }
    std::ofstream(dir + "catconfig.json", std::ios::binary) << R"({"beamformers": [{"name": "Prefixed"}]})";
    std::filesystem::create_directory(dir + "empty");
    // Opening the stream for writing is enough to create a file of zero bytes.
    std::ofstream(dir + "empty/config.json", std::ios::binary);

    {
        const ConfigFile cat(dir);
        EXPECT_EQ(cat.beamformerIndex("Longer"), 3);
        EXPECT_EQ(cat.beamformerIcon(0), "<svg>mixed</svg>");
        EXPECT_EQ(cat.productName(), "test");
        int taps, nchin, nbeams;
        cat.filterInfo(0, 0, &taps, &nchin, &nbeams, nullptr);
        std::vector<float> out(size_t(taps * nchin * nbeams));
        cat.loadFilters(0, 0, out.data());
        // Element 1 is tap 0, beam 0, capsule 1. Beam 0 uses channel 1 of A.wav, so the WAV
        // channel is 1 x 2 + 1 = 3 and the value is 1003.
        EXPECT_EQ(out[1], filterValue(1, 0, 3));
        // A file that is not in the folder: error 2 from the getter.
        EXPECT_EQ(errorOf([&] { cat.loadFilters(2, 3, out.data()); }), dorvikError(2));
    }
    // The folder text is a plain prefix.
    const ConfigFile prefixed((dir + "cat").c_str());
    EXPECT_EQ(prefixed.beamformerName(0), "Prefixed");
    EXPECT_EQ(prefixed.productName(), "null");
    // The text "cat" joined with "config.json" names catconfig.json, and init returns its tree
    // without building a ConfigFile.
    EXPECT_EQ(JSON::writeString(ConfigFile::init(dir + "cat")), "{\"beamformers\":[{\"name\":\"Prefixed\"}]}");

    // A config file that cannot be opened gives error 2, while one that opens but is empty gives
    // error 9.
    EXPECT_EQ(errorOf([&] { ConfigFile c(dir + "nothing/"); }), dorvikError(2));
    EXPECT_EQ(errorOf([&] { ConfigFile c(dir + "empty/"); }), dorvikError(9));
    EXPECT_EQ(errorOf([&] { dorvik::readTextFile(dir, "empty"); }), dorvikError(2)); // a folder
    // WAV bytes include zeros, so equality shows that the reader does not stop at the first one.
    EXPECT_EQ(dorvik::readTextFile(dir, "A.wav"), catalogueFiles()["A.wav"]);

    std::filesystem::remove_all(pattern);
}

// A folder catalogue's filter file that grows between filterInfo and loadFilters must not
// overflow the buffer sized from filterInfo (under ASan the overflow is a heap error).
TEST(ConfigFile, GrowingFilterFileStaysInTheReportedSize)
{
    char pattern[] = "/tmp/dorvik-catalogue-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = std::string(pattern) + "/";
    for (const auto& [name, bytes] : catalogueFiles())
        std::ofstream(dir + name, std::ios::binary) << bytes;
    const ConfigFile cat(dir);
    int taps = 0, nchin = 0, nbeams = 0;
    // Must come before the file is rewritten, as it fixes the buffer size at 4 taps.
    cat.filterInfo(0, 0, &taps, &nchin, &nbeams, nullptr);
    ASSERT_EQ(taps, 4);
    // The same values in 40 frames instead of 4. The first four frames are unchanged, so the
    // expected filters are too, but copying all the frames would write 40 x 4 x 2 = 320 floats
    // into a buffer of 32 plus 64 guards.
    std::ofstream(dir + "A.wav", std::ios::binary | std::ios::trunc)
        << wavtest::floatWav(6, 40, 40202, [](int t, int c) { return filterValue(1, t, c); });
    // Form 0 leaves out the tap count and form 1 passes it; both must stop after 4 taps.
    for (int form = 0; form < 2; ++form)
    {
        const size_t size = size_t(taps * nchin * nbeams);
        std::vector<float> out(size + 64, -7.0f);
        if (form == 0)
            cat.loadFilters(0, 0, out.data());
        else
            cat.loadFilters(0, 0, out.data(), taps);
        for (size_t i = size; i < out.size(); ++i)
            ASSERT_EQ(out[i], -7.0f) << "form " << form << " wrote past the buffer at " << i;
        // Position 25 holds 1000 + 30 + 3 = 1033, which shows that the limit does not cut off the
        // last tap.
        EXPECT_EQ(out[(3 * 4 + 0) * 2 + 1], filterValue(1, 3, 3)) << "form " << form; // last tap, beam 0
    }
    std::filesystem::remove_all(pattern);
}

TEST(ConfigFile, ConcurrentReaders)
{
    CountingGetter files;
    const ConfigFile cat(files.getter(), "config.json");
    const std::string before = JSON::writeString(cat.getRoot());
    // A load from a single thread, before the others start, serves as the reference: 4 taps x 4
    // beams x 2 capsules.
    std::vector<float> expected(32);
    cat.loadFilters(0, 0, expected.data());

    constexpr int threads = 6;
    std::latch start(threads);
    // Each thread adds to its own int, so the counters need no lock, and they are checked after
    // the joins. A vector<bool> would not do, because it packs neighbouring flags into shared
    // bytes.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            start.arrive_and_wait();
            for (int n = 0; n < 50; ++n)
            {
                std::vector<float> out(32);
                cat.loadFilters(0, 0, out.data());
                float rot[9];
                cat.getRot(0, 0, rot);
                mismatches[i] += out != expected;
                // The indices run from 0 to 6 and the catalogue has five entries, so 5 and 6 take
                // the "null" path. For the others two reads in a row must agree.
                mismatches[i] += cat.beamformerName(n % 7) != (n % 7 < 5 ? cat.beamformerName(n % 7) : "null");
                // Beam indices 4 and 5 do not exist, so this mixes failed lookups with good ones.
                mismatches[i] += cat.beamName(0, 0, n % 6) == "missing";
                // Covers absent beamformers and orientations too, whose rank reads as 0.
                mismatches[i] += cat.orientationRank(n % 7, n % 3) < 0;
                mismatches[i] += cat.lfeFlags(0, 0).size() != 4;
            }
        });
    for (auto& t : pool)
        t.join();
    for (int m : mismatches)
        EXPECT_EQ(m, 0);
    // Failed lookups from several threads must not have added entries to the shared tree either.
    EXPECT_EQ(JSON::writeString(cat.getRoot()), before);
}
