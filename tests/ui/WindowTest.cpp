// Real windows under an X server: natural window size, hover and press through the peer's
// mouse events, and where the tooltip opens. Without DISPLAY the program starts an Xvfb of
// its own; a watchdog ends a hung run.
#include "tests/ui/UiTestSupport.h"

#include "ui/ButtonRow.h"
#include "ui/Fader.h"
#include "ui/FlexComponent.h"
#include "ui/IlluButton.h"
#include "ui/VU.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

using uitest::hex;

namespace
{
dorvik::LookAndFeel& lf()
{
    return dorvik::LookAndFeel::getInstance();
}

// A bare desktop window around one component, at a given screen position.
struct Window
{
    // Borrows the component by reference, so the content must outlive the Window; the tests
    // declare it first, and the destructor takes it off the desktop before it dies. The X server
    // shows a window with a delay, so the constructor waits up to two seconds.
    explicit Window(juce::Component& content, juce::Point<int> at) : component(content)
    {
        component.setTopLeftPosition(at);
        component.addToDesktop(juce::ComponentPeer::windowIsTemporary);
        component.setVisible(true);
        waitFor([&] { return component.isShowing(); });
    }
    ~Window() { component.removeFromDesktop(); }

    static void waitFor(const std::function<bool()>& ready, int ms = 2000)
    {
        // ready is tested before each 10 ms pump, so a condition that already holds costs no wait.
        // A timeout is not reported; the caller's next expectation has to catch it.
        for (int t = 0; t < ms && !ready(); t += 10)
            uitest::pump(10);
    }

    // Warps the pointer there (Xvfb moves it) and delivers the event through the peer.
    void mouse(juce::Point<int> local, juce::ModifierKeys mods = {})
    {
        const auto screen = component.localPointToGlobal(local);
        juce::Desktop::setMousePosition(screen);
        auto* peer = component.getPeer();
        ASSERT_NE(peer, nullptr);
        // The component is itself the desktop window, so its local coordinates are also the
        // peer's. The modifiers carry the button state: the same position sent with and then
        // without leftButtonModifier is a press and a release.
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, local.toFloat(), mods,
                               juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                               juce::Time::currentTimeMillis());
        uitest::pump(20);
    }

    void click(juce::Point<int> local)
    {
        mouse(local);
        mouse(local, juce::ModifierKeys::leftButtonModifier);
        mouse(local);
    }

    juce::Component& component;
};

// Renders the component afresh instead of reading the screen, so the colour reflects its current
// state even before the window is repainted.
juce::Colour pixel(juce::Component& c, juce::Point<int> at)
{
    return uitest::paintToImage(c).getPixelAt(at.x, at.y);
}
} // namespace

TEST(Window, TakesTheNaturalSizeOfItsContentAndGrowsWithIt)
{
    ButtonRow row;
    row.setText("Beamformer");
    row.setButtons({"Omni", "Cardioid"}, "Omni", {}, {});
    juce::DocumentWindow window("Dorvik", lf().backgroundColour, 0, true);
    window.setContentNonOwned(&row, true);
    window.setVisible(true);
    Window::waitFor([&] { return window.isShowing(); });
    EXPECT_EQ(window.getContentComponent()->getBounds().getWidth(), 2 * 49 + 20);
    EXPECT_EQ(window.getContentComponent()->getHeight(), 87);

    // Four buttons widen the row from 2 x 49 + 20 = 118 to 4 x 49 + 20 = 216. The call is made on
    // the row alone; the window has to pick up the new size, for which the pump leaves 50 ms.
    row.setButtons({"Omni", "Cardioid", "Hypercardioid", "Figure-of-eight front"}, "Omni", {}, {});
    uitest::pump(50);
    EXPECT_EQ(row.getWidth(), 4 * 49 + 20);
    EXPECT_EQ(window.getContentComponent()->getWidth(), 4 * 49 + 20) << "the window follows its content";
    uitest::snapshot(window.createComponentSnapshot(window.getLocalBounds()), "window-row");
    window.clearContentComponent();
}

TEST(Window, FlexConstrainerKeepsAResizableWindowAtLeastNatural)
{
    FlexGroup group(0, true, 3);
    group.setText("Gain [Pa/FS]");
    IlluButton a("a", ""), b("b", "");
    group.addAndMakeVisible(a);
    group.addAndMakeVisible(b);
    group.fitToContent();
    juce::DocumentWindow window("Dorvik", lf().backgroundColour, 0, true);
    window.setResizable(true, false);
    // The group is both content and constrainer. The window keeps plain pointers to it, so both
    // links are undone at the end while the group is alive.
    window.setConstrainer(&group);
    window.setContentNonOwned(&group, true);
    window.setVisible(true);
    Window::waitFor([&] { return window.isShowing(); });
    const auto natural = group.getNaturalSize();
    // A request for 10 x 10 has to be raised to the group's natural size, while 600 x 500 below
    // passes unchanged.
    window.setBoundsConstrained({window.getX(), window.getY(), 10, 10});
    EXPECT_GE(window.getWidth(), natural.getWidth());
    EXPECT_GE(window.getHeight(), natural.getHeight());
    window.setBoundsConstrained({window.getX(), window.getY(), 600, 500});
    EXPECT_EQ(window.getWidth(), 600) << "it may grow freely";
    EXPECT_EQ(window.getHeight(), 500);
    window.setConstrainer(nullptr);
    window.clearContentComponent();
}

TEST(Window, HoverBrightensAndPressSelects)
{
    ButtonRow row;
    row.setText("Orientation");
    row.setButtons({"vertical", "side-address"}, "vertical", {}, {});
    // Delivers the pending notification for the initial selection before the recorder is attached;
    // otherwise delivered would start with vertical.
    uitest::pump();
    std::vector<std::string> delivered;
    struct Recorder : ButtonRow::Listener
    {
        std::vector<std::string>* out;
        void buttonRowChanged(ButtonRow& r) override { out->push_back(r.getSelectedName().toStdString()); }
    } recorder;
    recorder.out = &delivered;
    row.addListener(&recorder);
    Window window(row, {100, 100});

    auto& second = *row.buttons[1];
    // These bounds are relative to the row, the space window.mouse expects, while pixel takes
    // coordinates inside the button.
    const auto centre = second.getBounds().getCentre();
    const juce::Point<int> tileSpot(second.getX() + 22, second.getY() + 4); // above the text
    window.mouse({2, 2});
    EXPECT_EQ(hex(pixel(second, {22, 4})), hex(lf().buttonColour));
    window.mouse(centre);
    EXPECT_EQ(second.getState(), juce::Button::buttonOver);
    EXPECT_EQ(hex(pixel(second, {22, 4})), hex(lf().buttonColour.brighter(0.2f))) << "hover brightens the tile";
    juce::ignoreUnused(tileSpot);

    window.click(centre);
    EXPECT_EQ(row.selectedIndex, 1);
    EXPECT_TRUE(second.getToggleState());
    EXPECT_FALSE(row.buttons[0]->getToggleState());
    EXPECT_EQ(delivered, std::vector<std::string>{"side-address"}) << "one delivery per press";
    window.mouse({2, 2});
}

TEST(Window, PressSetsTheFader)
{
    VU scale(50.0f, -90.0f, -50.0f, 0.1f);
    Fader fader(&scale);
    fader.fitToContent();
    int changes = 0;
    fader.onValueChange = [&] { ++changes; };
    Window window(fader, {300, 100});
    // (int)152.55 = 152, and 1 - 152/339 = 0.552, inside the tolerance of 0.01 used below.
    const int y = static_cast<int>(339 * 0.45); // 0.55 of the travel: 0 dB
    window.mouse({22, y});
    window.mouse({22, y}, juce::ModifierKeys::leftButtonModifier);
    window.mouse({22, y});
    EXPECT_NEAR(fader.getValue(), 0.55, 0.01);
    EXPECT_GT(changes, 0);
    uitest::snapshot(uitest::paintToImage(fader), "window-fader");
}

TEST(Window, TooltipOpensAboveAndLeftOfAPointerInTheLowerRight)
{
    const auto area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    IlluButton target("tip", "");
    target.setTooltip("Ambisonics 1st order");
    target.setSize(45, 45);
    juce::TooltipWindow tooltips(nullptr, 10);
    tooltips.setLookAndFeel(&lf());
    // The target's corner is 100 pixels from the right and bottom edges and the pointer 30 further
    // in, which leaves 70 pixels on those sides. The tooltip then opens on the other side: its
    // right edge 12 left of the pointer, its bottom edge 6 above.
    Window window(target, {area.getRight() - 100, area.getBottom() - 100});

    const juce::Point<int> local(30, 30);
    const auto pointer = target.localPointToGlobal(local);
    window.mouse(local);
    Window::waitFor([&] { return tooltips.isShowing(); });
    for (int i = 0; i < 5; ++i) // let it settle where the timer puts it
    {
        window.mouse(local);
        uitest::pump(30);
    }
    ASSERT_TRUE(tooltips.isShowing());
    const auto b = tooltips.getScreenBounds();
    EXPECT_EQ(b.getRight(), pointer.x - 12);
    EXPECT_EQ(b.getBottom(), pointer.y - 6);
    uitest::snapshot(tooltips.createComponentSnapshot(tooltips.getLocalBounds()), "window-tooltip");
    tooltips.setLookAndFeel(nullptr);
}

namespace
{
// Registered while globals are initialised, before the tests run; GoogleTest owns the object, and
// the variable exists to give the call a place at namespace scope.
const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new uitest::JuceEnvironment);
}
