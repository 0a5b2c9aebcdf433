// What a crash, a full disk or a file-size limit leaves of a recording, in child processes: the
// child drives the record step from a deterministic output-2 double and tells the parent what it
// has flushed; the parent kills it and recovers the leftover as the next start would.
#include "../files/TestDir.h"
#include "DocFixtures.h"
#include "app/document/RecordTick.h"

#include "data/files/OverlayFile.h"
#include "data/files/RecordingFile.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>

using namespace dorvik;

namespace
{

using docfix::mic;

// Output 2 at 96 kHz, frame t of channel c a deterministic function of (t, c).
float wave(int64_t t, int c)
{
    return float(0.5 * std::sin(0.0007 * double(t) * (c + 1)));
}

// A take as the document makes it: from `start` frames, ticks of 3200 ring frames.
struct Take
{
    Take(RecordingFile& r, int64_t start, double ratio) : rec(r), ratio(ratio)
    {
        rec.seekFrames(start, 0);
        tick.arm();
        rec.beginTake();
        out.advance(4000);
        tick.tick(out.ring, ratio, rec, mic(), bar);
    }
    void step()
    {
        out.advance(3200);
        tick.tick(out.ring, ratio, rec, mic(), bar);
    }
    RecordingFile& rec;
    double ratio;
    docfix::Output2Ring out{wave};
    RecordTick tick;
    RecordTick::Bar bar;
};

std::vector<float> readRange(RecordingFile& r, int64_t from, int64_t n)
{
    std::vector<float> v(size_t(n) * 84);
    r.seekFrames(from, 0);
    EXPECT_EQ(r.readFrames(v.data(), int(n)), n);
    return v;
}

// Runs child(fd) in a child process that writes int64 counts to fd; the parent reads counts
// until one reaches `until`, then kills the child with SIGKILL. Returns the last count read.
int64_t runAndKill(const std::function<void(int)>& child, int64_t until)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(fds[0]);
        child(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    int64_t last = -1, v = 0;
    while (last < until && ::read(fds[0], &v, sizeof v) == ssize_t(sizeof v))
        last = v;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Counts sent before the kill landed.
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));
    return last;
}

void send(int fd, int64_t v)
{
    (void)!::write(fd, &v, sizeof v);
}

} // namespace

TEST(RecordSafety, KilledWhileRecordingEveryFlushedFrameIsRecovered)
{
    TestDir dir;
    const int64_t flushed = runAndKill(
        [](int fd) {
            RecordingFile rec(96000, 84);
            Take take(rec, 0, 1.0);
            for (;;)
            {
                take.step();
                send(fd, rec.positionFrames());
                ::usleep(1000);
            }
        },
        30000);
    ASSERT_GE(flushed, 30000);
    const auto leftovers = listRecoverableFiles();
    ASSERT_EQ(leftovers.size(), 1u);

    RecordingFile back(96000, 84);
    back.recover(leftovers[0]);
    EXPECT_TRUE(back.fileName().empty());
    EXPECT_TRUE(back.isModified());
    const int64_t length = back.lengthFrames();
    EXPECT_GE(length, flushed);

    // The same take replayed here: the leftover is a prefix of it, bit for bit.
    RecordingFile replay(96000, 84);
    Take take(replay, 0, 1.0);
    while (replay.positionFrames() < length)
        take.step();
    EXPECT_TRUE(readRange(back, 0, length) == readRange(replay, 0, length));
}

TEST(RecordSafety, KilledWhileReRecordingASavedDocumentRecoversItWithItsBase)
{
    TestDir dir;
    const std::string base = dir.file("base.dorvik");
    docfix::Tone tone;
    tone.rate = 48000.0;
    docfix::writeRecording(base, tone);
    const auto baseBytes = docfix::bytesOf(base);
    const int64_t start = 48000; // re-recording from 1 s
    const int64_t flushed = runAndKill(
        [&](int fd) {
            RecordingFile rec(48000, 84);
            rec.openFile(base);
            Take take(rec, start, 2.0);
            for (;;)
            {
                take.step();
                send(fd, rec.positionFrames() - start);
                ::usleep(1000);
            }
        },
        60000);
    ASSERT_GE(flushed, 60000);
    EXPECT_EQ(docfix::bytesOf(base), baseBytes); // the saved document itself is untouched
    const auto leftovers = listRecoverableFiles();
    ASSERT_EQ(leftovers.size(), 1u);

    RecordingFile back(48000, 84);
    back.recover(leftovers[0]);
    EXPECT_EQ(back.fileName(), base);
    EXPECT_TRUE(back.isModified());
    const int64_t length = back.lengthFrames();
    EXPECT_GE(length, start + flushed);

    RecordingFile original(48000, 84);
    original.openFile(base);
    EXPECT_TRUE(readRange(back, 0, start) == readRange(original, 0, start));
    RecordingFile replay(48000, 84);
    replay.openFile(base);
    Take take(replay, start, 2.0);
    while (replay.positionFrames() < length)
        take.step();
    EXPECT_TRUE(readRange(back, start, length - start) == readRange(replay, start, length - start));
}

TEST(RecordSafety, FileSizeLimitStopsTheTakeAndWhatCameBeforeSaves)
{
    TestDir dir;
    const std::string text = docfix::underFileSizeLimit(4 * 1024 * 1024, [&] {
        RecordingFile rec(96000, 84);
        std::string error;
        int64_t before = 0;
        try
        {
            Take take(rec, 0, 1.0);
            for (int i = 0; i < 1000; ++i)
            {
                before = rec.positionFrames();
                take.step();
            }
        }
        catch (const std::string& e)
        {
            error = e;
        }
        // The limit lifted: what was written before the failure saves.
        docfix::liftFileSizeLimit();
        int64_t saved = -1;
        try
        {
            rec.save(dir.file("saved.dorvik"));
            saved = docfix::readSound(dir.file("saved.dorvik")).frames;
        }
        catch (...)
        {}
        return std::to_string(error == "Write error" ? 1 : 0) + " " + std::to_string(before) + " " +
               std::to_string(saved);
    });
    int64_t report[3] = {};
    std::istringstream(text) >> report[0] >> report[1] >> report[2];
    EXPECT_EQ(report[0], 1) << "the tick reports the write error";
    EXPECT_GT(report[1], 0);
    EXPECT_GE(report[2], report[1]) << "every frame of the ticks before the failure is saved";
    EXPECT_LE(report[2] * 84 * 3, 4 * 1024 * 1024);
}
