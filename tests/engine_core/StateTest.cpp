#include "FakeDevice.h"

#include "engine/Clock.h"
#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "fft/ParallelPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

using namespace dorvik;
using coretest::FakeDevice;
using coretest::micNames;

namespace
{
// The process-wide registry sees two microphones on one in-process device.
std::shared_ptr<FakeDevice> theDevice()
{
    static std::shared_ptr<FakeDevice> dev = [] {
        auto d = std::make_shared<FakeDevice>(micNames({"0A1B", "0C2D"}));
        DeviceRegistry::instance().setUsbProbe([](uint16_t&, uint16_t&) { return false; });
        DeviceRegistry::instance().setDeviceFactory([d] { return d; });
        return d;
    }();
    return dev;
}

std::shared_ptr<SoundDev> mic(const std::string& serial)
{
    theDevice();
    for (auto& m : deviceRegistry())
        if (m->serialText() == serial)
            return m;
    return nullptr;
}

void prepare(InputState& s, const std::string& serial, bool any)
{
    s.setDevice(serial, any);
    s.procInterval = 512.0 / 48000.0;
    s.nIntervalBuffer = 5;
    auto o = s.addOutput(0);
    o->bufferSize = 8192;
    o->setBeamformer("Omnidirectional");
    auto c = s.addClock();
    c->pnom = 512.0 / 48000.0;
}

std::shared_ptr<DeviceInput> asDevice(const std::shared_ptr<InputBase>& p)
{
    return std::dynamic_pointer_cast<DeviceInput>(p);
}

// Microphone 0A1B's input, started by a commit of its state; stopped by another at the end.
struct StartedInput
{
    StartedInput()
    {
        prepare(s, "0A1B", false);
        s.start = true;
        {
            auto t = s.lock(live);
        }
        in = asDevice(loadInput(live));
    }
    ~StartedInput()
    {
        auto t = s.lock(live);
        s.start = false;
    }
    // Fills the microphone's ring more than once around, so that the reader falls out of it;
    // returns the ring's position.
    int64_t overrun() const
    {
        const int64_t cap = in->soundDev->ring.getCapacity();
        for (int64_t done = 0; done < cap + 2000; done += 192)
            theDevice()->deliverRaw(nullptr, 84, 192);
        return in->soundDev->ring.getPosition();
    }
    InputState s{"0A1B", false};
    std::shared_ptr<InputBase> live;
    std::shared_ptr<DeviceInput> in;
};
} // namespace

TEST(InputState, EditingSlotsAndDeepCopies)
{
    InputState s("", false);
    auto o3 = s.addOutput(3);
    ASSERT_EQ(s.outputs.size(), 4u);
    EXPECT_EQ(s.outputs[0], nullptr);
    EXPECT_EQ(s.getOutput(3), o3);
    s.removeOutput(3);
    s.removeOutput(9);
    EXPECT_EQ(s.outputs.size(), 4u);
    EXPECT_EQ(s.getOutput(3), nullptr);
    s.addClock();
    auto second = s.addClock();
    ASSERT_EQ(s.clocks.size(), 1u);
    EXPECT_EQ(s.getClock(), second);
    s.addOutput(0)->LF = 120;
    InputState copy(s);
    copy.getOutput(0)->LF = 40;
    copy.getClock()->T = 3;
    EXPECT_EQ(s.getOutput(0)->LF, 120);
    EXPECT_EQ(s.getClock()->T, 10.0);
    EXPECT_EQ(copy.outputs.size(), 4u);
    EXPECT_EQ(copy.getOutput(0)->owner, &s);
}

TEST(InputState, ApplyWithoutSourceOrUnprepared)
{
    theDevice();
    InputState none("", false);
    none.procInterval = 0.01;
    std::shared_ptr<InputBase> live;
    EXPECT_EQ(none.apply(live), nullptr);
    InputState unprepared("", true);
    EXPECT_EQ(unprepared.apply(nullptr), nullptr);
    InputState missing("FFFF", false);
    missing.procInterval = 0.01;
    EXPECT_EQ(missing.apply(nullptr), nullptr); // "Device not found" becomes an empty input
}

TEST(InputState, ChoosesOpensStartsAndReusesWhatMatches)
{
    auto dev = theDevice();
    InputState s("0C2D", false);
    prepare(s, "0C2D", false);
    std::shared_ptr<InputBase> live;
    {
        auto t = s.lock(live);
    }
    auto in = asDevice(loadInput(live));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->soundDev, mic("0C2D"));
    EXPECT_EQ(in->block, 1045);
    EXPECT_EQ(in->ringFrames, 5120);
    EXPECT_FALSE(in->isStarted());
    auto out0 = in->getOutput(0);
    ASSERT_NE(out0, nullptr);
    EXPECT_EQ(out0->numChannels(), 1);
    auto clock0 = in->getClock();
    ASSERT_NE(clock0, nullptr);

    { // bufferSize alone keeps the Output; oversample rebuilds it
        auto t = s.lock(live);
        s.getOutput(0)->bufferSize = 100;
        s.start = true;
    }
    EXPECT_EQ(loadInput(live), in);
    EXPECT_EQ(in->getOutput(0), out0);
    EXPECT_EQ(in->getClock(), clock0);
    EXPECT_TRUE(in->isStarted());
    EXPECT_TRUE(dev->running.load());
    {
        auto t = s.lock(live);
        s.getOutput(0)->oversample = 2;
        s.getClock()->margin = std::nan("");
        s.addOutput(2);
    }
    EXPECT_NE(in->getOutput(0), out0);
    EXPECT_NE(in->getClock(), clock0);
    auto nanClock = in->getClock();
    EXPECT_EQ(in->getOutput(1), nullptr);
    {
        auto t = s.lock(live); // a NaN setting never matches: rebuilt at every commit
    }
    EXPECT_NE(in->getClock(), nanClock);
    {
        auto t = s.lock(live);
        s.start = false;
    }
    EXPECT_FALSE(in->isStarted());
    EXPECT_FALSE(dev->running.load());
    EXPECT_EQ(in->soundDev->getStartCount(), 0);
    { // any microphone: the first of the registry
        auto t = s.lock(live);
        s.setDevice("", true);
        s.start = true;
    }
    auto any = asDevice(loadInput(live));
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any, in); // anyDev matches the running input
    any.reset();
    in.reset();
    out0.reset();
    clock0.reset();
    nanClock.reset();
    {
        auto t = s.lock(live);
        s.setDevice("", false);
    }
    EXPECT_EQ(loadInput(live), nullptr);
    EXPECT_EQ(mic("0C2D")->getStartCount(), 0);
    EXPECT_FALSE(dev->running.load());
}

// A commit that drops a running microphone input (its replacement cannot be made, or the state
// lost its source) stops it on the commit's thread, while another holder (the audio thread's
// copy) still has it: the microphone is never stopped by whoever lets go of it last.
TEST(InputState, ADroppedMicrophoneInputIsStoppedByTheCommit)
{
    struct Row
    {
        const char* name;
        std::string serial;
        bool anyDev;
    };
    const Row rows[] = {
        {"the replacement is not found", "FFFF", false},
        {"the state has no source", "", false},
    };
    auto dev = theDevice();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        InputState s("0A1B", false);
        prepare(s, "0A1B", false);
        std::shared_ptr<InputBase> live;
        {
            auto t = s.lock(live);
            s.start = true;
        }
        auto held = asDevice(loadInput(live));
        ASSERT_NE(held, nullptr);
        ASSERT_TRUE(held->isStarted());
        {
            auto t = s.lock(live);
            s.setDevice(row.serial, row.anyDev);
        }
        EXPECT_EQ(loadInput(live), nullptr);
        EXPECT_FALSE(held->isStarted()) << "left running for its last holder to stop";
        EXPECT_FALSE(dev->running.load());
        held.reset();
        EXPECT_EQ(mic("0A1B")->getStartCount(), 0);
    }
}

TEST(DeviceInput, OverrunRealignsReaderAndOutputs)
{
    auto dev = theDevice();
    StartedInput started;
    auto& in = started.in;
    ASSERT_NE(in, nullptr);
    const int hop = in->getHop();
    in->pull(processPool);               // the first pull realigns to the newest hop
    EXPECT_EQ(in->pull(processPool), 0); // nothing new: 0 frames, the stage still runs
    auto out = in->getOutput(0);
    out->process(processPool);
    const int64_t w = started.overrun();
    EXPECT_EQ(in->pull(processPool), hop);
    EXPECT_EQ(in->reader.getPosition(), w);
    EXPECT_EQ(out->getPosition(), (w - hop) * out->oversample);
    EXPECT_EQ(out->filter->matrix().readPosition.load(), in->inputStage->getInput()->getPosition() - 1);
    EXPECT_EQ(out->process(processPool), hop);
    EXPECT_EQ(out->getPosition(), w);
}

// A take's first frames must come from after the microphone started: after a restart the
// Outputs count as unsettled until the first pull realigns them, and a pull never realigns an
// Output in the middle of its process() on another thread (the record thread's): it leaves it
// for a later pull. Before, a realignment during a process() put frames from before the stop
// after the new position, and the take began with them.
TEST(DeviceInput, RealignmentsWaitForTheStartsFirstPullAndForAnOutputInProcess)
{
    auto dev = theDevice();
    StartedInput started;
    auto& [s, live, in] = started;
    ASSERT_NE(in, nullptr);
    auto out = in->getOutput(0);
    const int hop = in->getHop();
    const int64_t nfft = in->inputStage->getNfft();
    EXPECT_EQ(out->settledFrom.load(), Output::kUnsettled) << "made, never pulled";
    in->pull(processPool);
    out->process(processPool);
    EXPECT_EQ(out->settledFrom.load(), (in->reader.getPosition() - hop + nfft) * out->oversample);

    // Stopped and started again: unsettled until the first pull.
    {
        auto t = s.lock(live);
        s.start = false;
    }
    {
        auto t = s.lock(live);
        s.start = true;
    }
    ASSERT_EQ(asDevice(loadInput(live)), in);
    EXPECT_EQ(out->settledFrom.load(), Output::kUnsettled);
    for (int i = 0; i < 4; ++i)
        dev->deliverRaw(nullptr, 84, 192);
    in->pull(processPool);
    const int64_t r = in->reader.getPosition() - hop;
    EXPECT_EQ(out->settledFrom.load(), (r + nfft) * out->oversample);
    EXPECT_EQ(out->getPosition(), r * out->oversample);
    out->process(processPool);

    // An overrun while the Output is in a process() elsewhere (its flag held here): the reader
    // moves on, the Output keeps its position and waits; the next pull realigns it.
    const int64_t before = out->getPosition(), settledBefore = out->settledFrom.load();
    ASSERT_FALSE(out->busy.test_and_set());
    const int64_t w = started.overrun();
    EXPECT_EQ(in->pull(processPool), hop);
    EXPECT_EQ(in->reader.getPosition(), w);
    EXPECT_EQ(out->getPosition(), before);
    EXPECT_EQ(out->settledFrom.load(), settledBefore);
    EXPECT_TRUE(out->realignRequest.load());
    out->busy.clear();
    EXPECT_EQ(out->process(processPool), 0) << "waits for its realignment";
    dev->deliverRaw(nullptr, 84, 192);
    in->pull(processPool);
    EXPECT_FALSE(out->realignRequest.load());
    EXPECT_EQ(out->getPosition(), w * out->oversample);
    EXPECT_EQ(out->settledFrom.load(), (w + nfft) * out->oversample);
}

TEST(InputStateJson, ExactTextAndRoundTrip)
{
    InputState s("", false);
    s.procInterval = 0.5;
    s.nIntervalBuffer = 3;
    s.noCal = true;
    s.addClock();
    s.addOutput(0);
    s.addOutput(1);
    s.removeOutput(1);
    const std::string name = OutputState::beamformerNameAt(0);
    const std::string orient = OutputState::orientationName(0, 0);
    EXPECT_EQ(s.toString(),
              "{\"clocks\":[null],\"nIntervalBuffer\":3,\"noCal\":true,\"outputs\":[{\"LF\":80,\"LFE_f\":80,"
              "\"LFE_n\":4,\"beamformer\":\"" +
                  name + "\",\"bufferSize\":0,\"orientation\":\"" + orient +
                  "\",\"oversample\":1,\"presence_Q\":2,\"presence_boost\":2,\"presence_f\":4000},null],"
                  "\"procInterval\":0.5,\"start\":false}");
    InputState back(JSON::parse(s.toString()), true);
    ASSERT_EQ(back.clocks.size(), 1u);
    ASSERT_NE(back.getClock(), nullptr);
    EXPECT_EQ(back.getClock()->T, 0.0);
    ASSERT_EQ(back.outputs.size(), 2u);
    EXPECT_EQ(back.getOutput(1), nullptr);
    EXPECT_EQ(back.getOutput(0)->LF, 80.0f);
    EXPECT_TRUE(back.anyDev);
    EXPECT_EQ(back.serialNumber, "null");

    // Named device, a missing LF, a huge and a NaN whole number, an unknown beamformer.
    auto j = JSON::parse("{\"serialNumber\":\"0A1B\",\"anyDev\":true,\"nIntervalBuffer\":1e30,\"procInterval\":0.01,"
                         "\"outputs\":[{\"beamformer\":\"" +
                         name + "\",\"orientation\":\"" + orient +
                         "\",\"LFE_n\":-1e99},{\"beamformer\":\"No such\"}],\"clocks\":[{\"pnom\":0.02}]}");
    InputState named(j, false);
    EXPECT_FALSE(named.anyDev);
    EXPECT_EQ(named.nIntervalBuffer, 4294967295u);
    EXPECT_EQ(named.getOutput(0)->LF, 0.0f);
    EXPECT_EQ(named.getOutput(0)->LFE_n, INT32_MIN);
    EXPECT_EQ(named.getOutput(1), nullptr);
    EXPECT_EQ(named.getClock()->pnom, 0.02);
    const std::string text = named.toString();
    EXPECT_NE(text.find("\"serialNumber\":\"0A1B\""), std::string::npos);
    EXPECT_NE(text.find("\"anyDev\":false"), std::string::npos);

    InputState partial("", false);
    try
    {
        partial.fromJSON(JSON::parse("{\"serialNumber\":\"X\",\"procInterval\":2,\"start\":true}"), false);
        FAIL();
    }
    catch (const std::error_code& e)
    {
        EXPECT_EQ(e.value(), 3);
    }
    EXPECT_EQ(partial.serialNumber, "X");
    EXPECT_TRUE(partial.start);
}

TEST(OutputState, CatalogueSelectionKeepsOrientationByName)
{
    OutputState o;
    const int n = OutputState::numBeamformers();
    ASSERT_GT(n, 0);
    EXPECT_THROW(o.setBeamformer("No such beamformer"), std::error_code);
    EXPECT_EQ(o.beamformer, 0);
    EXPECT_THROW(o.selectBeamformer(n), std::error_code);
    EXPECT_THROW(o.selectBeamformer(-1), std::error_code);
    EXPECT_THROW(o.setOrientation("nowhere"), std::error_code);
    // Out-of-range stored indices read as empty, never as a catalogue insert.
    o.beamformer = 1000;
    EXPECT_EQ(o.beamformerName(), "");
    EXPECT_EQ(o.numOrientations(), 0);
    o.beamformer = 0;
    o.orientation = 99;
    EXPECT_EQ(o.orientationName(), "");
    // Every beamformer with a second orientation: selecting it keeps that name elsewhere.
    for (int b = 0; b < n; ++b)
        if (OutputState::numOrientations(b) > 1)
        {
            o.selectBeamformer(b);
            o.orientation = 1;
            const std::string name = o.orientationName();
            for (int c = 0; c < n; ++c)
            {
                o.selectBeamformer(b);
                o.orientation = 1;
                o.selectBeamformer(c);
                bool has = false;
                for (int k = 0; k < OutputState::numOrientations(c); ++k)
                    has |= OutputState::orientationName(c, k) == name;
                EXPECT_EQ(o.orientationName(), has ? name : OutputState::orientationName(c, 0)) << b << " " << c;
            }
            break;
        }
}

// A microphone ring fed with a 1 kHz tone of 1 Pa on every capsule, pulled block by block.
TEST(EngineEndToEnd, DeviceToHostLevels)
{
    auto dev = theDevice();
    InputState s("0A1B", false);
    prepare(s, "0A1B", false);
    s.getOutput(0)->LF = 0;
    s.start = true;
    auto card = s.addOutput(1);
    card->bufferSize = 8192;
    card->setBeamformer("Cardioid");
    std::shared_ptr<InputBase> live;
    {
        auto t = s.lock(live);
    }
    auto in = asDevice(loadInput(live));
    ASSERT_NE(in, nullptr);
    ASSERT_NE(in->getOutput(0), nullptr);
    ASSERT_NE(in->getOutput(1), nullptr);
    Metadata rec;
    rec.deviceCode = 1;
    rec.values[0] = 20.0f;
    std::vector<float> pa(84 * 192);
    std::vector<int32_t> codes(pa.size());
    std::vector<std::vector<float>> chans(84, std::vector<float>(192));
    std::vector<const float*> ptrs;
    for (auto& c : chans)
        ptrs.push_back(c.data());
    int64_t frame = 0;
    auto deliver = [&] {
        for (int f = 0; f < 192; ++f, ++frame)
            for (int c = 0; c < 84; ++c)
                pa[size_t(f * 84 + c)] = float(std::sin(2 * M_PI * 1000.0 * double(frame) / 96000.0));
        encodeLsbCodes(rec, pa.data(), 192, 84, 24, kDefaultEncodeGain, codes.data());
        for (int f = 0; f < 192; ++f)
            for (int c = 0; c < 84; ++c)
                chans[size_t(c)][size_t(f)] = float(codes[size_t(f * 84 + c)]) / 8388608.0f;
        dev->now += 2000000;
        dev->deliverRaw(ptrs.data(), 84, 192);
    };
    std::vector<float> host(512), host2(512);
    double sum = 0, sum2 = 0;
    int counted = 0;
    const int blocks = 1200;
    for (int k = 0; k < blocks; ++k)
    {
        // 512 host frames at 48 kHz = 1024 device frames, delivered as 192-frame buffers.
        while (double(frame) < double(k + 1) * 1024.0)
            deliver();
        auto input = asDevice(loadInput(live));
        input->pull(processPool);
        auto o0 = input->getOutput(0), o1 = input->getOutput(1);
        o0->process(processPool);
        o1->process(processPool);
        auto clock = input->getClock();
        clock->update();
        o0->render(*clock, 512, host.data());
        o1->render(*clock, 512, host2.data());
        if (k >= blocks - 300)
        {
            ASSERT_TRUE(clock->isValid());
            for (int i = 0; i < 512; ++i)
            {
                sum += double(host[size_t(i)]) * host[size_t(i)];
                sum2 += double(host2[size_t(i)]) * host2[size_t(i)];
            }
            counted += 512;
        }
    }
    const double rms = std::sqrt(sum / counted), rms2 = std::sqrt(sum2 / counted);
    EXPECT_NEAR(in->stageTemperature, 20.0f, 0.01f);
    // The omni of an in-phase 1 Pa field is about 1 Pa peak (0.707 RMS).
    EXPECT_GT(rms, 0.707 / 2);
    EXPECT_LT(rms, 0.707 * 2);
    EXPECT_GT(rms2, 0.707 / 4);
    EXPECT_LT(rms2, 0.707 * 2);
    {
        auto t = s.lock(live);
        s.start = false;
    }
}

// Commits on one thread against block pulls on another: atomic pointer and list swaps.
TEST(EngineConcurrency, CommitsAgainstPulls)
{
    auto dev = theDevice();
    InputState s("0A1B", false);
    prepare(s, "0A1B", false);
    s.start = true;
    std::shared_ptr<InputBase> live;
    {
        auto t = s.lock(live);
    }
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> buf(512 * 4);
        while (!done.load())
        {
            auto input = asDevice(loadInput(live));
            if (input == nullptr)
                continue;
            input->pull(processPool);
            for (int i = 0; i < 3; ++i)
                if (auto o = input->getOutput(i))
                {
                    o->process(processPool);
                    if (auto c = input->getClock())
                        o->render(*c, 512, buf.data());
                }
        }
    });
    std::mt19937 rng(99);
    for (int i = 0; i < 30; ++i)
    {
        auto t = s.lock(live);
        s.getOutput(0)->LF = float(40 + rng() % 100);
        if (i % 7 == 3)
            s.addOutput(2)->setBeamformer("Cardioid");
        if (i % 7 == 5)
            s.removeOutput(2);
    }
    // Asynchronous bursts: the newest edit reaches the live graph.
    for (int i = 0; i < 20; ++i)
    {
        auto t = s.lockAsync(live);
        s.getOutput(0)->LF = float(200 + i);
    }
    s.jobThread->waitIdle();
    done.store(true);
    audio.join();
    auto input = loadInput(live);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->getOutput(0)->LF, 219.0f);
    {
        auto t = s.lock(live);
        s.start = false;
    }
}

// The application's way: the audio thread pulls the input and processes output 0 while the
// message thread processes output 1 of the same input, so the second thread reads spectral
// frames that the pulling thread keeps replacing.
TEST(EngineConcurrency, AnOutputProcessedOnASecondThreadWhileTheInputIsPulled)
{
    auto dev = theDevice();
    InputState s("0A1B", false);
    prepare(s, "0A1B", false);
    auto view = s.addOutput(1);
    view->bufferSize = 8192;
    view->setBeamformer("Cardioid");
    s.start = true;
    std::shared_ptr<InputBase> live;
    {
        auto t = s.lock(live);
    }
    auto in = asDevice(loadInput(live));
    ASSERT_NE(in, nullptr);
    auto o0 = in->getOutput(0), o1 = in->getOutput(1);
    ASSERT_NE(o0, nullptr);
    ASSERT_NE(o1, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int64_t> viewFrames{0};
    std::thread message([&] {
        std::vector<float> recent(size_t(256) * size_t(o1->numChannels()));
        while (!done.load())
        {
            viewFrames += o1->process(processPool);
            o1->renderRecent(48000.0f, 256, recent.data());
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::vector<float> host(512);
    for (int k = 0; k < 60; ++k)
    {
        for (int b = 0; b < 1024 / 256; ++b)
        {
            dev->now += 2666667;
            dev->deliver(256, 84, [](int64_t f, int c) { return float(((f * 7 + c) % 97) - 48) / 512.0f; });
        }
        in->pull(processPool);
        o0->process(processPool);
        if (auto clock = in->getClock())
        {
            clock->update();
            o0->render(*clock, 512, host.data());
        }
    }
    done.store(true);
    message.join();
    EXPECT_GT(viewFrames.load(), 0);
    {
        auto t = s.lock(live);
        s.start = false;
    }
}

// An Output held past its input (the consumer's input replaced and released) still reads
// that input: it keeps it alive. Once no Output is held either, input and Outputs end.
TEST(OutputLifetime, AnOutputHeldPastItsInputKeepsTheInputAlive)
{
    theDevice();
    InputState s("0A1B", false);
    std::shared_ptr<InputBase> live;
    {
        auto t = s.lock(live);
        prepare(s, "0A1B", false);
        s.start = true;
    }
    auto in = asDevice(loadInput(live));
    ASSERT_NE(in, nullptr);
    auto out = in->getOutput(0);
    ASSERT_NE(out, nullptr);
    std::weak_ptr<InputBase> watch = out->input;
    std::weak_ptr<Output> outWatch = out;
    in.reset();
    {
        auto t = s.lock(live);
        s.setDevice("", false); // no source: the consumer's input goes
    }
    ASSERT_EQ(loadInput(live), nullptr);
    EXPECT_FALSE(watch.expired());
    std::vector<float> frames(size_t(512) * size_t(out->numChannels()), 1.0f);
    out->process(processPool);
    out->renderRecent(48000.0f, 512, frames.data());
    out.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(outWatch.expired());
}

// renderRecent at a rate that is not a positive number renders silence.
TEST(OutputLifetime, RenderRecentAtAnUnusableRateIsSilence)
{
    theDevice();
    InputState s("0A1B", false);
    std::shared_ptr<InputBase> live;
    {
        auto t = s.lock(live);
        prepare(s, "0A1B", false);
    }
    auto in = loadInput(live);
    ASSERT_NE(in, nullptr);
    auto out = in->getOutput(0);
    ASSERT_NE(out, nullptr);
    for (float rate : {0.0f, -48000.0f, std::nanf(""), INFINITY})
    {
        std::vector<float> frames(size_t(64) * size_t(out->numChannels()), 1.0f);
        out->renderRecent(rate, 64, frames.data());
        EXPECT_EQ(*std::max_element(frames.begin(), frames.end()), 0.0f) << rate;
        EXPECT_EQ(*std::min_element(frames.begin(), frames.end()), 0.0f) << rate;
    }
    {
        auto t = s.lock(live);
        s.setDevice("", false);
    }
}
