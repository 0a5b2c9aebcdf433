// The application's tables without a display: command line, debug log, recent files and
// menus, the processor's numbers, gain ramp and channel mapping, the free-space text.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/AppWindows.h"
#include "app/DorvikApplication.h"
#include "app/Processor.h"
#include "engine/EngineState.h"
#include "tests/app/AppTestSupport.h"

namespace
{

// The literals hold UTF-8 bytes, so they go through fromUTF8. Text such as "\xc3\xa4" then becomes
// one character instead of two.
juce::StringArray list(std::initializer_list<const char*> items)
{
    juce::StringArray a;
    for (const char* s : items)
        a.add(juce::String::fromUTF8(s));
    return a;
}

// Wraps each item in angle brackets so that a failed comparison shows where items begin and end:
// {"a b"} gives [<a b>], {"a", "b"} gives [<a><b>], and one empty string gives [<>] where an empty
// list gives [].
std::string show(const juce::StringArray& a)
{
    std::string s = "[";
    for (const auto& x : a)
        s += "<" + x.toStdString() + ">";
    return s + "]";
}

// One application object per test, with its settings in a scratch folder.
class AppTables : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The level and the log stream are static and outlive the application object, so a value
        // left by an earlier test would otherwise leak into this one.
        DorvikApplication::debugLevel = 0;
        if (DorvikApplication::debugLog.is_open())
            DorvikApplication::debugLog.close();
        // Closing a stream does not reset its error bits. A failed open in an earlier test would
        // leave them set.
        DorvikApplication::debugLog.clear();
        app = std::make_unique<DorvikApplication>();
    }
    void TearDown() override
    {
        // The application goes first, while the log stream, the scratch folder and JUCE are still
        // there for its destructor.
        app.reset();
        if (DorvikApplication::debugLog.is_open())
            DorvikApplication::debugLog.close();
    }

    // Members are destroyed in reverse order of declaration, so JUCE has to be declared first: it
    // is up before the application is made and goes down after the other two members.
    juce::ScopedJuceInitialiser_GUI juce;
    apptest::ScratchEnv env;
    std::unique_ptr<DorvikApplication> app;
};

} // namespace

TEST(CommandLine, SplitTable)
{
    struct Row
    {
        const char* name;
        const char* text;
        juce::StringArray expected;
    };
    // The backslash escapes inside quotes as well as outside, which is why the quoted Windows path
    // comes out as C:My Filesa.dorvik. Quotes only switch the meaning of blanks and do not end an
    // argument, so x"a b"y stays one piece.
    const Row rows[] = {
        {"blanks separate", "a b", list({"a", "b"})},
        {"runs of blanks make no empty arguments", "  a   b  ", list({"a", "b"})},
        {"quotes keep blanks", "\"a b\" c", list({"a b", "c"})},
        {"quotes join with the text around", "x\"a b\"y", list({"xa by"})},
        {"a backslash escapes the next byte", "a\\b", list({"ab"})},
        {"two backslashes give one", "a\\\\b", list({"a\\b"})},
        {"an escaped quote is kept", "\\\"a", list({"\"a"})},
        {"a tab is an ordinary byte", "a\tb", list({"a\tb"})},
        {"an unclosed quote runs to the end", "\"unclosed x", list({"unclosed x"})},
        {"a trailing backslash is dropped", "a\\", list({"a"})},
        {"empty quotes make no argument", "\"\" a", list({"a"})},
        {"nothing", "", list({})},
        {"a quoted Windows path loses its backslashes", "\"C:\\My Files\\a.dorvik\"", list({"C:My Filesa.dorvik"})},
        {"UTF-8 passes unchanged", "\xc3\xa4 \xe2\x82\xac", list({"\xc3\xa4", "\xe2\x82\xac"})},
    };
    for (const auto& row : rows)
        EXPECT_EQ(show(DorvikApplication::splitCommandLine(juce::String::fromUTF8(row.text))), show(row.expected))
            << row.name;
}

TEST(CommandLine, JoinedArgumentsSplitBackUnchanged)
{
    // Blanks, quotes and backslashes have a meaning to the splitter and must be escaped or quoted
    // by the join, also at the end of an argument. No case holds an empty argument, because the
    // splitter makes none out of empty quotes.
    const juce::StringArray cases[] = {
        list({"a"}),
        list({"with blank", "two  blanks", " lead", "trail "}),
        list({"tab\there", "quote\"inside", "\"", "back\\slash", "\\", "end\\"}),
        list({"-dbg", "/tmp/log file", "/x/\xc3\xa4\xe2\x82\xac.dorvik"}),
        list({"mixed \\\" \"\\ \t"}),
    };
    for (const auto& args : cases)
        EXPECT_EQ(show(DorvikApplication::splitCommandLine(DorvikApplication::joinCommandLine(args))), show(args));
}

TEST(CommandLine, HandOverMakesPathsAbsolute)
{
    // Relative paths are expected to resolve against the working directory of the process that was
    // given them, so the expected values are built from that directory at run time.
    const juce::String here = juce::File::getCurrentWorkingDirectory().getFullPathName();
    const auto out =
        DorvikApplication::absoluteArguments(list({"a.dorvik", "-dbg", "log.txt", "-dbglevel", "3", "/abs/b.dorvik"}));
    // The value after -dbg is a file and becomes absolute, while the one after -dbglevel is a
    // number and must stay "3". The temporary strings live until the end of the full expression,
    // so their raw pointers are still valid while list copies the text.
    EXPECT_EQ(show(out), show(list({(here + "/a.dorvik").toRawUTF8(), "-dbg", (here + "/log.txt").toRawUTF8(),
                                    "-dbglevel", "3", "/abs/b.dorvik"})));
}

TEST(CommandLine, ParseOptionsTable)
{
    struct Row
    {
        const char* name;
        juce::StringArray args;
        std::map<juce::String, juce::StringArray> options;
        juce::StringArray positional;
    };
    // An option takes the next argument whatever it looks like. In {"-dbg", "-dbglevel", "7"} the
    // second item is used up as the value of -dbg, so 7 is left over as positional and -dbglevel
    // does not appear among the options.
    const Row rows[] = {
        {"log and a document", list({"-dbg", "F", "doc"}), {{"-dbg", list({"F"})}}, list({"doc"})},
        {"a trailing option has an empty list", list({"doc", "-dbg"}), {{"-dbg", list({})}}, list({"doc"})},
        {"a repeated option gathers its values",
         list({"-dbglevel", "3", "x", "-dbglevel", "4"}),
         {{"-dbglevel", list({"3", "4"})}},
         list({"x"})},
        {"a value may look like an option",
         list({"-dbg", "-dbglevel", "7"}),
         {{"-dbg", list({"-dbglevel"})}},
         list({"7"})},
        {"names are case-sensitive", list({"-DBG", "F"}), {}, list({"-DBG", "F"})},
    };
    for (const auto& row : rows)
    {
        // The parser takes options and their values out of the list it is given and leaves the
        // positional arguments behind, so it works on a copy of the constant row.
        auto args = row.args;
        // The number beside each name is how many values that option takes.
        const auto options = DorvikApplication::parseCommandLineOptions(args, {{"-dbg", 1}, {"-dbglevel", 1}});
        EXPECT_EQ(show(args), show(row.positional)) << row.name;
        ASSERT_EQ(options.size(), row.options.size()) << row.name;
        for (const auto& [key, values] : row.options)
        {
            // An ASSERT, because at() on the next line would throw for a missing key.
            ASSERT_TRUE(options.count(key) == 1) << row.name;
            EXPECT_EQ(show(options.at(key)), show(values)) << row.name;
        }
    }
}

TEST_F(AppTables, DebugLogTable)
{
    const std::string log = env.path("log.txt").string();
    // The folder "missing" is not created, so opening a log in it fails.
    const std::string badLog = env.path("missing/log.txt").string();
    struct Row
    {
        const char* name;
        std::vector<std::string> args;
        int level;
        const char* logText; // nullptr: no log file
    };
    // The log text is a single line even when both options are given: with "-dbglevel 3" it reads
    // "dbglevel = 3" and no "dbglevel = 1" comes before it. The level is therefore settled before
    // the line is written. A level only counts with an open log, hence 0 for "-dbglevel 3" alone.
    const Row rows[] = {
        {"-dbg opens the log at level 1", {"-dbg", log}, 1, "dbglevel = 1\n"},
        {"-dbglevel sets the level of an open log", {"-dbg", log, "-dbglevel", "3"}, 3, "dbglevel = 3\n"},
        {"-dbglevel without a log gives level 0", {"-dbglevel", "3"}, 0, nullptr},
        {"a trailing -dbg opens nothing", {"-dbg"}, 0, nullptr},
        {"a log that cannot be opened gives level 0", {"-dbg", badLog}, 0, nullptr},
        {"a level that is not a number is 0", {"-dbg", log, "-dbglevel", "x2"}, 0, "dbglevel = 0\n"},
    };
    for (const auto& row : rows)
    {
        DorvikApplication::debugLevel = 0;
        if (DorvikApplication::debugLog.is_open())
            DorvikApplication::debugLog.close();
        // Removed for each row, after the stream is closed, so that the existence check below
        // cannot be met by the file of the row before.
        std::filesystem::remove(log);
        juce::StringArray args;
        for (const auto& a : row.args)
            args.add(juce::String::fromUTF8(a.c_str()));
        app->handleCommandLine(args);
        EXPECT_EQ(DorvikApplication::debugLevel, row.level) << row.name;
        // The file is read while the stream may still be open, so the line has to be flushed by
        // the time handleCommandLine returns.
        if (row.logText == nullptr)
            EXPECT_FALSE(std::filesystem::exists(log)) << row.name;
        else
            EXPECT_EQ(apptest::readText(log), row.logText) << row.name;
        EXPECT_FALSE(std::filesystem::exists(badLog)) << row.name;
    }
}

// "-dbg" naming a FIFO: the command line is handled at once (no wait for a reader) and gives no
// log, with or without a reader at the other end. A watchdog opens the FIFO for reading after
// 10 s, which lets a blocked open go on, and says so.
TEST_F(AppTables, DebugLogOnAFifoNeverWaits)
{
    const std::string fifo = env.path("log.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The two cases fail in different ways. Without a reader, a plain open for writing blocks and
    // a non-blocking one is refused; with a reader, both succeed, so the FIFO has to be turned
    // down for what it is.
    for (const bool reader : {false, true})
    {
        SCOPED_TRACE(reader ? "with a reader" : "without a reader");
        DorvikApplication::debugLevel = 0;
        // With O_NONBLOCK, opening the read end returns at once although no writer exists yet.
        const int readEnd = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        // Shared between the test thread and the watchdog: handled tells the watchdog to finish,
        // and watchdogFired tells the test that the deadline passed first.
        std::atomic<bool> handled{false}, watchdogFired{false};
        std::thread watchdog([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Polls every 10 ms, so in the normal case the thread ends shortly after the command
            // line is handled and the test does not last the full 10 s.
            while (!handled.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (handled.load())
                return;
            watchdogFired = true;
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            // The read end stays open until the command line has returned. Closing it sooner could
            // make a write into the FIFO raise SIGPIPE and end the whole test program.
            while (!handled.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (fd >= 0)
                ::close(fd);
        });
        app->handleCommandLine(list({"-dbg", fifo.c_str()}));
        // Must be set before the join: the watchdog leaves its loops only when it sees this flag,
        // and would otherwise wait forever after its deadline.
        handled = true;
        watchdog.join();
        EXPECT_FALSE(watchdogFired.load()) << "the command line waited for a reader of the FIFO";
        EXPECT_EQ(DorvikApplication::debugLevel, 0);
        EXPECT_FALSE(DorvikApplication::debugLog.is_open());
        if (readEnd >= 0)
        {
            // A read gives 0 when no writer has the FIFO open and -1 when one has but sent
            // nothing. Only a byte really written gives 1, so "at most 0" covers both quiet cases.
            char byte = 0;
            EXPECT_LE(::read(readEnd, &byte, 1), 0) << "nothing was written into the FIFO";
            ::close(readEnd);
        }
        if (DorvikApplication::debugLog.is_open())
            DorvikApplication::debugLog.close();
    }
}

// A device that only reports its numbers; the processor never starts it.
class NumbersDevice : public juce::AudioIODevice
{
public:
    NumbersDevice(double r, int b) : juce::AudioIODevice("numbers", "test"), rate(r), block(b) {}
    juce::StringArray getOutputChannelNames() override { return {"L", "R"}; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return {rate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {block}; }
    // Kept different from the 512 frames the tests pass as the current size, so the two can be
    // told apart: the log is expected to show 1024, while the clock period comes from 512.
    int getDefaultBufferSize() override { return 1024; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start(juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return false; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return block; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 24; }
    // A bit mask: 3 sets bits 0 and 1, the two outputs named above.
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
    double rate;
    int block;
};

TEST_F(AppTables, DeviceStartWritesTheDebugLogAndConfiguresCapture)
{
    const std::string log = env.path("log.txt").string();
    app->handleCommandLine(list({"-dbg", log.c_str()}));
    // A bound document is needed for a start; monitoring makes it a capture, which never
    // touches the document.
    alignas(16) static char placeholder[16];
    app->activeDocument.store(reinterpret_cast<Document*>(placeholder));
    app->monitoring.store(true);
    NumbersDevice device(48000.0, 512);
    // Called directly, the way an audio device does before its first block, so no sound hardware
    // is needed.
    app->processor->audioDeviceAboutToStart(&device);
    // The placeholder is not a real document, so it is withdrawn before the later steps and the
    // teardown can come across it.
    app->activeDocument.store(nullptr);
    // The first line was written by the command line, the other two by the device start, so the
    // start appends to the log that is already open.
    EXPECT_EQ(apptest::readText(log), "dbglevel = 1\nsample rate = 48000\nblock size  = 1024\n");

    auto& state = app->processor->state;
    // The clock may fall 8192 device frames behind; the ring holds them and a block in
    // microphone frames.
    EXPECT_EQ(state.getOutput(0)->bufferSize, 2 * (8192 + 512) + 128);
    EXPECT_EQ(state.getOutput(0)->oversample, 1);
    // One block in seconds, 512 / 48000.
    EXPECT_NEAR(state.getClock()->pnom, 0.0106667, 1e-6);
    // The 8192 frames the clock may fall behind, in seconds: 8192 / 48000.
    EXPECT_NEAR(state.getClock()->maxDly, 0.170667, 1e-6);
    // The same value as the capture column for 512 frames at 48000 Hz in ConfigurationTable.
    EXPECT_EQ(state.nIntervalBuffer, 47u);
    EXPECT_TRUE(state.start);
    EXPECT_TRUE(state.anyDev);
    app->processor->audioDeviceStopped();
    EXPECT_FALSE(state.start);
}

TEST_F(AppTables, PickedMicrophoneSurvivesPlaybackButNotItsAbsence)
{
    auto& p = *app->processor;
    // No device is started in this test, so the rate the configure calls work with is set by hand.
    p.deviceRate = 48000.0;
    {
        // The token holds the lock for the change of device, and the braces release it before the
        // configure calls run.
        auto token = p.state.lock(p.input);
        p.state.setDevice("B2", false);
    }
    p.configureForFile(512, nullptr);
    // Setting up for a file empties the serial number in the engine state, while the processor
    // keeps the user's pick in pickedSerial. The two must stay separate, or playing a file would
    // lose the pick.
    EXPECT_TRUE(p.state.serialNumber.empty());
    EXPECT_EQ(p.pickedSerial, "B2");
    // The scratch registry lists no microphone, so capture falls back to the first one found.
    p.configureForDevice(512);
    EXPECT_TRUE(p.state.anyDev);
    EXPECT_TRUE(p.state.serialNumber.empty());
    // The fallback leaves the pick alone too, so "B2" is still remembered although it was not
    // found.
    EXPECT_EQ(p.pickedSerial, "B2");
}

TEST(ProcessorNumbers, ConfigurationTable)
{
    struct Row
    {
        int block;
        double rate;
        int64_t bufferSize;
        int capture, playback;
    };
    // Buffer sizes match the larger of 16 blocks and a twentieth of a second: 16 * 512 = 8192
    // beats 2400, but 44100 / 20 = 2205 beats 16 * 64 = 1024. Capture intervals match half a
    // second of blocks and playback intervals two seconds, both rounded up: 24000 / 512 = 46.9
    // gives 47, and 88200 / 64 = 1378.1 gives 1379.
    const Row rows[] = {
        {512, 48000.0, 8192, 47, 188},
        {64, 44100.0, 2205, 345, 1379},
        {192, 96000.0, 4800, 250, 1000},
    };
    for (const auto& r : rows)
    {
        const std::string name = std::to_string(r.block) + " @ " + std::to_string(r.rate);
        EXPECT_EQ(DorvikApplication::Processor::outputBufferSize(r.block, r.rate), r.bufferSize) << name;
        EXPECT_EQ(DorvikApplication::Processor::captureIntervals(r.block, r.rate), r.capture) << name;
        EXPECT_EQ(DorvikApplication::Processor::playbackIntervals(r.block, r.rate), r.playback) << name;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Over
    {
        double recording, device;
        int oversample;
    };
    // The factor is a whole number even when the ratio is not: 96000 / 44100 is about 2.18 and
    // gives 2. A device slower than the recording gives 1, and so does an unknown recording rate,
    // given as NaN, which has no defined conversion to an integer.
    for (const auto& o : {Over{44100, 96000, 2}, Over{48000, 96000, 2}, Over{48000, 48000, 1}, Over{96000, 48000, 1},
                          Over{96000, 96000, 1}, Over{nan, 96000, 1}})
        EXPECT_EQ(DorvikApplication::Processor::playbackOversample(o.recording, o.device), o.oversample)
            << o.recording << " on " << o.device;
}

TEST_F(AppTables, GainRamp)
{
    auto& p = *app->processor;
    p.block.assign(4, 1.0f);
    p.lastGain = 1.0f;
    app->gain.store(0.5f);
    p.rampGain(4);
    // From 1.0 to 0.5 over 4 frames is a step of 0.125. The first frame still has the old gain and
    // the last has 0.625, so the target itself is reached at the start of the next block. These
    // values are exact in binary, which allows comparing floats for equality.
    EXPECT_EQ(p.block, (std::vector<float>{1.0f, 0.875f, 0.75f, 0.625f}));
    // Eight samples for 4 frames make two interleaved channels. The previous ramp ended at 0.5, so
    // old and new gain agree and the whole block is flat.
    p.block.assign(8, 1.0f); // two channels
    p.rampGain(4);
    EXPECT_EQ(p.block, std::vector<float>(8, 0.5f));
    // The first block after a configuration takes the target at once.
    p.lastGain = std::numeric_limits<float>::quiet_NaN();
    app->gain.store(2.0f);
    p.block.assign(4, 1.0f);
    p.rampGain(4);
    EXPECT_EQ(p.block, std::vector<float>(4, 2.0f));
}

TEST_F(AppTables, ChannelMapping)
{
    struct Row
    {
        const char* name;
        int beams, deviceChannels;
        std::vector<float> expected; // per device channel: its first sample (channel k of frame 0)
    };
    const Row rows[] = {
        {"mono on stereo plays both", 1, 2, {100, 100}},
        {"mono on one channel", 1, 1, {100}},
        {"mono on four: silence on 1 to 3", 1, 4, {100, 0, 0, 0}},
        {"eight beams on stereo: the first two", 8, 2, {100, 101}},
        {"stereo on four", 2, 4, {100, 101, 0, 0}},
    };
    auto& p = *app->processor;
    const int n = 3;
    for (const auto& row : rows)
    {
        p.block.resize(size_t(row.beams) * n);
        // The block is interleaved by frame. Each value names its place: channel c of frame t is
        // 100 + c + 10 * t, so channel 1 of frame 2 is 121. With at most eight beams no two places
        // share a value, and a swapped channel or frame shows up.
        for (int t = 0; t < n; ++t)
            for (int c = 0; c < row.beams; ++c)
                p.block[size_t(t * row.beams + c)] = float(100 + c + 10 * t);
        juce::AudioBuffer<float> buffer(row.deviceChannels, n);
        // Filled with -1 so that a channel left untouched is told apart from one written with
        // silence. Device buffers may hold old sound, so unused channels have to be cleared.
        for (int k = 0; k < row.deviceChannels; ++k)
            for (int t = 0; t < n; ++t)
                buffer.setSample(k, t, -1.0f);
        p.copyToOutputs(buffer);
        for (int k = 0; k < row.deviceChannels; ++k)
            for (int t = 0; t < n; ++t)
            {
                // An expected 0 means silence in each frame, so the rise of 10 per frame is left
                // out there.
                const float e = row.expected[size_t(k)] == 0 ? 0.0f : row.expected[size_t(k)] + 10.0f * float(t);
                EXPECT_EQ(buffer.getSample(k, t), e) << row.name << " channel " << k << " frame " << t;
            }
    }
}

TEST_F(AppTables, RecentFilesAndMenus)
{
    // Recent files live in the settings and menu items take their names from the command manager,
    // so both are set up before the first menu is built.
    app->openSettings();
    app->commandManager.registerAllCommandsForTarget(app.get());
    // Builds the File menu anew on each call, so it shows the settings as they are at that moment.
    // The menu is held in a local variable because the iterator walks it without owning it.
    auto recentItems = [&] {
        std::vector<std::string> texts;
        auto menu = app->getMenuForIndex(0, "File");
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
            if (it.getItem().text == "Open Recent")
                for (juce::PopupMenu::MenuItemIterator sub(*it.getItem().subMenu); sub.next();)
                    if (!sub.getItem().isSeparator)
                        texts.push_back(sub.getItem().text.toStdString());
        return texts;
    };
    EXPECT_EQ(recentItems(), std::vector<std::string>{"Clear Menu"});

    std::vector<std::string> top;
    auto menu = app->getMenuForIndex(0, "File");
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        EXPECT_FALSE(it.getItem().isSeparator);
        top.push_back(it.getItem().text.toStdString());
    }
    // Document commands appear once a document registers them.
    EXPECT_EQ(top, (std::vector<std::string>{"New", "Open", "Open Recent", "Export all...", "Settings...", "Exit"}));
    std::vector<std::string> help;
    auto helpMenu = app->getMenuForIndex(1, "Help");
    for (juce::PopupMenu::MenuItemIterator it(helpMenu); it.next();)
        help.push_back(it.getItem().text.toStdString());
    EXPECT_EQ(help, (std::vector<std::string>{"Help", "About", "Update firmware..."}));

    // Eight slots exist, recent0 to recent7, newest first. After take1 to take9, take1 has dropped
    // out. Adding take9 again and then plain.dorvik pushes out take2 and take3, which leaves take4
    // in recent7. A repeated file is not merged, so take9 appears twice.
    for (int i = 1; i <= 9; ++i)
        app->addRecentFile("/rec/take" + std::to_string(i) + ".dorvik");
    app->addRecentFile("/rec/take9.dorvik");
    app->addRecentFile("plain.dorvik");
    auto* settings = app->getSettings();
    EXPECT_EQ(settings->getValue("recent0"), "plain.dorvik");
    EXPECT_EQ(settings->getValue("recent1"), "/rec/take9.dorvik");
    EXPECT_EQ(settings->getValue("recent2"), "/rec/take9.dorvik");
    EXPECT_EQ(settings->getValue("recent7"), "/rec/take4.dorvik");
    // The settings hold the full path, while the menu shows only the file name.
    EXPECT_EQ(recentItems(),
              (std::vector<std::string>{"plain.dorvik", "take9.dorvik", "take9.dorvik", "take8.dorvik", "take7.dorvik",
                                        "take6.dorvik", "take5.dorvik", "take4.dorvik", "Clear Menu"}));

    juce::ApplicationCommandTarget::InvocationInfo clear(DorvikApplication::cmdClearMenu);
    EXPECT_TRUE(app->perform(clear));
    for (int i = 0; i < 8; ++i)
    {
        // Clearing keeps the keys and stores empty values in them. The menu has to skip empty
        // entries, as the last check of this test shows.
        EXPECT_TRUE(settings->containsKey("recent" + juce::String(i)));
        EXPECT_EQ(settings->getValue("recent" + juce::String(i)), "");
    }
    EXPECT_EQ(recentItems(), std::vector<std::string>{"Clear Menu"});
}

TEST_F(AppTables, CommandTable)
{
    juce::Array<juce::CommandID> ids;
    app->getAllCommands(ids);
    // Array equality also compares the order, so a command added to the application has to be
    // placed here at the same position.
    EXPECT_EQ(ids, (juce::Array<juce::CommandID>{0x30000, 0x30001, 0x30002, 0x30003, 0x30004, 0x30011, 0x30013, 0x30015,
                                                 0x30010, 0x30016}));
    struct Row
    {
        int id;
        const char* name;
        juce::KeyPress key;
    };
    // JUCE's command modifier is Ctrl on Windows and Linux and the Command key on macOS.
    const auto ctrl = juce::ModifierKeys::commandModifier;
    const Row rows[] = {
        {0x30000, "Settings...", juce::KeyPress('p', ctrl, 0)},
        {0x30001, "About", {}},
        {0x30002, "New", juce::KeyPress('n', ctrl, 0)},
        {0x30003, "Open", juce::KeyPress('o', ctrl, 0)},
        {0x30004, "Clear Menu", {}},
        {0x30010, "Export all...", {}},
        {0x30011, "Help", {}},
        {0x30013, "Exit", juce::KeyPress(juce::KeyPress::F4Key, juce::ModifierKeys::altModifier, 0)},
        {0x30015, "Update firmware...", {}},
        {0x30016, "Debug", {}},
    };
    for (const auto& row : rows)
    {
        juce::ApplicationCommandInfo info(row.id);
        app->getCommandInfo(row.id, info);
        EXPECT_EQ(info.shortName, row.name);
        EXPECT_TRUE(info.description.isEmpty() && info.categoryName.isEmpty()) << row.name;
        EXPECT_EQ(info.flags, 0) << row.name;
        // A default-made KeyPress is not valid, which is how a row says that the command has no
        // shortcut.
        if (row.key.isValid())
            EXPECT_EQ(info.defaultKeypresses, juce::Array<juce::KeyPress>{row.key}) << row.name;
        else
            EXPECT_TRUE(info.defaultKeypresses.isEmpty()) << row.name;
    }
    // "Debug" is registered only; other identifiers are not the application's.
    EXPECT_FALSE(app->perform(juce::ApplicationCommandTarget::InvocationInfo(0x30016)));
    EXPECT_FALSE(app->perform(juce::ApplicationCommandTarget::InvocationInfo(0x30009)));

    juce::String opened;
    // The hook receives the address in place of the system's browser, so the test opens nothing on
    // the screen.
    DorvikApplication::launcherHook = [&](const juce::String& url) { opened = url; };
    EXPECT_TRUE(app->perform(juce::ApplicationCommandTarget::InvocationInfo(0x30011)));
    // The hook is static and its lambda refers to a local variable of this test, so it must be
    // taken out before the test returns.
    DorvikApplication::launcherHook = nullptr;
    EXPECT_TRUE(opened.startsWith("https://") && opened.endsWith("/apphelp")) << opened;
}

TEST(FreeSpace, TextTable)
{
    struct Row
    {
        uint64_t bytes;
        double rate;
        const char* text;
    };
    // Units are decimal, and the time is bytes / (rate * 252), rounded down: 1234567890 / 12096000
    // is 102.06 s, shown as 0:01:42. The unit is chosen before rounding, so 999999 bytes read
    // 1000.00 kB and not 1.00 MB. TB is the largest unit, hence 5000.00 TB, and a rate of 0 gives
    // a time of zero instead of a division by it.
    const Row rows[] = {
        {1234567890ull, 48000.0, "1.23 GB (0:01:42)"},
        {999ull, 48000.0, "999.00  B (0:00:00)"},
        {0ull, 48000.0, "0.00  B (0:00:00)"},
        {5000000000000000ull, 96000.0, "5000.00 TB (57411:04:54)"},
        {5000000000000000ull, 0.0, "5000.00 TB (0:00:00)"},
        {100ull * 3600 * 48000 * 252, 48000.0, "4.35 TB (100:00:00)"},
        {999999ull, 48000.0, "1000.00 kB (0:00:00)"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(freeSpaceText(r.bytes, r.rate), r.text) << r.bytes << " at " << r.rate;
}
