// Export rendering without a window: the rate paths, the flushed end, gain and level text,
// cancel, failures (targets, file-size limit), refusal and two exports in parallel.
#include "app/ExportRender.h"
#include "../files/TestDir.h"
#include "DocFixtures.h"
#include "app/document/DocumentOutputs.h"

#include "data/files/RecordingFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

using namespace dorvik;

namespace
{

// Output 0 as the application makes it, with the documents' outputs 1 and 2 beside it.
InputState appState(const char* beamformer = "Omnidirectional")
{
    InputState s("", true);
    auto out0 = s.addOutput(0);
    out0->setBeamformer(beamformer);
    // LF and presence differ from the 0 that the documents' outputs have, so these exports run
    // with both filters set.
    out0->LF = 80.0f;
    out0->presence_f = 8000.0f;
    s.addClock();
    addDocumentOutputs(s);
    return s;
}

// An open recording together with the mutex that its exports share. Jobs hold pointers to both, so
// a Doc has to outlive each run that uses it.
struct Doc
{
    explicit Doc(const std::string& path)
    {
        rec.openFile(path);
        // In seconds, from the double quotient: 96000 frames at 48 kHz give 2.0.
        length = double(rec.lengthFrames()) / rec.sampleRate();
    }
    ExportJobSpec job(const std::string& target, float gain = 1.0f)
    {
        ExportJobSpec j;
        j.recording = &rec;
        j.documentMutex = &mutex;
        j.gain = gain;
        j.lengthSeconds = length;
        j.target = target;
        return j;
    }
    RecordingFile rec;
    std::mutex mutex;
    double length = 0.0;
};

// What the caller and the export share during a run. The sink is bound to the atomics and captures
// `this`, so the object must stay where it is until the run is over; the atomics also rule out
// copying it.
struct ExportRun
{
    std::atomic<bool> done{false};
    std::atomic<float> peak{0.0f};
    std::atomic<double> progress{0.0};
    // Guards reports while the export may add to them. The tests read the list after the run,
    // without the lock.
    std::mutex m;
    std::vector<std::string> reports;
    ExportSink sink{done, peak, progress, [this](const std::string& s) {
                        std::lock_guard<std::mutex> l(m);
                        reports.push_back(s);
                    }};
};

// A scratch folder for one test, recordings written into it, and exports of them through
// output 0 as the application makes it.
class ExportRender : public ::testing::Test
{
protected:
    // Writes `tone` as the recording `name` in the folder; returns its path.
    std::string record(const std::string& name, const docfix::Tone& tone = {})
    {
        const std::string path = dir.file(name);
        docfix::writeRecording(path, tone);
        return path;
    }
    static void render(const std::vector<ExportJobSpec>& jobs, ExportRun& run, float deviceRate = 48000.0f,
                       const char* beamformer = "Omnidirectional")
    {
        // Returns when the jobs are finished or cancelled, so callers can look at the files and
        // the run right after it.
        runExport(appState(beamformer), deviceRate, jobs, run.sink);
    }

    TestDir dir;
};
using ExportRenderConcurrency = ExportRender;

// Root mean square over all channels of the frames [from, to), cut to what the file holds. An
// empty range gives 0, not a division by zero.
double rmsOf(const docfix::SoundInfo& s, int64_t from, int64_t to)
{
    double sum = 0.0;
    int64_t n = 0;
    for (int64_t t = std::max<int64_t>(from, 0); t < std::min(to, s.frames); ++t)
        for (int c = 0; c < s.channels; ++c, ++n)
            sum += double(s.samples[size_t(t * s.channels + c)]) * double(s.samples[size_t(t * s.channels + c)]);
    return n > 0 ? std::sqrt(sum / double(n)) : 0.0;
}

} // namespace

TEST_F(ExportRender, RatePathsGiveEveryRecordedFrameAtTheDeviceRate)
{
    struct Row
    {
        const char* name;
        double recRate;
        float deviceRate;
    };
    // The steps are recorded rate over device rate, doubled first where oversampled: 2 * 44100 /
    // 48000 = 1.8375, while 2 * 48000 / 96000 = 1 needs no interpolation and is direct.
    const Row rows[] = {
        {"48k on 48k: direct", 48000.0, 48000.0f},
        {"96k on 48k: step 2", 96000.0, 48000.0f},
        {"44.1k on 48k: oversampled, step 1.8375", 44100.0, 48000.0f},
        {"48k on 96k: oversampled, direct", 48000.0, 96000.0f},
        {"no device: the recording's rate", 44100.0, 0.0f},
    };
    // 0 means not set yet. The first row fills it and the later rows are compared with that level.
    double firstMid = 0.0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        docfix::Tone tone;
        tone.rate = row.recRate;
        tone.frequency = 1000.0;
        tone.amplitude = 0.2;
        Doc doc(record("src.dorvik", tone));
        ExportRun run;
        const std::string target = dir.file("out.wav");
        render({doc.job(target)}, run, row.deviceRate);
        EXPECT_TRUE(run.done.load());
        EXPECT_TRUE(run.reports.empty()) << (run.reports.empty() ? "" : run.reports[0]);
        EXPECT_DOUBLE_EQ(run.progress.load(), 1.0);
        const float R = row.deviceRate > 0.0f ? row.deviceRate : float(row.recRate);
        const auto info = docfix::readSound(target);
        ASSERT_TRUE(info.ok);
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.rate, R);
        EXPECT_EQ(info.sampleCode, 5);
        // The tone lasts 2 s, so 96000 frames at 48 kHz, and with the allowed tail at most 100800.
        const double expected = 2.0 * double(R);
        EXPECT_GE(double(info.frames), expected);
        EXPECT_LE(double(info.frames), expected + 0.1 * double(R)); // the filter tail, no more
        // A steady tone through the middle, at the level the peak reports.
        const double mid = rmsOf(info, int64_t(0.5 * R), int64_t(1.5 * R));
        // Taken from 0.5 s to 1.5 s, away from the filters' start and tail. The bound rules out
        // silence, which would also make the ratio below meaningless.
        EXPECT_GT(mid, 0.001);
        if (firstMid == 0.0)
            firstMid = mid;
        EXPECT_NEAR(20.0 * std::log10(mid / firstMid), 0.0, 0.5); // same level on every path
        float fileMax = 0.0f;
        for (float v : info.samples)
            fileMax = std::max(fileMax, std::fabs(v));
        // Equal without tolerance: the reported peak has to be that of the samples as written,
        // after gain and conversion.
        EXPECT_EQ(run.peak.load(), fileMax);
        // The recording's position is left where it was.
        EXPECT_EQ(doc.rec.positionFrames(), 0);
        // The full list shows that no temporary file is left beside the target.
        EXPECT_EQ(docfix::listFolder(dir.path()), (std::vector<std::string>{"out.wav", "src.dorvik"}));
    }
}

TEST_F(ExportRender, AClickInTheLastFiveMillisecondsReachesTheFile)
{
    for (double rate : {48000.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        docfix::Tone tone;
        tone.rate = rate;
        tone.frequency = 0.0;
        // 4 ms before the end, or frame 95808 of 96000 at 48 kHz. An export that stopped with the
        // last input frame, without flushing its filters, would lose it.
        tone.clickAt = 2.0 - 0.004;
        Doc doc(record("click.dorvik", tone));
        ExportRun run;
        render({doc.job(dir.file("click.wav"))}, run);
        const auto info = docfix::readSound(dir.file("click.wav"));
        ASSERT_TRUE(info.ok);
        float early = 0.0f, late = 0.0f;
        // The output runs at 48 kHz for both recordings, so 1.9 s is frame 91200. The conditional
        // picks which of the two maxima is updated.
        for (int64_t t = 0; t < info.frames; ++t)
            (t < int64_t(1.9 * 48000.0) ? early : late) =
                std::max(t < int64_t(1.9 * 48000.0) ? early : late, std::fabs(info.samples[size_t(t)]));
        EXPECT_GT(late, 0.01f);
        // A factor of 100 is 40 dB: the click stands clear of whatever comes before it.
        EXPECT_GT(late, 100.0f * early);
    }
}

TEST_F(ExportRender, GainAndLevelText)
{
    Doc doc(record("a.dorvik"));
    ExportRun run;
    // 10^(-9999 / 20) is far below the smallest float, so the gain is exactly 0. The file still
    // gets all its frames.
    render({doc.job(dir.file("a.wav"), exportGain(-9999.0))}, run);
    const auto info = docfix::readSound(dir.file("a.wav"));
    ASSERT_TRUE(info.ok);
    EXPECT_GT(info.frames, 0);
    EXPECT_TRUE(std::all_of(info.samples.begin(), info.samples.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(run.peak.load(), 0.0f);
    EXPECT_EQ(maxLevelText(run.peak.load()), "");

    EXPECT_EQ(exportGain(0.0), 1.0f);
    EXPECT_NEAR(exportGain(-20.0), 0.1f, 1e-6f);
    // 20 * log10(0.5) is -6.02 and is shown as -6. Full scale shows its sign as +0, while a peak
    // of 0 above has no level and gives no text.
    EXPECT_EQ(maxLevelText(0.5f), "Max level: -6 dBFS");
    EXPECT_EQ(maxLevelText(1.0f), "Max level: +0 dBFS");
    EXPECT_EQ(maxLevelText(2.0f), "Max level: +6 dBFS");
}

TEST_F(ExportRender, CancelInTheSecondJobKeepsTheFirstAndTouchesNeitherTarget)
{
    record("one.dorvik");
    // Ten minutes of sound give the second job enough work for the cancel to arrive while it runs;
    // the sparse file makes that cheap to set up.
    docfix::writeSparseRecording(dir.file("long.dorvik"), 48000.0, 600.0);
    record("three.dorvik");
    const std::vector<unsigned char> old2 = {'o', 'l', 'd'};
    // An existing target with known bytes, so a cancelled job that had already opened or replaced
    // it would be noticed.
    writeAll(dir.file("two.wav"), old2);
    Doc one(dir.file("one.dorvik")), two(dir.file("long.dorvik")), three(dir.file("three.dorvik"));
    ExportRun run;
    // Progress is weighted by length: the first job ends at 2 / 604, about 0.0033.
    const double share = one.length / (one.length + two.length + three.length);
    std::thread canceller([&] {
        // The extra 0.001 is about 0.6 s into the long recording, so the first job is surely
        // finished. Testing done as well ends the thread if the export gets there first.
        while (run.progress.load() <= share + 0.001 && !run.done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The flag that reports the end also asks for it: setting it from outside cancels the
        // export.
        run.done.store(true);
    });
    render({one.job(dir.file("one.wav")), two.job(dir.file("two.wav")), three.job(dir.file("three.wav"))}, run);
    canceller.join();
    EXPECT_TRUE(docfix::readSound(dir.file("one.wav")).frames >= 96000);
    EXPECT_EQ(docfix::bytesOf(dir.file("two.wav")), old2);
    EXPECT_FALSE(docfix::fileExists(dir.file("three.wav")));
    EXPECT_EQ(docfix::listFolder(dir.path()),
              (std::vector<std::string>{"long.dorvik", "one.dorvik", "one.wav", "three.dorvik", "two.wav"}));
    // A cancel is the user's wish and no failure, so nothing is reported.
    EXPECT_TRUE(run.reports.empty());
}

TEST_F(ExportRender, FailedJobsAreReportedAndTheOthersRun)
{
    Doc doc(record("a.dorvik"));
    ExportRun run;
    auto refused = doc.job(dir.file("a.dorvik"));
    // A job with a refusal is reported with this text and not rendered. Its target here is its own
    // recording, which must survive.
    refused.refusal = "the target is an open document";
    auto early = doc.job(dir.file("early.wav"));
    early.lengthSeconds = 3.0; // longer than what the recording holds now
    // The one job that can succeed comes last, so it shows that none of the three failures before
    // it stops the run.
    render({doc.job(dir.file("missing/x.wav")), refused, early, doc.job(dir.file("b.wav"))}, run);
    ASSERT_EQ(run.reports.size(), 3u);
    EXPECT_EQ(run.reports[0], "x.wav: Unable to create file");
    EXPECT_EQ(run.reports[1], "a.dorvik: the target is an open document");
    // Looks for the beginning only, as the message may go on after it.
    EXPECT_NE(run.reports[2].find("early.wav: the recording ended early"), std::string::npos);
    EXPECT_TRUE(docfix::readSound(dir.file("b.wav")).frames >= 96000);
    EXPECT_TRUE(docfix::readSound(dir.file("a.dorvik")).channels == 84); // untouched
    EXPECT_TRUE(run.done.load());
    EXPECT_DOUBLE_EQ(run.progress.load(), 1.0);
}

TEST_F(ExportRender, EngineWithoutOutputIsReported)
{
    Doc doc(record("a.dorvik"));
    ExportRun run;
    // A state without any output has nothing to render through: one report, no file, and done is
    // still set, so that a waiting caller goes on.
    runExport(InputState("", true), 48000.0f, {doc.job(dir.file("a.wav"))}, run.sink);
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_FALSE(docfix::fileExists(dir.file("a.wav")));
    EXPECT_TRUE(run.done.load());
}

TEST_F(ExportRender, ProgressRisesFromZeroToOne)
{
    const std::string src = record("a.dorvik");
    // Two separate RecordingFile objects on one file, each with its own position and mutex.
    Doc a(src), b(src);
    ExportRun run;
    std::vector<double> seen;
    std::thread watcher([&] {
        while (!run.done.load())
            seen.push_back(run.progress.load());
        // Once more after done was seen, since the last look in the loop may be older. This passes
        // if progress reaches 1 before done is set.
        seen.push_back(run.progress.load());
    });
    render({a.job(dir.file("a.wav")), b.job(dir.file("b.wav"))}, run);
    watcher.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(seen.front(), 0.0);
    // Equal neighbours are in order too, so polling faster than the progress moves does no harm.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);

    // Nothing to render: progress 1 at once.
    ExportRun empty;
    // The total length is 0 here, so progress cannot be formed as a share of it.
    render({}, empty);
    EXPECT_DOUBLE_EQ(empty.progress.load(), 1.0);
    EXPECT_TRUE(empty.done.load());
}

// Under a file-size limit the write fails: reported, no partial file, the target kept.
TEST_F(ExportRender, WriteFailureUnderAFileSizeLimitKeepsTheTarget)
{
    record("a.dorvik");
    const std::vector<unsigned char> previous = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};
    writeAll(dir.file("a.wav"), previous);
    // 2 s of mono float samples at 48 kHz need 96000 * 4 = 384000 bytes, well over the 65536
    // allowed, so the write fails on the way. The recording is opened in the child, and reading is
    // not limited.
    const std::string report = docfix::underFileSizeLimit(64 * 1024, [&] {
        Doc doc(dir.file("a.dorvik"));
        ExportRun run;
        render({doc.job(dir.file("a.wav"))}, run);
        // Says "none" for an export that went through, which cannot be taken for a child that
        // returned nothing.
        return run.reports.empty() ? std::string("none") : run.reports[0];
    });
    EXPECT_EQ(report, "a.wav: Write error");
    EXPECT_EQ(docfix::bytesOf(dir.file("a.wav")), previous);
    EXPECT_EQ(docfix::listFolder(dir.path()), (std::vector<std::string>{"a.dorvik", "a.wav"}));
}

// Two exports of one document at once, each equal bit for bit to the same export alone.
TEST_F(ExportRenderConcurrency, ParallelExportsEqualSoloExports)
{
    docfix::Tone tone;
    // 44.1 kHz on a 48 kHz device takes the oversampled path with a fractional step, the one with
    // the most state to mix up.
    tone.rate = 44100.0;
    // Both threads use this one recording and its mutex, so a position moved by one export between
    // the other's seek and read would show in the bytes.
    Doc doc(record("a.dorvik", tone));
    ExportRun solo;
    render({doc.job(dir.file("solo.wav"))}, solo);
    ExportRun r1, r2;
    std::thread t1([&] { render({doc.job(dir.file("p1.wav"))}, r1); });
    std::thread t2([&] { render({doc.job(dir.file("p2.wav"))}, r2); });
    t1.join();
    t2.join();
    const auto expected = docfix::bytesOf(dir.file("solo.wav"));
    // More than a header: bytesOf gives an empty vector for a missing file, and three missing
    // files would otherwise compare equal.
    EXPECT_GT(expected.size(), 94u);
    EXPECT_EQ(docfix::bytesOf(dir.file("p1.wav")), expected);
    EXPECT_EQ(docfix::bytesOf(dir.file("p2.wav")), expected);
}

namespace
{
std::string commandOutput(const std::string& command)
{
    std::string out;
    // Joins in the error stream because sox prints its statistics there. The exit status is not
    // looked at; a tool that fails shows in its text.
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r"))
    {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        ::pclose(p);
    }
    return out;
}

// The number after `key` on its line, or NaN.
double valueAfter(const std::string& text, const std::string& key)
{
    // Goes from the key to the next colon and reads the number behind it: "Frames      : 96000"
    // gives 96000. NaN equals nothing, so a missing key fails the comparison.
    const auto at = text.find(key);
    if (at == std::string::npos)
        return std::nan("");
    const auto colon = text.find(':', at + key.size());
    return colon == std::string::npos ? std::nan("") : std::strtod(text.c_str() + colon + 1, nullptr);
}
} // namespace

// Other programs read the files as written: channels, rate, frames, float samples and the peak.
TEST_F(ExportRender, SoxAndSndfileReadTheFileAsWritten)
{
    // A machine without these programs skips the test; `command -v` prints nothing for a program
    // it does not find.
    for (const char* tool : {"sox", "soxi", "sndfile-info"})
        if (commandOutput(std::string("command -v ") + tool).empty())
            GTEST_SKIP() << tool << " missing";
    docfix::Tone tone;
    tone.rate = 96000.0;
    tone.amplitude = 0.5;
    Doc doc(record("st.dorvik", tone));
    ExportRun run;
    const std::string target = dir.file("st.wav");
    // Below full scale: sox clips what it reads to [-1, 1].
    render({doc.job(target, 0.5f)}, run, 48000.0f, "X/Y Stereo");
    ASSERT_TRUE(run.reports.empty());
    const auto info = docfix::readSound(target);
    ASSERT_EQ(info.channels, 2);

    const std::string sf = commandOutput("sndfile-info '" + target + "'");
    EXPECT_NE(sf.find("WAVE_FORMAT_IEEE_FLOAT"), std::string::npos) << sf;
    EXPECT_EQ(valueAfter(sf, "Channels      "), 2.0) << sf;
    EXPECT_EQ(valueAfter(sf, "Sample Rate   "), 48000.0) << sf;
    EXPECT_EQ(valueAfter(sf, "frames  "), double(info.frames)) << sf;     // our fact chunk
    EXPECT_EQ(valueAfter(sf, "Frames      "), double(info.frames)) << sf; // libsndfile's count
    const std::string si = commandOutput("soxi '" + target + "'");
    EXPECT_NE(si.find("32-bit Floating Point PCM"), std::string::npos) << si;

    const std::string st = commandOutput("sox '" + target + "' -n stat");
    // sox lists the largest and smallest sample with their signs, and the peak may be on either
    // side.
    const double peak =
        std::max(std::fabs(valueAfter(st, "Maximum amplitude")), std::fabs(valueAfter(st, "Minimum amplitude")));
    // The tolerance covers the rounding of the printed decimals.
    EXPECT_NEAR(peak, run.peak.load(), 1e-5) << st;
    EXPECT_EQ(maxLevelText(float(peak)), maxLevelText(run.peak.load()));
}
