// The beamformer panel on a real InputState, with microphone doubles in the process-wide
// registry (scanned once per process: this program is built twice, with registry serials B and
// A, and with an empty registry). Clicks go through Button::triggerClick and the message loop.
#include "data/catalogue/ConfigFile.h"
#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "engine/SoundDev.h"
#include "tests/engine_core/FakeDevice.h"
#include "ui/Config.h"
#include "ui/LookAndFeel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

using dorvik::InputState;

namespace
{
#ifdef DORVIK_PANEL_EMPTY_REGISTRY
// An empty list leaves the microphone row nothing to show but its "N/C" button, so this build
// compiles a single test of its own.
const std::vector<std::string> kRegistry = {};
#else
// The serials are listed out of order while the tests expect "A" before "B" in the row, so a row
// that stopped sorting would fail.
const std::vector<std::string> kRegistry = {"B", "A"};
#endif

// Installed before anything scans the registry.
const bool registryInstalled = [] {
    // The lambda runs during static initialisation, before main. The factory captures this one
    // double, so repeated factory calls hand out the same device, and the USB probe reports no hit
    // and leaves both its arguments unwritten.
    auto device = std::make_shared<coretest::FakeDevice>(coretest::micNames(kRegistry));
    dorvik::DeviceRegistry::instance().setUsbProbe([](uint16_t&, uint16_t&) { return false; });
    dorvik::DeviceRegistry::instance().setDeviceFactory([device] { return device; });
    return true;
}();

// A live input that reports a given metadata vector.
struct SensedInput : dorvik::InputBase
{
    // Tests rewrite this between calls of animate(). The panel reaches the same object through the
    // shared target, so no new storeInput() is needed for a new vector.
    std::array<float, 3> v{0, 0, 0};
    float temperature() override { return 25.0f; }
    std::array<float, 3> metadataValues() override { return v; }
    int16_t deviceCode() override { return 1; }
    float sampleRate() override { return 96000.0f; }
    bool matches(const InputState&) const override { return false; }
    dorvik::Metadata metadata() override { return {}; }
};

// Counts the deliveries that reach the panel.
struct CountingConfig : Config
{
    using Config::Config;
    int deliveries = 0;
    // Counted before forwarding, so a delivery is recorded whatever the base handler then does
    // with it. A direct call from a test counts too.
    void buttonRowChanged(ButtonRow& row) override
    {
        ++deliveries;
        Config::buttonRowChanged(row);
    }
};

// A test calls makeState() first, then makePanel(), which dereferences the state. Panels are
// locals of the test or of one loop pass, so each is gone before the next makeState() replaces the
// InputState it was built on.
struct Panel : ::testing::Test
{
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(registryInstalled);
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    // Reset explicitly so that JUCE shuts down at the end of the suite, not during the destruction
    // of static objects.
    static void TearDownTestSuite() { juce.reset(); }
    static std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;

    // A consumer's state: a microphone by serial, output 0 and the first-order output 1.
    void makeState(const std::string& serial, float lf = 80.0f, float presenceHz = 4000.0f)
    {
        state = std::make_unique<InputState>(serial, false);
        state->procInterval = 512.0 / 48000.0;
        state->nIntervalBuffer = 3;
        auto out0 = state->addOutput(0);
        // Written straight into the fields, which lets a test plant values that no button offers,
        // such as 40.7, before the panel reads them.
        out0->LF = lf;
        out0->presence_f = presenceHz;
        out0->setBeamformer("Cardioid");
        auto out1 = state->addOutput(1);
        out1->setBeamformer("Ambisonics 1st order");
    }

    std::unique_ptr<CountingConfig> makePanel()
    {
        // Settling before the return delivers whatever construction posted, so a test that notes
        // the delivery count afterwards sees just its own clicks.
        auto p = std::make_unique<CountingConfig>(*state, target, 3, 2);
        settle();
        return p;
    }

    // triggerClick() and the rows' notifications are asynchronous: until the loop has run, a click
    // has changed nothing. Each call takes about 40 ms.
    static void settle() { juce::MessageManager::getInstance()->runDispatchLoopUntil(40); }

    // Gives the first button whose text matches exactly, or -1 if there is none.
    static int indexOf(ButtonRow& row, const juce::String& name)
    {
        for (int i = 0; i < row.buttons.size(); ++i)
            if (row.buttons[i]->getButtonText() == name)
                return i;
        return -1;
    }

    // The index is looked up anew for each click because a selection can rebuild a row. A missing
    // name fails fatally, but that only leaves this helper; the calling test carries on.
    static void click(ButtonRow& row, const juce::String& name)
    {
        const int i = indexOf(row, name);
        ASSERT_GE(i, 0) << name;
        row.buttons[i]->triggerClick();
        settle();
    }

    static std::vector<std::string> names(ButtonRow& row)
    {
        std::vector<std::string> n;
        for (auto* b : row.buttons)
            n.push_back(b->getButtonText().toStdString());
        return n;
    }

    // Without a selection this gives the default transparent colour, which equals none of the
    // three opaque tints below, so a lost selection fails a tint check instead of indexing with
    // -1.
    static juce::Colour selectedTint(ButtonRow& row)
    {
        return row.selectedIndex < 0 ? juce::Colour() :
                                       row.buttons[row.selectedIndex]->findColour(juce::TextButton::buttonOnColourId);
    }

    std::unique_ptr<InputState> state;
    std::shared_ptr<dorvik::InputBase> target;
};
std::unique_ptr<juce::ScopedJuceInitialiser_GUI> Panel::juce;

const juce::Colour kWhite(0xffffffff), kOrange(0xffff9600), kRed(0xffff0000);
} // namespace

#ifndef DORVIK_PANEL_EMPTY_REGISTRY

// A designated serial that the registry lacks still gets a button, sorted in with the others: "C"
// comes after "B", and "0" before "A". It stays selected, but with status 2, a red tint and no
// icon.
TEST_F(Panel, MicrophoneRowListsTheRegistryAndTheDesignatedSerial)
{
    struct Case
    {
        const char* serial;
        std::vector<std::string> names;
        std::vector<bool> icons;
        int status;
    } cases[] = {
        {"C", {"A", "B", "C"}, {true, true, false}, 2},
        {"0", {"0", "A", "B"}, {false, true, true}, 2}, // the absent serial sorts first, without an icon
        {"A", {"A", "B"}, {true, true}, 0},
        {"B", {"A", "B"}, {true, true}, 0},
    };
    for (const auto& c : cases)
    {
        makeState(c.serial);
        auto panel = makePanel();
        auto& row = panel->getMicrophoneRow();
        EXPECT_EQ(names(row), c.names) << c.serial;
        // Bounded by both sizes, so a row of the wrong length is reported by the name check above
        // and not by an index out of range.
        for (size_t i = 0; i < c.icons.size() && i < size_t(row.buttons.size()); ++i)
            EXPECT_EQ(row.buttons[int(i)]->drawable != nullptr, c.icons[i]) << c.serial << " button " << i;
        EXPECT_EQ(row.getSelectedName(), juce::String(c.serial));
        EXPECT_EQ(row.status, c.status) << c.serial;
        EXPECT_EQ(selectedTint(row), c.status == 0 ? kWhite : kRed) << c.serial;
        // Showing a serial that nobody answers must not replace it with one that is present.
        EXPECT_EQ(state->serialNumber, c.serial);
        EXPECT_EQ(row.buttons[0]->getTooltip(), juce::String(c.names[0]));
    }
}

// One commit per click; the tint follows the new selection (red for a serial no microphone
// answers, white for one in the registry).
TEST_F(Panel, MicrophoneClicksCommitOnceAndTintTheNewSelection)
{
    makeState("C");
    auto panel = makePanel();
    auto& row = panel->getMicrophoneRow();
    ASSERT_EQ(selectedTint(row), kRed);

    // The steps build on each other. "C" comes after "A" to show that a live input is dropped
    // again, and the second "B" shows that clicking the selected button still delivers exactly
    // once.
    struct Step
    {
        const char* name;
        juce::Colour tint;
        bool live;
    } steps[] = {{"A", kWhite, true}, {"C", kRed, false}, {"B", kWhite, true}, {"B", kWhite, true}};
    for (const auto& s : steps)
    {
        const int before = panel->deliveries;
        click(row, s.name);
        EXPECT_EQ(panel->deliveries - before, 1) << s.name;
        EXPECT_EQ(row.getSelectedName(), juce::String(s.name));
        EXPECT_EQ(state->serialNumber, s.name);
        EXPECT_FALSE(state->anyDev);
        EXPECT_EQ(selectedTint(row), s.tint) << s.name;
        // The panel was given this same shared pointer, so a click is expected to swap the input
        // in place: set for a known serial, null for "C".
        EXPECT_EQ(dorvik::loadInput(target) != nullptr, s.live) << s.name;
    }
}

TEST_F(Panel, LowCutAndPresenceShowAndApplyTheirChoices)
{
    // Building the panel also writes the shown choice back to the output. A low cut of 0 becomes
    // 20 and 40.7 becomes 40, while a presence of 5000 has no button, shows "OFF" and becomes 0.
    struct Case
    {
        const char* name;
        float lf, presence;
        const char *lfShown, *presenceShown;
        float lfAfter, presenceAfter;
    } cases[] = {{"LF 0", 0.0f, 4000.0f, "20", "4K", 20.0f, 4000.0f},
                 {"LF 160, presence 5000", 160.0f, 5000.0f, "160", "OFF", 160.0f, 0.0f},
                 {"LF 40.7, presence 2000", 40.7f, 2000.0f, "40", "2K", 40.0f, 2000.0f},
                 {"LF 80, presence 8000", 80.0f, 8000.0f, "80", "8K", 80.0f, 8000.0f}};
    for (const auto& c : cases)
    {
        makeState("A", c.lf, c.presence);
        auto panel = makePanel();
        EXPECT_EQ(panel->getLowCutRow().getSelectedName(), c.lfShown) << c.name;
        EXPECT_EQ(panel->getPresenceRow().getSelectedName(), c.presenceShown) << c.name;
        EXPECT_EQ(state->getOutput(0)->LF, c.lfAfter) << c.name;
        EXPECT_EQ(state->getOutput(0)->presence_f, c.presenceAfter) << c.name;
    }

    makeState("A");
    auto panel = makePanel();
    // The clicks accumulate on one panel, so each row checks that the other's value survives: the
    // low cut stays 80 through both presence clicks, then presence stays 0 through both low cut
    // clicks.
    struct Click
    {
        ButtonRow& row;
        const char* name;
        float lf, presence;
    } clicks[] = {{panel->getPresenceRow(), "2K", 80.0f, 2000.0f},
                  {panel->getPresenceRow(), "OFF", 80.0f, 0.0f},
                  {panel->getLowCutRow(), "160", 160.0f, 0.0f},
                  {panel->getLowCutRow(), "20", 20.0f, 0.0f}};
    for (const auto& c : clicks)
    {
        const int before = panel->deliveries;
        click(c.row, c.name);
        EXPECT_EQ(panel->deliveries - before, 1) << c.name;
        EXPECT_EQ(state->getOutput(0)->LF, c.lf) << c.name;
        EXPECT_EQ(state->getOutput(0)->presence_f, c.presence) << c.name;
    }
    // Only the leading number counts, so "8K" gives 8 and the factor of 1000 is applied elsewhere.
    // Text without a number gives 0, and so does "1e999", which is beyond the range of a float.
    EXPECT_EQ(Config::parseFloatOrZero("OFF"), 0.0f);
    EXPECT_EQ(Config::parseFloatOrZero("8K"), 8.0f);
    EXPECT_EQ(Config::parseFloatOrZero(""), 0.0f);
    EXPECT_EQ(Config::parseFloatOrZero("1e999"), 0.0f);
}

TEST_F(Panel, BeamformerGridLogoAndRestoredOrientation)
{
    makeState("A");
    auto panel = makePanel();
    auto& beams = panel->getBeamformerRow();
    // In 7 columns, 33 buttons fill four rows (28) and put 5 in a fifth, hence the 5 rows below.
    // The natural size is then 7 * 49 + 20 = 363 by 5 * 49 + 18 + 20 = 283.
    ASSERT_EQ(beams.buttons.size(), 33);
    EXPECT_EQ(beams.getSelectedName(), "Cardioid");
    EXPECT_EQ(beams.buttons[0]->getTooltip(), juce::String(dorvik::beamformerLabel(0)));
    EXPECT_EQ(beams.rows, 5);
    EXPECT_EQ(beams.columns, 7);
    EXPECT_EQ(panel->getLogo().logoWidth, 221);
    EXPECT_EQ(beams.getNaturalSize().getWidth(), 7 * 49 + 20);
    EXPECT_EQ(beams.getNaturalSize().getHeight(), 5 * 49 + 18 + 20);
    const auto natural = panel->getNaturalSize();
    EXPECT_EQ(panel->getBounds().getWidth(), natural.getWidth());
    EXPECT_EQ(panel->getBounds().getHeight(), natural.getHeight());

    auto& orient = panel->getOrientationRow();
    // Checked before the click because the orientations on offer depend on the selected
    // beamformer.
    ASSERT_GE(indexOf(orient, "side-address"), 0);
    click(orient, "side-address");
    EXPECT_EQ(state->getOutput(0)->orientationName(), "side-address");
    EXPECT_EQ(state->getOutput(1)->orientationName(), "side-address") << "the view's output follows";
    EXPECT_EQ(panel->getLastOrientation(), "side-address");

    // This beamformer offers one orientation, so the row shrinks to a single button. That forced
    // choice must not overwrite the remembered one, or the return to "Cardioid" below would have
    // nothing to restore.
    click(beams, "Raw array input");
    EXPECT_EQ(state->getOutput(0)->beamformerName(), "Raw array input");
    EXPECT_EQ(orient.buttons.size(), 1);
    EXPECT_EQ(panel->getLastOrientation(), "side-address") << "a single orientation leaves it";

    click(beams, "Cardioid");
    EXPECT_EQ(state->getOutput(0)->beamformerName(), "Cardioid");
    EXPECT_EQ(state->getOutput(0)->orientationName(), "side-address");
    EXPECT_EQ(orient.getSelectedName(), "side-address");
    EXPECT_EQ(state->getOutput(1)->orientationName(), "side-address");
}

// The setters throw std::error_code; nothing escapes into the JUCE callback and the state keeps
// what it had.
TEST_F(Panel, ASetterThatThrowsEndsTheHandlerQuietly)
{
    makeState("A");
    auto panel = makePanel();
    auto& beams = panel->getBeamformerRow();
    const int before = state->getOutput(0)->beamformer;
    // Confirms that the setter really throws for this name; otherwise the checks below would pass
    // without exercising the handler's catch.
    EXPECT_THROW(state->getOutput(0)->setBeamformer("No such beamformer"), std::error_code);

    // A selection that matches nothing: the row reports it (asynchronously) with an empty name.
    std::vector<std::string> n = {"No such beamformer", "Another"};
    beams.setButtons(n, "No such beamformer", {}, {});
    EXPECT_NO_THROW(settle());
    // Calling the handler directly repeats the case synchronously, so the check does not depend on
    // the message loop having delivered the row's own report.
    EXPECT_NO_THROW(panel->buttonRowChanged(beams));
    EXPECT_EQ(state->getOutput(0)->beamformer, before);
    beams.setButtons(n, "", {}, {});
    EXPECT_NO_THROW(settle());
    // The orientation handler goes through the same check while the beamformer row has no valid
    // selection.
    EXPECT_NO_THROW(panel->buttonRowChanged(panel->getOrientationRow()));
    EXPECT_EQ(state->getOutput(0)->beamformer, before);
}

TEST_F(Panel, OrientationIndicatorFollowsTheSensedVector)
{
    makeState("A");
    auto panel = makePanel();
    auto& orient = panel->getOrientationRow();
    ASSERT_EQ(state->getOutput(0)->orientationName(), "vertical"); // third column (0, 1, 0)
    // About 0.707, so (s, s, 0) has unit length and its projection on the axis (0, 1, 0) is 0.707.
    // That falls between 1, which is white, and 0, which is red.
    const float s = std::sqrt(0.5f);
    // The cases run in order on one panel. The fifth shows that the row recovers from red to
    // white, and the last that the sign matters: a vector pointing the opposite way is red, not
    // aligned.
    struct Case
    {
        const char* name;
        std::array<float, 3> v;
        int status;
        juce::Colour tint;
    } cases[] = {{"along the axis", {0, 1, 0}, 0, kWhite},      {"at 45 degrees", {s, s, 0}, 1, kOrange},
                 {"across the axis", {1, 0, 0}, 2, kRed},       {"zero vector", {0, 0, 0}, 2, kRed},
                 {"back along the axis", {0, 1, 0}, 0, kWhite}, {"opposite", {0, -1, 0}, 2, kRed}};
    auto sensed = std::make_shared<SensedInput>();
    dorvik::storeInput(target, sensed);
    for (const auto& c : cases)
    {
        sensed->v = c.v;
        // Called directly, so the status is up to date at once, without a turn of the message
        // loop.
        panel->animate();
        EXPECT_EQ(orient.status, c.status) << c.name;
        EXPECT_EQ(selectedTint(orient), c.tint) << c.name;
    }
    // Without a live input the row keeps its status.
    dorvik::storeInput(target, nullptr);
    panel->animate();
    // The status 2 is left over from the "opposite" case, the last one to run with a live input.
    EXPECT_EQ(orient.status, 2);
}

#else

TEST_F(Panel, EmptyRegistryAndNoSerialShowNC)
{
    makeState("");
    state->anyDev = true; // any microphone, as the application starts
    auto panel = makePanel();
    auto& row = panel->getMicrophoneRow();
    EXPECT_EQ(names(row), std::vector<std::string>{"N/C"});
    // "N/C" is on show but not selected until it is clicked, so the row has no selected button to
    // tint yet.
    EXPECT_EQ(row.selectedIndex, -1);
    EXPECT_EQ(row.status, 2);
    EXPECT_EQ(row.buttons[0]->drawable, nullptr);

    // Choosing "N/C" designates a microphone of that serial, which nobody answers: red.
    click(row, "N/C");
    EXPECT_EQ(state->serialNumber, "N/C");
    EXPECT_EQ(row.status, 2);
    EXPECT_EQ(selectedTint(row), kRed);
    EXPECT_EQ(dorvik::loadInput(target), nullptr);
}

#endif
