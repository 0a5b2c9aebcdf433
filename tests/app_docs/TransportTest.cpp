// The transport table: every state and command of one document against a device that counts
// its starts, and the moves between two documents.
#include "CountingDevice.h"
#include "DocAppFixture.h"
#include "DocFixtures.h"

#include "app/Processor.h"

using docfix::CountingDevice;
using docfix::DocApp;

namespace
{
using App = DorvikApplication;

class TransportTest : public DocApp
{
protected:
    void SetUp() override
    {
        DocApp::SetUp();
        app->deviceManager.addAudioDeviceType(std::make_unique<docfix::CountingType>());
        app->deviceManager.setCurrentAudioDeviceType("Counting", true);
        device = CountingDevice::current();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(app->deviceManager.getCurrentAudioDevice(), device);
        device->stop();
        docfix::Tone tone;
        docfix::writeRecording(scratch + "/files/t.dorvik", tone);
        ASSERT_TRUE(document(0)->load(scratch + "/files/t.dorvik"));
        device->starts = device->stops = 0;
    }

    void command(Document* d, juce::CommandID id)
    {
        d->perform(juce::ApplicationCommandTarget::InvocationInfo(id));
    }

    CountingDevice* device = nullptr;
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
        {S0, App::cmdPlay, S1, 1, true},      {S0, App::cmdRec, S3, 1, true},
        {S0, App::cmdMonitor, S0M, 1, true},  {S0M, App::cmdMonitor, S0, 0, true},
        {S0M, App::cmdPlay, S1, 1, true},     {S0M, App::cmdRec, S3M, 0, true},
        {S0M, App::cmdStop, S0M, 0, true},    {S0M, App::cmdRew, S0M, 0, true},
        {S1, App::cmdPlay, S0, 0, false},     {S1, App::cmdStop, S0, 0, false},
        {S1, App::cmdFF, S0, 0, false},       {S1, App::cmdRec, S3, 1, true},
        {S1, App::cmdMonitor, S0M, 1, true},  {S3, App::cmdRec, S0, 0, false},
        {S3, App::cmdStop, S0, 0, false},     {S3, App::cmdPlay, S1, 1, true},
        {S3, App::cmdMonitor, S3M, 0, true},  {S3M, App::cmdMonitor, S3, 0, true},
        {S3M, App::cmdRec, S0M, 0, true},     {S3M, App::cmdStop, S0M, 0, true},
        {S3M, App::cmdPlay, S1, 1, true},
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
