// The application's journey on a private JACK dummy server: two simulated microphones (A1 at
// 1 kHz, B2 at 4 kHz, both frontal), the driver registered in a scratch store, the application
// in this process with its output on a capture client of the test. Monitor, the picked
// microphone, the beamformer, the gain, a recording and fast transport changes.

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "app/DorvikApplication.h"
#include "app/Processor.h"
#include "app/document/Document.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "tests/app/AppTestSupport.h"
#include "tests/asio/JackFixture.h"
#include "ui/x11/X11Atoms.h"

namespace
{

// Ends the process when the journey hangs.
class Watchdog
{
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread([this, limit] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!cv.wait_for(lock, limit, [this] { return done; }))
              {
                  std::fprintf(stderr, "journey: watchdog expired, the application hangs\n");
                  std::_Exit(3);
              }
          })
    {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cv.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
};

// A JACK client with two input ports: the application's output device.
class Capture
{
public:
    explicit Capture(const std::string& server)
    {
        jack_status_t status{};
        client = jack_client_open("dorvik-capture", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                  &status, server.c_str());
        if (client == nullptr)
            return;
        ports[0] = jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ports[1] = jack_port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ring = jack_ringbuffer_create(sizeof(float) * 96000 * 8);
        jack_set_process_callback(client, &Capture::process, this);
        jack_activate(client);
    }
    ~Capture()
    {
        if (client != nullptr)
        {
            jack_deactivate(client);
            jack_client_close(client);
        }
        if (ring != nullptr)
            jack_ringbuffer_free(ring);
    }
    bool ok() const { return client != nullptr; }

    // Drops what has arrived, then collects `seconds` of channel 0 (the message loop runs meanwhile).
    std::vector<float> record(double seconds)
    {
        jack_ringbuffer_read_advance(ring, jack_ringbuffer_read_space(ring));
        const size_t wanted = size_t(seconds * 96000.0);
        std::vector<float> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 4 + 5);
        while (out.size() < wanted && std::chrono::steady_clock::now() < deadline)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
            float buffer[1024];
            size_t n = jack_ringbuffer_read(ring, reinterpret_cast<char*>(buffer), sizeof buffer) / sizeof(float);
            out.insert(out.end(), buffer, buffer + n);
        }
        out.resize(std::min(out.size(), wanted));
        return out;
    }

private:
    static int process(jack_nframes_t n, void* arg)
    {
        auto* self = static_cast<Capture*>(arg);
        auto* in = static_cast<float*>(jack_port_get_buffer(self->ports[0], n));
        if (jack_ringbuffer_write_space(self->ring) >= n * sizeof(float))
            jack_ringbuffer_write(self->ring, reinterpret_cast<const char*>(in), n * sizeof(float));
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {};
    jack_ringbuffer_t* ring = nullptr;
};

// Amplitude of a tone near `frequency`: the largest Goertzel output within 1 % of it, so that a
// small rate error of the clock synchroniser does not read as a level change.
double toneLevel(const std::vector<float>& x, double frequency, double rate = 96000.0)
{
    if (x.empty())
        return 0.0;
    double best = 0.0;
    for (double f = 0.99 * frequency; f <= 1.01 * frequency; f += 1.0)
    {
        const double c = 2.0 * std::cos(2.0 * M_PI * f / rate);
        double s1 = 0.0, s2 = 0.0;
        for (float v : x)
        {
            const double s0 = double(v) + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        best = std::max(best, 2.0 * std::sqrt(std::max(power, 0.0)) / double(x.size()));
    }
    return best;
}

// The median tone level of ten 0.2 s windows: a block lost by the dummy server now and then
// does not move it.
double steadyLevel(Capture& capture, double frequency)
{
    const auto x = capture.record(2.0);
    std::vector<double> levels;
    const size_t w = x.size() / 10;
    for (size_t k = 0; k < 10 && w > 0; ++k)
        levels.push_back(
            toneLevel(std::vector<float>(x.begin() + long(k * w), x.begin() + long((k + 1) * w)), frequency));
    if (levels.empty())
        return 0.0;
    std::sort(levels.begin(), levels.end());
    return levels[levels.size() / 2];
}

double dB(double ratio)
{
    return 20.0 * std::log10(std::max(ratio, 1e-12));
}

void pump(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

} // namespace

TEST(AppJourney, MonitorPickRecordAndFastTransport)
{
    Watchdog watchdog(std::chrono::seconds(240));
    dorvik::prepareX11Atoms();
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";
    apptest::ScratchEnv env;
    dorvik::testing::JackServer server;
    ASSERT_TRUE(server.waitUntilReady()) << "jackd did not start";
    dorvik::testing::SimulatedMicrophone a1(DORVIK_SIM, server, "A1", {"--source", "0,0,tone:1000,94"});
    dorvik::testing::SimulatedMicrophone b2(DORVIK_SIM, server, "B2", {"--source", "0,0,tone:4000,94"});
    ASSERT_TRUE(a1.waitUntilReady() && b2.waitUntilReady());
    ASSERT_EQ(std::system((std::string(DORVIK_REGSVR) + " '" + DORVIK_ASIO_MODULE + "' > /dev/null").c_str()), 0);
    Capture capture(server.name());
    ASSERT_TRUE(capture.ok());

    // JUCE first: the settings file below is a JUCE object too.
    juce::ScopedJuceInitialiser_GUI juce;
    {
        std::filesystem::create_directories(env.settingsFile().parent_path());
        juce::PropertiesFile::Options o;
        o.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile file(juce::File(env.settingsFile().string()), o);
        file.setValue("audioDeviceState", "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"dorvik-capture\" "
                                          "audioInputDeviceName=\"\"/>");
        file.setValue("beamformer", "Cardioid");
        file.setValue("orientation", juce::String(dorvik::OutputState::orientationName(
                                         [] {
                                             for (int i = 0; i < dorvik::OutputState::numBeamformers(); ++i)
                                                 if (dorvik::OutputState::beamformerNameAt(i) == "Cardioid")
                                                     return i;
                                             return 0;
                                         }(),
                                         0)));
        ASSERT_TRUE(file.save());
    }

    std::vector<std::string> messages;
    Document::messageHook = [&](const Document::Message& m, std::function<void(int)>) {
        messages.push_back(m.text.toStdString());
        std::printf("message: %s\n", m.text.toRawUTF8());
    };
    auto app = std::make_unique<DorvikApplication>();
    app->start({});
    pump(100);
    auto* device = app->deviceManager.getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getName(), "dorvik-capture");
    ASSERT_EQ(app->processor->state.getOutput(0)->beamformerName(), "Cardioid");
    Document* doc = DorvikApplication::documentOf(app->documents.front().get());
    ASSERT_NE(doc, nullptr);

    // Monitor: the first microphone found plays its tone.
    app->setMonitoring(true, doc);
    pump(1500);
    const double a1Level = steadyLevel(capture, 1000.0), b2Level = steadyLevel(capture, 4000.0);
    std::printf("monitor: 1 kHz %.1f dB, 4 kHz %.1f dB\n", dB(a1Level), dB(b2Level));
    ASSERT_GT(std::max(a1Level, b2Level), 1e-4) << "no tone on the output";
    EXPECT_GT(std::abs(dB(a1Level / b2Level)), 20.0) << "one microphone at a time";

    // B2 picked (as the panel does): only its tone, also after Monitor off and on.
    {
        auto token = app->processor->state.lock(app->processor->input);
        app->processor->state.setDevice("B2", false);
    }
    app->setMonitoring(false, doc);
    app->setMonitoring(true, doc);
    pump(1500);
    EXPECT_GT(dB(steadyLevel(capture, 4000.0) / std::max(steadyLevel(capture, 1000.0), 1e-12)), 20.0);
    app->setMonitoring(false, doc);
    app->setMonitoring(true, doc);
    pump(1500);
    EXPECT_GT(dB(steadyLevel(capture, 4000.0) / std::max(steadyLevel(capture, 1000.0), 1e-12)), 20.0)
        << "the pick stays";
    const double reference = steadyLevel(capture, 4000.0);

    // Fader at -20 dB.
    app->gain.store(0.1f);
    pump(500);
    EXPECT_NEAR(dB(steadyLevel(capture, 4000.0) / reference), -20.0, 0.5);
    app->gain.store(1.0f);

    // A frontal source in a side figure-of-eight's null.
    {
        auto token = app->processor->state.lock(app->processor->input);
        auto out0 = app->processor->state.getOutput(0);
        out0->setBeamformer("Figure-of-eight side");
        out0->selectFirstOrientation();
    }
    pump(1000);
    EXPECT_LT(dB(steadyLevel(capture, 4000.0) / reference), -20.0);

    // Rec: the temporary recording grows with 84 channels at 96 kHz.
    app->setTransportMode(3, doc);
    pump(2000);
    app->setTransportMode(0, doc);
    pump(200);
    {
        std::lock_guard<std::mutex> lock(doc->documentMutex);
        EXPECT_EQ(doc->recording.numChannels(), 84);
        EXPECT_EQ(doc->recording.sampleRate(), 96000.0);
        EXPECT_TRUE(doc->recording.isModified());
        const int64_t frames = doc->recording.lengthFrames();
        EXPECT_GT(frames, 96000) << "about two seconds recorded";
        EXPECT_LT(frames, 3 * 96000);
    }

    // 200 fast transport changes: no hang, the microphone ends stopped.
    app->setMonitoring(false, doc);
    for (int i = 0; i < 200; ++i)
    {
        switch (i % 4)
        {
        case 0:
            app->setMonitoring(true, doc);
            break;
        case 1:
            app->setTransportMode(3, doc);
            break;
        case 2:
            app->setTransportMode(0, doc);
            break;
        default:
            app->setMonitoring(false, doc);
            break;
        }
        pump(1);
    }
    app->setTransportMode(0, doc);
    app->setMonitoring(false, doc);
    pump(200);
    EXPECT_FALSE(device->isPlaying());
    if (auto in = std::dynamic_pointer_cast<dorvik::DeviceInput>(dorvik::loadInput(app->processor->input)))
        EXPECT_FALSE(in->isStarted());

    app->shutdown();
    app.reset();
}

// The microphones' audio streams are process-wide and outlive the test's JACK server, which the
// test has stopped by then; ending here skips their clean-up against a server that is gone.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
