// The built VST3 loaded by a host of ours (JUCE's VST3 hosting) on the real stack: a private
// jackd (dummy driver), the simulated microphone with a frontal 1 kHz tone at 94 dB SPL, and the
// dorvikan-asio driver registered in a temporary store (or not, for the silent case). Every
// process is stopped by its pid; a watchdog ends a hung run.
#include "tests/asio/JackFixture.h"
#include "tests/asio/TempFolder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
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
                  std::fprintf(stderr, "watchdog: no end after %d s\n", seconds);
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
        jack_status_t status{};
        pacer = jack_client_open("dorvik-test-pacer", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                 &status, server->name().c_str());
    }
    ~Stack()
    {
        if (pacer != nullptr)
            jack_client_close(pacer);
        microphone.reset(); // stopped by pid
        server.reset();
    }

    asiotest::TempFolder temp{"dorvik-vst3"};
    asiotest::ScopedEnv registry;
    std::unique_ptr<dorvik::testing::JackServer> server;
    std::unique_ptr<dorvik::testing::SimulatedMicrophone> microphone;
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
