// What the output device plays and what the engine reads, on a clocked virtual device (its own
// audio thread, as a sound card's): a closed document's recording is no engine source any more,
// and without an input the device plays silence, never the last block again.
#include "../support/VirtualDevice.h"
#include "DocAppFixture.h"
#include "DocFixtures.h"

#include "app/AppWindows.h"
#include "app/Processor.h"
#include "engine/Inputs.h"
#include "ui/Config.h"

#include <chrono>
#include <thread>

using docfix::DocApp;
using testsupport::VirtualDevice;

namespace
{
using App = DorvikApplication;

class EngineSourceTest : public DocApp
{
protected:
    void SetUp() override
    {
        DocApp::SetUp();
        device = useVirtualDevice("Clocked", 480, true);
        ASSERT_NE(device, nullptr);
        docfix::Tone tone;
        tone.seconds = 4.0;
        path = scratch + "/files/t.dorvik";
        docfix::writeRecording(path, tone);
    }

    // The transport commands are not what these tests are about: their handler runs directly.
    void command(Document* d, juce::CommandID id) { d->perform(juce::ApplicationCommandTarget::InvocationInfo(id)); }

    // Runs the message loop until the device has played n more blocks (false after 10 s).
    bool playBlocks(int n)
    {
        const int64_t until = device->blocks.load() + n;
        for (int i = 0; i < 1000 && device->blocks.load() < until; ++i)
            pump(10);
        return device->blocks.load() >= until;
    }

    VirtualDevice* device = nullptr;
    std::string path;
};
} // namespace

// Play, Stop, close the window, then New and a beamformer click in Settings: the commits of
// both see a state whose source is no longer the freed recording.
TEST_F(EngineSourceTest, AClosedDocumentsRecordingIsNoEngineSourceAnyMore)
{
    app->newDocument();
    auto* closing = document(1);
    ASSERT_TRUE(closing->load(path));
    command(closing, App::cmdPlay);
    ASSERT_EQ(app->transportMode.load(), 1);
    ASSERT_TRUE(playBlocks(20));
    command(closing, App::cmdStop);
    ASSERT_FALSE(device->isPlaying());
    const RecordingFile* gone = &closing->recording;
    ASSERT_EQ(app->processor->state.fileSource, gone) << "the stopped state still names the recording";

    window(1)->closeButtonPressed();
    pump(200);
    ASSERT_EQ(app->documents.size(), 1u) << "the window is closed";

    auto& proc = *app->processor;
    EXPECT_EQ(proc.state.fileSource, nullptr);
    {
        auto in = dorvik::loadInput(proc.input);
        auto* file = dynamic_cast<dorvik::FileInput*>(in.get());
        EXPECT_TRUE(file == nullptr || file->recording != gone) << "the live input reads the closed recording";
    }

    // New and a beamformer click in Settings commit the state again.
    app->commandManager.invokeDirectly(App::cmdNew, false);
    pump(50);
    EXPECT_EQ(app->documents.size(), 2u);
    app->commandManager.invokeDirectly(App::cmdSettings, false);
    pump(100);
    ASSERT_NE(app->settingsWindow, nullptr);
    auto& row = app->settingsWindow->content().panel->getBeamformerRow();
    ASSERT_GE(row.buttons.size(), 2);
    row.buttons[1]->triggerClick();
    pump(100);
    EXPECT_EQ(proc.state.fileSource, nullptr);

    // The other document still plays its own recording.
    auto* staying = document(0);
    ASSERT_TRUE(staying->load(path));
    command(staying, App::cmdPlay);
    ASSERT_TRUE(playBlocks(40));
    EXPECT_EQ(proc.state.fileSource, &staying->recording);
    EXPECT_GT(device->lastPeak.load(), 0.0f);
    command(staying, App::cmdStop);
}

// A document plays; then Monitor asks for a microphone that this machine has none of, so the
// engine has no input: every block the device plays from then on is silence.
TEST_F(EngineSourceTest, WithoutAnInputTheDevicePlaysSilence)
{
    auto* d = document(0);
    ASSERT_TRUE(d->load(path));
    command(d, App::cmdPlay);
    ASSERT_TRUE(playBlocks(40));
    ASSERT_GT(device->lastPeak.load(), 0.01f) << "the recording plays";

    command(d, App::cmdMonitor);
    ASSERT_TRUE(app->monitoring.load());
    ASSERT_TRUE(device->isPlaying());
    EXPECT_EQ(dorvik::loadInput(app->processor->input), nullptr) << "no microphone: no input";
    const int64_t sounding = device->soundingBlocks.load();
    const int64_t blocks = device->blocks.load();
    ASSERT_TRUE(playBlocks(50));
    EXPECT_EQ(device->soundingBlocks.load() - sounding, 0)
        << "of " << device->blocks.load() - blocks << " blocks; the last one's peak " << device->lastPeak.load();
    command(d, App::cmdMonitor);
    EXPECT_FALSE(device->isPlaying());
}
