// The compiled-in catalogue text, parsed, against the table of beamformers it must hold.
#include "data/json/Json.h"
#include "data/resources/Resources.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{
// One expected output channel: where its signal comes from and how it is labelled. The order of
// Beams in a list is part of the expectation, because the table test compares them position by
// position.
struct Beam
{
    // First part of the recording's file name. The orientation name is appended during the
    // comparison, so one Beam serves both orientations of its beamformer.
    std::string set;
    // Zero-based channel within the file of that set, not the position in the beam list. The two
    // differ as soon as an LFE taken from another set stands in between.
    int channel;
    // Empty for beams without a label of their own, such as those built by run(). The catalogue
    // must still hold an empty string there.
    std::string name;
    bool lfe;
};

// One expected row of the catalogue. Its index in the table must equal the index in the JSON
// array, since rows are matched by position and not looked up by name.
struct Beamformer
{
    const char* name;
    const char* icon;
    // nullptr in the two figure-of-eight rows, whose text comes from descOf(). Any other row needs
    // a real string here, because the test builds a std::string from it.
    const char* desc;
    // An empty list marks the raw array input, and the test derives the expected orientations from
    // that. A new row without beams would therefore be expected to have the single "undefined"
    // orientation.
    std::vector<Beam> beams;
};

// Unnamed, non-LFE beams for consecutive channels of one set, with both ends included: run("TOA",
// 0, 8) gives nine beams and run("HIDIR", 0, 0) gives one.
std::vector<Beam> run(const char* set, int first, int last)
{
    std::vector<Beam> beams;
    for (int k = first; k <= last; ++k)
        beams.push_back({set, k, "", false});
    return beams;
}

// The 7.x channel beds: L, R, C, LFE (omni), then the set's channels 3... with their names.
std::vector<Beam> bed(const char* set, std::vector<const char*> names)
{
    // The LFE takes list position 3 but reads channel 0 of OMNI, so it uses up no channel of the
    // set. With two extra names, as in Surround 5.1, the six beams read channels 0, 1, 2, 0, 3, 4.
    std::vector<Beam> beams = {
        {set, 0, "Left", false}, {set, 1, "Right", false}, {set, 2, "Center", false}, {"OMNI", 0, "LFE", true}};
    for (std::size_t i = 0; i < names.size(); ++i)
        beams.push_back({set, static_cast<int>(i) + 3, names[i], false});
    return beams;
}

// Labels the channels of one set from 0 upwards in the order of the names, without an LFE. A
// name's position is its channel number, so reordering the names changes the expected channels
// too.
std::vector<Beam> named(const char* set, std::vector<const char*> names)
{
    std::vector<Beam> beams;
    for (std::size_t i = 0; i < names.size(); ++i)
        beams.push_back({set, static_cast<int>(i), names[i], false});
    return beams;
}

// Shared by Atmos 7.1.2 and Auro 9.1: three front channels, four from the sides list and two high
// ones make nine.
const char* const ninDesc = "Nine directional channels and an LFE channel attenuated by 10 dB.";
// Shared by Atmos 7.1.4 and Auro 11.1, which have two more high channels than the nine-channel
// layouts.
const char* const elevenDesc = "Eleven directional channels and an LFE channel attenuated by 10 dB.";
// Deliberately stops in mid-sentence, with a trailing space. descOf() appends the ending that
// differs between the front and side patterns.
const char* const fig8Desc = "Figure of eight, or bidirectional pattern usually used in pairs (see Blumlein setup). "
                             "Since this pattern has zero ";

// Builds the expected catalogue in file order. Most rows are written out directly, while Surround
// 22.2 is assembled first because its two LFE beams sit between runs of directional channels.
std::vector<Beamformer> expectedBeamformers()
{
    // Channels 3 to 6 of the 7.x beds, in this order. Surround 7.1 uses the list as it is, and the
    // Atmos and Auro rows extend it with their height channels.
    const std::vector<const char*> sides = {"Left side", "Right side", "Left surround", "Right surround"};
    // Joins two name lists. The first is taken by value, so sides stays unchanged and can be
    // reused by the following rows.
    auto plus = [](std::vector<const char*> a, std::vector<const char*> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The 22.2 list is interleaved: channels 0 to 2, LFE-1, channels 3 to 7, LFE-2, then channels
    // 8 to 21. That makes 24 beams, 22 of them directional.
    std::vector<Beam> hamasaki = named("HAMASAKI22_0", {"Left", "Right", "Center"});
    hamasaki.push_back({"VOICE90", 0, "LFE-1", true});
    // named() counts from 0, so three blank names pad the front to give "Left Rear" channel 3 and
    // "Back" channel 7. The check on the channel then drops the padding, as channels 0 to 2 are
    // already in the list.
    for (auto& b :
         named("HAMASAKI22_0", {"", "", "", "Left Rear", "Right Rear", "Left Center", "Right Center", "Back"}))
        if (b.channel >= 3)
            hamasaki.push_back(b);
    hamasaki.push_back({"VOICE270", 0, "LFE-2", true});
    {
        // Fourteen names that continue the set after "Back". The offset of 8 below gives "Left
        // Side" channel 8 and "Below right" channel 21. The LFE beams do not shift these numbers,
        // as they come from other sets.
        const std::vector<const char*> rest = {"Left Side",   "Right Side",  "Above Left Front", "Above Right Front",
                                               "Above Front", "Above",       "Above Rear Left",  "Above Rear Right",
                                               "Left Above",  "Right Above", "Above Rear",       "Below front",
                                               "Below left",  "Below right"};
        for (std::size_t i = 0; i < rest.size(); ++i)
            hamasaki.push_back({"HAMASAKI22_0", static_cast<int>(i) + 8, rest[i], false});
    }

    // Row order matters twice: the test pairs rows with the catalogue by index, and descOf()
    // refers to rows 1 and 2 by number. Names and descriptions are compared as whole strings, so
    // spelling and punctuation here must match the catalogue text character for character.
    return {
        {"Long range", "icon-HIDIR.svg",
         "Highly directional microphone pattern for use in noisy environments or at long range. If coloration of "
         "off-axis sound is not permissible, consider the \"solo\" pattern.",
         run("HIDIR", 0, 0)},
        {"Figure-of-eight front", "icon-FIG8-0.svg", nullptr, run("FIG8-0", 0, 0)},
        {"Figure-of-eight side", "icon-FIG8-90.svg", nullptr, run("FIG8-90", 0, 0)},
        {"Solo", "icon-VOICE1.svg",
         "A good all-round pattern for recording a single voice or instrument. Similar to a cardioid, but narrower "
         "and hence with a longer reach.",
         run("VOICE0", 0, 0)},
        {"Duet",
         "icon-VOICE2.svg",
         "A dual beam pattern for recording two voices or instruments, one in front of and one behind the "
         "microphone.",
         {{"VOICE0", 0, "Front", false}, {"VOICE180", 0, "Back", false}}},
        {"Trio",
         "icon-VOICE3.svg",
         "A triple beam pattern for recording three voices or instruments distributed evenly around the "
         "microphone, one being straight ahead.",
         {{"VOICE120", 0, "Left", false}, {"VOICE240", 0, "Right", false}, {"VOICE0", 0, "Front", false}}},
        {"Quartet",
         "icon-VOICE4.svg",
         "A quadruple beam pattern for recording four voices or instruments distributed evenly around the "
         "microphone, one being straight ahead.",
         {{"VOICE90", 0, "Left", false},
          {"VOICE270", 0, "Right", false},
          {"VOICE0", 0, "Front", false},
          {"VOICE180", 0, "Back", false}}},
        {"Sextet",
         "icon-VOICE6.svg",
         "A six-beam pattern for recording six voices or instruments distributed evenly around the microphone, one "
         "being straight ahead.",
         {{"VOICE60", 0, "Front left", false},
          {"VOICE300", 0, "Front right", false},
          {"VOICE0", 0, "Front", false},
          {"VOICE120", 0, "Rear left", false},
          {"VOICE240", 0, "Rear right", false},
          {"VOICE180", 0, "Back", false}}},
        {"Ultra sensitive", "icon-LOWNOISE.svg",
         "A specialized beam pattern with ultra-low self noise for recording very quiet sounds. If coloration of "
         "off-axis sound is not permissible, consider the \"solo\" pattern. For optimal results, use the "
         "side-address orientation",
         run("LOWNOISE", 0, 0)},
        {"Hypercardioid", "icon-HYPERCARDIOID.svg",
         "A classical beam pattern with longer reach than a cardioid, but with a strong rear lobe. For even longer "
         "reach, consider the \"solo\" or \"long range\" patterns.",
         run("HYPERCARDIOID", 0, 0)},
        {"ORTF close-spaced stereo", "icon-ORTF.svg",
         "A popular stereo technique using two cardioid microphones placed 17 cm apart at an angle of 110 degrees. "
         "For mono compatibility, consider the XY setup. For 3D recording, consider the \"KU100\" pattern.",
         run("ORTF", 0, 1)},
        {"Cardioid", "icon-CARDIOID.svg",
         "Cardioid, or unidirectional pattern. A good general-purpose pattern with zero rear response. For longer "
         "reach, consider the \"solo\" pattern. For improved wind-noise rejection and bass response, consider the "
         "\"omnidirectional\" pattern.",
         run("CARDIOID", 0, 0)},
        {"Omnidirectional", "icon-OMNI.svg", "A pattern with flat and equal frequency response in all directions",
         run("OMNI", 0, 0)},
        {"X/Y Stereo", "icon-XY.svg",
         "A popular stereo technique using two coincident cardioid microphones at 90 degrees angle.", run("XY", 0, 1)},
        {"Blumlein Stereo", "icon-BLUMLEIN.svg",
         "A popular stereo technique using two figure-of-eight microphones at 90 degrees angle.",
         run("BLUMLEIN", 0, 1)},
        {"KU-100 dummy head", "icon-HRTF.svg",
         "An accurate emulation of the KU-100 dummy head from Neumann. Inteded for playback over headphones.",
         run("HRTF", 0, 1)},
        {"Ambisonics 1st order", "icon-FOA.svg", "AmbiX (4 channels)", run("TOA", 0, 3)},
        {"Ambisonics 2nd order", "icon-SOA.svg", "AmbiX (9 channels)", run("TOA", 0, 8)},
        {"Ambisonics 3rd order", "icon-TOA.svg", "AmbiX (16 channels)", run("TOA", 0, 15)},
        {"Surround 5.0", "icon-SURROUND5_0.svg", "Five full-bandwidth directional channels",
         named("SURROUND5_0", {"Left", "Right", "Center", "Left surround", "Right surround"})},
        {"Surround 5.1", "icon-SURROUND5_1.svg", "Five directional channels and one LFE channel attenuated by 10 dB.",
         bed("SURROUND5_0", {"Left surround", "Right surround"})},
        {"Surround 7.1", "icon-SURROUND7_1.svg",
         "Seven full-bandwidth directional channels in the ITU standard channel order. The LFE channel is "
         "redundant and contains an omni signal below 120 Hz attenuated by 10 dB.",
         bed("SURROUND7_0", sides)},
        {"Mach1", "icon-SPS8.svg", "Mach1 (cube)", run("SPS8", 0, 7)},
        {"SPS32", "icon-SPS32.svg", "Mach1 (cube)", run("SPS32", 0, 31)},
        {"Raw array input",
         "icon-RAW.svg",
         "The 84-channel signal from the array, synchronized and calibrated. Temperature and orientation "
         "information is embedded in the signal.",
         {}},
        {"Atmos 7.1.2", "icon-ATMOS7_1_2.svg", ninDesc, bed("ATMOS7_0_2", plus(sides, {"High left", "High right"}))},
        {"Atmos 7.1.4", "icon-ATMOS7_1_4.svg", elevenDesc,
         bed("ATMOS7_0_4", plus(sides, {"High left", "High right", "High left surround", "High right surround"}))},
        {"Auro 9.1", "icon-AURO9_1.svg", ninDesc, bed("AURO9_0", plus(sides, {"High left", "High right"}))},
        {"Auro 11.1", "icon-AURO11_1.svg", elevenDesc,
         bed("AURO11_0", plus(sides, {"High left", "High right", "High left surround", "High right surround"}))},
        {"Auro 13.1", "icon-AURO13_1.svg", "Thirteen directional channels and an LFE channel attenuated by 10 dB.",
         bed("AURO13_0", plus(sides, {"High left", "High right", "High center", "Top", "High left surround",
                                      "High right surround"}))},
        {"IMAX 6", "icon-IMAX6.svg", "Six full-bandwidth directional channels.",
         named("IMAX6", {"Left", "Right", "Center", "Over Center", "Rear Left", "Rear Right"})},
        {"IMAX 12", "icon-IMAX12.svg", "Twelve full-bandwidth directional channels.",
         named("IMAX12", {"Left", "Right", "Center", "High center", "Left surround", "Right surround", "Left side",
                          "Right side", "High left", "High right", "High left surround", "High right surround"})},
        {"Surround 22.2", "icon-HAMASAKI22_2.svg",
         "Twenty-two directional channels and two LFE channels attenuated by 10 dB.", hamasaki},
    };
}

// Gives the full description for the rows whose desc is nullptr, and an empty string for the
// others, which tells the caller to use the table's own text. The index is the row number in
// expectedBeamformers(), so inserting a row before the figure-of-eight entries means changing the
// numbers here.
std::string descOf(int index)
{
    // Texts that the table above cannot hold as literals (shared beginnings).
    if (index == 1)
        return std::string(fig8Desc) + "side response, it can be used to suppress strong, interfering sources.";
    if (index == 2)
        return std::string(fig8Desc) +
               "front and back response, it can be used to suppress strong, interfering sources.";
    return {};
}

// Collects member names so that a test can require exactly a given set, catching missing and
// unexpected keys alike. Order is lost in the set; the layout test covers it for the start of the
// text. A value that is not an object gives an empty set, so the comparison fails rather than the
// cast.
std::set<std::string> keysOf(const JSON::BasicValueRef& v)
{
    std::set<std::string> keys;
    if (auto* obj = dynamic_cast<JSON::BasicObject*>(v.get()))
        for (const auto& m : obj->members)
            keys.insert(m.first);
    return keys;
}

// Expected data for one array orientation. Beamformers share these constants, so a change here
// applies to each row that uses the orientation.
struct Orientation
{
    const char* name;
    // Expected as 3 for the two defined orientations and 0 for the undefined one, whose matrix is
    // all zeros.
    int rank;
    const char* desc;
    const char* icon;
    // A 3x3 matrix stored row by row: element (r, c) is rot[r * 3 + c]. The vertical values read
    // as [1, 0, 0], [0, 0, 1], [0, -1, 0] in the JSON.
    double rot[9];
};

const Orientation vertical = {"vertical",
                              3,
                              "Vertical array, logo points towards source, source in array plane",
                              "vertical.svg",
                              {1, 0, 0, 0, 0, 1, 0, -1, 0}};
const Orientation sideAddress = {"side-address",
                                 3,
                                 "Vertical array, logo towards source, source normal to array plane",
                                 "side-address.svg",
                                 {0, 1, 0, 0, 0, 1, 1, 0, 0}};
// Used for the raw input alone. The zero matrix is not a rotation, in keeping with an orientation
// that is settled only at decoding.
const Orientation undefinedOrientation = {
    "undefined", 0, "Raw recording, orientation defined during decoding", "undefined.svg", {0, 0, 0, 0, 0, 0, 0, 0, 0}};

// Parses the catalogue once for the whole suite and shares the tree through a static member. The
// tests only read it, so they do not depend on the order in which they run.
class CatalogueText : public ::testing::Test
{
protected:
    // GoogleTest calls this before the first test of the suite. Until then root is merely
    // default-constructed, so it must not be used in static initialisers.
    static void SetUpTestSuite() { root = JSON::parse(getResource("config-2.json")); }
    static JSON::BasicValueRef root;
};
// A static data member that is not inline needs this one definition outside the class, or linking
// fails.
JSON::BasicValueRef CatalogueText::root;
} // namespace

// Checks the top level alone: the exact key set, the scalar values and the number of beamformers.
// The ASSERT lines stop the test before a value of the wrong type is read as a number or an array.
TEST_F(CatalogueText, RootMembers)
{
    EXPECT_EQ(keysOf(root), (std::set<std::string>{"productName", "icon", "nchin", "beamformers"}));
    EXPECT_EQ(root.get("productName").asString(), "qmx");
    EXPECT_EQ(root.get("icon").asString(), "icon-tql3.svg");
    ASSERT_TRUE(root.get("nchin").isNumber());
    EXPECT_EQ(root.get("nchin").asNumber(), 84.0);
    ASSERT_TRUE(root.get("beamformers").isArray());
    EXPECT_EQ(root.get("beamformers").size(), 33u);
}

// Walks beamformers, orientations and beams in step with the table. Sizes are checked with ASSERT
// before elements are indexed, and a failed ASSERT leaves the whole test, so later beamformers go
// unchecked in that run. EXPECT failures are collected and the walk goes on.
TEST_F(CatalogueText, EveryBeamformerMatchesTheTable)
{
    const auto table = expectedBeamformers();
    // Guards the table itself, so that a row dropped from both the table and the catalogue is
    // still noticed.
    ASSERT_EQ(table.size(), 33u);
    const auto beamformers = root.get("beamformers");
    ASSERT_EQ(beamformers.size(), table.size());

    for (unsigned a = 0; a < table.size(); ++a)
    {
        const auto& want = table[a];
        // Adds the row to any failure message inside this iteration, for example "0 Long range".
        // The nested traces add the orientation and the beam.
        SCOPED_TRACE(std::to_string(a) + " " + want.name);
        const auto bf = beamformers.at(a);
        EXPECT_EQ(keysOf(bf), (std::set<std::string>{"name", "icon", "desc", "orientations"}));
        EXPECT_EQ(bf.get("name").asString(), want.name);
        EXPECT_EQ(bf.get("icon").asString(), want.icon);
        const std::string desc = descOf(static_cast<int>(a));
        // The table text is touched only when descOf() returns nothing. That order keeps the
        // nullptr of rows 1 and 2 from reaching the std::string constructor.
        EXPECT_EQ(bf.get("desc").asString(), desc.empty() ? std::string(want.desc) : desc);

        // The raw input has no beams and a single undefined orientation. The other rows must list
        // vertical first and side-address second, since orientations are also compared by
        // position.
        const bool raw = want.beams.empty();
        const std::vector<const Orientation*> orientations =
            raw ? std::vector<const Orientation*>{&undefinedOrientation} :
                  std::vector<const Orientation*>{&vertical, &sideAddress};
        const auto os = bf.get("orientations");
        ASSERT_TRUE(os.isArray());
        ASSERT_EQ(os.size(), orientations.size());
        for (unsigned b = 0; b < orientations.size(); ++b)
        {
            const auto& wo = *orientations[b];
            SCOPED_TRACE(wo.name);
            const auto o = os.at(b);
            EXPECT_EQ(keysOf(o), (std::set<std::string>{"name", "rank", "desc", "icon", "rot", "beams"}));
            EXPECT_EQ(o.get("name").asString(), wo.name);
            EXPECT_EQ(o.get("rank").asNumber(), wo.rank);
            EXPECT_EQ(o.get("desc").asString(), wo.desc);
            EXPECT_EQ(o.get("icon").asString(), wo.icon);
            const auto rot = o.get("rot");
            ASSERT_EQ(rot.size(), 3u);
            for (unsigned r = 0; r < 3; ++r)
            {
                ASSERT_EQ(rot.at(r).size(), 3u);
                for (unsigned c = 0; c < 3; ++c)
                {
                    EXPECT_TRUE(rot.at(r).at(c).isNumber());
                    // For the vertical orientation, r = 1 and c = 2 select rot[5], which is 1.
                    // Exact comparison of doubles works here because the expected entries are just
                    // 0, 1 and -1.
                    EXPECT_EQ(rot.at(r).at(c).asNumber(), wo.rot[r * 3 + c]) << r << "," << c;
                }
            }

            const auto beams = o.get("beams");
            ASSERT_TRUE(beams.isArray());
            // For the raw input both sizes must be 0, and the loop below does not run.
            ASSERT_EQ(beams.size(), want.beams.size());
            for (unsigned c = 0; c < want.beams.size(); ++c)
            {
                const auto& wb = want.beams[c];
                const auto beam = beams.at(c);
                SCOPED_TRACE("beam " + std::to_string(c));
                EXPECT_EQ(keysOf(beam), (std::set<std::string>{"filename", "channel", "name", "LFE"}));
                // Set, a fixed "-2-" and the orientation name form the file name: HIDIR in the
                // vertical orientation gives "HIDIR-2-vertical.wav".
                EXPECT_EQ(beam.get("filename").asString(), wb.set + "-2-" + wo.name + ".wav");
                EXPECT_TRUE(beam.get("channel").isNumber());
                EXPECT_EQ(beam.get("channel").asNumber(), wb.channel);
                // The type is checked apart from the value, so unnamed beams must carry a string
                // and not null.
                EXPECT_TRUE(beam.get("name").isString());
                EXPECT_EQ(beam.get("name").asString(), wb.name);
                EXPECT_TRUE(beam.get("LFE").isBool());
                EXPECT_EQ(beam.get("LFE").asBool(), wb.lfe);
            }
        }
    }
}

// Keys stand in their table order and the layout is the one the line numbers of errors refer to.
TEST_F(CatalogueText, TextBeginsWithTheFirstBeamformerInItsLayout)
{
    // Covers the text from the opening brace to the end of the first orientation, including
    // indentation and the comma before the next one. Parsing discards this layout, so the raw text
    // is compared. The triple backslashes yield the escaped quotes that JSON needs around "solo".
    const std::string head = "{\n"
                             "  \"productName\": \"qmx\",\n"
                             "  \"icon\": \"icon-tql3.svg\",\n"
                             "  \"nchin\": 84,\n"
                             "  \"beamformers\":\n"
                             "  [\n"
                             "    {\n"
                             "      \"name\": \"Long range\",\n"
                             "      \"icon\": \"icon-HIDIR.svg\",\n"
                             "      \"desc\": \"Highly directional microphone pattern for use in noisy environments or "
                             "at long range. If coloration of off-axis sound is not permissible, consider the "
                             "\\\"solo\\\" pattern.\",\n"
                             "      \"orientations\":\n"
                             "      [\n"
                             "        {\n"
                             "          \"name\": \"vertical\",\n"
                             "          \"rank\": 3,\n"
                             "          \"desc\": \"Vertical array, logo points towards source, source in array "
                             "plane\",\n"
                             "          \"icon\": \"vertical.svg\",\n"
                             "          \"rot\": [[1, 0, 0], [0, 0, 1], [0, -1, 0]],\n"
                             "          \"beams\":\n"
                             "          [\n"
                             "            {\n"
                             "              \"filename\": \"HIDIR-2-vertical.wav\",\n"
                             "              \"channel\": 0,\n"
                             "              \"name\": \"\",\n"
                             "              \"LFE\": false\n"
                             "            }\n"
                             "          ]\n"
                             "        },\n";
    const std::string text = getResource("config-2.json");
    // substr() shortens the count if the text ends early, so a truncated catalogue shows up as a
    // mismatch.
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Closes the last beamformer, the array and the root object, and requires a final newline with
    // nothing after it.
    const std::string tail = "    }\n  ]\n}\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // An empty list still has its brackets on separate lines. No comma follows the closing one,
    // because beams is the last member of an orientation.
    EXPECT_NE(text.find("          \"beams\":\n          [\n          ]\n"), std::string::npos)
        << "the empty beams of the raw input";
}
