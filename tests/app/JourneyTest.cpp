// The application's journey on a private JACK dummy server: three simulated microphones (A1 at
// 1 kHz, B2 at 4 kHz, both frontal, C3 counting frames), the driver registered in a scratch
// store, the application in this process with its output on a capture client of the test.
// Monitor at the array model's level, the picked microphone, the fader, a tone take and a
// counter take, the beamformer and fast transport changes; and the same stack driven with the
// X server's own clicks and key presses: record, stop, play, seek, Rew, FF, export and close.

#include <gtest/gtest.h>

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>

#include "app/DorvikApplication.h"
#include "app/Processor.h"
#include "app/document/Document.h"
#include "data/files/OverlayFile.h"
#include "data/files/RecordingFile.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "sim/array/ArrayModel.h"
#include "tests/app/AppTestSupport.h"
#include "tests/asio/JackFixture.h"
#include "tests/e2e/Analysis.h"
#include "tests/support/XTestInput.h"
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

// A JACK client with two input ports: the application's output device. It notes where the
// captured stream breaks: a server cycle it did not see (the dummy driver skips cycles when it
// runs late) or a cycle that found its ring full.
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
        breakRing = jack_ringbuffer_create(sizeof(uint64_t) * 4096);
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
        if (breakRing != nullptr)
            jack_ringbuffer_free(breakRing);
    }
    bool ok() const { return client != nullptr; }

    // Waits until a simulated microphone's 84 ports exist (one client asks; opening and closing
    // a probe client per try can deadlock inside libjack on a synchronous server).
    bool waitForMicrophone(const dorvik::testing::SimulatedMicrophone& mic)
    {
        const std::string port = mic.clientName() + ":capsule_84";
        return dorvik::testing::waitFor([&] { return jack_port_by_name(client, port.c_str()) != nullptr; },
                                        std::chrono::milliseconds(15000));
    }

    struct Take
    {
        std::vector<float> x;
        std::vector<size_t> breaks; // indices into x where the stream does not follow on
    };

    // Drops what has arrived, then collects `seconds` of channel 0 (the message loop runs meanwhile).
    Take record(double seconds)
    {
        Take take;
        consumed += jack_ringbuffer_read_space(ring) / sizeof(float);
        jack_ringbuffer_read_advance(ring, jack_ringbuffer_read_space(ring));
        const uint64_t first = consumed;
        const size_t wanted = size_t(seconds * 96000.0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 4 + 5);
        while (take.x.size() < wanted && std::chrono::steady_clock::now() < deadline)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
            float buffer[1024];
            size_t n = jack_ringbuffer_read(ring, reinterpret_cast<char*>(buffer), sizeof buffer) / sizeof(float);
            take.x.insert(take.x.end(), buffer, buffer + n);
            consumed += n;
        }
        take.x.resize(std::min(take.x.size(), wanted));
        uint64_t at = 0;
        while (jack_ringbuffer_read(breakRing, reinterpret_cast<char*>(&at), sizeof at) == sizeof at)
            if (at > first && at - first < take.x.size())
                take.breaks.push_back(size_t(at - first));
        return take;
    }

private:
    static int process(jack_nframes_t n, void* arg)
    {
        auto* self = static_cast<Capture*>(arg);
        auto* in = static_cast<float*>(jack_port_get_buffer(self->ports[0], n));
        const jack_nframes_t time = jack_last_frame_time(self->client);
        const bool skipped = self->cycles++ > 0 && time - self->lastTime != n;
        self->lastTime = time;
        if (jack_ringbuffer_write_space(self->ring) < n * sizeof(float))
        {
            self->lost = true;
            return 0;
        }
        if ((skipped || self->lost) && jack_ringbuffer_write_space(self->breakRing) >= sizeof(uint64_t))
            jack_ringbuffer_write(self->breakRing, reinterpret_cast<const char*>(&self->written), sizeof(uint64_t));
        self->lost = false;
        jack_ringbuffer_write(self->ring, reinterpret_cast<const char*>(in), n * sizeof(float));
        self->written += n;
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {};
    jack_ringbuffer_t* ring = nullptr;
    jack_ringbuffer_t* breakRing = nullptr;
    // Audio thread.
    uint64_t cycles = 0, written = 0;
    jack_nframes_t lastTime = 0;
    bool lost = false;
    // Reading thread.
    uint64_t consumed = 0;
};

// Amplitude of a tone near `frequency`: the largest Goertzel output within 1 % of it, so that a
// small rate error of the clock synchroniser does not read as a level change.
double toneLevel(const float* x, size_t n, double frequency, double rate = 96000.0)
{
    if (n == 0)
        return 0.0;
    double best = 0.0;
    for (double f = 0.99 * frequency; f <= 1.01 * frequency; f += 2.0)
    {
        const double c = 2.0 * std::cos(2.0 * M_PI * f / rate);
        double s1 = 0.0, s2 = 0.0;
        for (size_t i = 0; i < n; ++i)
        {
            const double s0 = double(x[i]) + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        best = std::max(best, 2.0 * std::sqrt(std::max(power, 0.0)) / double(n));
    }
    return best;
}

// The median tone level of the 0.1 s windows of two captured seconds in which the stream
// follows on (a window across a skipped server cycle reads low: the tone's phase jumps there).
// NaN when fewer than five windows are whole.
double steadyLevel(Capture& capture, double frequency)
{
    const auto take = capture.record(2.0);
    constexpr size_t w = 9600;
    std::vector<double> levels;
    size_t broken = 0;
    for (size_t start = 0; start + w <= take.x.size(); start += w)
    {
        const bool whole =
            std::none_of(take.breaks.begin(), take.breaks.end(), [&](size_t b) { return b > start && b < start + w; });
        if (whole)
            levels.push_back(toneLevel(take.x.data() + start, w, frequency));
        else
            ++broken;
    }
    if (broken > 0)
        std::printf("%zu of %zu windows left out: the server skipped cycles\n", broken, broken + levels.size());
    if (levels.size() < 5)
        return std::nan("");
    std::sort(levels.begin(), levels.end());
    return levels[levels.size() / 2];
}

// The level of a frontal tone of `spl` dB SPL on a beam that hears the front at the free-field
// level, with the output's presence peak at `frequency` (as the output filter stage shapes it).
double frontalToneDb(double frequency, double spl, const dorvik::OutputState& out)
{
    const double peak = 20e-6 * std::pow(10.0, spl / 20.0) * std::sqrt(2.0);
    std::complex<double> h = 1.0;
    if (out.presence_f != 0.0f)
    {
        const double boost = std::pow(10.0, double(out.presence_boost) / 20.0) - 1.0;
        const double ratio = frequency / double(out.presence_f);
        h = 1.0 + boost / std::complex<double>(1.0, double(out.presence_Q) * (ratio - 1.0 / ratio));
    }
    return 20.0 * std::log10(peak * std::abs(h));
}

double dB(double ratio)
{
    return 20.0 * std::log10(std::max(ratio, 1e-12));
}

void pump(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

// Runs the message loop for `ms` in slices of 10 ms; returns the longest slice in seconds (a
// message thread starved by a loaded machine shows here).
double pumpTimed(int ms)
{
    double longest = 0.0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
    {
        const auto t0 = std::chrono::steady_clock::now();
        pump(10);
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return longest;
}

// Runs the message loop until `done` holds, for at most `ms`; tells whether it holds.
bool pumpUntil(const std::function<bool()>& done, int ms = 3000)
{
    for (int t = 0; t < ms && !done(); t += 10)
        pump(10);
    return done();
}

// A click of the X server's pointer at a screen point, as a user's: moved there, pressed and
// released a tenth of a second later.
void clickAt(testsupport::XTestInput& x, juce::Point<int> p)
{
    x.moveTo(p.x, p.y);
    pump(100);
    x.buttonDown();
    pump(100);
    x.buttonUp();
}

void clickOn(testsupport::XTestInput& x, juce::Component& c)
{
    clickAt(x, c.localPointToGlobal(c.getLocalBounds().getCentre()));
}

// A copy of the document's temporary recording, opened as a recording of its own (the copy is
// read while the document keeps its file).
std::unique_ptr<RecordingFile> copyOfTemporaryFile(Document& doc, const std::filesystem::path& to)
{
    {
        std::lock_guard<std::mutex> lock(doc.documentMutex);
        if (doc.recording.overlay.temp != nullptr)
            std::fflush(doc.recording.overlay.temp->stream);
        std::filesystem::copy_file(doc.recording.overlay.tempName, to,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    auto file = std::make_unique<RecordingFile>();
    file->openFile(to.string());
    return file;
}

// Frames [first, first + count) of a recording in Pa; the file's record is that of the last one.
std::vector<float> readTake(RecordingFile& file, int64_t first, int64_t count)
{
    std::vector<float> frames(size_t(count) * 84);
    file.seekFrames(first);
    const int got = file.readFrames(frames.data(), int(count));
    frames.resize(size_t(std::max(got, 0)) * 84);
    return frames;
}

void expectRecord(const dorvik::Metadata& got, uint16_t tag, float temperature, const float (&vector)[3])
{
    EXPECT_EQ(got.state, 2);
    EXPECT_EQ(got.deviceCode, tag);
    EXPECT_EQ(got.values[0], temperature);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got.values[i + 1], vector[i]) << "orientation " << i;
}

// The counter value the simulator gave a sample: its code without the record bit, halved.
int64_t counterOf(float pa)
{
    const double step = 2.0 * double(dorvik::kDefaultFullScalePa) / 8388608.0;
    return int64_t(std::llround(double(pa) / step));
}

// How a counter take follows the simulator's count.
struct CounterFit
{
    size_t blocks = 0;
    int64_t misplaced = 0;    // samples whose channel holds another frame than the others
    double largestStep = 0.0; // frames, between the means of neighbouring blocks
    double drift = 0.0;       // frames, last block's mean against the first's
};

CounterFit fitCounter(const std::vector<float>& frames)
{
    const int64_t count = int64_t(frames.size() / 84);
    // Frame number of every frame: the median over the channels of value - channel (each
    // channel counts from its own offset). The numbers are not the simulator's bit for bit:
    // the microphone outputs' tone canceller takes its estimate of the 8034.5 Hz line (136
    // cycles in 1625 frames) out of every channel, and the counter's large offset leaks into
    // that estimate. It takes out a ripple at that line and a slowly changing offset (tens of
    // counts, common to all channels), largest while the canceller's window fills after the
    // output is made. Means over blocks of 1625 frames cancel the ripple; a lost or repeated
    // stretch (the engine moves whole hops of 192 frames or more) steps the mean by a large
    // part of it.
    constexpr int64_t wrap = int64_t(1) << 23;
    auto modulo = [&](int64_t v) { return ((v % wrap) + wrap) % wrap; };
    std::vector<double> lag(static_cast<size_t>(count));
    std::vector<int64_t> index(84);
    int64_t misplaced = 0, first = 0;
    for (int64_t t = 0; t < count; ++t)
    {
        const float* frame = frames.data() + size_t(t) * 84;
        for (int c = 0; c < 84; ++c)
            index[size_t(c)] = modulo(counterOf(frame[c]) + (int64_t(1) << 22) - c);
        std::vector<int64_t> sorted = index;
        std::nth_element(sorted.begin(), sorted.begin() + 42, sorted.end());
        const int64_t number = sorted[42];
        // Every channel of a frame holds the same frame (the channels in their order).
        for (int c = 0; c < 84; ++c)
        {
            int64_t d = modulo(index[size_t(c)] - number);
            misplaced += (d > 2 && d < wrap - 2) ? 1 : 0;
        }
        // Frames behind (or ahead of) the take's first frame's count.
        if (t == 0)
            first = number;
        const int64_t d = modulo(number - first - t);
        lag[size_t(t)] = double(d > wrap / 2 ? d - wrap : d);
    }
    constexpr int block = 1625;
    std::vector<double> means;
    for (int64_t t0 = 0; t0 + block <= count; t0 += block)
    {
        double sum = 0.0;
        for (int i = 0; i < block; ++i)
            sum += lag[size_t(t0 + i)];
        means.push_back(sum / block);
    }
    double largestStep = 0.0;
    for (size_t b = 1; b < means.size(); ++b)
        largestStep = std::max(largestStep, std::abs(means[b] - means[b - 1]));
    const double drift = means.empty() ? 0.0 : means.back() - means.front();
    return {means.size(), misplaced, largestStep, drift};
}

// The median tone level of the 0.1 s windows of `seconds` captured from now on.
double levelNow(Capture& capture, double seconds, double frequency)
{
    const auto take = capture.record(seconds);
    constexpr size_t w = 9600;
    std::vector<double> levels;
    for (size_t start = 0; start + w <= take.x.size(); start += w)
        levels.push_back(toneLevel(take.x.data() + start, w, frequency));
    if (levels.empty())
        return 0.0;
    std::sort(levels.begin(), levels.end());
    return levels[levels.size() / 2];
}

// The settings of the journeys: output to the capture client and, unless told otherwise, the
// cardioid. False when the file could not be written.
bool writeJourneySettings(const apptest::ScratchEnv& env, bool cardioid = true)
{
    std::filesystem::create_directories(env.settingsFile().parent_path());
    juce::PropertiesFile::Options o;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::PropertiesFile file(juce::File(env.settingsFile().string()), o);
    file.setValue("audioDeviceState", "<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"dorvik-capture\" "
                                      "audioInputDeviceName=\"\"/>");
    if (cardioid)
    {
        file.setValue("beamformer", "Cardioid");
        for (int i = 0; i < dorvik::OutputState::numBeamformers(); ++i)
            if (dorvik::OutputState::beamformerNameAt(i) == "Cardioid")
                file.setValue("orientation", juce::String(dorvik::OutputState::orientationName(i, 0)));
    }
    return file.save();
}

} // namespace

TEST(AppJourney, MonitorPickRecordAndFastTransport)
{
    Watchdog watchdog(std::chrono::seconds(280));
    dorvik::prepareX11Atoms();
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";
    apptest::ScratchEnv env;
    // Synchronous and realtime: an asynchronous dummy server on a loaded machine skips whole
    // cycles (a tenth of them), so that the captured tone breaks up and its level reads low.
    dorvik::testing::JackServer server(dorvik::testing::JackServer::uniqueName(), 96000, 192, true, true);
    ASSERT_TRUE(server.waitUntilReady()) << "jackd did not start";
    Capture capture(server.name());
    ASSERT_TRUE(capture.ok());
    // A1 and B2 play tones from the front; C3 counts frames and reports a record of its own.
    // C3 starts once the others are there, so that the first microphone found is a tone.
    const float c3Vector[3] = {0.25f, -0.5f, 0.75f}, plainVector[3] = {0.0f, 1.0f, 0.0f};
    dorvik::testing::SimulatedMicrophone a1(DORVIK_SIM, server, "A1", {"--source", "0,0,tone:1000,94"});
    dorvik::testing::SimulatedMicrophone b2(DORVIK_SIM, server, "B2", {"--source", "0,0,tone:4000,94"});
    ASSERT_TRUE(capture.waitForMicrophone(a1) && capture.waitForMicrophone(b2));
    dorvik::testing::SimulatedMicrophone c3(DORVIK_SIM, server, "C3",
                                            {"--counter", "--temperature", "31.5", "--orientation", "0.25,-0.5,0.75"});
    ASSERT_TRUE(capture.waitForMicrophone(c3));
    ASSERT_EQ(std::system((std::string(DORVIK_REGSVR) + " '" + DORVIK_ASIO_MODULE + "' > /dev/null").c_str()), 0);

    // JUCE first: the settings file below is a JUCE object too.
    juce::ScopedJuceInitialiser_GUI juce;
    ASSERT_TRUE(writeJourneySettings(env));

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
    const dorvik::OutputState out0Settings = *app->processor->state.getOutput(0);
    Document* doc = DorvikApplication::documentOf(app->documents.front().get());
    ASSERT_NE(doc, nullptr);
    auto pick = [&](const std::string& serial) {
        {
            auto token = app->processor->state.lock(app->processor->input);
            app->processor->state.setDevice(serial, false);
        }
        app->setMonitoring(false, doc);
        app->setMonitoring(true, doc);
        pump(1500);
    };

    // Monitor: the first microphone found plays its tone, at the array model's level (the
    // cardioid hears the front at the free-field level).
    app->setMonitoring(true, doc);
    pump(1500);
    const double a1Level = steadyLevel(capture, 1000.0), b2Level = steadyLevel(capture, 4000.0);
    std::printf("monitor: 1 kHz %.2f dB, 4 kHz %.2f dB (model %.2f / %.2f dB)\n", dB(a1Level), dB(b2Level),
                frontalToneDb(1000.0, 94.0, out0Settings), frontalToneDb(4000.0, 94.0, out0Settings));
    ASSERT_GT(std::max(a1Level, b2Level), 1e-4) << "no tone on the output";
    EXPECT_GT(std::abs(dB(a1Level / b2Level)), 20.0) << "one microphone at a time";
    if (a1Level > b2Level)
        EXPECT_NEAR(dB(a1Level), frontalToneDb(1000.0, 94.0, out0Settings), 1.0);
    else
        EXPECT_NEAR(dB(b2Level), frontalToneDb(4000.0, 94.0, out0Settings), 1.0);

    // B2 picked (as the panel does): only its tone, at the model's level, also after Monitor
    // off and on.
    pick("B2");
    EXPECT_GT(dB(steadyLevel(capture, 4000.0) / std::max(steadyLevel(capture, 1000.0), 1e-12)), 20.0);
    app->setMonitoring(false, doc);
    app->setMonitoring(true, doc);
    pump(1500);
    EXPECT_GT(dB(steadyLevel(capture, 4000.0) / std::max(steadyLevel(capture, 1000.0), 1e-12)), 20.0)
        << "the pick stays";
    const double reference = steadyLevel(capture, 4000.0);
    EXPECT_NEAR(dB(reference), frontalToneDb(4000.0, 94.0, out0Settings), 1.0);

    // Fader at -20 dB.
    app->gain.store(0.1f);
    pump(500);
    EXPECT_NEAR(dB(steadyLevel(capture, 4000.0) / reference), -20.0, 0.5);
    app->gain.store(1.0f);

    // Rec from B2: a take of 84 channels, 24 bits, 96000 Hz with B2's record, every capsule at
    // the model's level of the frontal tone.
    // The take's length follows the time between Rec and Stop, which a loaded machine
    // stretches (the message loop runs late): it is bounded by that time as measured here,
    // so that only frames the take cannot have had (a repeat, a take that did not stop) fail.
    const auto recorded = std::chrono::steady_clock::now();
    app->setTransportMode(3, doc);
    pump(2000);
    app->setTransportMode(0, doc);
    const double recordSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - recorded).count();
    pump(200);
    int64_t toneTake = 0;
    {
        std::lock_guard<std::mutex> lock(doc->documentMutex);
        EXPECT_EQ(doc->recording.numChannels(), 84);
        EXPECT_EQ(doc->recording.sampleRate(), 96000.0);
        EXPECT_TRUE(doc->recording.isModified());
        toneTake = doc->recording.lengthFrames();
        EXPECT_GT(toneTake, 96000) << "about two seconds recorded";
        EXPECT_LT(toneTake, int64_t((recordSeconds + 1.0) * 96000)) << "Rec to Stop took " << recordSeconds << " s";
    }
    {
        auto take = copyOfTemporaryFile(*doc, env.path("take-copy.wav"));
        EXPECT_EQ(take->bitDepth, 24);
        EXPECT_EQ(take->numChannels(), 84);
        EXPECT_EQ(take->sampleRate(), 96000.0);
        // The first 0.1 s may hold the output's start-up; the rest is steady.
        const int64_t skip = 9600;
        const auto frames = readTake(*take, skip, toneTake - skip);
        expectRecord(*take, 1, 25.0f, plainVector);
        const int64_t n = int64_t(frames.size() / 84);
        ASSERT_GT(n, 4 * 4800);
        e2e::ToneMeter meter({4000.0}, 84, 96000.0, 4800);
        meter.add(frames.data(), int(n));
        namespace arr = dorvik::array;
        const auto h = arr::capsuleResponses(
            arr::rotate(arr::orientationRotation(arr::Orientation::vertical), arr::directionFromAngles(0.0, 0.0)),
            4000.0, arr::speedOfSound(25.0));
        const double peak = 20e-6 * std::pow(10.0, 94.0 / 20.0) * std::sqrt(2.0);
        double worst = 0.0;
        for (int c = 0; c < 84; ++c)
        {
            const double error = meter.levelDb(0, c) - 20.0 * std::log10(peak * std::abs(h[size_t(c)]));
            worst = std::max(worst, std::abs(error));
            EXPECT_NEAR(error, 0.0, 0.2) << "capsule " << c;
        }
        std::printf("tone take: %lld frames in %.2f s from Rec to Stop, capsule levels within %.3f dB of the model\n",
                    static_cast<long long>(toneTake), recordSeconds, worst);
    }

    // Rec from C3, after the tone take: every frame of the take is the frame after the one
    // before in C3's count (no gap, nothing twice), with C3's record.
    pick("C3");
    app->setTransportMode(3, doc);
    const double longestSlice = pumpTimed(2000);
    app->setTransportMode(0, doc);
    pump(200);
    int64_t counterEnd = 0;
    {
        std::lock_guard<std::mutex> lock(doc->documentMutex);
        counterEnd = doc->recording.lengthFrames();
        EXPECT_EQ(doc->recording.positionFrames(), counterEnd) << "the take follows the tone take";
    }
    {
        const int64_t count = counterEnd - toneTake;
        EXPECT_GT(count, 96000) << "about two seconds recorded";
        auto take = copyOfTemporaryFile(*doc, env.path("take-copy.wav"));
        const auto frames = readTake(*take, toneTake, count);
        ASSERT_EQ(int64_t(frames.size() / 84), count);
        expectRecord(*take, 1, 31.5f, c3Vector);
        const CounterFit fit = fitCounter(frames);
        std::printf("counter take: %lld frames, %zu blocks, largest step between blocks %.2f frames, drift %.2f, "
                    "longest message-loop slice %.3f s\n",
                    static_cast<long long>(count), fit.blocks, fit.largestStep, fit.drift, longestSlice);
        EXPECT_GT(fit.blocks, 50u);
        EXPECT_EQ(fit.misplaced, 0) << "channels out of place";
        // Output 2 is processed on the message thread: one that stalls for longer than the input
        // stage's ring holds (0.5 s) loses frames; the longest message-loop slice tells.
        EXPECT_LT(fit.largestStep, 32.0) << "frames lost or repeated in the take; longest message-loop slice "
                                         << longestSlice << " s";
        EXPECT_LT(std::abs(fit.drift), 192.0) << "the take's frames do not span the simulator's";
        // The fit sees a lost hop and a repeated one in a copy of the take.
        for (const bool repeat : {false, true})
        {
            std::vector<float> broken(frames.begin(), frames.begin() + long(count / 2) * 84);
            const long from = repeat ? long(count / 2 - 192) : long(count / 2 + 192);
            broken.insert(broken.end(), frames.begin() + from * 84, frames.end());
            EXPECT_GT(fitCounter(broken).largestStep, 32.0) << (repeat ? "a repeated hop" : "a lost hop");
        }
    }
    pick("B2");

    // A frontal source in a side figure-of-eight's null.
    {
        auto token = app->processor->state.lock(app->processor->input);
        auto out0 = app->processor->state.getOutput(0);
        out0->setBeamformer("Figure-of-eight side");
        out0->selectFirstOrientation();
    }
    pump(1000);
    EXPECT_LT(dB(steadyLevel(capture, 4000.0) / reference), -20.0);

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
    {
        EXPECT_FALSE(in->isStarted());
    }

    app->shutdown();
    app.reset();
}

// The window as a user drives it, on the real stack: every step is a click or a key press made
// by the X server. Rec and Stop (the temporary file stops growing), a second take from another
// microphone after the first, Home and Space (the take at its recorded level), a drag of the
// position bar into the second take (its tone at once), End and Home, Ctrl+E (the export
// chooser), Ctrl+W (the save question; "Don't save" closes the window).
TEST(AppJourney, RecordStopPlaySeekExportAndCloseWithMouseAndKeys)
{
    Watchdog watchdog(std::chrono::seconds(240));
    dorvik::prepareX11Atoms();
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";
    apptest::ScratchEnv env;
    dorvik::testing::JackServer server(dorvik::testing::JackServer::uniqueName(), 96000, 192, true, true);
    ASSERT_TRUE(server.waitUntilReady()) << "jackd did not start";
    Capture capture(server.name());
    ASSERT_TRUE(capture.ok());
    dorvik::testing::SimulatedMicrophone a1(DORVIK_SIM, server, "A1", {"--source", "0,0,tone:1000,94"});
    dorvik::testing::SimulatedMicrophone b2(DORVIK_SIM, server, "B2", {"--source", "0,0,tone:4000,94"});
    ASSERT_TRUE(capture.waitForMicrophone(a1) && capture.waitForMicrophone(b2));
    ASSERT_EQ(std::system((std::string(DORVIK_REGSVR) + " '" + DORVIK_ASIO_MODULE + "' > /dev/null").c_str()), 0);

    juce::ScopedJuceInitialiser_GUI juce;
    ASSERT_TRUE(writeJourneySettings(env));
    std::vector<Document::Message> messages;
    std::deque<int> answers;
    Document::messageHook = [&](const Document::Message& m, std::function<void(int)> done) {
        messages.push_back(m);
        const int answer = answers.empty() ? 0 : answers.front();
        if (!answers.empty())
            answers.pop_front();
        if (done)
            juce::MessageManager::callAsync([done, answer] { done(answer); });
    };
    std::vector<DorvikApplication::ChooserRequest> choosers;
    DorvikApplication::chooserHook = [&](const DorvikApplication::ChooserRequest& r,
                                         DorvikApplication::ChooserDone done) {
        choosers.push_back(r);
        juce::MessageManager::callAsync([done] { done({}); });
    };
    auto app = std::make_unique<DorvikApplication>();
    app->start({});
    pump(100);
    ASSERT_NE(app->deviceManager.getCurrentAudioDevice(), nullptr);
    auto* window = app->documents.front().get();
    Document* doc = DorvikApplication::documentOf(window);
    ASSERT_NE(doc, nullptr);

    testsupport::XTestInput x;
    ASSERT_TRUE(x.ok());
    auto screen = [](juce::Component& c, juce::Point<int> p) { return c.localPointToGlobal(p); };
    auto key = [&](unsigned long symbol, std::initializer_list<unsigned long> mods = {}) {
        const auto p = screen(doc->view, doc->view.getLocalBounds().getCentre());
        x.moveTo(p.x, p.y);
        pump(50);
        ASSERT_TRUE(x.key(symbol, mods));
    };
    window->toFront(true);
    ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow(); }));
    auto pickMicrophone = [&](const std::string& serial) {
        auto token = app->processor->state.lock(app->processor->input);
        app->processor->state.setDevice(serial, false);
    };

    // The live level of a tone (Monitor clicked on and off).
    ASSERT_TRUE(doc->monitorButton.isEnabled() && doc->recButton.isEnabled()) << "a microphone is found";
    auto liveLevel = [&](const std::string& serial, double frequency) {
        pickMicrophone(serial);
        clickOn(x, doc->monitorButton);
        EXPECT_TRUE(pumpUntil([&] { return app->monitoring.load(); })) << "Monitor button";
        pump(1500);
        const double level = levelNow(capture, 1.0, frequency);
        clickOn(x, doc->monitorButton);
        EXPECT_TRUE(pumpUntil([&] { return !app->monitoring.load(); })) << "Monitor button again";
        return level;
    };

    // Rec and Stop by their buttons while monitoring, twice: 1 kHz, then 4 kHz after it.
    auto recordTake = [&](const std::string& serial) {
        pickMicrophone(serial);
        clickOn(x, doc->monitorButton);
        EXPECT_TRUE(pumpUntil([&] { return app->monitoring.load(); })) << "Monitor button";
        pump(1000);
        clickOn(x, doc->recButton);
        EXPECT_TRUE(pumpUntil([&] { return app->transportMode.load() == 3; })) << "Rec button";
        pump(2500);
        clickOn(x, doc->stopButton);
        EXPECT_TRUE(pumpUntil([&] { return app->transportMode.load() == 0; })) << "Stop button";
        pump(300);
        std::error_code ec;
        const auto grown = std::filesystem::file_size(doc->recording.overlay.tempName, ec);
        pump(1000);
        EXPECT_EQ(std::filesystem::file_size(doc->recording.overlay.tempName, ec), grown)
            << "the temporary file grows after Stop";
        clickOn(x, doc->monitorButton);
        EXPECT_TRUE(pumpUntil([&] { return !app->monitoring.load(); })) << "Monitor button again";
        std::lock_guard<std::mutex> lock(doc->documentMutex);
        return double(doc->recording.lengthFrames()) / 96000.0;
    };
    const double live1k = liveLevel("A1", 1000.0);
    const double first = recordTake("A1");
    const double live4k = liveLevel("B2", 4000.0);
    const double total = recordTake("B2");
    std::printf("live: 1 kHz %.2f dB, 4 kHz %.2f dB\n", dB(live1k), dB(live4k));
    ASSERT_GT(live1k, 1e-4);
    ASSERT_GT(live4k, 1e-4);
    std::printf("takes: 1 kHz to %.2f s, 4 kHz to %.2f s\n", first, total);
    ASSERT_GT(first, 1.2);
    ASSERT_GT(total - first, 1.2);

    // Home, then Space: the first take at its recorded level.
    key(testsupport::xkey::home);
    EXPECT_TRUE(pumpUntil([&] { return doc->positionBar.getPosition() == 0.0; })) << "Home";
    key(testsupport::xkey::space);
    EXPECT_TRUE(pumpUntil([&] { return app->transportMode.load() == 1; })) << "Space";
    pump(300);
    const double played1k = levelNow(capture, 0.8, 1000.0);
    std::printf("played: 1 kHz %.2f dB (live %.2f dB)\n", dB(played1k), dB(live1k));
    EXPECT_NEAR(dB(played1k / live1k), 0.0, 1.0) << "the take at its recorded level";

    // The bar's thumb dragged into the second take: its tone from the release on.
    auto& bar = doc->positionBar;
    const int w = bar.getWidth(), h = bar.getHeight();
    const double target = first + 0.5 * (total - first);
    // Pressed on the thumb, which then stays where it is until the release.
    const auto from = screen(bar, {int(bar.getCurrentRangeStart()) + h / 2, h / 2});
    x.moveTo(from.x, from.y);
    x.buttonDown();
    ASSERT_TRUE(pumpUntil([&] { return bar.dragging; })) << "the press on the bar";
    const int by = int(double(w - h) * target / bar.getLength() - bar.getCurrentRangeStart());
    for (int i = 1; i <= 10; ++i)
    {
        x.moveTo(from.x + by * i / 10, from.y);
        pump(20);
    }
    x.buttonUp();
    ASSERT_TRUE(pumpUntil([&] { return !bar.dragging; })) << "the drag ends";
    const double sought = bar.getPosition();
    std::printf("sought to %.2f s (second take %.2f to %.2f s)\n", sought, first, total);
    EXPECT_GT(sought, first + 0.2);
    EXPECT_LT(sought, total - 0.6);
    const double after4k = levelNow(capture, 0.5, 4000.0), after1k = levelNow(capture, 0.1, 1000.0);
    std::printf("after the seek: 4 kHz %.2f dB (live %.2f dB), 1 kHz %.2f dB\n", dB(after4k), dB(live4k), dB(after1k));
    EXPECT_NEAR(dB(after4k / live4k), 0.0, 1.0) << "the second take at the new time";
    EXPECT_LT(dB(after1k / live1k), -20.0);

    // End stops at the end, Home goes back to the start.
    key(testsupport::xkey::end);
    EXPECT_TRUE(pumpUntil([&] { return app->transportMode.load() == 0; })) << "End stops";
    EXPECT_NEAR(bar.getPosition(), total, 0.05) << "End";
    key(testsupport::xkey::home);
    EXPECT_TRUE(pumpUntil([&] { return bar.getPosition() == 0.0; })) << "Home";

    // Ctrl+E asks for the export target.
    key('e', {testsupport::xkey::control});
    EXPECT_TRUE(pumpUntil([&] { return !choosers.empty(); })) << "Ctrl+E";
    if (!choosers.empty())
    {
        EXPECT_EQ(choosers.back().title, "Dorvik export");
        EXPECT_EQ(choosers.back().patterns, "*.wav");
    }

    // Ctrl+W asks about the unsaved take; "Don't save" closes the window and deletes the file.
    const std::string temp = doc->recording.overlay.tempName;
    answers = {2};
    juce::Component::SafePointer<Document> closing(doc);
    key('w', {testsupport::xkey::control});
    EXPECT_TRUE(pumpUntil([&] { return closing == nullptr; })) << "Ctrl+W";
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text, "File has been changed. Would you like to save the changes?");
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_TRUE(app->documents.empty());

    app->shutdown();
    app.reset();
    Document::messageHook = nullptr;
    DorvikApplication::chooserHook = nullptr;
}

// The frame number of frame t of a counter take (the median over the channels, as fitCounter).
int64_t counterFrame(const std::vector<float>& frames, int64_t t)
{
    constexpr int64_t wrap = int64_t(1) << 23;
    std::vector<int64_t> index(84);
    for (int c = 0; c < 84; ++c)
        index[size_t(c)] =
            (((counterOf(frames[size_t(t) * 84 + size_t(c)]) + (int64_t(1) << 22) - c) % wrap) + wrap) % wrap;
    std::nth_element(index.begin(), index.begin() + 42, index.end());
    return index[42];
}

// Frames after frame 0 that frame t's count says have passed (the counter wraps at 2^23).
int64_t countedSince(const std::vector<float>& frames, int64_t t)
{
    constexpr int64_t wrap = int64_t(1) << 23;
    return (((counterFrame(frames, t) - counterFrame(frames, 0)) % wrap) + wrap) % wrap;
}

// The first frame (in steps of 480) from which a counter take of `count` frames strays from
// its own count by more than 0.1 s either way (a stretch lost, or taken from elsewhere); -1 when
// none does. A count a little behind frame 0's (the tone canceller's offset while it settles)
// is behind, not a wrap of the counter ahead.
int64_t strayFrame(const std::vector<float>& frames, int64_t count)
{
    constexpr int64_t wrap = int64_t(1) << 23;
    for (int64_t t = 0; t + 100 < count; t += 480)
    {
        int64_t off = countedSince(frames, t) - t;
        off = off >= wrap / 2 ? off - wrap : off < -wrap / 2 ? off + wrap : off;
        if (std::abs(off) > 9600)
            return t;
    }
    return -1;
}

// A private JACK server with the counting microphone C3 on it, the driver registered, JUCE
// started and the journey's settings written (the user's saved microphone not picked): where
// the counting journeys begin. start's fatal failures end the calling test.
struct CountingStack
{
    void start()
    {
        ASSERT_TRUE(server.waitUntilReady()) << "jackd did not start";
        capture = std::make_unique<Capture>(server.name());
        ASSERT_TRUE(capture->ok());
        c3 = std::make_unique<dorvik::testing::SimulatedMicrophone>(DORVIK_SIM, server, "C3",
                                                                    std::vector<std::string>{"--counter"});
        ASSERT_TRUE(capture->waitForMicrophone(*c3));
        ASSERT_EQ(std::system((std::string(DORVIK_REGSVR) + " '" + DORVIK_ASIO_MODULE + "' > /dev/null").c_str()), 0);
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        ASSERT_TRUE(writeJourneySettings(env, false));
    }

    apptest::ScratchEnv env;
    dorvik::testing::JackServer server{dorvik::testing::JackServer::uniqueName(), 96000, 192, true, true};
    std::unique_ptr<Capture> capture;
    std::unique_ptr<dorvik::testing::SimulatedMicrophone> c3;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

// Counter takes while the message thread is stalled (as a modal window or a long download
// stalls it) and while the record step is kept from the recording (as a long save holding the
// document's mutex does), on a private JACK server. A stalled message thread loses no frame
// (before, a stall of over 0.5 s spliced the take short), nor does a document held for 3 s
// (the record step keeps up to 5 s meanwhile); frames lost beyond that become silence in
// place, so the take keeps real time, and the user is told once.
// A temporary folder removed during a take is told at once, and the take still saves whole.
TEST(AppJourney, StallsDuringATakeLoseNothingOrKeepTheTimeline)
{
    Watchdog watchdog(std::chrono::seconds(280));
    dorvik::prepareX11Atoms();
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";
    CountingStack stack;
    ASSERT_NO_FATAL_FAILURE(stack.start());
    auto& env = stack.env;
    std::vector<std::string> messages;
    Document::messageHook = [&](const Document::Message& m, std::function<void(int)>) {
        messages.push_back(m.text.toStdString());
        std::printf("message: %s\n", m.text.toRawUTF8());
    };
    auto app = std::make_unique<DorvikApplication>();
    app->start({});
    pump(100);
    Document* doc = DorvikApplication::documentOf(app->documents.front().get());
    ASSERT_NE(doc, nullptr);
    app->setMonitoring(true, doc);
    pump(1500);
    app->setMonitoring(false, doc);
    // A first take, so that each row starts from a running output 2.
    app->setTransportMode(3, doc);
    pump(1500);
    app->setTransportMode(0, doc);
    pump(200);

    enum class Stall
    {
        messageThread, // the message loop blocked
        recordStep     // the document's mutex held, as a long save holds it
    };
    struct Row
    {
        const char* name;
        Stall stall;
        double seconds;
        bool lost;
    };
    int64_t end = 0;
    {
        std::lock_guard<std::mutex> lock(doc->documentMutex);
        end = doc->recording.lengthFrames();
    }
    // The last frames of the take before: the next take starts after them, never over them
    // (before, it started where the position bar had last been shown, up to a stall earlier).
    constexpr int64_t tailFrames = 100;
    std::vector<float> tail =
        readTake(*copyOfTemporaryFile(*doc, env.path("stall-copy.wav")), end - tailFrames, tailFrames);
    for (const Row& row : {Row{"message thread 3 s", Stall::messageThread, 3.0, false},
                           Row{"message thread 10 s", Stall::messageThread, 10.0, false},
                           Row{"document held 3 s", Stall::recordStep, 3.0, false},
                           Row{"document held 8 s", Stall::recordStep, 8.0, true}})
    {
        SCOPED_TRACE(row.name);
        messages.clear();
        const int64_t start = end;
        app->setTransportMode(3, doc);
        const auto t0 = std::chrono::steady_clock::now();
        pump(1000);
        juce::MessageManager::callAsync([&] {
            if (row.stall == Stall::recordStep)
            {
                std::lock_guard<std::mutex> lock(doc->documentMutex);
                std::this_thread::sleep_for(std::chrono::duration<double>(row.seconds));
            }
            else
            {
                std::this_thread::sleep_for(std::chrono::duration<double>(row.seconds));
            }
        });
        pump(int(row.seconds * 1000) + 1500);
        app->setTransportMode(0, doc);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        pump(200);
        {
            std::lock_guard<std::mutex> lock(doc->documentMutex);
            end = doc->recording.lengthFrames();
        }
        const int64_t count = end - start;
        auto take = copyOfTemporaryFile(*doc, env.path("stall-copy.wav"));
        const auto frames = readTake(*take, start, count);
        ASSERT_EQ(int64_t(frames.size() / 84), count);
        EXPECT_TRUE(readTake(*take, start - tailFrames, tailFrames) == tail) << "the take before is intact";
        tail.assign(frames.end() - tailFrames * 84, frames.end());
        // Real time, by the microphone's own count (a loaded machine's dummy server runs
        // slower than the wall clock): the last frame's count is as far from the first's as the
        // take is long. Before, a stall of 3 s cut about 2.5 s out of the take; and a take whose
        // first frame still came from the filters' history of the microphone's previous run
        // read the time the microphone was stopped (1 to 3 s) too long.
        std::printf("%s: %lld frames over %.2f s, %lld counted\n", row.name, static_cast<long long>(count), elapsed,
                    static_cast<long long>(countedSince(frames, count - 100) + 100));
        EXPECT_NEAR(double(countedSince(frames, count - 100)), double(count - 100), 9600.0)
            << "the count strays from frame " << strayFrame(frames, count) << " on";
        const bool told = std::any_of(messages.begin(), messages.end(),
                                      [](const std::string& m) { return m.find("lost") != std::string::npos; });
        EXPECT_EQ(told, row.lost);
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.find("lost") != std::string::npos; }),
                  row.lost ? 1 : 0)
            << "once per take";
    }

    // The temporary folder removed during a take: told at once; the whole take saves.
    messages.clear();
    const std::string folder = dorvik::files::folderOf(doc->recording.overlay.tempName);
    app->setTransportMode(3, doc);
    pump(1000);
    std::filesystem::remove_all(folder);
    // The folder is checked about once a second while the take runs; a loaded machine may take
    // seconds more to restart the microphone's stream before the take begins.
    const auto folderGone = std::chrono::steady_clock::now();
    const auto toldOfFolder = [&] {
        return std::any_of(messages.begin(), messages.end(),
                           [](const std::string& m) { return m.find("temporary folder") != std::string::npos; });
    };
    pump(3000);
    while (!toldOfFolder() && std::chrono::steady_clock::now() - folderGone < std::chrono::seconds(30))
        pump(100);
    app->setTransportMode(0, doc);
    pump(200);
    EXPECT_TRUE(toldOfFolder()) << "no notice of the temporary folder " << folder << "; "
                                << ::testing::PrintToString(messages);
    int64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(doc->documentMutex);
        total = doc->recording.lengthFrames();
    }
    const std::string saved = env.path("whole-take.dorvik").string();
    doc->save(saved, false, false);
    pump(200);
    {
        RecordingFile back;
        back.openFile(saved);
        EXPECT_EQ(back.lengthFrames(), total);
    }
    EXPECT_FALSE(doc->recording.isModified());
    app->shutdown();
    app.reset();
}

// Two takes as a user makes them in the window: Rec, Stop, Rec, Stop clicked by the X server
// on the counting microphone. Both takes last about as long as Rec was on, and hold the
// microphone's count throughout (before, a click's release could wait seconds in Xlib's queue:
// a take recorded nothing, or Rec and Stop came together).
TEST(AppJourney, TwoClickedTakesBothRecordTheMicrophone)
{
    Watchdog watchdog(std::chrono::seconds(200));
    dorvik::prepareX11Atoms();
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";
    CountingStack stack;
    ASSERT_NO_FATAL_FAILURE(stack.start());
    auto& env = stack.env;
    std::vector<std::string> messages;
    Document::messageHook = [&](const Document::Message& m, std::function<void(int)>) {
        messages.push_back(m.text.toStdString());
    };
    auto app = std::make_unique<DorvikApplication>();
    app->start({});
    pump(100);
    auto* window = app->documents.front().get();
    Document* doc = DorvikApplication::documentOf(window);
    ASSERT_NE(doc, nullptr);
    testsupport::XTestInput x;
    ASSERT_TRUE(x.ok());
    window->toFront(true);
    ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow(); }));
    ASSERT_TRUE(doc->recButton.isEnabled()) << "a microphone is found";

    int64_t end = 0;
    for (int take = 1; take <= 2; ++take)
    {
        SCOPED_TRACE("take " + std::to_string(take));
        const int64_t start = end;
        clickOn(x, doc->recButton);
        EXPECT_TRUE(pumpUntil([&] { return app->transportMode.load() == 3; })) << "Rec";
        const auto recording = std::chrono::steady_clock::now();
        pump(2000);
        clickOn(x, doc->stopButton);
        EXPECT_TRUE(pumpUntil([&] { return app->transportMode.load() == 0; })) << "Stop";
        const double on = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording).count();
        pump(300);
        {
            std::lock_guard<std::mutex> lock(doc->documentMutex);
            end = doc->recording.lengthFrames();
        }
        const int64_t count = end - start;
        std::printf("take %d: %lld frames, Rec on for %.2f s\n", take, static_cast<long long>(count), on);
        // Rec was on for over two seconds; the microphone's stream may take a moment to start.
        ASSERT_GT(count, 96000) << "the take holds less than a second";
        // The first 0.1 s may hold the output's start-up; the rest is the microphone's count
        // (within the tone canceller's settling: thousands of counts in a first take).
        const int64_t skip = 9600;
        const auto frames = readTake(*copyOfTemporaryFile(*doc, env.path("take-copy.wav")), start + skip, count - skip);
        ASSERT_EQ(int64_t(frames.size() / 84), count - skip);
        EXPECT_EQ(strayFrame(frames, count - skip), -1) << "frames that are not the microphone's count";
    }
    EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);

    app->shutdown();
    app.reset();
    Document::messageHook = nullptr;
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
