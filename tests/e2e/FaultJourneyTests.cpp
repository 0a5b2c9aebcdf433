// Faults on the real stack: a private jackd (dummy driver), dorvik-sim, the built driver
// registered in a temporary store, the ASIO device type and the engine. The simulator or the
// server is killed mid-stream and started again; nothing may hang or abort, the loss must
// reach the engine's clock, and the stack must stream again. Every step that could hang runs
// under a watchdog that ends the program with a message. The engine's device registry scans
// once per process, so each journey needs a process of its own (ctest runs each case so).
#include "engine/Clock.h"
#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "engine/SoundDev.h"
#include "fft/ParallelPool.h"
#include "platform/juce_asio/AsioDeviceType.h"
#include "tests/asio/JackFixture.h"
#include "tests/asio/TempFolder.h"
#include "tests/e2e/Session.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <thread>

using namespace dorvik::testing;
using Seconds = std::chrono::duration<double>;

// A machine so loaded that a new thread first runs this many milliseconds after it was made
// (0: at once). Every thread of the program, libjack's too, is made through the function below.
std::atomic<int> lateThreadsMs{0};

namespace
{
struct LateStart
{
    void* (*run)(void*);
    void* argument;
    int ms;
    static void* begin(void* self)
    {
        const LateStart start = *static_cast<LateStart*>(self);
        delete static_cast<LateStart*>(self);
        std::this_thread::sleep_for(std::chrono::milliseconds(start.ms));
        return start.run(start.argument);
    }
};
} // namespace

extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attributes,
                              void* (*run)(void*), void* __restrict argument) noexcept
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int ms = lateThreadsMs.load();
    if (ms <= 0)
        return create(thread, attributes, run, argument);
    auto* start = new LateStart{run, argument, ms};
    const int result = create(thread, attributes, &LateStart::begin, start);
    if (result != 0)
        delete start;
    return result;
}

namespace
{

constexpr double kBlock = 512.0 / 48000.0;
const std::vector<std::string> kTone{"--source", "0,0,tone:1000,94"};

double since(std::chrono::steady_clock::time_point t)
{
    return Seconds(std::chrono::steady_clock::now() - t).count();
}

// Ends the program when a step takes longer than its bound: a hang fails the test.
template <typename F>
double bounded(const char* what, double limitSeconds, F&& step)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread dog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, Seconds(limitSeconds), [&] { return done; }))
        {
            std::fprintf(stderr, "watchdog: %s did not return within %.0f s\n", what, limitSeconds);
            std::fflush(stderr);
            std::_Exit(3); // the children get SIGTERM with their parent
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    step();
    const double took = since(t0);
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    dog.join();
    return took;
}

bool onceInThisProcess()
{
    static bool ran = false;
    return !std::exchange(ran, true);
}

// The server, the driver's registration and the JUCE runtime of one journey.
struct Stack
{
    Stack()
    {
        e2e::silenceProbing();
        start();
        const std::string command = std::string(DORVIK_REGSVR) + " '" + DORVIK_ASIO_MODULE + "' > /dev/null";
        if (error.empty() && std::system(command.c_str()) != 0)
            error = "dorvik-regsvr failed";
    }

    // A killed server leaves its entry in JACK's shared server registry (8 entries for the
    // whole machine); a server of the same name takes it over and frees it when it stops.
    ~Stack()
    {
        if (killed)
            start();
    }

    void start()
    {
        server = std::make_unique<JackServer>(name, 96000, 192, false);
        killed = false;
        if (!server->waitUntilReady())
            error = "jackd " + name + " did not start";
    }
    // SIGKILL: the server vanishes without a word to its clients.
    void killServer()
    {
        ::kill(server->pid(), SIGKILL);
        server->stop();
        killed = true;
    }

    std::unique_ptr<SimulatedMicrophone> microphone(const std::string& serial)
    {
        auto mic = std::make_unique<SimulatedMicrophone>(DORVIK_SIM, *server, serial, kTone);
        if (!mic->waitUntilReady())
            error = "dorvik-sim " + serial + " did not start" +
                    (mic->running() ? " (it runs, but its ports never showed)" : " (it exited)");
        return mic;
    }
    static void kill(std::unique_ptr<SimulatedMicrophone>& mic)
    {
        ::kill(mic->pid(), SIGKILL);
        mic->stop();
        mic.reset();
    }

    std::string name = JackServer::uniqueName();
    asiotest::TempFolder temp{"dorvik-faults"};
    asiotest::ScopedEnv registry{"DORVIK_REGISTRY", (temp.path() / "registry").c_str()};
    std::unique_ptr<JackServer> server;
    juce::ScopedJuceInitialiser_GUI juce;
    std::string error;
    bool killed = false;
};

// The stack of a journey through the engine: made before the process-wide device registry,
// so that the server outlives the registry's streams, which close at exit.
Stack& keptStack()
{
    static std::unique_ptr<Stack> keep;
    keep = std::make_unique<Stack>();
    return *keep;
}

// A consumer of the engine: one omnidirectional Output and one host clock, pulled at the
// host's pace (48 kHz, 512 frames) on the test thread.
struct Host
{
    struct Block
    {
        bool input = false;   // the engine has an input
        bool valid = false;   // the clock is valid
        bool stalled = false; // valid with the interval [0, 0]: no frame since the last block
        double level = 0.0;   // RMS of the rendered block
        int64_t ring = 0;     // the microphone ring's write position
    };

    explicit Host(const std::string& serial) : state(serial, false)
    {
        auto token = state.lock(live);
        state.procInterval = kBlock;
        state.nIntervalBuffer = 10;
        auto out = state.addOutput(0);
        out->bufferSize = 65536;
        out->setBeamformer("Omnidirectional");
        out->setOrientation("vertical");
        state.addClock()->pnom = kBlock;
        state.start = true;
    }
    ~Host()
    {
        bounded("the input's final stop", 10.0, [&] { setStarted(false); });
        live.reset();
    }

    // The commit a consumer makes to stop or start its input.
    void setStarted(bool on)
    {
        auto token = state.lock(live);
        state.start = on;
    }

    std::shared_ptr<dorvik::DeviceInput> input()
    {
        return std::dynamic_pointer_cast<dorvik::DeviceInput>(dorvik::loadInput(live));
    }

    Block block()
    {
        Block b;
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(kBlock));
        std::this_thread::sleep_until(next);
        auto in = input();
        if (in == nullptr)
            return b;
        b.input = true;
        auto out = in->getOutput(0);
        for (int pulls = 0; pulls < 3; ++pulls)
        {
            in->pull(dorvik::processPool);
            if (out != nullptr)
                out->process(dorvik::processPool);
            if (in->soundDev->ring.getPosition() - in->reader.getPosition() <= 2 * in->getHop())
                break;
        }
        auto clock = in->getClock();
        clock->update();
        b.valid = clock->isValid();
        b.stalled = b.valid && clock->start == 0.0 && clock->end == 0.0;
        b.ring = in->soundDev->ring.getPosition();
        if (out != nullptr)
        {
            buffer.resize(512 * size_t(out->numChannels()));
            out->render(*clock, 512, buffer.data());
            double sum = 0;
            for (float v : buffer)
                sum += double(v) * v;
            b.level = std::sqrt(sum / double(buffer.size()));
        }
        return b;
    }

    // Runs blocks until `run` blocks in a row satisfy the predicate; the time from now of the
    // first of them, or -1 after `limit`.
    template <typename P>
    double until(double limit, P predicate, int run = 1)
    {
        const auto t0 = std::chrono::steady_clock::now();
        double first = -1.0;
        int inRow = 0;
        while (since(t0) < limit)
        {
            const double t = since(t0);
            if (!predicate(block()))
            {
                inRow = 0;
                continue;
            }
            if (inRow++ == 0)
                first = t;
            if (inRow >= run)
                return first;
        }
        return -1.0;
    }
    void run(double seconds)
    {
        until(seconds, [](const Block&) { return false; });
    }

    dorvik::InputState state;
    std::shared_ptr<dorvik::InputBase> live;
    std::vector<float> buffer;
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
};

// Sound: a valid clock that is not stalled and a rendered tone (94 dB SPL is 1 Pa RMS).
bool sounds(const Host::Block& b)
{
    return b.valid && !b.stalled && b.level > 0.1;
}

// The loss as the clock reports it: no frame since the last block (or no lock at all). A
// loaded machine may miss one block's frames now and then: the loss is the first of
// kSustained such blocks in a row (0.21 s).
bool lost(const Host::Block& b)
{
    return !b.valid || b.stalled;
}
constexpr int kSustained = 20;

TEST(FaultJourney, MicrophoneKilledStallsTheClockAndComesBackAfterStopAndStart)
{
    if (!onceInThisProcess())
        GTEST_SKIP() << "each journey needs a process of its own";
    Stack& stack = keptStack();
    ASSERT_EQ(stack.error, "");
    auto mic = stack.microphone("FA01");
    ASSERT_EQ(stack.error, "");
    Host host("FA01");
    ASSERT_NE(host.input(), nullptr) << "the engine found no microphone FA01";
    ASSERT_GE(host.until(10.0, sounds), 0.0) << "no sound before the fault";
    host.run(1.0);

    Stack::kill(mic);
    const double loss = host.until(5.0, lost, kSustained);
    std::printf("microphone killed: the clock reported the loss after %.3f s\n", loss);
    ASSERT_GE(loss, 0.0) << "the clock never saw the microphone go";
    EXPECT_LT(loss, 1.0);
    // Deliveries have stopped: the ring stands still.
    host.run(0.5);
    const int64_t ring = host.block().ring;
    host.run(1.0);
    EXPECT_EQ(host.block().ring, ring) << "the lost microphone still delivers frames";

    mic = stack.microphone("FA01");
    ASSERT_EQ(stack.error, "");
    const double stop = bounded("the input's stop", 10.0, [&] { host.setStarted(false); });
    const double start = bounded("the input's start", 10.0, [&] { host.setStarted(true); });
    const double back = host.until(10.0, sounds);
    std::printf("microphone back: stop %.3f s, start %.3f s, sound after %.3f s\n", stop, start, back);
    EXPECT_LT(stop, 1.0);
    ASSERT_GE(back, 0.0) << "no sound after the microphone came back";
    EXPECT_LT(start + back, 2.0);
}

TEST(FaultJourney, ServerKilledStopsAtOnceAndARestartedServerStreamsAgain)
{
    if (!onceInThisProcess())
        GTEST_SKIP() << "each journey needs a process of its own";
    Stack& stack = keptStack();
    ASSERT_EQ(stack.error, "");
    auto mic = stack.microphone("FA02");
    ASSERT_EQ(stack.error, "");
    Host host("FA02");
    auto in = host.input();
    ASSERT_NE(in, nullptr) << "the engine found no microphone FA02";
    ASSERT_GE(host.until(10.0, sounds), 0.0) << "no sound before the fault";
    host.run(1.0);

    stack.killServer();
    mic->stop(); // the simulator ends with its server; reaped here
    const double loss = host.until(5.0, lost, kSustained);
    std::printf("server killed: the clock reported the loss after %.3f s\n", loss);
    EXPECT_GE(loss, 0.0);
    EXPECT_LT(loss, 1.0);
    const double stop = bounded("the input's stop after the server died", 10.0, [&] { host.setStarted(false); });
    std::printf("server killed: stop returned after %.3f s with \"%s\"\n", stop,
                in->soundDev->getLastError().toRawUTF8());
    EXPECT_LT(stop, 1.0);
    EXPECT_TRUE(in->soundDev->getLastError().contains("hardware not present")) << in->soundDev->getLastError();
    EXPECT_TRUE(in->soundDev->getLastError().contains("Device unavailable")) << in->soundDev->getLastError();

    stack.start();
    ASSERT_EQ(stack.error, "");
    mic = stack.microphone("FA02");
    ASSERT_EQ(stack.error, "");
    const double start = bounded("the input's start on the new server", 20.0, [&] { host.setStarted(true); });
    const double back = host.until(10.0, sounds);
    std::printf("server restarted: start %.3f s, sound after %.3f s\n", start, back);
    EXPECT_GE(back, 0.0) << "no sound from the restarted server";
    in.reset();
}

// Streams opened on a server that then goes away: closing them would abort in PortAudio's
// JACK host (its ports cannot be unregistered from the gone server). The device closes at
// once and nothing aborts.
TEST(FaultJourney, DeviceOfAServerThatWentAwayClosesWithoutAborting)
{
    Stack stack;
    ASSERT_EQ(stack.error, "");
    auto mic = stack.microphone("FA05");
    ASSERT_EQ(stack.error, "");
    std::unique_ptr<juce::AudioIODeviceType> type(dorvik::createAudioIODeviceType_ASIO());
    type->scanForDevices();
    std::unique_ptr<juce::AudioIODevice> device;
    for (int attempt = 0; attempt < 5 && device == nullptr; ++attempt)
    {
        device.reset(type->createDevice("", "dorvikan"));
        if (device != nullptr && device->getInputChannelNames().size() != 84)
            device.reset();
    }
    ASSERT_NE(device, nullptr) << "the driver did not list the microphone";
    juce::BigInteger all;
    all.setRange(0, 84, true);
    ASSERT_EQ(device->open(all, {}, 96000, 192), "");

    stack.killServer();
    mic->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double close = bounded("the device's close", 10.0, [&] { device.reset(); });
    std::printf("server killed under open streams: the device closed after %.3f s\n", close);
    EXPECT_LT(close, 1.0);
}

// The set-up of a journey (the server, the driver's registration, the microphone) on a machine
// that runs new threads 3 s late: the waits for the server and the microphone must start no
// thread of libjack's (it frees such a thread's object when the thread is late by 1 s, and the
// thread then crashes the program). The stack then streams as usual.
TEST(FaultJourney, SetUpOnAMachineThatRunsNewThreadsLate)
{
    lateThreadsMs.store(3000);
    Stack stack;
    auto mic = stack.microphone("FA06");
    std::this_thread::sleep_for(std::chrono::milliseconds(3500)); // any late thread has run by now
    lateThreadsMs.store(0);
    ASSERT_EQ(stack.error, "");
    std::unique_ptr<juce::AudioIODeviceType> type(dorvik::createAudioIODeviceType_ASIO());
    type->scanForDevices();
    std::unique_ptr<juce::AudioIODevice> device(type->createDevice("", "dorvikan"));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getInputChannelNames().size(), 84) << "the driver did not list the microphone";
}

// The driver's cycle needs every open stream: with one of two microphones gone, no further
// bufferSwitch comes, and stop returns.
TEST(FaultJourney, OneOfTwoMicrophonesKilledStallsTheCycle)
{
    Stack stack;
    ASSERT_EQ(stack.error, "");
    auto a = stack.microphone("FA03");
    auto b = stack.microphone("FA04");
    ASSERT_EQ(stack.error, "");

    struct Counter final : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                              const juce::AudioIODeviceCallbackContext&) override
        {
            ++blocks;
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
        void audioDeviceError(const juce::String& text) override { error = text; }
        std::atomic<long> blocks{0};
        juce::String error;
    } counter;

    std::unique_ptr<juce::AudioIODeviceType> type(dorvik::createAudioIODeviceType_ASIO());
    type->scanForDevices();
    std::unique_ptr<juce::AudioIODevice> device;
    for (int attempt = 0; attempt < 5 && device == nullptr; ++attempt)
    {
        device.reset(type->createDevice("", "dorvikan"));
        if (device != nullptr && device->getInputChannelNames().size() != 168)
            device.reset();
    }
    ASSERT_NE(device, nullptr) << "the driver did not list both microphones";
    juce::BigInteger all;
    all.setRange(0, 168, true);
    ASSERT_EQ(device->open(all, {}, 96000, 192), "");
    device->start(&counter);
    ASSERT_TRUE(waitFor([&] { return counter.blocks.load() > 50; }, std::chrono::milliseconds(10000)));

    Stack::kill(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long stalledAt = counter.blocks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(counter.blocks.load(), stalledAt) << "the cycle went on without the second microphone";

    const double stop = bounded("the device's stop", 10.0, [&] { device->stop(); });
    // No time bound beyond the watchdog's: the stop's time is PortAudio disconnecting the
    // surviving microphone's 84 connections, one server request each (0.3-3 s on two loaded
    // cores, up to 9.8 s for a healthy pair), which a clock cannot tell apart from a wait for
    // the gone microphone.
    std::printf("one of two microphones killed: stop returned after %.3f s with \"%s\"\n", stop,
                counter.error.toRawUTF8());
    EXPECT_TRUE(counter.error.contains("hardware not present")) << counter.error;
    bounded("the device's close", 10.0, [&] { device.reset(); });
}

} // namespace
