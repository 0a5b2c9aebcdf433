// The levels above the DSP stages allocate nothing on the audio thread once running: the
// microphone's capture callback, the input's pull, Output::process, Output::render and
// renderRecent, and the driver's capture callback with the host's bufferSwitch.
#include "tests/engine_dsp/AllocationCounter.h"

#include "engine/Clock.h"
#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "fft/ParallelPool.h"
#include "tests/engine_core/FakeDevice.h"

#ifdef DORVIK_ALLOC_DRIVER
#include "tests/asio/DriverTestSupport.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using namespace dorvik;

namespace
{

// The static lambda runs once, so the suite shares a single fake. The factory hands out that same
// pointer, which makes the object the test drives the one the engine opens.
std::shared_ptr<coretest::FakeDevice> theDevice()
{
    static std::shared_ptr<coretest::FakeDevice> dev = [] {
        auto d = std::make_shared<coretest::FakeDevice>(coretest::micNames({"A110"}));
        DeviceRegistry::instance().setUsbProbe([](uint16_t&, uint16_t&) { return false; });
        DeviceRegistry::instance().setDeviceFactory([d] { return d; });
        return d;
    }();
    return dev;
}

// hardware_concurrency may return 0 when the count is unknown, so it is raised to 1 before adding
// 4: 8 cores give 12 threads, an unknown count gives 5.
int moreThreadsThanCores()
{
    return int(std::max(1u, std::thread::hardware_concurrency())) + 4;
}

struct Case
{
    const char* name;
    std::vector<std::string> beamformers; // one Output each, on one input
    int threads;                          // of the pool; more than 1: worker threads, no warm-up
};

class EngineAllocation : public ::testing::TestWithParam<Case>
{};

TEST_P(EngineAllocation, NothingIsAllocatedOnceRunning)
{
    const Case& c = GetParam();
    auto device = theDevice();
    // Constructed even for one-thread cases, and well before counting starts, so the cost of
    // starting threads stays out of the result.
    ParallelPool workers(c.threads);
    ParallelPool& pool = c.threads > 1 ? workers : processPool;

    InputState s("A110", false);
    // The inner scope ends the lock's lifetime before loadInput runs; settings made through s are
    // complete by then.
    std::shared_ptr<InputBase> live;
    {
        auto t = s.lock(live);
        // 512 frames at 48 kHz are about 10.67 ms, the same period the clock gets as pnom and the
        // loop renders per block.
        s.procInterval = 512.0 / 48000.0;
        s.nIntervalBuffer = 10;
        for (size_t i = 0; i < c.beamformers.size(); ++i)
        {
            auto o = s.addOutput(int(i));
            o->bufferSize = 16384;
            o->setBeamformer(c.beamformers[i]);
        }
        s.addClock()->pnom = 512.0 / 48000.0;
        s.start = true;
    }
    auto in = std::dynamic_pointer_cast<DeviceInput>(loadInput(live));
    ASSERT_NE(in, nullptr);
    auto outputs = in->getOutputs();
    ASSERT_EQ(outputs.size(), c.beamformers.size());
    auto clock = in->getClock();

    // The microphone's blocks: a tone, a different phase on every capsule (192 frames).
    std::vector<std::vector<float>> capsules(84, std::vector<float>(192));
    std::vector<const float*> pointers;
    for (auto& ch : capsules)
        pointers.push_back(ch.data());
    // Sized for 512 frames per channel before counting starts, so the render calls below write
    // into memory that already exists. The 256 frames of renderRecent fit in the same buffer.
    std::vector<std::vector<float>> rendered;
    for (auto& o : outputs)
        rendered.emplace_back(size_t(512) * size_t(o->numChannels()));
    std::vector<double> energy(outputs.size(), 0.0);
    int64_t frame = 0, pulled = 0;

    // From here to stop() the loop must use only storage made above; a temporary vector or string
    // in it would be counted against the engine.
    alloccount::start();
    for (int block = 0; block < 120; ++block)
    {
        // 1068 microphone frames per host block of 512 at 48 kHz... about; 6 blocks of 192.
        for (int k = 0; k < 6; ++k, frame += 192)
        {
            // frame runs on across blocks, so the tone has no jumps at block edges. Neighbouring
            // capsules differ by 0.07 rad, which puts capsule 83 at 5.81 rad against capsule 0.
            for (size_t ch = 0; ch < 84; ++ch)
                for (int t = 0; t < 192; ++t)
                    capsules[ch][size_t(t)] = 0.05f * std::sin(0.0654f * float(frame + t) + 0.07f * float(ch));
            // The fake's time moves before the block arrives, so successive deliveries carry
            // different times.
            device->now.fetch_add(2000000);
            device->deliverRaw(pointers.data(), 84, 192);
        }
        pulled += in->pull(pool);
        for (auto& o : outputs)
            o->process(pool);
        clock->update();
        // Energy is summed after both render calls, so it covers whatever the two leave in the
        // shared buffer.
        for (size_t i = 0; i < outputs.size(); ++i)
        {
            outputs[i]->render(*clock, 512, rendered[i].data());
            outputs[i]->renderRecent(24000.0f, 256, rendered[i].data());
            for (float v : rendered[i])
                energy[i] += double(v) * v;
        }
    }
    // Counting stops before the expectations, whose failure messages may allocate.
    const long allocations = alloccount::stop();
    EXPECT_EQ(allocations, 0) << c.name;
    // 120 blocks of 6 x 192 frames deliver 138240 frames. The bound shows that audio really
    // flowed, since an idle engine would also allocate nothing.
    EXPECT_GT(pulled, 100000) << c.name;
    for (size_t i = 0; i < outputs.size(); ++i)
        EXPECT_GT(energy[i], 0.0) << c.name << " output " << i;

    // The test drops its own references first, then clears start under the lock, mirroring how it
    // was set.
    outputs.clear();
    in.reset();
    clock.reset();
    auto t = s.lock(live);
    s.start = false;
}

INSTANTIATE_TEST_SUITE_P(
    Sets, EngineAllocation,
    ::testing::Values(Case{"one beam", {"Omnidirectional"}, 1}, Case{"16 beams", {"Ambisonics 3rd order"}, 1},
                      Case{"32 beams", {"SPS32"}, 1}, Case{"raw", {"Raw array input"}, 1},
                      Case{"two outputs", {"Cardioid", "Omnidirectional"}, 1},
                      Case{"two worker threads, no warm-up", {"Ambisonics 1st order"}, 3},
                      Case{"more threads than cores", {"Ambisonics 3rd order"}, moreThreadsThanCores()}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "two
        // worker threads, no warm-up" becomes two_worker_threads__no_warm_up. Names must stay
        // distinct after this replacement.
        std::string n;
        for (char ch : std::string(info.param.name))
            n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

#ifdef DORVIK_ALLOC_DRIVER
// The driver's capture callbacks of two microphones and the host's bufferSwitch.
TEST(DriverAllocation, CaptureCallbacksAllocateNothing)
{
    fakepa::reset({{"Dorvikan 1A2B", paJACK, 84, 0}, {"Dorvikan 00FF", paJACK, 84, 0}});
    auto d = asiotest::createDriver();
    ASSERT_NE(d, nullptr);
    // With 84 channels per fake device, index 84 + 3 lies past the first microphone, so the
    // request spans both.
    ASIOBufferInfo infos[] = {asiotest::input(0), asiotest::input(5), asiotest::input(84 + 3)};
    auto callbacks = asiotest::hostCallbacks();
    ASSERT_EQ(d->createBuffers(infos, 3, 192, &callbacks), ASE_OK);
    double sum = 0;
    // index selects which of the two buffer halves is read. One sample of the last requested
    // channel is enough to prove that data reached the host side.
    asiotest::onBufferSwitch() = [&](int32_t index) { sum += static_cast<const float*>(infos[2].buffers[index])[7]; };
    ASSERT_EQ(d->start(), ASE_OK);
    std::vector<float> block(size_t(192) * 84);
    alloccount::start();
    for (int cycle = 0; cycle < 200; ++cycle)
    {
        // Values run from 0 to 12 and shift by 7 each cycle, so they are never negative and the
        // sum can only grow.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = float((cycle * 7 + int(i)) % 13);
        ASSERT_TRUE(fakepa::deliver(0, block.data(), 192));
        ASSERT_TRUE(fakepa::deliver(1, block.data(), 192));
    }
    EXPECT_EQ(alloccount::stop(), 0);
    EXPECT_GT(sum, 0.0);
    d->stop();
    // The callback captures sum and infos by reference, so it must be cleared before these locals
    // go out of scope, and after the driver has stopped calling it.
    asiotest::onBufferSwitch() = nullptr;
}
#endif

} // namespace
