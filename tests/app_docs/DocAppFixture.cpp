/*
 * Runs the whole application inside the test process, cut off from the user's own files and from
 * real dialogs. SetUp points the environment at a new scratch folder and installs the hooks before
 * it constructs and starts the application; TearDown undoes this in reverse. Message boxes and
 * file choosers are recorded and answered from queues, and their replies arrive through the
 * message loop, so a test has to pump before it sees the effect.
 */
#include "DocAppFixture.h"
#include "DocFixtures.h"

#include "data/files/OverlayFile.h"

#include <cstdlib>
#include <filesystem>

namespace docfix
{

std::unique_ptr<juce::ScopedJuceInitialiser_GUI> DocApp::juce;

void DocApp::SetUpTestSuite()
{
    juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
}

void DocApp::TearDownTestSuite()
{
    juce.reset();
}

void DocApp::SetUp()
{
    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // X's.
    char pattern[] = "/tmp/dorvik-doc-test.XXXXXX";
    scratch = ::mkdtemp(pattern);
    for (const char* d : {"tmp", "config", "run", "registry", "files"})
        std::filesystem::create_directories(scratch + "/" + d);
    // XDG_RUNTIME_DIR is expected to be accessible to its owner alone.
    std::filesystem::permissions(scratch + "/run", std::filesystem::perms::owner_all);
    ::setenv("TMP", (scratch + "/tmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch + "/run").c_str(), 1);
    ::setenv("DORVIK_REGISTRY", (scratch + "/registry").c_str(), 1);
    savedTemp = tempDirectory;
    tempDirectory = scratch + "/tmp";

    Document::messageHook = [this](const Document::Message& m, std::function<void(int)> done) {
        messages.push_back(m);
        // A box without buttons gets 0 and leaves the queue untouched: with answers {2}, a plain
        // notice gets 0 and the next box with buttons gets 2.
        int answer = 0;
        if (!m.buttons.isEmpty() && !answers.empty())
        {
            answer = answers.front();
            answers.pop_front();
        }
        // Posted rather than called here, so the code that opened the box returns before its reply
        // comes.
        if (done)
            juce::MessageManager::callAsync([done, answer] { done(answer); });
    };
    DorvikApplication::chooserHook = [this](const DorvikApplication::ChooserRequest& r,
                                            DorvikApplication::ChooserDone done) {
        choosers.push_back(r);
        juce::Array<juce::File> results;
        if (!chosen.empty())
        {
            // An empty entry is used up but adds no file, so it cancels just as an empty queue
            // does.
            if (!chosen.front().empty())
                results.add(juce::File(chosen.front()));
            chosen.pop_front();
        }
        juce::MessageManager::callAsync([done, results] { done(results); });
    };
    app = std::make_unique<DorvikApplication>();
    app->start({});
    pump();
}

void DocApp::TearDown()
{
    pump();
    app->shutdown();
    app.reset();
    // Runs what shutdown left in the message queue while the hooks are still set; they capture
    // this fixture and are cleared before it goes.
    pump();
    Document::messageHook = nullptr;
    DorvikApplication::chooserHook = nullptr;
    tempDirectory = savedTemp;
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
}

void DocApp::pump(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

DorvikApplication::DocumentWindow* DocApp::window(int i)
{
    auto it = app->documents.begin();
    std::advance(it, i);
    return it->get();
}

Document* DocApp::document(int i)
{
    return window(i)->getDocument();
}

void DocApp::recordInto(Document& d, int frames)
{
    std::vector<float> f(size_t(frames) * 84);
    // Frames are interleaved, 84 channels each: channel 3 of frame 1 lies at index 87.
    for (int t = 0; t < frames; ++t)
        for (int c = 0; c < 84; ++c)
            f[size_t(t) * 84 + size_t(c)] = ramp(t, c);
    dorvik::Metadata m;
    m.deviceCode = 1;
    // Held for the write and for the new bar length, which is in seconds: 96000 frames at 48 kHz
    // give 2.0.
    std::lock_guard<std::mutex> lock(d.documentMutex);
    d.recording.writeFrames(f.data(), frames, m);
    d.positionBar.setLength(double(d.recording.lengthFrames()) / d.recording.sampleRate());
}

testsupport::VirtualDevice* DocApp::useVirtualDevice(const juce::String& name, int blockSize, bool clocked)
{
    using testsupport::VirtualDeviceType;
    app->deviceManager.addAudioDeviceType(std::make_unique<VirtualDeviceType>(
        name, std::vector<VirtualDeviceType::Model>{{name, 48000.0, blockSize}}, clocked));
    app->deviceManager.setCurrentAudioDeviceType(name, true);
    // Null if the current device is not a virtual one, so callers check the result before use.
    auto* device = dynamic_cast<testsupport::VirtualDevice*>(app->deviceManager.getCurrentAudioDevice());
    if (device != nullptr)
        device->stop();
    return device;
}

} // namespace docfix
