// The audio thread allocates and frees nothing: every new/delete (and, outside the sanitizer
// builds, every malloc/free) made on it is counted over 10^4 host blocks, while the message
// thread switches beamformers (to 84 channels and back), restores host states and opens and
// closes the editor, and a host thread automates "gain"; and at changing block lengths with the
// editor closed and open. Built for the ThreadSanitizer pass too.
#include "PluginRig.h"

#include "tests/support/ThreadAllocationCount.h"

#include "engine/Inputs.h"
#include "engine/Output.h"

#include <atomic>
#include <thread>

using namespace plugintest;

namespace
{
const auto* const environment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

// A processor on the fake microphone's empty scene, prepared as a host prepares it: 48 kHz,
// blocks of up to 512 frames.
std::unique_ptr<DorvikanAudioProcessor> preparedProcessor()
{
    FakeMic::instance().setScene({});
    auto p = std::make_unique<DorvikanAudioProcessor>();
    pump(10);
    p->setRateAndBufferSizeDetails(48000.0, 512);
    p->prepareToPlay(48000.0, 512);
    return p;
}

// One host block of `frames` on the calling thread with its allocations and frees counted; the
// microphone's delivery before it is not the audio thread's work and is not counted.
const juce::AudioBuffer<float>& countedBlock(Host& host, int frames)
{
    host.time += double(frames) / host.rate;
    FakeMic::instance().deliverUntil(host.time);
    host.buffer.setSize(2, frames, false, false, true);
    testsupport::setCountingAllocations(true);
    host.processor.processBlock(host.buffer, host.midi);
    testsupport::setCountingAllocations(false);
    return host.buffer;
}
} // namespace

TEST(PluginRealtime, CountingSeesADeliberateAllocation)
{
    testsupport::resetCountedAllocations();
    std::thread([] {
        testsupport::setCountingAllocations(true);
        void* volatile p = ::operator new(16);
        ::operator delete(p);
        testsupport::setCountingAllocations(false);
    }).join();
    EXPECT_GE(testsupport::countedAllocations(), 2);
}

TEST(PluginRealtime, AudioThreadAllocatesNothingWhileEverythingElseChanges)
{
    auto p = preparedProcessor();
    Host host(*p);
    host.run(3, 512); // first touches outside the count: the buffer's own room

    testsupport::resetCountedAllocations();
    constexpr int kBlocks = 10000;
    std::atomic<int> done{0};
    std::atomic<int> sounding{0};
    std::thread audio([&] {
        for (int i = 0; i < kBlocks; ++i)
        {
            const int frames = i < kBlocks / 2 ? 512 : 256;
            if (countedBlock(host, frames).getMagnitude(0, 0, frames) > 0.0f)
                sounding.fetch_add(1);
        }
        done = 1;
    });
    std::thread automation([&] {
        for (int i = 0; done.load() == 0; ++i)
        {
            p->getGainParameter().setValueNotifyingHost(i % 2 == 0 ? 0.5f : 0.6f);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    const std::string states[] = {
        R"({"LF":40,"beamformer":"Cardioid","level":0.5,"orientation":"side-address","presence_f":8000,"serialNumber":"A1"})",
        R"({"LF":80,"beamformer":"Long range","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})",
    };
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    for (int step = 0; done.load() == 0; ++step)
    {
        switch (step % 4)
        {
        case 0:
            p->editState([&](dorvik::InputState& s) {
                s.getOutput(0)->setBeamformer(step % 8 == 0 ? "Raw array input" : "Omnidirectional");
            });
            break;
        case 1:
            p->setStateInformation(states[step % 2].data(), int(states[step % 2].size()));
            break;
        case 2:
            if (editor == nullptr)
                editor.reset(p->createEditorIfNeeded());
            else
            {
                p->editorBeingDeleted(editor.get());
                editor.reset();
            }
            break;
        default:
            break;
        }
        pump(15);
    }
    audio.join();
    automation.join();
    if (editor != nullptr)
    {
        p->editorBeingDeleted(editor.get());
        editor.reset();
    }
    EXPECT_EQ(testsupport::countedAllocations(), 0);
    EXPECT_GT(sounding.load(), kBlocks / 10) << "the engine rendered on the audio thread";
    p.reset();
}

// Block lengths changing from block to block, with the editor closed and open: the audio
// thread allocates and frees nothing, and every block after the first few sounds.
TEST(PluginRealtime, ChangingBlockLengthsAllocateNothingWithTheEditorClosedOrOpen)
{
    for (const bool withEditor : {false, true})
    {
        SCOPED_TRACE(withEditor ? "editor open" : "editor closed");
        auto p = preparedProcessor();
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        if (withEditor)
            editor.reset(p->createEditorIfNeeded());
        Host host(*p);
        host.run(250, 512); // the clock locks; the buffer's own room
        host.buffer.setSize(2, 512, false, false, true);

        testsupport::resetCountedAllocations();
        constexpr int kBlocks = 6000;
        std::atomic<int> done{0}, silentBlocks{0};
        std::thread audio([&] {
            uint32_t seed = 5;
            for (int i = 0; i < kBlocks; ++i)
            {
                seed = seed * 1664525u + 1013904223u;
                const int row = (i / 1000) % 3;
                const int frames = row == 0 ? (i % 2 == 0 ? 512 : 480) :
                                   row == 1 ? (i % 2 == 0 ? 512 : 32) :
                                              64 + int((seed >> 8) % 449u);
                if (countedBlock(host, frames).getMagnitude(0, 0, frames) == 0.0f)
                    silentBlocks.fetch_add(1);
            }
            done = 1;
        });
        while (done.load() == 0)
            pump(10); // the editor's timer: meters, view output, panel animation
        audio.join();
        EXPECT_EQ(testsupport::countedAllocations(), 0);
        EXPECT_EQ(silentBlocks.load(), 0);
        if (editor != nullptr)
        {
            p->editorBeingDeleted(editor.get());
            editor.reset();
        }
        p.reset();
    }
}

// The microphone's callback held up inside its ring copy (here: in its clock read) does not
// hold up host blocks: the audio thread takes no lock the callback holds over its copy.
TEST(PluginRealtime, HostBlocksDoNotWaitForTheMicrophonesCallback)
{
    auto p = preparedProcessor();
    Host host(*p);
    host.run(250, 512);
    ASSERT_GT(host.buffer.getMagnitude(0, 0, 512), 0.0f) << "clock locked on the fake microphone";

    auto& device = *FakeMic::instance().device;
    device.stall = true;
    std::thread capture([&] {
        StallingDevice::stallsHere = true;
        FakeMic::instance().deliverUntil(host.time + 0.01);
        StallingDevice::stallsHere = false;
    });
    while (!device.stalled.load())
        std::this_thread::yield();
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        for (int i = 0; i < 10; ++i)
        {
            p->processBlock(host.buffer, host.midi);
            blocks.fetch_add(1);
        }
    });
    // A hang check, not a timing: blocks that wait for the callback never end while it stalls.
    for (int i = 0; i < 500 && blocks.load() < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int whileStalled = blocks.load();
    device.stall = false;
    audio.join();
    capture.join();
    EXPECT_EQ(whileStalled, 10);
    p.reset();
}

// Commits that the processor does not make itself (the editor's panel takes its own Tokens)
// can replace output 0 several times between two of its timer ticks, while the audio thread
// renders from it: what the audio thread held is released on the message thread, and nothing
// replaced stays behind once the timer has run.
TEST(PluginRealtime, GraphsReplacedBetweenTicksAreReleasedOnTheMessageThread)
{
    auto p = preparedProcessor();
    Host host(*p);
    host.run(3, 512);

    testsupport::resetCountedAllocations();
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        // Back to back, so that a commit nearly always lands inside a block.
        while (!stop.load())
        {
            countedBlock(host, 512);
            blocks.fetch_add(1);
        }
    });
    std::vector<std::weak_ptr<dorvik::Output>> replaced;
    for (int i = 0; i < 40; ++i)
    {
        const int before = blocks.load();
        {
            auto token = p->state.lock(p->input);
            token->state().getOutput(0)->setBeamformer(i % 2 == 0 ? "Cardioid" : "Omnidirectional");
        }
        if (auto in = dorvik::loadInput(p->input))
            replaced.push_back(in->getOutput(0));
        while (blocks.load() < before + 2) // the audio thread picks the new output up
            std::this_thread::yield();
    }
    stop = true;
    audio.join();
    EXPECT_EQ(testsupport::countedAllocations(), 0) << "the audio thread freed a replaced graph";

    pump(100);           // timer ticks
    replaced.pop_back(); // the live one
    size_t alive = 0;
    for (auto& w : replaced)
        alive += w.expired() ? 0 : 1;
    EXPECT_LE(alive, 1u) << "at most the output the audio thread still holds";
    p.reset();
}
