// The transport table: every state and command of one document against a device that counts
// its starts, and the moves between two documents.
#include "../support/VirtualDevice.h"
#include "DocAppFixture.h"
#include "DocFixtures.h"

#include "app/ExportWindow.h"
#include "app/Processor.h"
#include "engine/Inputs.h"

#include <cmath>
#include <cstdio>

using docfix::DocApp;
using testsupport::VirtualDevice;

namespace
{
using App = DorvikApplication;

class TransportTest : public DocApp
{
protected:
    void SetUp() override
    {
        DocApp::SetUp();
        // No audio thread: the transport starts and stops the device, a test drives its blocks.
        device = useVirtualDevice("Counting", 512, false);
        ASSERT_NE(device, nullptr);
        docfix::Tone tone;
        docfix::writeRecording(scratch + "/files/t.dorvik", tone);
        ASSERT_TRUE(document(0)->load(scratch + "/files/t.dorvik"));
        device->starts = device->stops = 0;
    }

    void command(Document* d, juce::CommandID id) { d->perform(juce::ApplicationCommandTarget::InvocationInfo(id)); }

    // One 512-frame block of the output callback into `left` and `right`, as the device's audio
    // thread would run it, with the document's timer ticked every third block.
    void block(Document* d)
    {
        float* outs[2] = {left.data(), right.data()};
        app->processor->audioDeviceIOCallbackWithContext(nullptr, 0, outs, 2, 512,
                                                         juce::AudioIODeviceCallbackContext{});
        if (++blocks % 3 == 0)
            d->timerCallback();
    }

    VirtualDevice* device = nullptr;
    std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);
    int blocks = 0;
};

enum State
{
    S0,
    S0M,
    S1,
    S3,
    S3M
};
const char* const stateNames[] = {"S0", "S0+M", "S1", "S3", "S3+M"};
} // namespace

TEST_F(TransportTest, EveryRowOfTheTable)
{
    struct Row
    {
        State from;
        juce::CommandID command;
        State to;
        int starts;       // device restarts by the command
        bool stillActive; // activeDocument after the command
    };
    const Row rows[] = {
        {S0, App::cmdPlay, S1, 1, true},     {S0, App::cmdRec, S3, 1, true},      {S0, App::cmdMonitor, S0M, 1, true},
        {S0M, App::cmdMonitor, S0, 0, true}, {S0M, App::cmdPlay, S1, 1, true},    {S0M, App::cmdRec, S3M, 0, true},
        {S0M, App::cmdStop, S0M, 0, true},   {S0M, App::cmdRew, S0M, 0, true},    {S1, App::cmdPlay, S0, 0, false},
        {S1, App::cmdStop, S0, 0, false},    {S1, App::cmdFF, S0, 0, false},      {S1, App::cmdRec, S3, 1, true},
        {S1, App::cmdMonitor, S0M, 1, true}, {S3, App::cmdRec, S0, 0, false},     {S3, App::cmdStop, S0, 0, false},
        {S3, App::cmdPlay, S1, 1, true},     {S3, App::cmdMonitor, S3M, 0, true}, {S3M, App::cmdMonitor, S3, 0, true},
        {S3M, App::cmdRec, S0M, 0, true},    {S3M, App::cmdStop, S0M, 0, true},   {S3M, App::cmdPlay, S1, 1, true},
    };
    auto* d = document(0);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(juce::String(stateNames[row.from]) + " " + app->commandManager.getNameOfCommand(row.command));
        // Into the starting state from stopped.
        app->setTransportMode(0, d);
        if (app->monitoring.load())
            app->setMonitoring(false, d);
        if (row.from == S0M || row.from == S3M)
            app->setMonitoring(true, d);
        if (row.from == S1)
            app->setTransportMode(1, d);
        if (row.from == S3 || row.from == S3M)
            app->setTransportMode(3, d);
        const int starts = device->starts;
        command(d, row.command);
        const int mode = row.to == S1 ? 1 : (row.to == S3 || row.to == S3M) ? 3 : 0;
        const bool monitoring = row.to == S0M || row.to == S3M;
        EXPECT_EQ(app->transportMode.load(), mode);
        EXPECT_EQ(app->monitoring.load(), monitoring);
        EXPECT_EQ(device->starts - starts, row.starts);
        EXPECT_EQ(app->activeDocument.load() == d, row.stillActive);
        EXPECT_EQ(d->isTimerRunning(), row.to != S0);
        EXPECT_EQ(device->isPlaying(), row.to != S0);
        EXPECT_EQ(juce::Desktop::isScreenSaverEnabled(), row.to == S0);
    }
    app->setTransportMode(0, d);
    app->setMonitoring(false, d);
}

// An output device that does not start (closed under the application): Rec, Play and Monitor
// stop the transport and tell the user, from stopped and from a running transport.
TEST_F(TransportTest, WithoutARunningDeviceRecPlayAndMonitorStopAndTellTheUser)
{
    struct Row
    {
        State from;
        juce::CommandID command;
        const char* action;
    };
    const Row rows[] = {{S0, App::cmdRec, "record"}, {S0, App::cmdPlay, "play"},  {S0, App::cmdMonitor, "monitor"},
                        {S3, App::cmdPlay, "play"},  {S1, App::cmdRec, "record"}, {S1, App::cmdMonitor, "monitor"}};
    auto* d = document(0);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(juce::String(stateNames[row.from]) + " " + app->commandManager.getNameOfCommand(row.command));
        app->setTransportMode(0, d);
        ASSERT_TRUE(device->open({}, {}, 48000.0, 512).isEmpty());
        if (row.from == S1)
            app->setTransportMode(1, d);
        if (row.from == S3)
            app->setTransportMode(3, d);
        ASSERT_EQ(device->isPlaying(), row.from != S0);
        device->close();
        messages.clear();
        command(d, row.command);
        EXPECT_EQ(app->transportMode.load(), 0);
        EXPECT_FALSE(app->monitoring.load());
        EXPECT_EQ(app->activeDocument.load(), nullptr);
        EXPECT_FALSE(d->isTimerRunning());
        EXPECT_FALSE(device->isPlaying());
        EXPECT_TRUE(juce::Desktop::isScreenSaverEnabled());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, juce::String("Unable to ") + row.action +
                                        ": the audio output device \"Counting\" could not be started. Choose an "
                                        "output device in File > Settings...");
    }
}

TEST_F(TransportTest, PlayWithoutLengthDoesNothingAndRewFFMoveTheBar)
{
    auto* d = document(0);
    app->newDocument();
    auto* empty = document(1);
    command(empty, App::cmdPlay);
    EXPECT_EQ(app->transportMode.load(), 0);
    EXPECT_EQ(device->starts, 0);

    command(d, App::cmdFF);
    EXPECT_NEAR(d->positionBar.getPosition(), 2.0, 0.01);
    EXPECT_EQ(d->recording.positionFrames(), d->recording.lengthFrames());
    command(d, App::cmdRew);
    EXPECT_EQ(d->positionBar.getPosition(), 0.0);
    EXPECT_EQ(d->recording.positionFrames(), 0);
    EXPECT_EQ(app->transportMode.load(), 0);
}

TEST_F(TransportTest, AnotherDocumentTakesTheTransport)
{
    auto* a = document(0);
    app->newDocument();
    auto* b = document(1);
    ASSERT_TRUE(b->load(scratch + "/files/t.dorvik"));

    // A plays; Play on B moves the binding and restarts the device for B.
    app->setTransportMode(1, a);
    const int starts = device->starts;
    app->setTransportMode(1, b);
    EXPECT_EQ(app->activeDocument.load(), b);
    EXPECT_FALSE(a->isTimerRunning());
    EXPECT_TRUE(b->isTimerRunning());
    EXPECT_EQ(device->starts - starts, 1);
    EXPECT_TRUE(b->transportBound);
    EXPECT_FALSE(a->transportBound);
    app->setTransportMode(0, b);

    // A records; Monitor on B only makes output 0 audible: the recording keeps A and its timer.
    app->setTransportMode(3, a);
    const int before = device->starts;
    app->setMonitoring(true, b);
    EXPECT_EQ(app->activeDocument.load(), a);
    EXPECT_TRUE(a->isTimerRunning());
    EXPECT_EQ(app->transportMode.load(), 3);
    EXPECT_TRUE(app->monitoring.load());
    EXPECT_EQ(device->starts, before);
    app->setMonitoring(false, b);
    EXPECT_EQ(app->activeDocument.load(), a);
    EXPECT_TRUE(a->isTimerRunning());
    EXPECT_TRUE(device->isPlaying());
    app->setTransportMode(0, a);
    EXPECT_FALSE(device->isPlaying());
}

// Playback driven block by block as the device's audio thread would, with the document's timer
// ticked every third block: the tone at the export's level, silence while the bar is held,
// playback from the release point, and the stop at the end.
TEST_F(TransportTest, PlaybackPlaysDragsSeeksAndStopsAtTheEnd)
{
    auto* d = document(0);
    app->setTransportMode(1, d);
    ASSERT_EQ(app->transportMode.load(), 1);
    ASSERT_TRUE(device->isPlaying());
    auto& proc = *app->processor;
    auto rms = [&](int n) {
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
        {
            block(d);
            for (float v : left)
                sum += double(v) * double(v);
        }
        return std::sqrt(sum / (512.0 * n));
    };
    rms(20); // past the start
    const double playing = rms(40);
    EXPECT_GT(playing, 1e-4);

    // The level of the same recording exported at the same rate.
    chosen = {scratch + "/files/t.wav"};
    d->export_();
    pump(100);
    ASSERT_FALSE(app->exportWindows.empty());
    auto* w = app->exportWindows.back().get();
    for (int i = 0; i < 600 && !w->done.load(); ++i)
        pump(20);
    const auto exported = docfix::readSound(scratch + "/files/t.wav");
    double sum = 0.0;
    for (int64_t t = 24000; t < 72000; ++t)
        sum += double(exported.samples[size_t(t * exported.channels)]) *
               double(exported.samples[size_t(t * exported.channels)]);
    EXPECT_NEAR(20.0 * std::log10(playing / std::sqrt(sum / 48000.0)), 0.0, 0.5);

    // Held: silence and no progress.
    d->positionBar.draggingChanged(true);
    d->positionBar.dragging = true;
    const double held = proc.playPosition.load();
    EXPECT_EQ(rms(10), 0.0);
    EXPECT_EQ(proc.playPosition.load(), held);
    // Released at 0.5 s: playback goes on from there.
    d->positionBar.setPosition(0.5);
    d->seek();
    d->positionBar.dragging = false;
    d->positionBar.draggingChanged(false);
    block(d);
    EXPECT_NEAR(proc.playPosition.load(), 0.5 * 48000.0 + 512.0, 600.0);
    EXPECT_GT(rms(30), 1e-4);

    // To the end: the timer stops the transport.
    for (int i = 0; i < 400 && app->transportMode.load() == 1; ++i)
        block(d);
    EXPECT_EQ(app->transportMode.load(), 0);
    EXPECT_FALSE(d->isTimerRunning());
    EXPECT_EQ(app->activeDocument.load(), nullptr);
}

// A seek during playback: what follows is the recording at the new time from the first block
// on (a click at 3.0 s heard as loud as when playback starts at 2.9 s), and playback ends when
// the recording does.
TEST_F(TransportTest, SeekDuringPlaybackPlaysTheNewPositionAndEndsOnTime)
{
    docfix::Tone click;
    click.seconds = 4.0;
    click.frequency = 0.0;
    click.clickAt = 3.0;
    docfix::writeRecording(scratch + "/files/click.dorvik", click);
    auto* d = document(0);
    ASSERT_TRUE(d->load(scratch + "/files/click.dorvik"));
    auto& proc = *app->processor;
    // The largest sample of the next 0.3 s (28 blocks).
    auto peak = [&] {
        float p = 0.0f;
        for (int i = 0; i < 28; ++i)
        {
            block(d);
            for (float v : left)
                p = std::max(p, std::abs(v));
        }
        return p;
    };

    // Played from 2.9 s: the click.
    d->positionBar.setPosition(2.9);
    app->setTransportMode(1, d);
    const float reference = peak();
    ASSERT_GT(reference, 0.01f);
    app->setTransportMode(0, d);

    // Played from 0.5 s and sought to 2.9 s while it plays.
    d->positionBar.setPosition(0.5);
    app->setTransportMode(1, d);
    for (int i = 0; i < 20; ++i)
        block(d);
    EXPECT_LT(peak(), 0.1f * reference) << "silence before the click";
    d->positionBar.draggingChanged(true);
    d->positionBar.dragging = true;
    d->positionBar.setPosition(2.9);
    d->seek();
    d->positionBar.dragging = false;
    d->positionBar.draggingChanged(false);
    auto* file = dynamic_cast<dorvik::FileInput*>(dorvik::loadInput(proc.input).get());
    ASSERT_NE(file, nullptr);
    block(d);
    const double at = proc.playPosition.load();
    EXPECT_NEAR(at, 2.9 * 48000.0 + 512.0, 1.0) << "the first block after the seek";
    EXPECT_NEAR(double(file->reader.getPosition()), at, 600.0) << "the file input reads there too";
    const float heard = peak();
    EXPECT_NEAR(20.0 * std::log10(heard / reference), 0.0, 1.0)
        << "peak " << heard << " after the seek, " << reference << " when played from there";

    // The rest of the recording, 1.1 s - 0.3 s after the click's window: about 75 blocks.
    int more = 0;
    while (app->transportMode.load() == 1 && more < 400)
    {
        block(d);
        ++more;
    }
    EXPECT_EQ(app->transportMode.load(), 0);
    const double end = 29.0 + double(more);
    std::printf("playback ended %d blocks after the seek's click window (%.3f s of the 1.1 s left)\n", more,
                (end * 512.0) / 48000.0);
    EXPECT_NEAR((end * 512.0) / 48000.0, 1.1, 0.1) << "blocks from the seek to the end of playback";
}
