// The gallery's real windows under an X server: each window has the natural size of its page
// and follows it when the content grows; presses through the peer select a row button and set
// the fader; the snapshots are one PNG per page at the page's size, with meters and view
// moving between snapshots. Without DISPLAY the program starts an Xvfb of its own; a watchdog
// ends a hung run.
#include "tests/ui/UiTestSupport.h"

#include "ui/ButtonRow.h"
#include "ui/Fader.h"
#include "ui/VUMeter.h"
#include "ui/gallery/Feed.h"
#include "ui/gallery/Pages.h"
#include "ui/gallery/Windows.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
void waitFor(const std::function<bool()>& ready, int ms = 10000)
{
    for (int t = 0; t < ms && !ready(); t += 10)
        uitest::pump(10);
}

// Warps the pointer to a point of c (Xvfb moves it) and delivers the event through c's peer.
void mouse(juce::Component& c, juce::Point<int> local, juce::ModifierKeys mods = {})
{
    auto* top = c.getTopLevelComponent();
    auto* peer = top->getPeer();
    ASSERT_NE(peer, nullptr);
    const auto inTop = top->getLocalPoint(&c, local);
    juce::Desktop::setMousePosition(c.localPointToGlobal(local));
    peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, inTop.toFloat(), mods,
                           juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                           juce::Time::currentTimeMillis());
    uitest::pump(20);
}

// The windows are cascaded: the pressed one comes to the front first, so that the X server's
// own pointer events (after the warp) go to the same window.
void press(juce::Component& c, juce::Point<int> local)
{
    c.getTopLevelComponent()->toFront(true);
    uitest::pump(100);
    mouse(c, local);
    mouse(c, local, juce::ModifierKeys::leftButtonModifier);
    mouse(c, local);
}

struct GalleryWindowsTest : ::testing::Test
{
    static void SetUpTestSuite()
    {
        feed = std::make_unique<GalleryFeed>(FeedOptions{});
        pages = std::make_unique<GalleryPages>(*feed);
    }
    static void TearDownTestSuite()
    {
        pages.reset();
        feed.reset();
    }
    static std::unique_ptr<GalleryFeed> feed;
    static std::unique_ptr<GalleryPages> pages;
};
std::unique_ptr<GalleryFeed> GalleryWindowsTest::feed;
std::unique_ptr<GalleryPages> GalleryWindowsTest::pages;

void expectNaturalWindows(GalleryWindows& windows, const GalleryPages& pages, const char* when)
{
    ASSERT_EQ(windows.getNumWindows(), int(pages.getPages().size()));
    for (int i = 0; i < windows.getNumWindows(); ++i)
    {
        const auto& page = pages.getPages()[size_t(i)];
        auto& w = windows.getWindow(i);
        const auto natural = page.layout->getNaturalSize();
        auto* content = w.getContentComponent();
        ASSERT_EQ(content, page.component) << page.name;
        EXPECT_GT(natural.getWidth(), 0) << page.name;
        EXPECT_EQ(content->getWidth(), natural.getWidth()) << page.name << " " << when;
        EXPECT_EQ(content->getHeight(), natural.getHeight()) << page.name << " " << when;
        const auto border = w.getContentComponentBorder();
        EXPECT_EQ(w.getWidth(), natural.getWidth() + border.getLeftAndRight()) << page.name << " " << when;
        EXPECT_EQ(w.getHeight(), natural.getHeight() + border.getTopAndBottom()) << page.name << " " << when;
    }
}
} // namespace

TEST_F(GalleryWindowsTest, WindowsTakeTheNaturalSizeOfTheirPagesAndFollowThem)
{
    GalleryWindows windows(*pages, nullptr);
    waitFor([&] {
        for (int i = 0; i < windows.getNumWindows(); ++i)
            if (!windows.getWindow(i).isShowing())
                return false;
        return true;
    });
    expectNaturalWindows(windows, *pages, "at start");

    // The timer feeds the meters: the block grows from no meters to output 0's five, and its
    // page and window grow with it.
    auto* meters = pages->getLiveMeters();
    waitFor([&] { return meters->getNumChannels() == 5; });
    ASSERT_EQ(meters->getNumChannels(), 5);
    EXPECT_EQ(meters->getWidth(), 5 * 16);
    expectNaturalWindows(windows, *pages, "after the meters grew");

    // A press selects a row button; a press on the fader sets it from the pointer's height.
    auto* row = pages->getRow();
    ASSERT_EQ(row->getSelectedName(), "vertical");
    auto* second = row->buttons[1];
    press(*second, {second->getWidth() / 2, second->getHeight() / 2});
    EXPECT_EQ(row->getSelectedName(), "side-address");
    EXPECT_TRUE(second->getToggleState());

    // The pointer over a tile brightens it (a corner pixel of the tile, away from the picture).
    auto* tile = pages->getHoverButton();
    tile->getTopLevelComponent()->toFront(true);
    uitest::pump(100);
    mouse(*tile, {tile->getWidth() + 30, tile->getHeight() + 30});
    const auto plain = uitest::paintToImage(*tile).getPixelAt(8, tile->getHeight() / 2);
    mouse(*tile, {tile->getWidth() / 2, tile->getHeight() / 2});
    EXPECT_TRUE(tile->isMouseOver());
    const auto lit = uitest::paintToImage(*tile).getPixelAt(8, tile->getHeight() / 2);
    EXPECT_GT(lit.getBrightness(), plain.getBrightness() + 0.05f) << uitest::hex(plain) << " -> " << uitest::hex(lit);

    // The state tiles show what the live button shows in the state each names: the same tile
    // colour at that pixel, off and on, under the pointer and pressed.
    const auto tilePixel = [&](const char* name) {
        for (auto* t : pages->getStateTiles())
            if (t->getName() == name)
                return uitest::paintToImage(*t).getPixelAt(8, t->getHeight() / 2);
        ADD_FAILURE() << "no tile " << name;
        return juce::Colour();
    };
    const auto livePixel = [&] { return uitest::paintToImage(*tile).getPixelAt(8, tile->getHeight() / 2); };
    auto* live = dynamic_cast<juce::Button*>(tile);
    ASSERT_NE(live, nullptr);
    const juce::Point<int> centre(tile->getWidth() / 2, tile->getHeight() / 2), away(tile->getWidth() + 30, 0);
    mouse(*tile, centre, juce::ModifierKeys::leftButtonModifier);
    EXPECT_TRUE(live->isDown());
    const auto down = livePixel();
    mouse(*tile, centre);
    live->setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xffffffff));
    live->setToggleState(true, juce::dontSendNotification);
    const auto onLit = livePixel();
    mouse(*tile, away);
    EXPECT_FALSE(tile->isMouseOver());
    const auto on = livePixel();
    live->setToggleState(false, juce::dontSendNotification);
    live->removeColour(juce::TextButton::buttonOnColourId);
    const struct
    {
        const char* name;
        juce::Colour live;
    } states[] = {{"Off", plain}, {"Hover", lit}, {"Pressed", down}, {"On", on}, {"On, hover", onLit}};
    for (const auto& s : states)
        EXPECT_EQ(uitest::hex(tilePixel(s.name)), uitest::hex(s.live)) << s.name;
    EXPECT_NE(uitest::hex(down), uitest::hex(lit));
    EXPECT_NE(uitest::hex(onLit), uitest::hex(on));

    auto* fader = pages->getFader();
    const double before = fader->getValue();
    press(*fader, {fader->getWidth() / 2, fader->getHeight() / 10});
    EXPECT_GT(fader->getValue(), before + 0.2) << "pressed near the top";
    uitest::snapshot(windows.getWindow(2).createComponentSnapshot(windows.getWindow(2).getLocalBounds()),
                     "gallery-buttons-window");
}

TEST_F(GalleryWindowsTest, SnapshotsAreOnePngPerPageAndShowTheLiveWidgetsMoving)
{
    const auto dir = juce::File::createTempFile("gallery");
    std::map<juce::String, juce::Image> first;
    ASSERT_TRUE(writeSnapshots(*pages, dir.getChildFile("a"), 5));
    ASSERT_TRUE(writeSnapshots(*pages, dir.getChildFile("b"), 10));
    for (const auto& page : pages->getPages())
    {
        const auto a = juce::ImageFileFormat::loadFrom(dir.getChildFile("a").getChildFile(page.name + ".png"));
        const auto b = juce::ImageFileFormat::loadFrom(dir.getChildFile("b").getChildFile(page.name + ".png"));
        ASSERT_TRUE(a.isValid()) << page.name;
        ASSERT_TRUE(b.isValid()) << page.name;
        EXPECT_EQ(b.getWidth(), page.component->getWidth()) << page.name;
        EXPECT_EQ(b.getHeight(), page.component->getHeight()) << page.name;
        int changed = 0;
        if (a.getBounds() == b.getBounds())
            for (int y = 0; y < a.getHeight(); ++y)
                for (int x = 0; x < a.getWidth(); ++x)
                    changed += a.getPixelAt(x, y) != b.getPixelAt(x, y);
        const bool live = page.name == "meters" || page.name == "direction-view";
        if (live)
        {
            EXPECT_GT(changed, 20) << page.name << " moves between snapshots";
        }
        else if (page.name != "beamformer-panel")
        {
            EXPECT_EQ(changed, 0) << page.name << " holds still";
        }
    }
    dir.deleteRecursively();
}

namespace
{
// The gallery's windows draw with the interface's look-and-feel as the default one.
struct GalleryEnvironment : uitest::JuceEnvironment
{
    void SetUp() override
    {
        // Before JUCE starts, so that the font is installed on it as the default.
        juce::LookAndFeel::setDefaultLookAndFeel(&dorvik::LookAndFeel::getInstance());
        uitest::JuceEnvironment::SetUp();
    }
    void TearDown() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        uitest::JuceEnvironment::TearDown();
    }
};
const auto* const galleryEnvironment = ::testing::AddGlobalTestEnvironment(new GalleryEnvironment);
} // namespace
