// The firmware windows under a display, with the simulated bus and a local HTTPS server.
#include "app/firmware/FirmwareComponent.h"
#include "tests/firmware/TestServer.h"
#include "tests/ui/UiTestSupport.h"
#include "tests/usb/FakeUsb.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

using namespace dorvik::firmware;

namespace fwtest
{
// Posts a click at screen coordinates through the X server, unlike triggerClick, so it lands on
// whichever window is on top there. A false result means that the click could not be made.
bool realClick(int x, int y);
// 1 when the first X window is stacked above the second, 0 when below, -1 when unknown.
int stackedAbove(unsigned long upper, unsigned long lower);
} // namespace fwtest

namespace
{

// The tests run on the message thread, so asynchronous clicks, timers and alert boxes make
// progress only while this dispatches messages.
void pump(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

// Tests the condition first, then pumps in steps of 10 ms: the default of 5000 gives up to 500
// steps. The limit counts steps, not clock time, so slow callbacks lengthen the wait. The last
// check catches a condition that came true during the final step, and with ms at 0 it is the only
// one.
template <typename F>
bool pumpUntil(F done, int ms = 5000)
{
    for (int waited = 0; waited < ms; waited += 10)
    {
        if (done())
            return true;
        pump(10);
    }
    return done();
}

// Matches part of the message, so "Unable to download" finds both the firmware and the calibration
// box. Hidden alerts are passed over, which lets callers use a null result as proof that a box was
// closed.
juce::AlertWindow* findAlert(const juce::String& text)
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* a = dynamic_cast<juce::AlertWindow*>(desktop.getComponent(i)))
            if (a->isVisible() && a->getDescription().contains(text))
                return a;
    return nullptr;
}

// The boxes are asynchronous: wait for one to show.
juce::AlertWindow* alertShowing(const juce::String& text)
{
    // Stays null when no box shows within two seconds; the callers check for that.
    juce::AlertWindow* found = nullptr;
    pumpUntil([&] { return (found = findAlert(text)) != nullptr; }, 2000);
    return found;
}

// A user's click on the middle of a widget, at whatever window is in front there.
void clickOn(juce::Component& c)
{
    // Screen coordinates are needed because the click goes through the X server. The ASSERT below
    // returns from this helper only; the calling test goes on.
    auto centre = c.getScreenBounds().getCentre();
    ASSERT_TRUE(fwtest::realClick(centre.x, centre.y));
}

// The text must match exactly, and null means that the alert has no such button.
juce::Button* buttonOf(juce::AlertWindow& alert, const juce::String& buttonText)
{
    for (auto* child : alert.getChildren())
        if (auto* b = dynamic_cast<juce::Button*>(child); b && b->getButtonText() == buttonText)
            return b;
    return nullptr;
}

// triggerClick only posts the click. Its effect comes once messages are dispatched, so callers
// must pump before they look at the result.
void press(juce::AlertWindow& alert, const juce::String& buttonText)
{
    if (auto* b = buttonOf(alert, buttonText))
        b->triggerClick();
    else
        ADD_FAILURE() << "no button " << buttonText;
}

// Whether one window is stacked above another in the X server.
int inFront(juce::Component& upper, juce::Component& lower)
{
    // Gives windows that have just been shown or raised time to reach the X server before the
    // order is asked for.
    pump(50);
    auto handle = [](juce::Component& c) {
        auto* peer = c.getPeer();
        // A component that is not on the desktop has no native window, and its handle is passed as
        // 0.
        return peer ? reinterpret_cast<unsigned long>(peer->getNativeHandle()) : 0ul;
    };
    return fwtest::stackedAbove(handle(upper), handle(lower));
}

// Counts its ticks: the message loop is running.
struct TickCounter : juce::Timer
{
    TickCounter() { startTimer(10); }
    ~TickCounter() override { stopTimer(); }
    void timerCallback() override { ++ticks; }
    int ticks = 0;
};

void dismissAlerts()
{
    // Works through stacked alerts from the top one down and stops at the first modal component
    // that is not an alert. The pump after each lets the message loop deliver the modal result and
    // delete the box.
    while (auto* a = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent()))
    {
        a->exitModalState(0);
        pump(20);
    }
}

// Holds one firmware window on a simulated bus with one microphone, talking to a server shared by
// the suite. The scenario is part of the service URL, so a test picks the server's behaviour by
// the name it gives to open(). The window is declared after the bus and therefore destroyed before
// it.
class FirmwareWindows : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        certs = new fwtest::Certificates;
        server = new fwtest::Server(*certs, "good");
    }
    static void TearDownTestSuite()
    {
        delete server;
        delete certs;
    }
    void SetUp() override { ASSERT_GT(server->port, 0); }
    void TearDown() override
    {
        // A failed ASSERT leaves a test early, so whatever window and boxes it left behind are
        // closed here, before the next test looks for alerts.
        window.reset();
        dismissAlerts();
    }

    // Opens the window and waits for its version list.
    void open(const std::string& scenario)
    {
        // The download starts with the window, so waiting for isDownloading to turn false means
        // that the list has been handled, whether it was good or bad. A timeout here fails the
        // test but returns from this helper only.
        openWithoutWaiting(scenario, HttpOptions{1, 2});
        ASSERT_TRUE(pumpUntil([&] { return !component().isDownloading(); }, 20000)) << scenario;
    }
    void openWithoutWaiting(const std::string& scenario, HttpOptions http)
    {
        // The variable must be set before the window exists, since the window requests its list
        // from that URL. emplace drops the previous scenario's setting first, which lets a loop
        // open one scenario after another.
        url.emplace("DORVIK_UPDATE_URL", server->url(scenario));
        // The window asks its owner to delete it through this callback. closes counts these
        // requests, so a test can tell them from its own window.reset(), which does not raise the
        // count.
        window = std::make_unique<FirmwareWindow>(
            [this] {
                window.reset();
                ++closes;
            },
            bus, http);
        pump(50);
    }
    // Whether the server has received a request whose path contains `part`.
    bool requested(const std::string& part) const
    {
        // Works on the lines logged since the last clearLog, so a test that waits for a new
        // request has to clear the log first.
        auto lines = server->requests();
        return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; });
    }
    FirmwareComponent& component() { return window->component(); }

    static inline fwtest::Certificates* certs = nullptr;
    static inline fwtest::Server* server = nullptr;
    fwtest::ScopedEnv caFile{"SSL_CERT_FILE", certs->ca()};
    std::optional<fwtest::ScopedEnv> url;
    fakeusb::Bus bus;
    // Refers to the device inside the bus, so tests can read its memory and log and inject faults
    // while the window uses it.
    fakeusb::Device& mic = bus.add();
    std::unique_ptr<FirmwareWindow> window;
    int closes = 0;
    fwtest::Watchdog watchdog{60};
};

// The cases with threads of the window's own (downloads, the programming run), run once more
// under ThreadSanitizer.
using FirmwareWindowsConcurrency = FirmwareWindows;

} // namespace

TEST_F(FirmwareWindows, LayoutAndLists)
{
    open("ok");
    auto& c = component();
    EXPECT_EQ(c.getWidth(), 600);
    EXPECT_EQ(c.getHeight(), 400);
    // Bounds are x, y, width and height. The buttons keep a margin of 26: Cancel ends at 352 + 98
    // = 450, Update starts at 476 and ends at 574, 26 short of the width of 600, and both end at
    // 374, 26 short of the height of 400.
    struct
    {
        const char* name;
        juce::Component& widget;
        juce::Rectangle<int> bounds;
    } cases[] = {
        {"microphone label", c.microphoneLabel, {26, 96, 200, 26}},
        {"microphone box", c.microphoneBox, {226, 96, 200, 26}},
        {"current label", c.currentFirmwareLabel, {26, 148, 200, 26}},
        {"current version", c.currentVersionLabel, {226, 148, 200, 26}},
        {"new label", c.newFirmwareLabel, {26, 200, 200, 26}},
        {"version box", c.versionBox, {226, 200, 200, 26}},
        {"Update", c.updateButton, {476, 348, 98, 26}},
        {"Cancel", c.cancelButton, {352, 348, 98, 26}},
    };
    for (auto& row : cases)
        EXPECT_EQ(row.widget.getBounds(), row.bounds) << row.name;

    EXPECT_EQ(c.microphoneBox.getItemText(0), "dorvikan 5A1B");
    // The high byte 0x12 is 18 and the low byte 0x34 is 52.
    EXPECT_EQ(c.currentVersionLabel.getText(), "18.52"); // the fake's version word 0x1234
    ASSERT_EQ(c.versionBox.getNumItems(), 2);
    EXPECT_EQ(c.versionBox.getItemText(0), "1.2");
    // The item's ID is the version number itself, 0x0102 shown as "1.2". Combo box IDs cannot be
    // 0, so a version 0 could not be listed this way.
    EXPECT_EQ(c.versionBox.getItemId(0), 258);
    EXPECT_EQ(c.versionBox.getSelectedId(), 258);
    EXPECT_TRUE(c.updateButton.isEnabled());
    EXPECT_EQ(window->getName(), "Firmware update");

    // For a look: the window's content as drawn.
    juce::File png = juce::File::getCurrentWorkingDirectory().getChildFile("firmware-window.png");
    // FileOutputStream appends to an existing file, so an image from an earlier run has to go
    // first.
    png.deleteFile();
    juce::FileOutputStream out(png);
    juce::PNGImageFormat().writeImageToStream(window->createComponentSnapshot(window->getLocalBounds()), out);
}

TEST_F(FirmwareWindows, CancelAndCloseDeleteAtOnce)
{
    open("ok");
    // The click is posted, so the window is gone only after the pump. closeButtonPressed further
    // down is a direct call and takes effect before it returns.
    component().cancelButton.triggerClick();
    pump(50);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(window, nullptr);

    open("ok");
    window->closeButtonPressed();
    // The count goes on from the first close, as both happen in one test.
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(window, nullptr);
}

TEST_F(FirmwareWindows, UpdateConfirmProgramAndOk)
{
    open("ok");
    component().updateButton.triggerClick();
    auto* confirm = alertShowing("Firmware will be updated. Please do not disconnect or use the dorvikan until the "
                                 "process is done.");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->getName(), "dorvikan");
    // The box shows before anything is programmed: no write command may have reached the
    // microphone while the user can still say no.
    EXPECT_TRUE(mic.log.empty() ||
                std::none_of(mic.log.begin(), mic.log.end(), [](auto& t) { return t == fakeusb::out("TQLW"); }));
    press(*confirm, "OK");
    ASSERT_TRUE(pumpUntil([&] { return component().pgmWindow != nullptr; }));
    auto* program = component().pgmWindow.get();
    EXPECT_EQ(program->getName(), "Program");
    // The program window cannot be closed from its title bar; its OK button, shown once the run
    // has ended, is the way out.
    EXPECT_EQ(program->getCloseButton(), nullptr);
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(pumpUntil([&] { return program->okButton.isVisible(); }));
    EXPECT_EQ(program->resultLabel.getText(), "Update complete.\nPlease disconnect the dorvik and close this app.");
    auto image = component().firmwareData;
    ASSERT_EQ(image.getSize(), 1004u);
    // The four marker bytes at the start of the reply are not programmed; the 1,000 bytes after
    // them land at the start of the memory.
    EXPECT_EQ(std::memcmp(mic.memory.data(), static_cast<const char*>(image.getData()) + 4, 1000), 0);

    program->okButton.triggerClick();
    // Closing deletes the component and the program window with it, so program must not be used
    // after this.
    pumpUntil([&] { return closes == 1; });
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(window, nullptr);
}

TEST_F(FirmwareWindows, CancelInTheConfirmationKeepsTheDownloads)
{
    open("ok");
    component().updateButton.triggerClick();
    auto* confirm = alertShowing("Firmware will be updated.");
    ASSERT_NE(confirm, nullptr);
    press(*confirm, "Cancel");
    pump(50);
    EXPECT_EQ(component().pgmWindow, nullptr);
    // The blocks stay at their full size: 4 + 1,000 bytes of firmware and 32 of calibration.
    EXPECT_EQ(component().firmwareData.getSize(), 1004u);
    EXPECT_EQ(component().calibrationData.getSize(), 32u);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(FirmwareWindows, DownloadFailuresShowTheirMessage)
{
    struct
    {
        const char* scenario;
        const char* message;
    } cases[] = {
        {"short", "Unable to download firmware"},     {"badmarker", "Unable to download firmware"},
        {"big", "Unable to download firmware"},       {"calshort", "Unable to download calibration"},
        {"calbad", "Unable to download calibration"},
    };
    for (auto& c : cases)
    {
        open(c.scenario);
        // Cleared after the window has opened, so entries left from listing the microphone do not
        // count and an empty log means that the update did not touch the bus.
        mic.log.clear();
        component().updateButton.triggerClick();
        EXPECT_NE(alertShowing(c.message), nullptr) << c.scenario;
        EXPECT_TRUE(mic.log.empty()) << c.scenario; // nothing opened on the bus
        EXPECT_EQ(component().pgmWindow, nullptr) << c.scenario;
        // The box of this case has to go before the next one, or alertShowing could find it again
        // and pass wrongly.
        dismissAlerts();
        window.reset();
    }
}

TEST_F(FirmwareWindows, VersionListUnreachable)
{
    // A port with no listener makes the request fail to connect. open() is not used because its
    // URLs lead to the running server.
    url.emplace("DORVIK_UPDATE_URL", "https://127.0.0.1:" + std::to_string(fwtest::closedPort()));
    window = std::make_unique<FirmwareWindow>([this] { window.reset(); }, bus, HttpOptions{1, 2});
    pump(50);
    auto* alert = alertShowing("Unable to download firmware");
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(inFront(*alert, *window), 1);
    // The box is in front of the window: a user's click on its "OK" closes it.
    auto* ok = buttonOf(*alert, "OK");
    ASSERT_NE(ok, nullptr);
    // Were the box behind the window, this click would hit the window instead and the box would
    // stay open.
    clickOn(*ok);
    EXPECT_TRUE(pumpUntil([&] { return findAlert("Unable to download firmware") == nullptr; }));
    EXPECT_EQ(component().versionBox.getNumItems(), 0);
    EXPECT_FALSE(component().updateButton.isEnabled());
}

TEST_F(FirmwareWindows, ASecondRequestDuringARunOnlyRaisesTheProgramWindow)
{
    open("ok");
    // Slow the bus so that the run is still going when the next request comes.
    mic.onTransfer = [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
    component().updateButton.triggerClick();
    auto* confirm = alertShowing("Firmware will be updated.");
    ASSERT_NE(confirm, nullptr);
    press(*confirm, "OK");
    // The run starts with the program window, so from here the slowed transfers are under way.
    ASSERT_TRUE(pumpUntil([&] { return component().pgmWindow != nullptr; }));
    EXPECT_TRUE(component().isProgramming());
    // True tells the caller that a run exists and has been raised, so it does not open another
    // window.
    EXPECT_TRUE(window->bringProgramToFront());
    // Quitting during a run waits for it: the run completes.
    window.reset();
    // The microphone starts without a valid calibration header, so the image is also written as a
    // backup, and both copies must match after a completed run.
    EXPECT_EQ(std::memcmp(mic.memory.data(), mic.memory.data() + backupAddress, 1000), 0);
    // The fake's memory starts as zeros, so two untouched areas would also compare equal; a
    // non-zero first byte rules that out.
    EXPECT_NE(mic.memory[0], 0);
    EXPECT_EQ(mic.openHandles, 0);
}

// Version lists that give no choice: only a list the reader refuses (too deep) is reported.
TEST_F(FirmwareWindows, VersionListsWithoutAChoice)
{
    struct
    {
        const char* scenario;
        bool message;
    } cases[] = {{"deep", true}, {"notjson", false}, {"notarray", false}, {"empty", false}};
    for (auto& c : cases)
    {
        open(c.scenario);
        if (c.message)
        {
            auto* alert = alertShowing("Unable to download firmware");
            ASSERT_NE(alert, nullptr) << c.scenario;
            EXPECT_EQ(alert->getName(), "dorvikan");
            EXPECT_EQ(inFront(*alert, *window), 1) << c.scenario;
            auto* ok = buttonOf(*alert, "OK");
            ASSERT_NE(ok, nullptr);
            clickOn(*ok);
            EXPECT_TRUE(pumpUntil([&] { return findAlert("Unable to download firmware") == nullptr; })) << c.scenario;
        }
        else
        {
            // There is no event to wait for when nothing should happen, so a box that wrongly
            // appears is given 100 ms to show.
            pump(100);
            EXPECT_EQ(findAlert("Unable to download"), nullptr) << c.scenario;
        }
        EXPECT_EQ(component().versionBox.getNumItems(), 0) << c.scenario;
        // Without a version to choose there is nothing to download, with or without a message.
        EXPECT_FALSE(component().updateButton.isEnabled()) << c.scenario;
        dismissAlerts();
        window.reset();
    }
}

// Pressed by a user's clicks: each failure's box opens in front of the window, and an image
// or calibration block whose reply's end is not confirmed is refused before the bus is used.
TEST_F(FirmwareWindows, UpdateFailuresByClicks)
{
    struct
    {
        const char* scenario;
        const char* message;
    } cases[] = {
        {"cut", "Unable to download firmware"},         // 500 of 1,004 bytes, close-delimited
        {"closefull", "Unable to download firmware"},   // whole, but close-delimited
        {"chunkcut", "Unable to download firmware"},    // chunked without its last chunk
        {"lengthcut", "Unable to download firmware"},   // shorter than its Content-Length
        {"short", "Unable to download firmware"},       // "FRM"
        {"calcut", "Unable to download calibration"},   // 10 of 32 bytes, close-delimited
        {"calbad", "Unable to download calibration"},   // no 0xF1 0xC0
        {"stallcal", "Unable to download calibration"}, // times out
    };
    for (auto& c : cases)
    {
        open(c.scenario);
        mic.log.clear();
        // A real click on a disabled button would do nothing, and the case would then fail later
        // as a missing box.
        ASSERT_TRUE(component().updateButton.isEnabled()) << c.scenario;
        clickOn(component().updateButton);
        juce::AlertWindow* alert = nullptr;
        // The long wait is for "stallcal", whose box comes only after the request has timed out;
        // the other cases end sooner.
        ASSERT_TRUE(pumpUntil([&] { return (alert = findAlert(c.message)) != nullptr; }, 20000)) << c.scenario;
        EXPECT_TRUE(mic.log.empty()) << c.scenario; // nothing opened on the bus
        EXPECT_EQ(component().pgmWindow, nullptr) << c.scenario;
        // A failed download hands the button back, so the user can try again without reopening the
        // window.
        EXPECT_TRUE(component().updateButton.isEnabled()) << c.scenario;
        EXPECT_EQ(inFront(*alert, *window), 1) << c.scenario;
        auto* ok = buttonOf(*alert, "OK");
        ASSERT_NE(ok, nullptr);
        clickOn(*ok);
        EXPECT_TRUE(pumpUntil([&] { return findAlert(c.message) == nullptr; })) << c.scenario;
        dismissAlerts();
        window.reset();
    }
    // A chunked reply that ends with its last chunk is whole: on to the confirmation.
    open("chunked");
    // The counterpart to "chunkcut": the last chunk confirms the end, so the same path now reaches
    // the confirmation box with all 1,004 bytes.
    clickOn(component().updateButton);
    juce::AlertWindow* confirm = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (confirm = findAlert("Firmware will be updated.")) != nullptr; }, 20000));
    EXPECT_EQ(component().firmwareData.getSize(), 1004u);
    EXPECT_EQ(inFront(*confirm, *window), 1);
    auto* cancel = buttonOf(*confirm, "Cancel");
    ASSERT_NE(cancel, nullptr);
    clickOn(*cancel);
    EXPECT_TRUE(pumpUntil([&] { return findAlert("Firmware will be updated.") == nullptr; }));
    EXPECT_TRUE(window->isVisible());
}

// While a reply stalls the message loop runs: timers tick, and a user's click on "Cancel"
// closes the window (cancelling the download) before the reply or its timeout comes.
TEST_F(FirmwareWindowsConcurrency, AStalledReplyLeavesTheWindowResponsive)
{
    // The first row stalls the version list, which is requested on opening. The other two need a
    // good list first, then a click on Update to send the request that stalls.
    struct
    {
        const char* scenario;
        bool pressUpdate;
        const char* stalled; // the request that stalls
    } cases[] = {
        {"stall", false, "listversions"},
        {"stallimage", true, "version=258"},
        {"stallcal", true, "userdata_download"},
    };
    for (auto& c : cases)
    {
        // The log and the count are reset for each case, or requested() and the check on closes
        // could be met by the case before.
        server->clearLog();
        closes = 0;
        // Longer limits than open() uses leave time for the checks and the click before the
        // request would time out by itself.
        openWithoutWaiting(c.scenario, HttpOptions{5, 20});
        ASSERT_NE(window, nullptr);
        if (c.pressUpdate)
        {
            ASSERT_TRUE(pumpUntil([&] { return component().updateButton.isEnabled(); }, 20000)) << c.scenario;
            clickOn(component().updateButton);
        }
        // Only once the server holds the request is the download known to be stalled rather than
        // not yet sent.
        ASSERT_TRUE(pumpUntil([&] { return requested(c.stalled); }, 20000)) << c.scenario;
        TickCounter counter;
        // Five ticks at 10 ms each need a loop that keeps dispatching; a download on the message
        // thread would hold them back.
        EXPECT_TRUE(pumpUntil([&] { return counter.ticks >= 5; })) << c.scenario;
        EXPECT_TRUE(component().isDownloading()) << c.scenario;
        EXPECT_FALSE(component().updateButton.isEnabled()) << c.scenario;
        EXPECT_EQ(findAlert("Unable to download"), nullptr) << c.scenario;
        clickOn(component().cancelButton);
        EXPECT_TRUE(pumpUntil([&] { return closes == 1; })) << c.scenario;
        EXPECT_EQ(window, nullptr) << c.scenario;
        // A cancelled download must end quietly: no failure box may appear, even after its window
        // is gone.
        EXPECT_EQ(findAlert("Unable to download"), nullptr) << c.scenario;
    }
}

// A run that fails: the thread's reason reaches the log, read by the timer once done.
TEST_F(FirmwareWindowsConcurrency, AFailedRunHandsItsReasonToTheTimer)
{
    std::vector<juce::String> lines;
    // The hook is static and refers to the local lines, so Unhook must clear it on each way out,
    // including a failed ASSERT. Being declared after lines, unhook is destroyed first.
    FirmwareComponent::log = [&](const juce::String& line) { lines.push_back(line); };
    struct Unhook
    {
        ~Unhook() { FirmwareComponent::log = nullptr; }
    } unhook;
    open("ok");
    // The fault is counted from the transfers made so far, as listing the microphone has already
    // used some. The run therefore fails at its twentieth transfer.
    mic.faults.errorOnTransfer = mic.transfers + 20;
    clickOn(component().updateButton);
    juce::AlertWindow* confirm = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (confirm = findAlert("Firmware will be updated.")) != nullptr; }, 20000));
    auto* ok = buttonOf(*confirm, "OK");
    ASSERT_NE(ok, nullptr);
    clickOn(*ok);
    ASSERT_TRUE(pumpUntil([&] { return component().pgmWindow != nullptr; }));
    auto* program = component().pgmWindow.get();
    ASSERT_TRUE(pumpUntil([&] { return program->okButton.isVisible(); }));
    EXPECT_EQ(program->resultLabel.getText(), "Update failed.");
    // The whole vector is compared, so the reason must be logged once and with no other line
    // beside it.
    EXPECT_EQ(lines, std::vector<juce::String>{"Programming: LIBUSB_ERROR_TIMEOUT"});
    // A failed run has to close its device handle too.
    EXPECT_EQ(mic.openHandles, 0);
    clickOn(program->okButton);
    EXPECT_TRUE(pumpUntil([&] { return closes == 1; }));
}

// Uses the real libusb backend, so it holds on a machine with no such microphone attached. The
// unreachable service address keeps it off the network.
TEST(FirmwareWindowRealBus, OpensWithNoMicrophone)
{
    fwtest::ScopedEnv url("DORVIK_UPDATE_URL", "https://127.0.0.1:" + std::to_string(fwtest::closedPort()));
    // Declared before it is assigned because the close callback refers to it.
    std::unique_ptr<FirmwareWindow> window;
    window = std::make_unique<FirmwareWindow>([&] { window.reset(); }, dorvik::libusbBackend(), HttpOptions{1, 2});
    pump(50);
    EXPECT_EQ(window->component().microphoneBox.getNumItems(), 0);
    EXPECT_FALSE(window->component().updateButton.isEnabled());
    EXPECT_EQ(window->component().currentVersionLabel.getText(), "");
    window.reset();
    dismissAlerts();
}

namespace
{
// The constant exists for its initializer, which registers the environment before RUN_ALL_TESTS,
// as GoogleTest requires. GoogleTest takes ownership and deletes it.
const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new uitest::JuceEnvironment);
} // namespace
