// The audio thread allocates and frees nothing: every new/delete (and, outside the sanitizer
// builds, every malloc/free) made on it is counted over 10^4 host blocks, while the message
// thread switches beamformers (to 84 channels and back), restores host states and opens and
// closes the editor, and a host thread automates "gain". Built for the ThreadSanitizer pass too.
#include "PluginRig.h"

#include "engine/Inputs.h"
#include "engine/Output.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace
{
thread_local bool counting = false;
std::atomic<long> allocations{0};

void note() noexcept
{
    if (counting)
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

void* operator new(std::size_t n)
{
    note();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    note();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a)
{
    note();
    const std::size_t al = std::size_t(a);
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    note();
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept
{
    if (p != nullptr)
        note();
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    if (p != nullptr)
        note();
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete[](p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    operator delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    operator delete(p);
}

#ifndef DORVIK_SANITIZED
// glibc's own allocator under the C entry points (the sanitizers intercept these themselves).
extern "C"
{
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);
    void __libc_free(void*);

    void* malloc(size_t n)
    {
        note();
        return __libc_malloc(n);
    }
    void* calloc(size_t n, size_t size)
    {
        note();
        return __libc_calloc(n, size);
    }
    void* realloc(void* p, size_t n)
    {
        note();
        return __libc_realloc(p, n);
    }
    void* aligned_alloc(size_t alignment, size_t n)
    {
        note();
        return __libc_memalign(alignment, n);
    }
    void* memalign(size_t alignment, size_t n)
    {
        note();
        return __libc_memalign(alignment, n);
    }
    int posix_memalign(void** out, size_t alignment, size_t n)
    {
        note();
        void* p = __libc_memalign(alignment, n);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
    void free(void* p)
    {
        if (p != nullptr)
            note();
        __libc_free(p);
    }
}
#endif

using namespace plugintest;

namespace
{
const auto* const environment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);
} // namespace

TEST(PluginRealtime, CountingSeesADeliberateAllocation)
{
    allocations = 0;
    std::thread([] {
        counting = true;
        void* volatile p = ::operator new(16);
        ::operator delete(p);
        counting = false;
    }).join();
    EXPECT_GE(allocations.load(), 2);
}

TEST(PluginRealtime, AudioThreadAllocatesNothingWhileEverythingElseChanges)
{
    FakeMic::instance().setScene({});
    auto p = std::make_unique<DorvikanAudioProcessor>();
    pump(10);
    p->setRateAndBufferSizeDetails(48000.0, 512);
    p->prepareToPlay(48000.0, 512);
    Host host(*p);
    host.run(3, 512); // first touches outside the count: the buffer's own room

    allocations = 0;
    constexpr int kBlocks = 10000;
    std::atomic<int> done{0};
    std::atomic<int> sounding{0};
    std::thread audio([&] {
        for (int i = 0; i < kBlocks; ++i)
        {
            // The microphone's buffers are not the audio thread's work.
            const int frames = i < kBlocks / 2 ? 512 : 256;
            host.time += double(frames) / host.rate;
            FakeMic::instance().deliverUntil(host.time);
            host.buffer.setSize(2, frames, false, false, true);
            counting = true;
            p->processBlock(host.buffer, host.midi);
            counting = false;
            if (host.buffer.getMagnitude(0, 0, frames) > 0.0f)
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
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_GT(sounding.load(), kBlocks / 10) << "the engine rendered on the audio thread";
    p.reset();
}

// Commits that the processor does not make itself (the editor's panel takes its own Tokens)
// can replace output 0 several times between two of its timer ticks, while the audio thread
// renders from it: what the audio thread held is released on the message thread, and nothing
// replaced stays behind once the timer has run.
TEST(PluginRealtime, GraphsReplacedBetweenTicksAreReleasedOnTheMessageThread)
{
    FakeMic::instance().setScene({});
    auto p = std::make_unique<DorvikanAudioProcessor>();
    pump(10);
    p->setRateAndBufferSizeDetails(48000.0, 512);
    p->prepareToPlay(48000.0, 512);
    Host host(*p);
    host.run(3, 512);

    allocations = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        // Back to back, so that a commit nearly always lands inside a block.
        while (!stop.load())
        {
            host.time += 512.0 / host.rate;
            FakeMic::instance().deliverUntil(host.time);
            host.buffer.setSize(2, 512, false, false, true);
            counting = true;
            p->processBlock(host.buffer, host.midi);
            counting = false;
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
    EXPECT_EQ(allocations.load(), 0) << "the audio thread freed a replaced graph";

    pump(100);           // timer ticks
    replaced.pop_back(); // the live one
    size_t alive = 0;
    for (auto& w : replaced)
        alive += w.expired() ? 0 : 1;
    EXPECT_LE(alive, 1u) << "at most the output the audio thread still holds";
    p.reset();
}
