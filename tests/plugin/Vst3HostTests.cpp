// The built VST3 loaded by a host of ours (JUCE's VST3 hosting) on the real stack: a private
// jackd (dummy driver), the simulated microphone with a frontal 1 kHz tone at 94 dB SPL, and the
// dorvikan-asio driver registered in a temporary store (or not, for the silent case). Every
// process is stopped by its pid; a watchdog ends a hung run.
#include "tests/asio/JackFixture.h"
#include "tests/asio/TempFolder.h"
#include "tests/support/HangReport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <thread>

// Last: Xlib defines macros that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
const double kTonePa = std::sqrt(2.0); // 94 dB SPL RMS

// Blocks the host has played in the current playLengths run (for the watchdog's report).
std::atomic<size_t> blocksPlayed{0};

// Ends the process when a test hangs (children get SIGTERM through PR_SET_PDEATHSIG).
class Watchdog
{
public:
    explicit Watchdog(int seconds)
        : thread([this, seconds] {
              for (int i = 0; i < seconds * 10 && !done.load(); ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              if (!done.load())
              {
                  std::fprintf(stderr, "watchdog: no end after %d s, %zu blocks into the current run\n", seconds,
                               blocksPlayed.load());
                  testsupport::printThreadsOfThisProcess();
                  std::_Exit(3);
              }
          })
    {}
    ~Watchdog()
    {
        done = true;
        thread.join();
    }

private:
    std::atomic<bool> done{false};
    std::thread thread;
};

// The stack, once per test program.
struct Stack
{
    explicit Stack(bool registerDriver) : registry("DORVIK_REGISTRY", (temp.path() / "registry").c_str())
    {
        // Realtime scheduling where allowed keeps a loaded machine from skipping cycles.
        server =
            std::make_unique<dorvik::testing::JackServer>(dorvik::testing::JackServer::uniqueName(), 96000, 192, true);
        if (!server->waitUntilReady())
        {
            error = "jackd did not start";
            return;
        }
        microphone = std::make_unique<dorvik::testing::SimulatedMicrophone>(DORVIK_SIM, *server, "E2E1");
        if (!microphone->waitUntilReady())
        {
            error = "dorvik-sim did not start";
            return;
        }
        if (registerDriver)
        {
            const std::string command = std::string(DORVIK_REGSVR) + " '" + DORVIK_ASIO_MODULE + "' > /dev/null";
            if (std::system(command.c_str()) != 0)
                error = "dorvik-regsvr failed";
        }
        xruns = std::make_unique<dorvik::testing::XrunCounter>(server->name());
        jack_status_t status{};
        pacer = jack_client_open("dorvik-test-pacer", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                 &status, server->name().c_str());
    }
    ~Stack()
    {
        if (pacer != nullptr)
            jack_client_close(pacer);
        xruns.reset();
        microphone.reset(); // stopped by pid
        server.reset();
    }

    asiotest::TempFolder temp{"dorvik-vst3"};
    asiotest::ScopedEnv registry;
    std::unique_ptr<dorvik::testing::JackServer> server;
    std::unique_ptr<dorvik::testing::SimulatedMicrophone> microphone;
    std::unique_ptr<dorvik::testing::XrunCounter> xruns;
    jack_client_t* pacer = nullptr;
    std::string error;
};

std::unique_ptr<juce::AudioPluginInstance> loadPlugin(juce::String& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    // dorvik.vst3/Contents/x86_64-linux/dorvik.so
    const auto bundle = juce::File(DORVIK_PLUGIN_MODULE).getParentDirectory().getParentDirectory().getParentDirectory();
    format.findAllTypesForFile(types, bundle.getFullPathName());
    if (types.size() != 1)
    {
        error = "types found: " + juce::String(types.size());
        return nullptr;
    }
    return format.createInstanceFromDescription(*types[0], kRate, kBlock, error);
}

void pump(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

// Host blocks paced by the JACK server's frames (the dummy driver's clock is not the wall
// clock); the output of the last `keep` blocks is collected from channel 0.
std::vector<float> play(juce::AudioPluginInstance& plugin, Stack& stack, int channels, int blocks, int keep)
{
    juce::AudioBuffer<float> buffer(channels, kBlock);
    juce::MidiBuffer midi;
    std::vector<float> out;
    const jack_nframes_t start = jack_frame_time(stack.pacer);
    for (int k = 0; k < blocks; ++k)
    {
        const double due = double(k) * kBlock / kRate * 96000.0;
        while (double(jack_nframes_t(jack_frame_time(stack.pacer) - start)) < due)
            pump(1);
        buffer.clear();
        plugin.processBlock(buffer, midi);
        if (k >= blocks - keep)
            out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + kBlock);
    }
    return out;
}

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Host blocks of the given lengths, paced as play() does; each block's channel 0 and the
// steady-clock time it was made at. `late` gets the times of the blocks this host made more
// than two 512-frame periods after they were due: a real host would have dropped out there.
std::vector<std::vector<float>> playLengths(juce::AudioPluginInstance& plugin, Stack& stack,
                                            const std::vector<int>& lengths, std::vector<int64_t>& times,
                                            std::vector<int64_t>& late)
{
    constexpr double kLateFrames = 2.0 * 512 / kRate * 96000.0;
    juce::AudioBuffer<float> buffer(2, *std::max_element(lengths.begin(), lengths.end()));
    juce::MidiBuffer midi;
    std::vector<std::vector<float>> out;
    const jack_nframes_t start = jack_frame_time(stack.pacer);
    double due = 0;
    blocksPlayed = 0;
    for (int frames : lengths)
    {
        ++blocksPlayed;
        while (double(jack_nframes_t(jack_frame_time(stack.pacer) - start)) < due)
            pump(1);
        const double behind = double(jack_nframes_t(jack_frame_time(stack.pacer) - start)) - due;
        due += double(frames) / kRate * 96000.0;
        buffer.setSize(2, frames, false, false, true);
        buffer.clear();
        times.push_back(steadyNs());
        if (behind > kLateFrames)
            late.push_back(times.back());
        plugin.processBlock(buffer, midi);
        out.emplace_back(buffer.getReadPointer(0), buffer.getReadPointer(0) + frames);
    }
    return out;
}

// The median over the blocks of the 1 kHz amplitude in each block's first 10 periods.
double toneAmplitude(const std::vector<float>& x, double f)
{
    std::vector<double> perBlock;
    const size_t len = size_t(10.0 * kRate / f);
    for (size_t b = 0; b + kBlock <= x.size(); b += kBlock)
    {
        std::complex<double> sum = 0;
        for (size_t t = 0; t < len; ++t)
            sum += double(x[b + t]) * std::polar(1.0, -2 * M_PI * f * double(t) / kRate);
        perBlock.push_back(std::abs(sum) * 2.0 / double(len));
    }
    if (perBlock.empty())
        return 0.0;
    std::nth_element(perBlock.begin(), perBlock.begin() + long(perBlock.size() / 2), perBlock.end());
    return perBlock[perBlock.size() / 2];
}

// The 1 kHz amplitude over all of x (whole periods).
double wholeTone(const std::vector<float>& x, double f)
{
    std::complex<double> sum = 0;
    for (size_t t = 0; t < x.size(); ++t)
        sum += double(x[t]) * std::polar(1.0, -2 * M_PI * f * double(t) / kRate);
    return x.empty() ? 0.0 : std::abs(sum) * 2.0 / double(x.size());
}

// JUCE's VST3 host keeps the plug-in's component state base64-encoded in an XML chunk.
std::string componentState(juce::AudioPluginInstance& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), int(block.getSize()));
    if (xml == nullptr)
        return {};
    juce::MemoryBlock component;
    component.fromBase64Encoding(xml->getChildElementAllSubText("IComponent", {}));
    return component.toString().toStdString();
}

void setComponentState(juce::AudioPluginInstance& p, const std::string& bytes)
{
    juce::XmlElement xml("VST3PluginState");
    xml.createNewChildElement("IComponent")
        ->addTextElement(juce::MemoryBlock(bytes.data(), bytes.size()).toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    p.setStateInformation(block.getData(), int(block.getSize()));
}

// What the X server shows in a window's area, as a PNG in the working folder.
void snapshotOf(Display* display, juce::Component& window, juce::Point<int> at, int w, int h, const char* name)
{
    XImage* x = XGetImage(display, ::Window(window.getPeer()->getNativeHandle()), at.x, at.y, unsigned(w), unsigned(h),
                          AllPlanes, ZPixmap);
    if (x == nullptr)
        return;
    juce::Image image(juce::Image::RGB, w, h, false);
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < w; ++i)
            image.setPixelAt(i, y, juce::Colour(0xff000000u | uint32_t(XGetPixel(x, i, y) & 0xffffff)));
    XDestroyImage(x);
    auto file = juce::File::getCurrentWorkingDirectory().getChildFile(name);
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
}

class Vst3Host : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const bool withDriver =
            !juce::String(::testing::UnitTest::GetInstance()->current_test_suite()->name()).contains("WithoutDriver");
        stack = new Stack(withDriver);
        // The plug-in's device registry closes the microphone at exit, after this handler's
        // registration in reverse order: the server and the microphone are stopped after it.
        std::atexit([] { delete stack; });
        juceInit = new juce::ScopedJuceInitialiser_GUI();
    }
    static void TearDownTestSuite() { delete juceInit; }
    void SetUp() override { ASSERT_TRUE(stack->error.empty()) << stack->error; }

    static Stack* stack;
    static juce::ScopedJuceInitialiser_GUI* juceInit;
    Watchdog watchdog{150};
};
Stack* Vst3Host::stack = nullptr;
juce::ScopedJuceInitialiser_GUI* Vst3Host::juceInit = nullptr;

class Vst3HostWithoutDriver : public Vst3Host
{};
} // namespace

TEST_F(Vst3Host, ModuleExportsOnlyItsEntryPoints)
{
    const std::string command = std::string("nm -D --defined-only '") + DORVIK_PLUGIN_MODULE + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
    {
        std::string s(line);
        const auto space = s.find_last_of(' ');
        names.insert(s.substr(space + 1, s.find_last_not_of("\n") - space));
    }
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{"GetPluginFactory", "ModuleEntry", "ModuleExit"}));
}

TEST_F(Vst3Host, TypeParametersLayoutsStateAndSound)
{
    juce::String error;
    auto plugin = loadPlugin(error);
    ASSERT_NE(plugin, nullptr) << error;
    EXPECT_EQ(plugin->getName(), "dorvik");

    // Parameters: our "Gain" and the wrapper's bypass.
    const auto& params = plugin->getParameters();
    ASSERT_EQ(params.size(), 2);
    EXPECT_EQ(params[0]->getName(100), "Gain");
    EXPECT_EQ(params[0]->getLabel(), "dB");
    EXPECT_NEAR(params[0]->getDefaultValue(), 0.55f, 1e-4f);
    EXPECT_NEAR(params[0]->getValue(), 0.55f, 1e-4f);
    EXPECT_EQ(params[1]->getName(100), "Bypass");

    using Set = juce::AudioChannelSet;
    for (const auto& set : {Set::mono(), Set::create5point1(), Set::ambisonic(1), Set::stereo()})
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(set);
        layout.outputBuses.add(set);
        EXPECT_TRUE(plugin->setBusesLayout(layout)) << set.getDescription();
        EXPECT_EQ(plugin->getTotalNumOutputChannels(), set.size()) << set.getDescription();
    }

    // The component state starts with our JSON (JUCE appends its own trailer); restored.
    const std::string fresh = componentState(*plugin);
    EXPECT_EQ(fresh.rfind(R"({"LF":80,"beamformer":"Long range","level":1,)", 0), 0u) << fresh;
    const std::string omni =
        R"({"LF":80,"beamformer":"Omnidirectional","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})";
    setComponentState(*plugin, omni);
    pump(50);
    const std::string restored = componentState(*plugin);
    EXPECT_EQ(restored.rfind(omni, 0), 0u) << restored;
    juce::MemoryBlock whole;
    plugin->getStateInformation(whole);
    plugin->setStateInformation(whole.getData(), int(whole.getSize()));
    EXPECT_EQ(componentState(*plugin), restored);
    // Payloads that do not end in JUCE's trailer reach our reader as they are: nothing changes.
    for (std::string bad : {std::string("not json"), std::string("{\"level\":"), std::string(1000, '\xff'),
                            std::string(R"({"level":"nan","LF":-1})")})
        setComponentState(*plugin, bad);
    EXPECT_EQ(componentState(*plugin), restored);

    // Blocks carry the tone at the model's level once the clock locks.
    plugin->prepareToPlay(kRate, kBlock);
    const auto out = play(*plugin, *stack, 2, 600, 200);
    int silentBlocks = 0;
    for (size_t b = 0; b + kBlock <= out.size(); b += kBlock)
        silentBlocks +=
            std::all_of(out.begin() + long(b), out.begin() + long(b + kBlock), [](float v) { return v == 0; });
    EXPECT_NEAR(20 * std::log10(toneAmplitude(out, 1000.0) / kTonePa), 0.0, 1.0)
        << silentBlocks << " of 200 blocks silent";
    plugin->releaseResources();
}

// Hosts split blocks at automation points and loop ends: every length up to the prepared one
// renders. After the first sounding block at most one block is silent, and every 10 ms from
// half a second on carries the tone at the model's level, except within 0.25 s of a cycle the
// microphone's server lost or delayed (the microphone then has a gap that the engine passes on;
// a loaded machine has many) or from 0.25 s before to 1 s after a block this host made late (a
// real host drops out there).
// The median over all windows is the model's level in any case.
TEST_F(Vst3Host, BlockLengthsChangingFromBlockToBlock)
{
    juce::String error;
    auto plugin = loadPlugin(error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_TRUE(stack->xruns->connected());
    for (const char* pattern : {"fixed 512", "512/480", "512/32", "random 64..512"})
    {
        SCOPED_TRACE(pattern);
        std::vector<int> lengths;
        std::mt19937 rng(11);
        for (int64_t frames = 0; frames < int64_t(9.0 * kRate);)
        {
            const std::string p = pattern;
            const size_t i = lengths.size();
            const int n = p == "fixed 512" ? 512 :
                          p == "512/480"   ? (i % 2 == 0 ? 512 : 480) :
                          p == "512/32"    ? (i % 2 == 0 ? 512 : 32) :
                                             64 + int(rng() % 449u);
            lengths.push_back(n);
            frames += n;
        }
        plugin->prepareToPlay(kRate, kBlock);
        std::vector<int64_t> times, hostLate;
        const auto blocks = playLengths(*plugin, *stack, lengths, times, hostLate);
        plugin->releaseResources();
        std::vector<int64_t> disturbances = stack->xruns->xrunTimes();
        for (int64_t t : stack->xruns->missTimes())
            disturbances.push_back(t);
        // Lost or late server cycles disturb 0.25 s either side. A late host block disturbs for
        // longer after it, as the host then makes the blocks it owes at once: a quiet run whose
        // host fell 34 blocks behind went silent 0.37 s after the last late block and was back
        // at the model's level 0.61 s after it.
        auto disturbed = [&](int64_t t) {
            return std::any_of(disturbances.begin(), disturbances.end(),
                               [t](int64_t d) { return std::llabs(t - d) <= 250000000; }) ||
                   std::any_of(hostLate.begin(), hostLate.end(),
                               [t](int64_t d) { return t >= d - 250000000 && t <= d + 1000000000; });
        };

        auto isSilent = [](const std::vector<float>& b) {
            return std::all_of(b.begin(), b.end(), [](float v) { return v == 0; });
        };
        size_t first = 0;
        while (first < blocks.size() && isSilent(blocks[first]))
            ++first;
        ASSERT_LT(first, blocks.size()) << "the clock never locked";
        ASSERT_LT(first * 512, size_t(4.0 * kRate)) << "locked within 4 s";
        int silentAfter = 0, explained = 0;
        std::string where;
        std::vector<float> joined;
        std::vector<int64_t> frameTimes; // the time of each joined frame's block
        for (size_t b = first; b < blocks.size(); ++b)
        {
            if (isSilent(blocks[b]))
            {
                if (disturbed(times[b]))
                    ++explained;
                else
                {
                    ++silentAfter;
                    where += " " + std::to_string(b);
                }
            }
            joined.insert(joined.end(), blocks[b].begin(), blocks[b].end());
            frameTimes.insert(frameTimes.end(), blocks[b].size(), times[b]);
        }
        EXPECT_LE(silentAfter, 1) << "first sounding block " << first << ", silent:" << where;
        double lowest = 0.0, highest = 0.0;
        size_t windows = 0, skipped = 0, outside = 0, episodes = 0;
        int64_t lastOutside = std::numeric_limits<int64_t>::min(), episodeStart = 0, longestEpisode = 0;
        std::vector<double> levels;
        for (size_t at = size_t(0.5 * kRate); at + 480 <= joined.size(); at += 480)
        {
            ++windows;
            const std::vector<float> window(joined.begin() + long(at), joined.begin() + long(at + 480));
            const double level = 20 * std::log10(std::max(wholeTone(window, 1000.0), 1e-12) / kTonePa);
            levels.push_back(level);
            if (disturbed(frameTimes[at]) || disturbed(frameTimes[at + 479]))
            {
                ++skipped;
                continue;
            }
            lowest = std::min(lowest, level);
            highest = std::max(highest, level);
            if (std::abs(level) > 1.0)
            {
                ++outside;
                // Windows outside within 0.25 s of the previous one belong to its episode.
                if (lastOutside == std::numeric_limits<int64_t>::min() || frameTimes[at] - lastOutside > 250000000)
                {
                    ++episodes;
                    episodeStart = frameTimes[at];
                }
                lastOutside = frameTimes[at + 479];
                longestEpisode = std::max(longestEpisode, lastOutside - episodeStart);
                int64_t nearest = std::numeric_limits<int64_t>::max();
                for (const auto* list : {&disturbances, &hostLate})
                    for (int64_t d : *list)
                        nearest = std::min<int64_t>(nearest, std::llabs(frameTimes[at] - d));
                std::printf("%s: window at %.3f s reads %+.2f dB, %.3f s from the nearest disturbance\n", pattern,
                            double(frameTimes[at] - times.front()) * 1e-9, level, double(nearest) * 1e-9);
            }
        }
        ASSERT_FALSE(levels.empty());
        std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
        EXPECT_NEAR(levels[levels.size() / 2], 0.0, 1.0) << "median of " << windows << " windows";
        // A cycle the server ran late for the microphone's client alone is not seen by the test's
        // own client (xruns are counted server-wide, not placed in time), and the effect of
        // a seen disturbance reaches further than 0.25 s now and then (a loaded run showed three
        // windows off 0.26 to 0.34 s after the nearest): on a loaded machine a stretch of windows
        // away from every seen disturbance can still leave +/-1 dB by any amount. So one such
        // episode (outside windows less than 0.25 s apart) in a hundred windows, rounded up, is
        // allowed; every other window is within it, and an episode lasts at most half a second. A ring read
        // over, a stretch doubled or a block length that renders wrongly recurs through the run
        // as many episodes or one long one, and silence shows in the blocks above.
        EXPECT_LE(episodes, (windows - skipped + 99) / 100)
            << outside << " of " << windows - skipped << " windows outside +/-1 dB in " << episodes << " episodes ("
            << lowest << " to " << highest << " dB), " << skipped << " near a lost or late server cycle";
        EXPECT_LE(longestEpisode, 500000000)
            << "the longest episode outside +/-1 dB lasts " << longestEpisode * 1e-9 << " s";
        const auto inRun = std::count_if(disturbances.begin(), disturbances.end(),
                                         [&](int64_t d) { return d >= times.front() && d <= times.back(); });
        std::printf(
            "%s: tone %+.2f to %+.2f dB in %zu windows (%zu skipped, %zu outside +/-1 dB in %zu episodes), silent "
            "blocks %d (%d near a lost cycle); %ld lost or late server cycles in the run (%d xruns in all), %zu host "
            "blocks late\n",
            pattern, lowest, highest, windows, skipped, outside, episodes, silentAfter, explained, long(inRun),
            stack->xruns->count(), hostLate.size());
    }
}

TEST_F(Vst3Host, EditorOpensAtItsNaturalSizeOnItsBackground)
{
    juce::String error;
    auto plugin = loadPlugin(error);
    ASSERT_NE(plugin, nullptr) << error;
    // The host's editor takes the size the plug-in's view reports before it is attached.
    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    const auto natural = editor->getLocalBounds();
    EXPECT_GT(natural.getWidth(), 600) << natural.toString();
    EXPECT_GT(natural.getHeight(), 300) << natural.toString();
    EXPECT_FALSE(editor->isResizable());

    juce::DocumentWindow window("dorvik", juce::Colours::black, 0, true);
    window.setUsingNativeTitleBar(false);
    window.setTitleBarHeight(0);
    window.setContentNonOwned(editor.get(), true);
    window.setTopLeftPosition(40, 40);
    window.setVisible(true);
    editor->setScaleFactor(2.0f);

    // The plug-in's own window inside the host's, read back from the X server: the editor's
    // background where no child lies (the panels keep 2 pixels from every edge).
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const auto at = window.getLocalPoint(editor.get(), juce::Point<int>());
    const int w = natural.getWidth(), h = natural.getHeight();
    const juce::Point<int> probes[] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {1, h / 2}, {w - 2, h / 2}};
    auto backgroundShown = [&] {
        auto* peer = window.getPeer();
        if (peer == nullptr)
            return false;
        XImage* image = XGetImage(display, ::Window(peer->getNativeHandle()), at.x, at.y, unsigned(w), unsigned(h),
                                  AllPlanes, ZPixmap);
        if (image == nullptr)
            return false;
        bool all = true;
        for (auto p : probes)
            all = all && (XGetPixel(image, p.x, p.y) & 0xffffff) == 0x222222;
        XDestroyImage(image);
        return all;
    };
    while (!backgroundShown()) // the watchdog ends a run where it never shows
        pump(20);
    pump(200);
    EXPECT_TRUE(backgroundShown());
    snapshotOf(display, window, at, w, h, "vst3-editor.png");
    EXPECT_EQ(editor->getLocalBounds(), natural) << "the host's scale request and the attachment keep the size";
    XCloseDisplay(display);

    window.clearContentComponent();
    window.setVisible(false);
    editor.reset(); // tells the plug-in itself
    pump(50);
}

TEST_F(Vst3HostWithoutDriver, BlocksAreSilent)
{
    juce::String error;
    auto plugin = loadPlugin(error);
    ASSERT_NE(plugin, nullptr) << error;
    plugin->prepareToPlay(kRate, kBlock);
    const auto out = play(*plugin, *stack, 2, 100, 50);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    plugin->releaseResources();
}
