// The firmware windows under a display, with the simulated bus and a local HTTPS server.
#include "app/firmware/FirmwareComponent.h"
#include "tests/firmware/TestServer.h"
#include "tests/ui/UiTestSupport.h"
#include "tests/usb/FakeUsb.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace dorvik::firmware;

namespace
{

// Fails the whole program when a test hangs.
class Watchdog
{
public:
    explicit Watchdog(int seconds)
        : thread([this, seconds] {
              std::unique_lock lock(m);
              if (!cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return finished; }))
              {
                  std::fprintf(stderr, "watchdog: test hung\n");
                  std::_Exit(3);
              }
          })
    {}
    ~Watchdog()
    {
        {
            std::lock_guard lock(m);
            finished = true;
        }
        cv.notify_all();
        thread.join();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread thread;
};

void pump(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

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
    juce::AlertWindow* found = nullptr;
    pumpUntil([&] { return (found = findAlert(text)) != nullptr; }, 2000);
    return found;
}

void press(juce::AlertWindow& alert, const juce::String& buttonText)
{
    for (auto* child : alert.getChildren())
        if (auto* b = dynamic_cast<juce::Button*>(child); b && b->getButtonText() == buttonText)
        {
            b->triggerClick();
            return;
        }
    ADD_FAILURE() << "no button " << buttonText;
}

void dismissAlerts()
{
    while (auto* a = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent()))
    {
        a->exitModalState(0);
        pump(20);
    }
}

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
        window.reset();
        dismissAlerts();
    }

    void open(const std::string& scenario)
    {
        url.emplace("DORVIK_UPDATE_URL", server->url(scenario));
        window = std::make_unique<FirmwareWindow>(
            [this] {
                window.reset();
                ++closes;
            },
            bus, HttpOptions{1, 2});
        pump(50);
    }
    FirmwareComponent& component() { return window->component(); }

    static inline fwtest::Certificates* certs = nullptr;
    static inline fwtest::Server* server = nullptr;
    fwtest::ScopedEnv caFile{"SSL_CERT_FILE", certs->ca()};
    std::optional<fwtest::ScopedEnv> url;
    fakeusb::Bus bus;
    fakeusb::Device& mic = bus.add();
    std::unique_ptr<FirmwareWindow> window;
    int closes = 0;
    Watchdog watchdog{60};
};

} // namespace

TEST_F(FirmwareWindows, LayoutAndLists)
{
    open("ok");
    auto& c = component();
    EXPECT_EQ(c.getWidth(), 600);
    EXPECT_EQ(c.getHeight(), 400);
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
    EXPECT_EQ(c.currentVersionLabel.getText(), "18.52"); // the fake's version word 0x1234
    ASSERT_EQ(c.versionBox.getNumItems(), 2);
    EXPECT_EQ(c.versionBox.getItemText(0), "1.2");
    EXPECT_EQ(c.versionBox.getItemId(0), 258);
    EXPECT_EQ(c.versionBox.getSelectedId(), 258);
    EXPECT_TRUE(c.updateButton.isEnabled());
    EXPECT_EQ(window->getName(), "Firmware update");

    // For a look: the window's content as drawn.
    juce::File png = juce::File::getCurrentWorkingDirectory().getChildFile("firmware-window.png");
    png.deleteFile();
    juce::FileOutputStream out(png);
    juce::PNGImageFormat().writeImageToStream(window->createComponentSnapshot(window->getLocalBounds()), out);
}

TEST_F(FirmwareWindows, CancelAndCloseDeleteAtOnce)
{
    open("ok");
    component().cancelButton.triggerClick();
    pump(50);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(window, nullptr);

    open("ok");
    window->closeButtonPressed();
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
    EXPECT_TRUE(mic.log.empty() ||
                std::none_of(mic.log.begin(), mic.log.end(), [](auto& t) { return t == fakeusb::out("TQLW"); }));
    press(*confirm, "OK");
    ASSERT_TRUE(pumpUntil([&] { return component().pgmWindow != nullptr; }));
    auto* program = component().pgmWindow.get();
    EXPECT_EQ(program->getName(), "Program");
    EXPECT_EQ(program->getCloseButton(), nullptr);
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(pumpUntil([&] { return program->okButton.isVisible(); }));
    EXPECT_EQ(program->resultLabel.getText(), "Update complete.\nPlease disconnect the dorvik and close this app.");
    auto image = component().firmwareData;
    ASSERT_EQ(image.getSize(), 1004u);
    EXPECT_EQ(std::memcmp(mic.memory.data(), static_cast<const char*>(image.getData()) + 4, 1000), 0);

    program->okButton.triggerClick();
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
        mic.log.clear();
        component().updateButton.triggerClick();
        EXPECT_NE(alertShowing(c.message), nullptr) << c.scenario;
        EXPECT_TRUE(mic.log.empty()) << c.scenario; // nothing opened on the bus
        EXPECT_EQ(component().pgmWindow, nullptr) << c.scenario;
        dismissAlerts();
        window.reset();
    }
}

TEST_F(FirmwareWindows, VersionListUnreachable)
{
    url.emplace("DORVIK_UPDATE_URL", "https://127.0.0.1:" + std::to_string(fwtest::closedPort()));
    window = std::make_unique<FirmwareWindow>([this] { window.reset(); }, bus, HttpOptions{1, 2});
    pump(50);
    EXPECT_NE(alertShowing("Unable to download firmware"), nullptr);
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
    ASSERT_TRUE(pumpUntil([&] { return component().pgmWindow != nullptr; }));
    EXPECT_TRUE(component().isProgramming());
    EXPECT_TRUE(window->bringProgramToFront());
    // Quitting during a run waits for it: the run completes.
    window.reset();
    EXPECT_EQ(std::memcmp(mic.memory.data(), mic.memory.data() + backupAddress, 1000), 0);
    EXPECT_NE(mic.memory[0], 0);
    EXPECT_EQ(mic.openHandles, 0);
}

TEST(FirmwareWindowRealBus, OpensWithNoMicrophone)
{
    fwtest::ScopedEnv url("DORVIK_UPDATE_URL", "https://127.0.0.1:" + std::to_string(fwtest::closedPort()));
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
const auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new uitest::JuceEnvironment);
} // namespace
