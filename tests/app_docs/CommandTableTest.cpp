// Every command as a user gives it: through the command manager's invoke path (which asks the
// target whether the command is active), by its default key pressed on the real window, by the
// transport buttons and the File menu clicked with the X server's own pointer. No microphone in
// this program: Rec and Monitor are disabled here (the application journey has them enabled).
#include "../support/VirtualDevice.h"
#include "DocAppFixture.h"
#include "DocFixtures.h"
#include "tests/support/XTestInput.h"

#include "app/AppWindows.h"
#include "app/ExportWindow.h"
#include "app/Processor.h"

#include <filesystem>

using docfix::DocApp;
using testsupport::VirtualDevice;
namespace xkey = testsupport::xkey;

namespace
{
using App = DorvikApplication;

class Commands : public DocApp
{
protected:
    void SetUp() override
    {
        DocApp::SetUp();
        // No audio thread: the transport starts and stops the device, nothing renders.
        device = useVirtualDevice("Counting", 512, false);
        ASSERT_NE(device, nullptr);
        take = scratch + "/files/t.dorvik";
        docfix::writeRecording(take, docfix::Tone{});
        DorvikApplication::launcherHook = [this](const juce::String& url) { launched.push_back(url); };
    }
    void TearDown() override
    {
        DorvikApplication::launcherHook = nullptr;
        DocApp::TearDown();
    }

    // Back to one window holding the 2 s take, stopped and active, nothing recorded.
    Document* reset()
    {
        app->setTransportMode(0, document(0));
        app->setMonitoring(false, document(0));
        app->settingsWindow.reset();
        app->aboutWindow.reset();
        app->firmwareWindow.reset();
        app->exportWindows.clear();
        // Boxes the firmware window shows by itself (no microphone on the bus) are modal.
        pump();
        for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
            if (auto* box = dynamic_cast<juce::AlertWindow*>(juce::TopLevelWindow::getTopLevelWindow(i)))
                delete box;
        while (app->documents.size() > 1)
            document(int(app->documents.size()) - 1)->close(true, false);
        pump();
        auto* d = document(0);
        EXPECT_TRUE(d->load(take));
        activate(0);
        messages.clear();
        choosers.clear();
        chosen.clear();
        answers.clear();
        launched.clear();
        return d;
    }

    // A second, empty window, made active.
    Document* fresh()
    {
        app->newDocument();
        activate(int(app->documents.size()) - 1);
        return document(int(app->documents.size()) - 1);
    }

    void activate(int i)
    {
        window(i)->toFront(true);
        for (int t = 0; t < 100 && !window(i)->isActiveWindow(); ++t)
            pump(20);
        ASSERT_TRUE(window(i)->isActiveWindow()) << "window " << i << " did not become active";
        pump(20);
    }

    // What the menus and buttons show and what invoke asks (isCommandActive).
    struct State
    {
        bool found = false, shownEnabled = false, active = false, ticked = false;
    };
    State stateOf(juce::CommandID id)
    {
        State s;
        juce::ApplicationCommandInfo info(id);
        auto* target = app->commandManager.getTargetForCommand(id, info);
        s.found = target != nullptr;
        s.shownEnabled = (info.flags & juce::ApplicationCommandInfo::isDisabled) == 0;
        s.ticked = (info.flags & juce::ApplicationCommandInfo::isTicked) != 0;
        s.active = target != nullptr && target->isCommandActive(id);
        return s;
    }

    int playing() { return app->transportMode.load(); }

    VirtualDevice* device = nullptr;
    std::string take;
    std::vector<juce::String> launched;
};

// One row of the command table: the situation, the state the command shows there, and what
// invoking it does.
struct Row
{
    const char* name;
    juce::CommandID id;
    std::function<void(Document*&)> situation;
    bool enabled, ticked, handled;
    std::function<void(Document*)> effect;
};

} // namespace

TEST_F(Commands, EveryCommandThroughTheCommandManager)
{
    const std::string saveAsTarget = scratch + "/files/saved-as.dorvik";
    const std::string exportTarget = scratch + "/files/t.wav";
    auto none = [](Document*&) {};
    auto playingAt1s = [this](Document*& d) {
        d->positionBar.setPosition(1.0);
        app->setTransportMode(1, d);
        ASSERT_EQ(playing(), 1);
    };
    const Row rows[] = {
        // Document commands.
        {"Close, an empty second window", App::cmdClose, [this](Document*& d) { d = fresh(); }, true, false, true,
         [this](Document*) {
             pump();
             EXPECT_EQ(app->documents.size(), 1u);
             EXPECT_TRUE(messages.empty());
         }},
        {"Close, an unsaved take asks", App::cmdClose, [this](Document*& d) { recordInto(*d, 4800); }, true, false,
         true,
         [this](Document*) {
             pump();
             ASSERT_EQ(messages.size(), 1u);
             EXPECT_EQ(messages[0].text, "File has been changed. Would you like to save the changes?");
             EXPECT_EQ(app->documents.size(), 1u) << "cancelled: still open";
         }},
        {"Save, an untitled empty window", App::cmdSave, [this](Document*& d) { d = fresh(); }, false, false, false,
         [this](Document*) { EXPECT_TRUE(choosers.empty()); }},
        {"Save, a titled take recorded into", App::cmdSave, [this](Document*& d) { recordInto(*d, 4800); }, true, false,
         true,
         [](Document* d) {
             EXPECT_FALSE(d->recording.isModified());
             EXPECT_EQ(d->recording.lengthFrames(), 96000);
         }},
        {"Save As..., an untitled empty window", App::cmdSaveAs, [this](Document*& d) { d = fresh(); }, false, false,
         false, [this](Document*) { EXPECT_TRUE(choosers.empty()); }},
        {"Save As..., a titled take", App::cmdSaveAs, [this, saveAsTarget](Document*&) { chosen = {saveAsTarget}; },
         true, false, true,
         [this, saveAsTarget](Document*) {
             pump();
             ASSERT_EQ(choosers.size(), 1u);
             EXPECT_EQ(choosers[0].patterns, "*.dorvik");
             EXPECT_TRUE(choosers[0].flags & juce::FileBrowserComponent::saveMode);
             EXPECT_EQ(window(0)->getName(), "saved-as.dorvik");
             EXPECT_TRUE(docfix::fileExists(saveAsTarget));
         }},
        {"Export...", App::cmdExport, [this, exportTarget](Document*&) { chosen = {exportTarget}; }, true, false, true,
         [this](Document*) {
             pump();
             ASSERT_EQ(choosers.size(), 1u);
             EXPECT_EQ(choosers[0].title, "Dorvik export");
             EXPECT_EQ(choosers[0].patterns, "*.wav");
             EXPECT_EQ(app->exportWindows.size(), 1u);
         }},
        {"Pause", App::cmdPause, none, true, false, false, [this](Document*) { EXPECT_EQ(playing(), 0); }},
        {"Play, stopped", App::cmdPlay, none, true, false, true,
         [this](Document*) {
             EXPECT_EQ(playing(), 1);
             EXPECT_TRUE(device->isPlaying());
             EXPECT_TRUE(stateOf(App::cmdPlay).ticked);
         }},
        {"Play, playing", App::cmdPlay, playingAt1s, true, true, true,
         [this](Document*) {
             EXPECT_EQ(playing(), 0);
             EXPECT_FALSE(device->isPlaying());
         }},
        {"Stop, playing", App::cmdStop, playingAt1s, true, false, true,
         [this](Document*) {
             EXPECT_EQ(playing(), 0);
             EXPECT_FALSE(device->isPlaying());
             EXPECT_EQ(app->activeDocument.load(), nullptr);
         }},
        {"Stop, stopped", App::cmdStop, none, true, false, true, [this](Document*) { EXPECT_EQ(playing(), 0); }},
        {"Rec, no microphone", App::cmdRec, none, false, false, false,
         [this](Document* d) {
             EXPECT_EQ(playing(), 0);
             EXPECT_FALSE(d->recording.isModified());
         }},
        {"Rec, recording (started by the transport)", App::cmdRec,
         [this](Document*& d) { app->setTransportMode(3, d); }, false, true, false,
         [this](Document*) { EXPECT_EQ(playing(), 3); }},
        {"Rew, playing at 1 s", App::cmdRew, playingAt1s, true, false, true,
         [this](Document* d) {
             EXPECT_EQ(playing(), 0);
             EXPECT_EQ(d->positionBar.getPosition(), 0.0);
             EXPECT_EQ(d->recording.positionFrames(), 0);
         }},
        {"Monitor, no microphone", App::cmdMonitor, none, false, false, false,
         [this](Document*) { EXPECT_FALSE(app->monitoring.load()); }},
        {"Monitor, monitoring (started by the transport)", App::cmdMonitor,
         [this](Document*& d) { app->setMonitoring(true, d); }, false, true, false,
         [this](Document*) { EXPECT_TRUE(app->monitoring.load()); }},
        {"FF, playing at 1 s", App::cmdFF, playingAt1s, true, false, true,
         [this](Document* d) {
             EXPECT_EQ(playing(), 0);
             EXPECT_NEAR(d->positionBar.getPosition(), 2.0, 0.01);
             EXPECT_EQ(d->recording.positionFrames(), d->recording.lengthFrames());
         }},
        // Application commands.
        {"Settings...", App::cmdSettings, none, true, false, true,
         [this](Document*) { EXPECT_NE(app->settingsWindow, nullptr); }},
        {"About", App::cmdAbout, none, true, false, true, [this](Document*) { EXPECT_NE(app->aboutWindow, nullptr); }},
        {"New", App::cmdNew, none, true, false, true, [this](Document*) { EXPECT_EQ(app->documents.size(), 2u); }},
        {"Open", App::cmdOpen, [this](Document*&) { chosen = {take}; }, true, false, true,
         [this](Document*) {
             pump();
             ASSERT_EQ(choosers.size(), 1u);
             EXPECT_EQ(choosers[0].patterns, "*.dorvik");
             EXPECT_EQ(app->documents.size(), 2u);
             EXPECT_EQ(app->getSettings()->getValue("recent0").toStdString(), take);
         }},
        {"Clear Menu", App::cmdClearMenu, [this](Document*&) { app->addRecentFile(take); }, true, false, true,
         [this](Document*) { EXPECT_TRUE(app->getSettings()->getValue("recent0").isEmpty()); }},
        {"Export all..., an untitled window open", App::cmdExportAll, [this](Document*&) { fresh(); }, true, false,
         true,
         [this](Document*) {
             ASSERT_EQ(messages.size(), 1u);
             EXPECT_EQ(messages[0].text, "This file has no name. Please save or close it before batch exporting.");
             EXPECT_TRUE(choosers.empty());
         }},
        {"Export all..., every window titled", App::cmdExportAll, none, true, false, true,
         [this](Document*) {
             pump();
             ASSERT_EQ(choosers.size(), 1u);
             EXPECT_EQ(choosers[0].title, "Select directory to export all open documents to");
         }},
        {"Help", App::cmdHelp, none, true, false, true,
         [this](Document*) {
             ASSERT_EQ(launched.size(), 1u);
             EXPECT_TRUE(launched[0].startsWith("https://")) << launched[0];
             EXPECT_TRUE(launched[0].endsWith("/apphelp")) << launched[0];
         }},
#if DORVIK_HAVE_FIRMWARE
        {"Update firmware...", App::cmdFirmware, none, true, false, true,
         [this](Document*) { EXPECT_NE(app->firmwareWindow, nullptr); }},
#endif
        {"Debug (registered only)", App::cmdDebug, none, true, false, false,
         [this](Document*) { EXPECT_EQ(app->documents.size(), 1u); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Document* d = reset();
        row.situation(d);
        const State s = stateOf(row.id);
        ASSERT_TRUE(s.found);
        EXPECT_EQ(s.shownEnabled, row.enabled) << "as menus and buttons show it";
        EXPECT_EQ(s.active, row.enabled) << "as invoke asks it";
        EXPECT_EQ(s.ticked, row.ticked);
        EXPECT_EQ(app->commandManager.invokeDirectly(row.id, false), row.handled);
        row.effect(d);
        pump();
    }
    reset();
}

// "Exit" ends the message loop for good: after each of these cases JUCE (and with it the
// message loop) starts again.
class CommandsExit : public Commands
{
protected:
    void TearDown() override
    {
        Commands::TearDown();
        TearDownTestSuite();
        SetUpTestSuite();
    }
};

// "Exit" through the command manager ends the application's message loop at once, without a
// question for an unsaved take.
TEST_F(CommandsExit, ExitEndsAtOnce)
{
    auto* d = reset();
    recordInto(*d, 4800);
    EXPECT_TRUE(stateOf(App::cmdExit).active);
    EXPECT_TRUE(app->commandManager.invokeDirectly(App::cmdExit, false));
    EXPECT_TRUE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_TRUE(messages.empty());
}

namespace
{
// The centre of a component on the screen.
juce::Point<int> centreOf(juce::Component& c)
{
    return c.localPointToGlobal(c.getLocalBounds().getCentre());
}

// A component of the desktop's popup menus whose accessible title is `text`, or null.
juce::Component* menuItem(const juce::String& text)
{
    std::function<juce::Component*(juce::Component&)> find = [&](juce::Component& c) -> juce::Component* {
        if (auto* h = c.getAccessibilityHandler())
            if (h->getRole() == juce::AccessibilityRole::menuItem && h->getTitle() == text && c.isShowing())
                return &c;
        for (auto* child : c.getChildren())
            if (auto* found = find(*child))
                return found;
        return nullptr;
    };
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* found = find(*juce::Desktop::getInstance().getComponent(i)))
            return found;
    return nullptr;
}
} // namespace

// Every default key pressed on the real window (the X server's own key events), every
// transport button and the File menu's Close and Export... clicked with its pointer.
TEST_F(Commands, KeysButtonsAndMenuOnTheRealWindow)
{
    testsupport::XTestInput x;
    ASSERT_TRUE(x.ok());
    auto until = [](const std::function<bool()>& done) {
        for (int t = 0; t < 150 && !done(); ++t)
            pump(20);
        return done();
    };
    // The pointer rests on the window, so that its key events go there whatever the focus rule.
    auto onWindow = [&](int i) {
        activate(i);
        const auto p = centreOf(document(i)->view);
        x.moveTo(p.x, p.y);
        pump(50);
    };
    auto press = [&](unsigned long key, std::initializer_list<unsigned long> mods = {}) {
        ASSERT_TRUE(x.key(key, mods)) << "no key for symbol " << key;
    };
    // Slow enough for a popup menu, which polls the pointer 20 times a second.
    auto click = [&](juce::Component& c) {
        const auto p = centreOf(c);
        x.moveTo(p.x, p.y);
        pump(300);
        x.buttonDown();
        pump(200);
        x.buttonUp();
    };

    // Space plays and stops; End and Home move the bar; Alt+Space (Rec) does nothing without a
    // microphone.
    auto* d = reset();
    onWindow(0);
    press(xkey::space);
    EXPECT_TRUE(until([&] { return playing() == 1; })) << "Space";
    press(xkey::space);
    EXPECT_TRUE(until([&] { return playing() == 0; })) << "Space again";
    press(xkey::end);
    EXPECT_TRUE(until([&] { return d->positionBar.getPosition() > 1.99; })) << "End";
    d->positionBar.setPosition(1.0);
    press(xkey::home);
    EXPECT_TRUE(until([&] { return d->positionBar.getPosition() == 0.0; })) << "Home";
    press(xkey::space, {xkey::alt});
    pump(200);
    EXPECT_EQ(playing(), 0) << "Alt+Space without a microphone";

    // Ctrl+S saves a take recorded into a titled document.
    recordInto(*d, 4800);
    onWindow(0);
    press('s', {xkey::control});
    EXPECT_TRUE(until([&] { return !d->recording.isModified(); })) << "Ctrl+S";
    // Ctrl+Shift+S asks for a name, Ctrl+E for an export target (both cancelled here).
    press('s', {xkey::control, xkey::shift});
    EXPECT_TRUE(until([&] { return choosers.size() == 1; })) << "Ctrl+Shift+S";
    if (choosers.size() == 1)
    {
        EXPECT_EQ(choosers[0].patterns, "*.dorvik");
    }
    press('e', {xkey::control});
    EXPECT_TRUE(until([&] { return choosers.size() == 2; })) << "Ctrl+E";
    if (choosers.size() == 2)
    {
        EXPECT_EQ(choosers[1].title, "Dorvik export");
    }

    // Ctrl+N, Ctrl+O, Ctrl+P.
    press('n', {xkey::control});
    EXPECT_TRUE(until([&] { return app->documents.size() == 2; })) << "Ctrl+N";
    onWindow(0);
    press('o', {xkey::control});
    EXPECT_TRUE(until([&] { return choosers.size() == 3; })) << "Ctrl+O";
    press('p', {xkey::control});
    EXPECT_TRUE(until([&] { return app->settingsWindow != nullptr; })) << "Ctrl+P";
    app->settingsWindow.reset();

    // Ctrl+W closes the empty window at once, and asks for the one with an unsaved take.
    onWindow(1);
    press('w', {xkey::control});
    EXPECT_TRUE(until([&] { return app->documents.size() == 1; })) << "Ctrl+W";
    recordInto(*d, 4800);
    onWindow(0);
    press('w', {xkey::control});
    EXPECT_TRUE(until([&] { return !messages.empty(); })) << "Ctrl+W with an unsaved take";
    if (!messages.empty())
    {
        EXPECT_EQ(messages.back().text, "File has been changed. Would you like to save the changes?");
    }
    EXPECT_EQ(app->documents.size(), 1u);

    // The transport buttons, clicked.
    d = reset();
    onWindow(0);
    click(d->playButton);
    EXPECT_TRUE(until([&] { return playing() == 1; })) << "Play button";
    click(d->stopButton);
    EXPECT_TRUE(until([&] { return playing() == 0 && !device->isPlaying(); })) << "Stop button";
    click(d->ffButton);
    EXPECT_TRUE(until([&] { return d->positionBar.getPosition() > 1.99; })) << "FF button";
    d->positionBar.setPosition(1.0);
    click(d->rewButton);
    EXPECT_TRUE(until([&] { return d->positionBar.getPosition() == 0.0; })) << "Rew button";
    // Without a microphone Rec and Monitor are greyed out and a click does nothing.
    EXPECT_FALSE(d->recButton.isEnabled());
    EXPECT_FALSE(d->monitorButton.isEnabled());
    click(d->recButton);
    click(d->monitorButton);
    pump(200);
    EXPECT_EQ(playing(), 0);
    EXPECT_FALSE(app->monitoring.load());

    // File > Export... and File > Close, clicked in window i's menu bar.
    auto fromFileMenu = [&](int i, const juce::String& item) {
        onWindow(i);
        auto* bar = &document(i)->menuBar;
        const auto p = bar->localPointToGlobal(juce::Point<int>(20, bar->getHeight() / 2));
        x.moveTo(p.x, p.y);
        pump(50);
        x.buttonDown();
        x.buttonUp();
        juce::Component* c = nullptr;
        until([&] { return (c = menuItem(item)) != nullptr; });
        ASSERT_NE(c, nullptr) << item << " not in the open File menu";
        click(*c);
    };
    chosen = {scratch + "/files/menu.wav"};
    fromFileMenu(0, "Export...");
    EXPECT_TRUE(until([&] { return !app->exportWindows.empty(); })) << "File > Export...";
    ASSERT_FALSE(choosers.empty());
    EXPECT_EQ(choosers.back().title, "Dorvik export");
    app->exportWindows.clear();
    pump();

    juce::Component::SafePointer<Document> second(fresh());
    fromFileMenu(1, "Close");
    EXPECT_TRUE(until([&] { return second == nullptr; })) << "File > Close";
    EXPECT_EQ(app->documents.size(), 1u);
}

// Alt+F4 on the window reaches "Exit".
TEST_F(CommandsExit, AltF4Exits)
{
    testsupport::XTestInput x;
    ASSERT_TRUE(x.ok());
    reset();
    const auto p = centreOf(document(0)->view);
    x.moveTo(p.x, p.y);
    pump(50);
    ASSERT_TRUE(x.key(xkey::f4, {xkey::alt}));
    for (int t = 0; t < 150 && !juce::MessageManager::getInstance()->hasStopMessageBeenSent(); ++t)
        pump(20);
    EXPECT_TRUE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
}
