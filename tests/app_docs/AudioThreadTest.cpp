// The application's output callback allocates and frees nothing while the user changes the
// beamformer during playback: every new/delete (and, outside the sanitizer builds, every
// malloc/free) on the clocked virtual device's audio thread is counted while 40 clicks in the
// Settings window's beamformer row replace output 0 under the playing document.
#include "../support/ThreadAllocationCount.h"
#include "../support/VirtualDevice.h"
#include "DocAppFixture.h"
#include "DocFixtures.h"

#include "app/AppWindows.h"
#include "app/Processor.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "ui/Config.h"

#include <memory>
#include <vector>

using docfix::DocApp;
using testsupport::VirtualDevice;

namespace
{
using App = DorvikApplication;

class AudioThreadTest : public DocApp
{
protected:
    void SetUp() override
    {
        DocApp::SetUp();
        device = useVirtualDevice("Clocked", 480, true);
        ASSERT_NE(device, nullptr);
        device->audioThread = [](bool running) { testsupport::setCountingAllocations(running); };
    }

    bool playBlocks(int n)
    {
        const int64_t until = device->blocks.load() + n;
        for (int i = 0; i < 2000 && device->blocks.load() < until; ++i)
            pump(5);
        return device->blocks.load() >= until;
    }

    VirtualDevice* device = nullptr;
};
} // namespace

TEST_F(AudioThreadTest, CountingSeesADeliberateAllocation)
{
    testsupport::resetCountedAllocations();
    {
        testsupport::ScopedAllocationCount count;
        void* volatile p = ::operator new(16);
        ::operator delete(p);
    }
    EXPECT_GE(testsupport::countedAllocations(), 2);
}

TEST_F(AudioThreadTest, BeamformerChangesDuringPlaybackFreeNothingOnTheAudioThread)
{
    docfix::Tone tone;
    tone.seconds = 12.0;
    tone.rate = 44100.0; // oversampled playback: the widest output ring
    docfix::writeRecording(scratch + "/files/t.dorvik", tone);
    auto* d = document(0);
    ASSERT_TRUE(d->load(scratch + "/files/t.dorvik"));

    app->commandManager.invokeDirectly(App::cmdSettings, false);
    pump(100);
    ASSERT_NE(app->settingsWindow, nullptr);
    auto& row = app->settingsWindow->content().panel->getBeamformerRow();
    // Two beamformers of different widths: the block changes its channel count too.
    int mono = -1, wide = -1;
    for (int i = 0; i < row.buttons.size(); ++i)
    {
        const auto name = row.buttons[i]->getName();
        if (name == "Omnidirectional")
            mono = i;
        if (name == "X/Y Stereo")
            wide = i;
    }
    ASSERT_GE(mono, 0);
    ASSERT_GE(wide, 0);
    row.buttons[mono]->triggerClick();
    pump(50);

    d->perform(juce::ApplicationCommandTarget::InvocationInfo(App::cmdPlay));
    ASSERT_EQ(app->transportMode.load(), 1);
    ASSERT_TRUE(playBlocks(30)); // the first blocks may take the device's own room
    testsupport::resetCountedAllocations();
    const int64_t sounding = device->soundingBlocks.load();

    std::vector<std::weak_ptr<dorvik::Output>> replaced;
    for (int i = 0; i < 40; ++i)
    {
        row.buttons[i % 2 == 0 ? wide : mono]->triggerClick();
        pump(1);
        if (auto in = dorvik::loadInput(app->processor->input))
            replaced.push_back(in->getOutput(0));
        ASSERT_TRUE(playBlocks(3)) << "the audio thread picks the new output up";
    }
    const long counted = testsupport::countedAllocations();
    EXPECT_EQ(app->transportMode.load(), 1) << "still playing";
    EXPECT_EQ(counted, 0) << "allocations and frees on the output callback's thread";
    EXPECT_GT(device->soundingBlocks.load() - sounding, 60) << "the engine rendered on the audio thread";

    pump(200); // release ticks
    replaced.pop_back();
    size_t alive = 0;
    for (auto& w : replaced)
        alive += w.expired() ? 0 : 1;
    EXPECT_LE(alive, 1u) << "replaced outputs are released once the message thread has run";
    d->perform(juce::ApplicationCommandTarget::InvocationInfo(App::cmdStop));
}
