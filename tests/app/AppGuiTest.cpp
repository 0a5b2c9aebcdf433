// The running application under X: start-up from its settings, the settings round trip,
// leftovers, commands and windows, the settings window, the device selector and the output
// device changed while audio runs. The output device is a virtual type added by the test.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "app/AppWindows.h"
#include "app/DorvikApplication.h"
#include "app/Processor.h"
#include "app/document/Document.h"
#include "data/files/OverlayFile.h"
#include "data/files/RecordingFile.h"
#include "engine/EngineState.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/VirtualDevice.h"
#include "ui/LookAndFeel.h"
#include "ui/x11/X11Atoms.h"

namespace
{

// Runs the message loop on the calling thread. Timers, asynchronous clicks and change messages are
// delivered while it runs, so a check on their effects needs a pump first.
void pump(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

// Polls a condition while keeping the message loop alive. The default of 5000 ms means up to 250
// pumps of 20 ms; the time spent in the condition itself is not counted.
template <class Condition>
bool pumpUntil(Condition condition, int ms = 5000)
{
    for (int waited = 0; waited < ms; waited += 20)
    {
        if (condition())
            return true;
        pump(20);
    }
    // One last look after the final pump, so a condition met during it still counts.
    return condition();
}

// Copies the pointers out of JUCE's window list, so a caller can delete the alerts while walking
// the result, although each deletion shortens that list.
std::vector<juce::AlertWindow*> alerts()
{
    std::vector<juce::AlertWindow*> result;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* a = dynamic_cast<juce::AlertWindow*>(juce::TopLevelWindow::getTopLevelWindow(i)))
            result.push_back(a);
    return result;
}

template <class T>
int countWindows()
{
    int n = 0;
    // The cast also matches classes derived from T.
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (dynamic_cast<T*>(juce::TopLevelWindow::getTopLevelWindow(i)) != nullptr)
            ++n;
    return n;
}

// One second of a quiet tone on 84 channels: a recording (saved) or a leftover (released).
void writeRecording(const std::string& path, double rate, bool leftover)
{
    // A tenth of the rate: 4800 frames at 48000.
    const int frames = int(rate / 10);
    std::vector<float> samples(size_t(frames) * 84);
    for (int t = 0; t < frames; ++t)
        for (int c = 0; c < 84; ++c)
            samples[size_t(t) * 84 + size_t(c)] = 0.1f * float(std::sin(0.05 * t));
    RecordingFile rec(int(rate), 84);
    dorvik::Metadata m;
    m.deviceCode = 1;
    m.values[0] = 25.0f;
    rec.writeFrames(samples.data(), frames, m);
    // The path is used just for the saved case, so callers wanting a leftover pass an empty one.
    if (leftover)
        rec.release();
    else
        rec.save(path);
}

// A device type with one device that has a control panel and two inputs carrying a tone of
// amplitude 0.5; it counts openings and panel calls, and its panel reports `panelChanges`.
struct PanelCounts
{
    // Atomic, as are the device's running flag and the counters of the virtual device: values may
    // be read from a thread other than the one that changes them.
    std::atomic<int> opens{0}, panels{0};
    bool panelChanges = true;
};

// A stand-alone output and input device whose blocks come from its own thread. open() and close()
// merely track a flag; start() and stop() create and join the thread that calls the callback.
class PanelDevice : public juce::AudioIODevice
{
public:
    PanelDevice(const juce::String& name, PanelCounts& counts) : juce::AudioIODevice(name, "Panel"), counts(counts) {}
    // Joins the thread: destroying a std::thread that is still joinable would terminate the
    // program.
    ~PanelDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {"left", "right"}; }
    juce::StringArray getInputChannelNames() override { return {"in 1", "in 2"}; }
    juce::Array<double> getAvailableSampleRates() override { return {48000.0}; }
    juce::Array<int> getAvailableBufferSizes() override { return {480}; }
    int getDefaultBufferSize() override { return 480; }
    // Accepts whatever channels, rate and block size are asked for; an empty string means success.
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override
    {
        ++counts.opens;
        opened = true;
        return {};
    }
    void close() override
    {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }
    void start(juce::AudioIODeviceCallback* newCallback) override
    {
        // A second start() first ends the running thread, so one thread at most uses the callback.
        stop();
        if (!opened || newCallback == nullptr)
            return;
        // The callback is prepared before the thread exists, so it gets no block before
        // audioDeviceAboutToStart(). callback and running are set before the thread too, because
        // run() reads both at once.
        newCallback->audioDeviceAboutToStart(this);
        callback = newCallback;
        running = true;
        thread = std::thread([this] { run(); });
    }
    void stop() override
    {
        // Makes repeated stops harmless: close(), start() and the destructor all come through
        // here, and join() on a thread that was not started would throw.
        if (!running)
            return;
        running = false;
        // Waits for the block in progress and its 10 ms sleep. After that no block can follow, so
        // audioDeviceStopped() is the last call the callback gets.
        thread.join();
        callback->audioDeviceStopped();
        callback = nullptr;
    }
    bool isPlaying() override { return running; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 480; }
    double getCurrentSampleRate() override { return 48000.0; }
    int getCurrentBitDepth() override { return 32; }
    // A bit mask: 3 sets bits 0 and 1, which are both channels.
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 3; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
    bool hasControlPanel() const override { return true; }
    // The result tells the caller whether the user changed settings in the panel, which decides if
    // the device has to be restarted.
    bool showControlPanel() override
    {
        ++counts.panels;
        return counts.panelChanges;
    }

private:
    // Feeds the callback until stop() clears running. The output buffers are overwritten by each
    // block and not looked at.
    void run()
    {
        std::vector<float> in(480), left(480), right(480);
        // 480 samples at 48000 Hz hold exactly ten periods of 1000 Hz, so repeating the buffer
        // gives an unbroken tone. Its RMS is 0.5 / sqrt(2), about 0.354.
        for (size_t t = 0; t < in.size(); ++t)
            in[t] = 0.5f * float(std::sin(2.0 * M_PI * 1000.0 * double(t) / 48000.0));
        const float* ins[2] = {in.data(), in.data()};
        float* outs[2] = {left.data(), right.data()};
        while (running)
        {
            callback->audioDeviceIOCallbackWithContext(ins, 2, outs, 2, 480, {});
            // About the length of a 480-sample block at 48 kHz, so blocks arrive at roughly the
            // real pace.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    PanelCounts& counts;
    bool opened = false;
    std::atomic<bool> running{false};
    juce::AudioIODeviceCallback* callback = nullptr;
    std::thread thread;
};

// Offers one fixed device under the same name for input and output, so scanning has nothing to do.
class PanelDeviceType : public juce::AudioIODeviceType
{
public:
    explicit PanelDeviceType(PanelCounts& counts) : juce::AudioIODeviceType("Panel"), counts(counts) {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool) const override { return {"Panel device"}; }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    // Follows JUCE's convention of -1 for no device; anything else is taken for the single entry.
    int getIndexOfDevice(juce::AudioIODevice* device, bool) const override { return device == nullptr ? -1 : 0; }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& output, const juce::String& input) override
    {
        // The caller owns the new device. The input name serves when no output was chosen.
        return new PanelDevice(output.isNotEmpty() ? output : input, counts);
    }

private:
    PanelCounts& counts;
};

// Lies below the working directory and outlives the scratch folder, so the pictures can be looked
// at after a run.
std::filesystem::path snapshotFolder()
{
    auto folder = std::filesystem::current_path() / "snapshots";
    std::filesystem::create_directories(folder);
    return folder;
}

void snapshot(juce::Component& c, const std::string& name)
{
    const juce::Image image = c.createComponentSnapshot(c.getLocalBounds());
    juce::File file((snapshotFolder() / name).string());
    // A FileOutputStream appends to an existing file; without the deletion a second run would
    // leave the old picture in front.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
}

// Runs the application inside a scratch environment. A test may prepare files, call start(), act
// on app and call stop(), and do so several times: the settings file stays between the runs, which
// is how a restart is checked.
class AppGui : public ::testing::Test
{
protected:
    // Runs after a failed ASSERT as well, so the application is shut down before the members below
    // are destroyed.
    void TearDown() override { stop(); }

    // Has to be called before start(). The ASSERT inside ends just this helper, not the calling
    // test.
    void writeSettings(const std::map<juce::String, juce::String>& values)
    {
        std::filesystem::create_directories(env.settingsFile().parent_path());
        juce::PropertiesFile::Options o;
        o.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile file(juce::File(env.settingsFile().string()), o);
        for (const auto& [k, v] : values)
            file.setValue(k, v);
        ASSERT_TRUE(file.save());
    }

    // Opens the file anew, so the values come from the disk and not from the application's memory.
    std::unique_ptr<juce::PropertiesFile> readSettings()
    {
        juce::PropertiesFile::Options o;
        o.storageFormat = juce::PropertiesFile::storeAsXML;
        return std::make_unique<juce::PropertiesFile>(juce::File(env.settingsFile().string()), o);
    }

    void start(juce::StringArray args = {}, int types = 1)
    {
        app = std::make_unique<DorvikApplication>();
        // The virtual types are added before the application starts, so they are there when it
        // picks its output device. A second type, "Virtual B", is added for types above 1.
        app->deviceManager.addAudioDeviceType(std::make_unique<testsupport::VirtualDeviceType>());
        if (types > 1)
            app->deviceManager.addAudioDeviceType(std::make_unique<testsupport::VirtualDeviceType>("Virtual B"));
        app->start(args);
        pump(50);
    }

    // Starts the application (no arguments) and returns the texts of the document messages it
    // showed while starting.
    std::vector<juce::String> startAndCollectMessages()
    {
        std::vector<juce::String> messages;
        // The hook captures the local vector by reference, so it is cleared before the function
        // returns. It does not call the answer function, so a question shown here would stay
        // unanswered.
        Document::messageHook = [&](const Document::Message& m, std::function<void(int)>) {
            messages.push_back(m.text);
        };
        start();
        Document::messageHook = nullptr;
        return messages;
    }

    void stop()
    {
        // Lets a test stop the application itself: the call from TearDown() then finds nothing to
        // do.
        if (app == nullptr)
            return;
        app->shutdown();
        app.reset();
        // Delivers messages that the shutdown left in the queue before the next start or the end
        // of the test.
        pump(20);
    }

    Document* document(size_t i)
    {
        // i must be below the number of open documents; the iterator is moved on without a check.
        auto it = app->documents.begin();
        std::advance(it, i);
        return DorvikApplication::documentOf(it->get());
    }

    std::vector<std::string> titles()
    {
        std::vector<std::string> t;
        for (auto& w : app->documents)
            t.push_back(w->getName().toStdString());
        return t;
    }

    // Null while no device is open, and also when the current device is of another class, such as
    // PanelDevice.
    testsupport::VirtualDevice* device()
    {
        return dynamic_cast<testsupport::VirtualDevice*>(app->deviceManager.getCurrentAudioDevice());
    }

    // The first member, so the X11 atoms are prepared before the JUCE initialiser below runs.
    struct Atoms
    {
        Atoms() { dorvik::prepareX11Atoms(); }
    } atoms;
    // Declared before juce and app: the environment is set up when they start and is removed after
    // they are gone.
    apptest::ScratchEnv env;
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<DorvikApplication> app;
};

} // namespace

// Starts the application once per row with that row's settings file and compares the first output,
// the gain, the window titles, the temporary folder and the notices with the expected values.
TEST_F(AppGui, StartUpTable)
{
    // The rows use the beamformer at index 1, so there must be at least two.
    ASSERT_GE(dorvik::OutputState::numBeamformers(), 2);
    const juce::String b1 = dorvik::OutputState::beamformerNameAt(1);
    // The last orientation, so that a restored value can be told from the default 0 where there is
    // more than one.
    const int last = dorvik::OutputState::numOrientations(1) - 1;
    const juce::String o1 = dorvik::OutputState::orientationName(1, last);
    struct Row
    {
        const char* name;
        std::map<juce::String, juce::String> settings;
        // An orientation of -1 means that the row does not check it.
        int beamformer, orientation;
        float LF, presence, gain;
        bool folderBox;
    };
    const Row rows[] = {
        {"no settings", {}, 0, 0, 80.0f, 8000.0f, 1.0f, false},
        {"both names",
         {{"beamformer", b1}, {"orientation", o1}, {"LF", "120"}, {"Presence_f", "5000"}, {"gain", "0.5"}},
         1,
         last,
         120.0f,
         5000.0f,
         0.5f,
         false},
        {"beamformer alone is not applied", {{"beamformer", b1}}, 0, 0, 80.0f, 8000.0f, 1.0f, false},
        {"unknown beamformer",
         {{"beamformer", "No such"}, {"orientation", o1}, {"LF", "60"}},
         0,
         0,
         60.0f,
         8000.0f,
         1.0f,
         false},
        {"unknown orientation keeps the beamformer",
         {{"beamformer", b1}, {"orientation", "No such"}},
         1,
         -1,
         80.0f,
         8000.0f,
         1.0f,
         false},
        {"a temporary folder that is gone",
         {{"tmpFolder", "/nonexistent/dorvik-gone"}},
         0,
         0,
         80.0f,
         8000.0f,
         1.0f,
         true},
    };
    for (const auto& row : rows)
    {
        // The previous row's stop() may have written the settings; removing them keeps its values
        // out of this row, and the first row needs no file at all.
        std::filesystem::remove(env.settingsFile());
        if (!row.settings.empty())
            writeSettings(row.settings);
        std::vector<std::string> notices;
        // Replaces the notice box, which would otherwise appear on the screen. The hook refers to
        // this row's vector and is cleared right after start().
        DorvikApplication::noticeHook = [&](juce::MessageBoxIconType icon, const juce::String& title,
                                            const juce::String& text) {
            EXPECT_EQ(icon, juce::MessageBoxIconType::InfoIcon);
            notices.push_back(title.toStdString() + ": " + text.toStdString());
        };
        start();
        DorvikApplication::noticeHook = nullptr;
        auto out0 = app->processor->state.getOutput(0);
        EXPECT_EQ(out0->beamformer, row.beamformer) << row.name;
        if (row.orientation >= 0)
        {
            EXPECT_EQ(out0->orientation, row.orientation) << row.name;
        }
        EXPECT_EQ(out0->LF, row.LF) << row.name;
        EXPECT_EQ(out0->presence_f, row.presence) << row.name;
        // The gain passes once through the document fader's scale.
        EXPECT_NEAR(app->gain.load(), row.gain, 0.01f * row.gain) << row.name;
        EXPECT_EQ(titles(), std::vector<std::string>{"New file"}) << row.name;
        // The same for every row: with no folder in the settings, or with one that does not exist,
        // the scratch environment's folder is used.
        EXPECT_EQ(tempDirectory, env.path("tmp").string()) << row.name;
        if (row.folderBox)
            EXPECT_EQ(notices,
                      std::vector<std::string>{"dorvik: Temporary directory is not available, reverting to default"});
        else
            EXPECT_TRUE(notices.empty()) << row.name;
        // The rows that follow would tell little without a device, so this one ends the test.
        ASSERT_NE(device(), nullptr) << row.name;
        stop();
    }
}

// Changes the sound settings and the output device, stops to have them saved, compares the file,
// then starts again and compares the restored state.
TEST_F(AppGui, SettingsRoundTrip)
{
    start();
    const std::string b2 = dorvik::OutputState::beamformerNameAt(2);
    const std::string o2 = dorvik::OutputState::orientationName(2, dorvik::OutputState::numOrientations(2) - 1);
    {
        // The inner block ends out0's life before the application is stopped.
        auto out0 = app->processor->state.getOutput(0);
        out0->setBeamformer(b2);
        out0->setOrientation(o2);
        out0->LF = 40.0f;
        out0->presence_f = 6000.0f;
    }
    app->gain.store(0.25f);
    auto setup = app->deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = "Virtual 96k";
    // An empty string is JUCE's sign of success; the second argument marks the setup as chosen by
    // the user.
    ASSERT_EQ(app->deviceManager.setAudioDeviceSetup(setup, true), "");
    stop();

    auto file = readSettings();
    EXPECT_EQ(file->getValue("beamformer").toStdString(), b2);
    EXPECT_EQ(file->getValue("orientation").toStdString(), o2);
    EXPECT_EQ(file->getDoubleValue("LF"), 40.0);
    EXPECT_EQ(file->getDoubleValue("Presence_f"), 6000.0);
    // The tolerance is one percent of 0.25, for the rounding by the fader's scale.
    EXPECT_NEAR(file->getDoubleValue("gain"), 0.25, 0.0025);
    EXPECT_EQ(file->getValue("tmpFolder").toStdString(), env.path("tmp").string());
    // The device state is an XML document stored as the text of one setting, so it is parsed a
    // second time.
    auto xml = juce::parseXML(file->getValue("audioDeviceState"));
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("DEVICESETUP"));
    EXPECT_EQ(xml->getStringAttribute("audioOutputDeviceName"), "Virtual 96k");

    // Nothing was set by hand this time, so the values below can come just from the saved file.
    start();
    auto out0 = app->processor->state.getOutput(0);
    EXPECT_EQ(out0->beamformerName(), b2);
    EXPECT_EQ(out0->orientationName(), o2);
    EXPECT_EQ(out0->LF, 40.0f);
    EXPECT_EQ(out0->presence_f, 6000.0f);
    // The gain has now been through the scale again, hence twice the tolerance used for the file.
    EXPECT_NEAR(app->gain.load(), 0.25f, 0.005f);
    ASSERT_NE(device(), nullptr);
    EXPECT_EQ(device()->getName(), "Virtual 96k");
}

// Two leftovers open in two windows, and no empty "New file" is added beside them.
TEST_F(AppGui, LeftoversOpenAsRecoveredFiles)
{
    writeRecording("", 48000.0, true);
    writeRecording("", 48000.0, true);
    // Makes sure that both files are recognised before the application looks for them.
    ASSERT_EQ(listRecoverableFiles().size(), 2u);
    start();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Recovered file", "Recovered file"}));
    // A document holding a leftover is not reusable: a file opens in a third window.
    const std::string path = env.path("take1.dorvik").string();
    writeRecording(path, 48000.0, false);
    app->openDocument(path, true);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Recovered file", "Recovered file", "take1.dorvik"}));
}

// A leftover that cannot be read leads to one message and an ordinary empty document, so the
// application does not start without a window.
TEST_F(AppGui, OnlyLeftoverFailsToRecover)
{
    const auto bad = env.path("tmp") / (std::string(kTempFilePrefix) + "broken");
    {
        // Long enough to hold a frame: not a leftover that start-up may remove.
        std::ofstream out(bad);
        // 40 times 15 characters, 600 bytes in all.
        for (int i = 0; i < 40; ++i)
            out << "not a recording";
    }
    ::chmod(bad.c_str(), 0600);
    // The hook has to be in place during start-up, because the message appears while the leftovers
    // are being opened.
    const std::vector<juce::String> messages = startAndCollectMessages();
    EXPECT_EQ(titles(), std::vector<std::string>{"New file"});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].startsWith("Unable to recover file:")) << messages[0];
}

// Leftovers of a kill inside the start of a take (no frame, no saved document behind them) go
// quietly at start-up, with their journals; before, each failed to recover at every start.
TEST_F(AppGui, EmptyLeftoversAreRemovedQuietly)
{
    // Prepares the two kinds of empty leftover: a file of zero bytes, and one closed directly
    // after it was opened for writing, so that no frame follows its header.
    const auto folder = env.path("tmp");
    const auto empty = folder / (std::string(kTempFilePrefix) + "1");
    const auto headerOnly = folder / (std::string(kTempFilePrefix) + "2");
    std::ofstream(empty).close();
    {
        SoundFileHeader h{0, 3, 84, 96000.0f};
        SoundFile* f = soundFileOpen(headerOnly.c_str(), 1, &h);
        ASSERT_NE(f, nullptr);
        soundFileClose(f);
    }
    // The second leftover gets a journal, which must disappear together with it.
    std::ofstream(journalPath(headerOnly.string())).close();
    const std::vector<juce::String> messages = startAndCollectMessages();
    EXPECT_EQ(titles(), std::vector<std::string>{"New file"});
    // On failure the first unexpected message is printed; the conditional avoids reading it from
    // an empty vector.
    EXPECT_EQ(messages.size(), 0u) << (messages.empty() ? juce::String() : messages[0]);
    EXPECT_FALSE(std::filesystem::exists(empty));
    EXPECT_FALSE(std::filesystem::exists(headerOnly));
    EXPECT_FALSE(std::filesystem::exists(journalPath(headerOnly.string())));
}

TEST_F(AppGui, OpenTwoFilesAndTheCommandLine)
{
    const std::string a = env.path("a.dorvik").string(), b = env.path("b.dorvik").string();
    writeRecording(a, 48000.0, false);
    writeRecording(b, 48000.0, false);
    const std::string log = env.path("dbg.txt").string();
    // -dbg F doc: the log's first line, the document in the "New file" window, no recent entry.
    start(juce::StringArray{"-dbg", log.c_str(), a.c_str()});
    // "dbglevel = 1" and its line break are 13 characters.
    EXPECT_EQ(apptest::readText(log).substr(0, 13), "dbglevel = 1\n");
    EXPECT_EQ(titles(), std::vector<std::string>{"a.dorvik"});
    EXPECT_EQ(app->getSettings()->getValue("recent0"), "");
    stop();

    start();
    DorvikApplication::ChooserRequest asked;
    // Takes the place of the file chooser and answers at once with two files, so the documents are
    // open when perform() returns. The request is kept for the checks that follow.
    DorvikApplication::chooserHook = [&](const DorvikApplication::ChooserRequest& r,
                                         DorvikApplication::ChooserDone done) {
        asked = r;
        done({juce::File(a), juce::File(b)});
    };
    app->perform(juce::ApplicationCommandTarget::InvocationInfo(DorvikApplication::cmdOpen));
    DorvikApplication::chooserHook = nullptr;
    EXPECT_EQ(asked.title, "Dorvik");
    EXPECT_EQ(asked.patterns, "*.dorvik");
    EXPECT_TRUE((asked.flags & juce::FileBrowserComponent::canSelectMultipleItems) != 0);
    // Two titles and not three: the first file took over the untouched "New file" window.
    EXPECT_EQ(titles(), (std::vector<std::string>{"a.dorvik", "b.dorvik"}));
    // b was opened last and therefore stands at the top of the recent list.
    EXPECT_EQ(app->getSettings()->getValue("recent0").toStdString(), b);
    EXPECT_EQ(app->getSettings()->getValue("recent1").toStdString(), a);

    // A recent entry opens without reordering the list.
    app->menuItemSelected(0x1000 + 1, 0);
    // Both recent files are open already, yet the chosen one gets a third window.
    EXPECT_EQ(titles().size(), 3u);
    EXPECT_EQ(app->getSettings()->getValue("recent0").toStdString(), b);

    // A cancelled chooser opens nothing.
    DorvikApplication::chooserHook = [](const DorvikApplication::ChooserRequest&, DorvikApplication::ChooserDone done) {
        done({});
    };
    app->cmd_open();
    DorvikApplication::chooserHook = nullptr;
    EXPECT_EQ(titles().size(), 3u);
}

// Invokes each command twice: the second call must destroy the window of the first and show a new
// one, so there is one of each kind at a time.
TEST_F(AppGui, SingleWindowsAreReplaced)
{
    start();
    for (auto id : {DorvikApplication::cmdSettings, DorvikApplication::cmdAbout})
    {
        app->perform(juce::ApplicationCommandTarget::InvocationInfo(id));
        // A SafePointer turns null when its component is deleted, so it can be checked after the
        // window is gone, where a plain pointer could not.
        juce::Component::SafePointer<juce::Component> first(
            id == DorvikApplication::cmdSettings ? static_cast<juce::Component*>(app->settingsWindow.get()) :
                                                   static_cast<juce::Component*>(app->aboutWindow.get()));
        ASSERT_NE(first.getComponent(), nullptr);
        app->perform(juce::ApplicationCommandTarget::InvocationInfo(id));
        EXPECT_EQ(first.getComponent(), nullptr);
    }
    // Rules out an old window that is still on the screen although the application no longer
    // refers to it.
    EXPECT_EQ(countWindows<DorvikApplication::SettingsWindow>(), 1);
    EXPECT_EQ(countWindows<DorvikApplication::AboutWindow>(), 1);
    EXPECT_TRUE(app->settingsWindow->isResizable());
    EXPECT_FALSE(app->aboutWindow->isResizable());
    EXPECT_EQ(app->aboutWindow->getName(), "About");
    EXPECT_EQ(app->settingsWindow->getName(), "Settings");
    auto& content = app->settingsWindow->content();
    EXPECT_EQ(content.getWidth(), 530);
    EXPECT_EQ(content.getHeight(), 710);
    pump(200);
    snapshot(*app->settingsWindow, "settings.png");
    snapshot(*app->aboutWindow, "about.png");

    // Their own close buttons destroy them.
    app->settingsWindow->closeButtonPressed();
    app->aboutWindow->closeButtonPressed();
    // The owning pointers are null again, not left pointing at a closed window.
    EXPECT_EQ(app->settingsWindow, nullptr);
    EXPECT_EQ(app->aboutWindow, nullptr);
}

TEST_F(AppGui, SettingsTemporaryFolder)
{
    start();
    app->perform(juce::ApplicationCommandTarget::InvocationInfo(DorvikApplication::cmdSettings));
    auto& content = app->settingsWindow->content();
    const juce::String first = content.folderButton.getButtonText();
    // The scratch path's length depends on the machine, so the button may show it whole or as its
    // beginning plus "..."; the three dots are dropped before the comparison.
    EXPECT_TRUE(
        first == juce::String(env.path("tmp").string()) ||
        (first.endsWith("...") && juce::String(env.path("tmp").string()).startsWith(first.dropLastCharacters(3))))
        << first;
    EXPECT_EQ(content.folderButton.getWidth(), 250);
    // A folder that fits is shown whole.
    std::filesystem::create_directories("/tmp/dv");
    DorvikApplication::chooserHook = [](const DorvikApplication::ChooserRequest&, DorvikApplication::ChooserDone done) {
        done({juce::File("/tmp/dv")});
    };
    content.chooseTempFolder();
    EXPECT_EQ(content.folderButton.getButtonText(), "/tmp/dv");
    std::filesystem::remove("/tmp/dv");
    // Goes back to the scratch folder, so that the cancelled choice below can be compared with the
    // state from the beginning.
    content.resetTempFolder();

    // A cancelled chooser changes nothing.
    const juce::String before = content.freeSpace.getText();
    DorvikApplication::chooserHook = [](const DorvikApplication::ChooserRequest& r,
                                        DorvikApplication::ChooserDone done) {
        EXPECT_TRUE((r.flags & juce::FileBrowserComponent::canSelectDirectories) != 0);
        // An empty list is what a cancelled chooser returns.
        done({});
    };
    content.chooseTempFolder();
    EXPECT_EQ(tempDirectory, env.path("tmp").string());
    EXPECT_EQ(content.freeSpace.getText(), before);
    EXPECT_EQ(content.folderButton.getButtonText(), first);

    // A long folder: its beginning and "...", saved in the settings at once.
    const auto longFolder = env.path("a-rather-long-folder-name-for-the-temporary-recordings/and-one-more-level-below");
    std::filesystem::create_directories(longFolder);
    DorvikApplication::chooserHook = [&](const DorvikApplication::ChooserRequest&,
                                         DorvikApplication::ChooserDone done) {
        done({juce::File(longFolder.string())});
    };
    content.chooseTempFolder();
    DorvikApplication::chooserHook = nullptr;
    // The choice takes effect at once, without closing the window.
    EXPECT_EQ(tempDirectory, longFolder.string());
    const juce::String shown = content.folderButton.getButtonText();
    EXPECT_TRUE(shown.endsWith("...")) << shown;
    EXPECT_TRUE(juce::String(longFolder.string()).startsWith(shown.dropLastCharacters(3))) << shown;
    // The text is shortened to fit the button; the button does not grow with it.
    EXPECT_EQ(content.folderButton.getWidth(), 250);
    // Read from the disk while the application is still running, so the value was not held back
    // until shutdown.
    EXPECT_EQ(readSettings()->getValue("tmpFolder").toStdString(), longFolder.string());
    snapshot(*app->settingsWindow, "settings-long-folder.png");

    // "reset": TMP, else the platform default.
    env.unset("TMP");
    // The reset above led to the scratch folder while TMP was set. Without the variable it must
    // give the built-in default.
    content.resetTempFolder();
    EXPECT_EQ(tempDirectory, defaultTempDirectory());
    EXPECT_EQ(readSettings()->getValue("tmpFolder").toStdString(), defaultTempDirectory());
    EXPECT_TRUE(content.freeSpace.getText().contains("B (")) << content.freeSpace.getText();
}

// With a single device type there is nothing to choose, so the type box is missing. The test then
// selects a device that fails to open and recovers with one that works.
TEST_F(AppGui, SelectorWithOneType)
{
    start();
    // The two zeros at the front leave no room for inputs; the input meter test passes 0 and 2
    // there.
    dorvik::AudioDeviceSelectorComponent selector(app->deviceManager, 0, 0, 0, 256, false, false, true, false);
    selector.setBounds(0, 0, 500, 450);
    EXPECT_EQ(selector.getDeviceTypeBox(), nullptr);
    auto* panel = selector.getPanel();
    ASSERT_NE(panel, nullptr);
    auto* box = panel->getOutputBox();
    ASSERT_NE(box, nullptr);
    juce::StringArray items;
    for (int i = 0; i < box->getNumItems(); ++i)
        items.add(box->getItemText(i));
    // The order matters below: item ids count from 1, so 2 is "Virtual 96k" and 3 is "Broken".
    EXPECT_EQ(items, (juce::StringArray{"Virtual 48k", "Virtual 96k", "Broken"}));
    EXPECT_EQ(box->getText(), "Virtual 48k");
    // Rows begin where the type box would stand.
    EXPECT_EQ(panel->getY(), 15);
    ASSERT_NE(panel->getSampleRateBox(), nullptr);
    EXPECT_EQ(panel->getSampleRateBox()->getText(), "48000 Hz");
    // 480 samples at 48000 Hz last 10.0 ms.
    EXPECT_EQ(panel->getBufferSizeBox()->getText(), "480 samples (10.0 ms)");
    EXPECT_TRUE(panel->getTestButton()->isEnabled());
    juce::Component holder;
    holder.setSize(500, 450);
    holder.addAndMakeVisible(selector);
    holder.setLookAndFeel(&dorvik::LookAndFeel::getInstance());
    snapshot(holder, "selector.png");
    // Detached again so that holder does not refer to the shared look when it is destroyed.
    holder.setLookAndFeel(nullptr);

    // The synchronous notification tries the device within this call; the pump after it gives the
    // alert time to appear.
    box->setSelectedId(3, juce::sendNotificationSync);
    pump(100);
    bool warned = false;
    for (auto* a : alerts())
        warned = warned || a->getName() == "Error when trying to open audio device!";
    EXPECT_TRUE(warned);
    // Id 0 is a ComboBox without a selection.
    EXPECT_EQ(box->getSelectedId(), 0) << "no device is open";
    EXPECT_EQ(panel->getSampleRateBox(), nullptr);

    box->setSelectedId(2, juce::sendNotificationSync);
    pump(100);
    ASSERT_NE(device(), nullptr);
    EXPECT_EQ(device()->getName(), "Virtual 96k");
    EXPECT_EQ(box->getText(), "Virtual 96k");
    // Removed here so they are not still open in a later test. Deleting inside the loop is fine,
    // since alerts() returned a copy of the list.
    for (auto* a : alerts())
        delete a;
}

TEST_F(AppGui, SelectorWithTwoTypes)
{
    // The second argument adds "Virtual B", which makes the type box appear.
    start({}, 2);
    dorvik::AudioDeviceSelectorComponent selector(app->deviceManager, 0, 0, 0, 256, false, false, true, false);
    selector.setBounds(0, 0, 500, 450);
    ASSERT_NE(selector.getDeviceTypeBox(), nullptr);
    EXPECT_EQ(selector.getDeviceTypeBox()->getNumItems(), 2);
    const int heightBefore = selector.getHeight();
    selector.getDeviceTypeBox()->setSelectedId(2, juce::sendNotificationSync);
    pump(100);
    EXPECT_EQ(app->deviceManager.getCurrentAudioDeviceType(), "Virtual B");
    ASSERT_NE(selector.getPanel(), nullptr);
    // The selector ends below its panel by a quarter row and a full row of 24: 6 + 24 = 30 pixels.
    EXPECT_EQ(selector.getHeight(), selector.getPanel()->getBottom() + 24 / 4 + 24);
    // Both types offer the same kind of controls, so rebuilding the panel must not change the
    // height.
    EXPECT_EQ(selector.getHeight(), heightBefore);
}

// A device with its own control panel gets "Control Panel" and "Reset Device"; a panel that
// reports changed settings restarts the device, one that does not leaves it open. With inputs
// allowed, the input box has a meter that shows the input's level while it shows.
TEST_F(AppGui, SelectorControlPanelResetAndInputMeter)
{
    PanelCounts counts;
    start();
    // Added after the start, so the application comes up with the virtual device and the switch to
    // "Panel" is made explicitly.
    app->deviceManager.addAudioDeviceType(std::make_unique<PanelDeviceType>(counts));
    app->deviceManager.setCurrentAudioDeviceType("Panel", true);
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    app->deviceManager.getAudioDeviceSetup(setup);
    setup.outputDeviceName = setup.inputDeviceName = "Panel device";
    // With the default channels switched off, the mask below applies: 3 opens inputs 0 and 1.
    setup.useDefaultInputChannels = false;
    setup.inputChannels = 3;
    ASSERT_TRUE(app->deviceManager.setAudioDeviceSetup(setup, true).isEmpty());
    pump(50);

    // On the windows' background, as in the settings window.
    struct Backdrop : juce::Component
    {
        void paint(juce::Graphics& g) override
        {
            g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
        }
    } holder;
    holder.setLookAndFeel(&dorvik::LookAndFeel::getInstance());
    holder.setSize(500, 450);
    dorvik::AudioDeviceSelectorComponent selector(app->deviceManager, 0, 2, 0, 256, false, false, true, false);
    selector.setBounds(0, 0, 500, 450);
    holder.addAndMakeVisible(selector);
    // A component counts as showing just when it sits in a visible window, and the checks below
    // depend on isShowing().
    holder.addToDesktop(0);
    holder.setVisible(true);
    auto* panel = selector.getPanel();
    ASSERT_NE(panel, nullptr);
    auto* controlPanel = panel->getControlPanelButton();
    auto* reset = panel->getResetButton();
    ASSERT_NE(controlPanel, nullptr);
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(controlPanel->getButtonText(), "Control Panel");
    EXPECT_EQ(controlPanel->getTooltip(), "Opens the device's own control panel");
    EXPECT_EQ(reset->getButtonText(), "Reset Device");
    EXPECT_TRUE(reset->getTooltip().startsWith("Resets the audio interface - sometimes needed"));
    EXPECT_TRUE(controlPanel->isShowing() && reset->isShowing());
    EXPECT_GE(controlPanel->getY(), panel->getBufferSizeBox()->getBottom()) << "below the buffer sizes";

    // The input meter beside the input box follows the tone (level about 0.35).
    ASSERT_NE(panel->getInputBox(), nullptr);
    auto* meter = panel->getInputLevelMeter();
    ASSERT_NE(meter, nullptr);
    EXPECT_TRUE(meter->isShowing());
    EXPECT_EQ(meter->getY(), panel->getInputBox()->getY());
    EXPECT_GT(meter->getX(), panel->getInputBox()->getRight());
    // Time for several audio blocks and for the meter to pick up their level.
    pump(400);
    EXPECT_GT(meter->getLevel(), 0.1f);
    snapshot(holder, "selector-inputs.png");

    // The panel with changed settings: the device is closed and opened again.
    const int opens = counts.opens.load();
    controlPanel->triggerClick();
    // triggerClick() posts the click as a message, so nothing happens before the loop runs.
    pump(100);
    EXPECT_EQ(counts.panels.load(), 1);
    EXPECT_EQ(counts.opens.load(), opens + 1);
    ASSERT_NE(app->deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE(app->deviceManager.getCurrentAudioDevice()->isOpen());
    // Unchanged: the device stays as it is.
    counts.panelChanges = false;
    // Fetched again, since the restart may have made the selector build a new panel and the old
    // pointer could be stale.
    ASSERT_NE(panel = selector.getPanel(), nullptr);
    ASSERT_NE(panel->getControlPanelButton(), nullptr);
    panel->getControlPanelButton()->triggerClick();
    pump(100);
    EXPECT_EQ(counts.panels.load(), 2);
    EXPECT_EQ(counts.opens.load(), opens + 1);
    // Reset Device restarts it.
    ASSERT_NE(panel = selector.getPanel(), nullptr);
    ASSERT_NE(panel->getResetButton(), nullptr);
    panel->getResetButton()->triggerClick();
    pump(100);
    EXPECT_EQ(counts.opens.load(), opens + 2);
    EXPECT_TRUE(app->deviceManager.getCurrentAudioDevice()->isOpen());

    // Hidden, the meter falls back to silence.
    holder.setVisible(false);
    // The tone is still playing, so a level of exactly zero shows that hiding the meter has
    // switched it off.
    pump(200);
    ASSERT_NE(panel = selector.getPanel(), nullptr);
    ASSERT_NE(panel->getInputLevelMeter(), nullptr);
    EXPECT_EQ(panel->getInputLevelMeter()->getLevel(), 0.0f);
    holder.removeFromDesktop();
    holder.setLookAndFeel(nullptr);
    // counts ends with this test body, while the application lives until TearDown(); the device
    // that refers to it is closed first.
    app->deviceManager.closeAudioDevice();
}

// Monitoring goes on across a change of the output device: the processor must become the new
// device's callback without another command.
TEST_F(AppGui, DeviceChangeWhileMonitoringKeepsTheProcessor)
{
    start();
    Document* doc = document(0);
    ASSERT_NE(doc, nullptr);
    app->setMonitoring(true, doc);
    // More than five blocks show that the device is really running and not just open.
    ASSERT_TRUE(pumpUntil([&] { return device() != nullptr && device()->blocks.load() > 5; }));
    EXPECT_EQ(device()->currentCallback(), app->processor.get());

    auto setup = app->deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = "Virtual 96k";
    ASSERT_EQ(app->deviceManager.setAudioDeviceSetup(setup, true), "");
    // device() can be null or still without a callback during the change, so both are part of the
    // condition.
    ASSERT_TRUE(pumpUntil([&] { return device() != nullptr && device()->currentCallback() == app->processor.get(); }));
    // Taken from the new device. Five further blocks prove that it calls the processor and is not
    // merely attached to it.
    const int64_t blocks = device()->blocks.load();
    ASSERT_TRUE(pumpUntil([&] { return device()->blocks.load() > blocks + 5; }));
    // The processor has been told the new rate, and has not kept 48000.
    EXPECT_EQ(app->processor->deviceRate, 96000.0);

    app->setMonitoring(false, doc);
    EXPECT_FALSE(device()->isPlaying());
}

// The selector's Test button sounds whatever the transport did: before any transport command
// (the manager's own callback plays the device), while the processor plays the device
// (monitoring, silent without a microphone) and after the transport stopped the device.
TEST_F(AppGui, SelectorTestSoundsAfterTransportCommands)
{
    start();
    Document* doc = document(0);
    ASSERT_NE(doc, nullptr);
    app->commandManager.invokeDirectly(DorvikApplication::cmdSettings, false);
    pump(100);
    ASSERT_NE(app->settingsWindow, nullptr);
    // The reference stays valid because the settings window remains open to the end of the test.
    auto& selector = app->settingsWindow->content().selector;
    // A click sounds the device, and the tone ends while the device runs on.
    auto test = [&] {
        // Ends the lambda alone; the panel is fetched for each click because it may have been
        // rebuilt.
        ASSERT_NE(selector.getPanel(), nullptr);
        selector.getPanel()->getTestButton()->triggerClick();
        EXPECT_TRUE(pumpUntil([&] { return device() != nullptr && device()->lastPeak.load() > 0.1f; }))
            << "the Test button is silent";
        EXPECT_TRUE(pumpUntil([&] { return device() != nullptr && device()->lastPeak.load() == 0.0f; }));
    };
    {
        // The lambda's checks fail at the same place in all three cases; the trace names the one
        // that did.
        SCOPED_TRACE("before any transport command");
        test();
    }
    {
        SCOPED_TRACE("while the processor monitors");
        app->setMonitoring(true, doc);
        // The click must come when the processor already owns the device, or this would repeat the
        // first case.
        ASSERT_TRUE(
            pumpUntil([&] { return device() != nullptr && device()->currentCallback() == app->processor.get(); }));
        test();
    }
    {
        SCOPED_TRACE("after the transport stopped the device");
        app->setMonitoring(false, doc);
        // The starting condition of this case: the Test button has to get a stopped device going
        // again.
        ASSERT_FALSE(device()->isPlaying());
        test();
    }
    // The next transport command takes the device back.
    app->setMonitoring(true, doc);
    // The test tone must not leave its own callback behind on the device.
    ASSERT_TRUE(pumpUntil([&] { return device() != nullptr && device()->currentCallback() == app->processor.get(); }));
    app->setMonitoring(false, doc);
}

// Puts frames into two documents and cancels both questions: quitting asks about each of them and
// closes neither.
TEST_F(AppGui, QuitAsksEveryUnsavedDocument)
{
    start();
    app->newDocument();
    for (size_t i = 0; i < 2; ++i)
    {
        Document* doc = document(i);
        std::vector<float> frames(84 * 100, 0.01f);
        dorvik::Metadata m;
        m.deviceCode = 1;
        // documentMutex is held while the recording is written. It is released at the end of each
        // pass, so it is free when quitting looks at the documents.
        std::lock_guard<std::mutex> lock(doc->documentMutex);
        doc->recording.writeFrames(frames.data(), 100, m);
    }
    int prompts = 0;
    Document::messageHook = [&](const Document::Message& m, std::function<void(int)> done) {
        // Counts just messages with three buttons, which is how the question about unsaved work is
        // told from a plain notice.
        if (m.buttons.size() == 3)
            ++prompts;
        if (done)
            done(0); // Cancel: both stay
    };
    app->systemRequestedQuit();
    pump(50);
    Document::messageHook = nullptr;
    // The first Cancel does not spare the second document its question.
    EXPECT_EQ(prompts, 2);
    EXPECT_EQ(app->documents.size(), 2u);
}

// Calls the timer by hand: 29 ticks leave the text alone and the 30th computes it again.
TEST_F(AppGui, FreeSpaceRefreshesEveryThirtiethTick)
{
    start();
    app->perform(juce::ApplicationCommandTarget::InvocationInfo(DorvikApplication::cmdSettings));
    auto& content = app->settingsWindow->content();
    // Stopped before the test pumps any messages, so that no tick of the timer's own disturbs the
    // count.
    content.stopTimer();
    const juce::String before = content.freeSpace.getText();
    // At 96 kHz the same space holds half the time, but the text changes only at a refresh.
    auto setup = app->deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = "Virtual 96k";
    ASSERT_EQ(app->deviceManager.setAudioDeviceSetup(setup, true), "");
    pump(50);
    for (int i = 0; i < 29; ++i)
        content.timerCallback();
    EXPECT_EQ(content.freeSpace.getText(), before);
    content.timerCallback();
    // Expects the text for the new rate; the check after it makes sure that it differs from the
    // old one, so the refresh has been seen.
    EXPECT_EQ(content.freeSpace.getText().toStdString(), freeSpaceText(freeDiskSpace(tempDirectory), 96000.0));
    EXPECT_NE(content.freeSpace.getText(), before);
}
