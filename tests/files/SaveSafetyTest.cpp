// Saves, recovery and links on real file systems, with child processes killed at random
// moments. Every test that starts a child stops it by its pid and runs under an alarm.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TestDir.h"
#include "data/files/OverlayFile.h"
#include "data/files/RecordingFile.h"

namespace
{

// Exercises saving, crash recovery and link handling by comparing what comes back from disk with
// sample patterns that can be recomputed at will. Helpers build documents, write through an
// overlay and read results back; the tests then fork children that record, save or recover, and
// kill them or starve them of disk space. Parent and child talk through pipes and exit codes,
// because nothing a child changes in memory reaches the parent. After a kill, the parent reaps the
// child before it looks for leftovers, then recovers or discards them so that the next round
// starts empty. The process-wide temporary folder is the shared state to watch: tests that change
// it do so inside a child.
constexpr int kCh = 2;

// A 24-bit sample that names its frame, channel and tag.
float sampleOf(int64_t index, int tag)
{
    // The multiplier is odd, so the low 24 bits differ for any 2^24 consecutive indexes with the
    // same tag. A frame that lands in the wrong place therefore shows up as a mismatch.
    const uint32_t h = static_cast<uint32_t>(index) * 2654435761u + static_cast<uint32_t>(tag) * 40503u;
    // Maps 0..0xFFFFFF to [-1, 1) in steps of 1/8388608, which a float holds exactly, so tests can
    // compare with == instead of a tolerance. Index 0 with tag 1 gives (40503 - 8388608) /
    // 8388608, about -0.995.
    return static_cast<float>(static_cast<int32_t>(h & 0xFFFFFF) - 0x800000) / 8388608.0f;
}

// Values depend on the absolute position, not on where the call starts: pattern(200, 100, 2)
// equals the last 100 frames of pattern(0, 300, 2). This lets a test write in pieces and compare
// against one long pattern.
std::vector<float> pattern(int64_t firstFrame, int64_t frames, int tag)
{
    std::vector<float> v(static_cast<size_t>(frames * kCh));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = sampleOf(firstFrame * kCh + static_cast<int64_t>(i), tag);
    return v;
}

// Content of a document of `frames` base frames (tag 1) with the given frames rewritten (tag 2).
std::vector<float> expected(int64_t frames, const std::vector<std::pair<int64_t, int64_t>>& rewritten)
{
    // The result grows to the furthest rewritten frame: 50 base frames with {10, 1000} rewritten
    // give 1010 frames.
    int64_t length = frames;
    for (const auto& [start, n] : rewritten)
        length = std::max(length, start + n);
    std::vector<float> v = pattern(0, length, 1);
    // Frames past the base start as silence, so a gap between the old end and a later write is
    // expected to read as zeros.
    std::fill(v.begin() + frames * kCh, v.end(), 0.0f);
    for (const auto& [start, n] : rewritten)
    {
        // Ranges are applied in list order, so where two overlap the later one wins.
        const auto p = pattern(start, n, 2);
        std::copy(p.begin(), p.end(), v.begin() + start * kCh);
    }
    return v;
}

// Frames carry tag 1 here while writeAt uses tag 2, so a comparison can tell base content from
// recorded content.
void makeDoc(const std::string& path, int64_t frames)
{
    makeSoundFile(path, {0, 3, kCh, 48000.0f}, pattern(0, frames, 1));
}

// The same document with sox's 44-byte header.
void makeForeignDoc(const std::string& path, int64_t frames)
{
    // The samples are first written by the project's own writer under a side name, so both kinds
    // of document hold identical sample bytes and differ only in the header.
    const std::string own = path + ".own";
    makeDoc(own, frames);
    std::vector<unsigned char> b = readAll(own);
    ::unlink(own.c_str());
    std::vector<unsigned char> w = {'R', 'I',  'F', 'F', 0, 0, 0,  0, 'W', 'A', 'V',  'E',  'f', 'm',
                                    't', ' ',  16,  0,   0, 0, 1,  0, kCh, 0,   0x80, 0xBB, 0,   0,
                                    0,   0x65, 4,   0,   6, 0, 24, 0, 'd', 'a', 't',  'a'};
    // Relies on the own layout putting its samples at byte 94 and nothing after them. If that
    // header ever changes size, this number and the copy below must change together.
    const uint32_t data = static_cast<uint32_t>(b.size() - 94);
    for (int i = 0; i < 4; ++i)
        w.push_back(static_cast<unsigned char>(data >> (8 * i)));
    w.insert(w.end(), b.begin() + 94, b.end());
    // The RIFF size leaves out the first 8 bytes of the file, and can be set only once everything
    // is appended. With 600 bytes of samples the file is 644 bytes long and the field holds 636.
    const uint32_t riff = static_cast<uint32_t>(w.size() - 8);
    // Copies the integer in the machine's own byte order, which suits the format on little-endian
    // machines; the data size above is written byte by byte instead.
    std::memcpy(&w[4], &riff, 4);
    writeAll(path, w);
}

// Gives an empty vector when the file cannot be opened, so a missing file fails a comparison with
// real content instead of crashing the test.
std::vector<float> readDoc(const std::string& path)
{
    SoundFileHeader h;
    SoundFile* f = soundFileOpen(path.c_str(), 0, &h);
    if (!f)
        return {};
    std::vector<float> v(static_cast<size_t>(lengthSamples(f)));
    // Cut down to what was really read, so a file shorter than its header claims shows up as a
    // shorter vector and not as trailing zeros.
    v.resize(static_cast<size_t>(readSamples(v.data(), static_cast<int64_t>(v.size()), f)));
    soundFileClose(f);
    return v;
}

// Reads the whole document as a user would see it, base and recorded ranges merged. It moves the
// overlay's position, so callers that write afterwards must seek first.
std::vector<float> readOverlay(OverlayFile& o)
{
    o.seek(0, 2);
    // The position counts samples while seek and read count frames, hence the division and
    // multiplication by kCh below.
    std::vector<float> v(static_cast<size_t>(o.position));
    o.seek(0, 0);
    v.resize(static_cast<size_t>(o.read(v.data(), static_cast<int>(v.size() / kCh))) * kCh);
    return v;
}

// Writes at an absolute frame with tag 2. The values follow from the frame number, so two
// adjoining calls produce the same samples as one longer call.
void writeAt(OverlayFile& o, int64_t frame, int64_t n)
{
    o.seek(frame, 0);
    const auto v = pattern(frame, n, 2);
    o.write(v.data(), static_cast<int>(n));
}

// Turns a thrown message into a value to compare; an empty string means that nothing was thrown.
// Exceptions of other types pass through and fail the test.
std::string thrown(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const std::string& e)
    {
        return e;
    }
    catch (const char* e)
    {
        return e;
    }
    return "";
}

// SIGALRM is left at its default action, so a hang ends the whole test program. A process has one
// alarm, so two of these must not overlap, and a forked child does not inherit it, which is why
// children set their own.
struct Watchdog
{
    explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
    ~Watchdog() { ::alarm(0); }
};

// The child never returns into the test framework: it leaves through _exit, which skips exit
// handlers and does not flush output buffers copied from the parent. The exit code is what body
// returns, or 99 if it threw.
pid_t spawn(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        int rc = 98;
        try
        {
            rc = body();
        }
        catch (...)
        {
            rc = 99;
        }
        ::_exit(rc);
    }
    return pid;
}

// Blocks until the child is gone and reaps it. A child ended by a signal gives 128 plus its
// number, so SIGKILL reads as 137 and cannot be mistaken for the small codes the bodies return.
int waitExit(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The listing can also name leftovers outside this test's folder, for example from other runs on
// the machine. Only paths that start with the test folder are kept, so counts stay exact.
std::vector<std::string> recoverable(const TestDir& dir)
{
    std::vector<std::string> out;
    for (const auto& p : listRecoverableFiles())
        if (p.rfind(dir.path(), 0) == 0)
            out.push_back(p);
    return out;
}

// A folder that cannot be opened also counts as 0, so a check for 0 says something only while the
// folder exists.
size_t entriesStartingWith(const std::string& folder, const std::string& prefix)
{
    size_t n = 0;
    if (DIR* d = ::opendir(folder.c_str()))
    {
        while (dirent* e = ::readdir(d))
            n += std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
        ::closedir(d);
    }
    return n;
}

// Prefers the memory-backed folder when there is one, because the racing test makes thousands of
// saves.
const char* fastFolder()
{
    struct stat st;
    return ::stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
}

} // namespace

// A recorder saving new recordings while another process recovers and discards every
// leftover it finds: no save may fail and no recording may be taken.
TEST(SaveSafety, RecoveryRacingFirstSavesLosesNothing)
{
    // The recoverer goes through everything the listing offers, so it competes for the temporary
    // file of each new recording from the moment that file can be seen.
    TestDir dir(fastFolder());
    Watchdog dog(120);
    const pid_t recoverer = spawn([&] {
        ::alarm(100);
        // Loops until the parent kills it. Its own alarm of 100 seconds ends it if the parent dies
        // first.
        for (;;)
        {
            for (const auto& p : listRecoverableFiles())
            {
                OverlayFile o;
                try
                {
                    // Losing the race is normal here: a leftover may be locked or already gone by
                    // the time it is opened, so a refusal is ignored.
                    o.recover(p);
                }
                catch (const std::string&)
                {}
                o.close(); // discarding deletes what it adopted
            }
        }
        return 0;
    });
    // Failures are counted instead of asserted on the spot, so the recoverer is still killed and
    // reaped, and the report shows how often the race was lost.
    int failed = 0, wrong = 0;
    for (int i = 0; i < 3000; ++i)
    {
        OverlayFile o;
        o.reset(48000, kCh);
        writeAt(o, 0, 4);
        // Sixteen names are used in turn, so from the 17th round on the saves replace existing
        // files instead of creating new ones.
        const std::string target = dir.file("take" + std::to_string(i % 16) + ".wav");
        if (!thrown([&] { o.save(target); }).empty())
        {
            ++failed;
            continue;
        }
        // A save that reported success must also have left the right frames, since a stolen
        // recording could otherwise pass as a short or empty file.
        wrong += readDoc(target) != pattern(0, 4, 2);
    }
    ::kill(recoverer, SIGKILL);
    waitExit(recoverer);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
}

// Killed while recording over a saved document: every frame written before the kill comes
// back, bit for bit, over the document's own frames.
TEST(SaveSafety, KillDuringRecordingRecoversEveryFlushedFrame)
{
    // The saved document is made once for all trials. The child never saves, so the base must
    // still be intact each time a recovery reads through to it.
    TestDir dir;
    Watchdog dog(60);
    const std::string doc = dir.file("doc.wav");
    makeDoc(doc, 2000);
    // A fixed seed repeats the same sequence of kill points in every run, although the exact
    // moment still depends on scheduling.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 6; ++trial)
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const int64_t start = 300 + 100 * trial;
        const pid_t child = spawn([&] {
            ::close(fds[0]);
            ::alarm(30);
            OverlayFile o;
            o.fileName = doc;
            o.openBase(0);
            // Odd trials record a second range, frames 100 to 149. It ends before the earliest
            // start of 300, so the two stay separate and recovery has to restore both.
            if (trial % 2)
                writeAt(o, 100, 50); // an earlier take before this one
            o.seek(start, 0);
            o.beginTake();
            // There are 25000 blocks, far more than the 3000 reports the parent may wait for plus
            // what a pipe normally buffers, so the child is still recording when it is killed.
            for (int64_t done = 0; done < 400000; done += 16)
            {
                const auto v = pattern(start + done, 16, 2);
                o.write(v.data(), 16);
                // Reported only after the write has returned, so the count the parent sees is
                // never ahead of what the overlay has accepted.
                const int64_t flushed = done + 16;
                if (::write(fds[1], &flushed, sizeof flushed) != sizeof flushed)
                    return 2;
            }
            return 0;
        });
        ::close(fds[1]);
        const int reports = std::uniform_int_distribution<int>(1, 3000)(rng);
        int64_t flushed = 0;
        // The number of reports read decides when the kill comes, so it lands at a random depth of
        // the take whatever the speed of the machine.
        for (int r = 0; r < reports && ::read(fds[0], &flushed, sizeof flushed) == sizeof flushed; ++r)
        {}
        ::kill(child, SIGKILL);
        // The child must be gone before the pipe is drained: with no writer left, the next loop
        // ends at end of file instead of waiting.
        waitExit(child);
        // Reports still in the pipe also stand for finished writes. Only the last matters, as the
        // counts rise.
        for (int64_t f; ::read(fds[0], &f, sizeof f) == sizeof f;)
            flushed = f;
        ::close(fds[0]);
        const auto left = recoverable(dir);
        ASSERT_EQ(left.size(), 1u) << "trial " << trial;
        OverlayFile r;
        ASSERT_EQ(thrown([&] { r.recover(left[0]); }), "") << "trial " << trial;
        EXPECT_EQ(r.fileName, doc);
        // Ranges map a first sample to a sample count. upper_bound finds the first range after the
        // start, so the one before it is the range that holds the take.
        auto it = r.ranges.upper_bound(start * kCh);
        ASSERT_NE(it, r.ranges.begin());
        --it;
        // With start 300, a range at sample 600 holding 3200 samples ends at frame 1900, which
        // makes 1600 frames of the take.
        const int64_t got = (it->first + it->second) / kCh - start; // frames of the take found
        EXPECT_GE(got, flushed) << "trial " << trial;
        // One block may have been written without its report getting out, so up to 16 frames more
        // than reported are allowed, and no others.
        EXPECT_LE(got, flushed + 16) << "trial " << trial;
        // The expected content uses the length really found, so the extra block, if there is one,
        // is checked bit for bit as well.
        std::vector<std::pair<int64_t, int64_t>> rewritten = {{start, got}};
        if (trial % 2)
            rewritten.insert(rewritten.begin(), {100, 50});
        EXPECT_TRUE(readOverlay(r) == expected(2000, rewritten)) << "trial " << trial;
        // Closing discards the adopted recording. Without it the next trial would find two
        // leftovers and its count would fail.
        r.close();
    }
}

// Killed at random moments of a save in place (our own layout) and of a copying save (a
// foreign header): the file or the recovered document is the new document, whole; a copying
// save leaves the old file whole otherwise.
TEST(SaveSafety, KillDuringSavesLeavesOldOrNewWhole)
{
    TestDir dir;
    Watchdog dog(120);
    constexpr int64_t kFrames = 300000;
    // One range overwrites frames inside the document and the other appends 20000 at its end, so a
    // save has to both replace and grow. The result is 320000 frames long.
    const std::vector<std::pair<int64_t, int64_t>> rewritten = {{1000, 150000}, {kFrames, 20000}};
    const std::vector<float> fresh = expected(kFrames, rewritten);
    std::mt19937 rng(11);
    for (const bool foreign : {false, true})
    {
        for (int trial = 0; trial < 5; ++trial)
        {
            const std::string doc = dir.file("doc.wav");
            if (foreign)
                makeForeignDoc(doc, kFrames);
            else
                makeDoc(doc, kFrames);
            // Read back before the child starts, as the reference for a save that never took
            // effect.
            const std::vector<float> old = readDoc(doc);
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            const pid_t child = spawn([&] {
                ::close(fds[0]);
                ::alarm(30);
                OverlayFile o;
                o.fileName = doc;
                o.openBase(0);
                o.beginTake();
                for (const auto& [start, n] : rewritten)
                    writeAt(o, start, n);
                o.endTake();
                // Sent right before the save, so the parent's random delay of up to 40 ms starts
                // with the save and not with the much longer preparation.
                if (::write(fds[1], "s", 1) != 1)
                    return 2;
                // An empty name saves into the document's own file. The child then pauses, so a
                // kill that comes after the save still finds a living process.
                o.save("");
                ::pause();
                return 0;
            });
            ::close(fds[1]);
            char c;
            ASSERT_EQ(::read(fds[0], &c, 1), 1);
            ::close(fds[0]);
            ::usleep(std::uniform_int_distribution<unsigned>(0, 40000)(rng));
            ::kill(child, SIGKILL);
            waitExit(child);
            const std::string what = std::string(foreign ? "copying" : "in place") + " trial " + std::to_string(trial);
            const std::vector<float> now = readDoc(doc);
            // Only the copying save promises that the file itself is whole at every moment. A save
            // in place may leave it half written, and the recording left behind then has to supply
            // the new document.
            if (foreign)
            {
                EXPECT_TRUE(now == old || now == fresh) << what;
            }
            bool recovered = false;
            for (const auto& p : recoverable(dir))
            {
                OverlayFile r;
                // A leftover may refuse recovery, and that alone is no failure. One that does
                // recover must give the complete new document, never a mixture.
                if (thrown([&] { r.recover(p); }).empty())
                {
                    EXPECT_TRUE(readOverlay(r) == fresh) << what;
                    recovered = true;
                }
                r.close();
            }
            // The new frames must exist somewhere. For a copying save this is stricter than the
            // check above: finding the old file is acceptable only if the recording can still be
            // recovered.
            EXPECT_TRUE(now == fresh || recovered) << what;
            ::unlink(doc.c_str());
        }
    }
}

// Saves that run out of space (a small tmpfs where mounts are allowed, else a file-size
// limit): "Write error", the target unchanged byte for byte, and the document still saves
// once there is room.
TEST(SaveSafety, FullDiskLeavesTheTargetUnchanged)
{
    TestDir dir;
    Watchdog dog(60);
    struct Case
    {
        const char* what;
        bool foreign;
        bool saveAs;
    };
    // The three rows take different ways to the disk: writing into the file itself, writing a copy
    // because the header is foreign, and replacing another file that already exists.
    const Case cases[] = {
        {"in place, growing", false, false},
        {"copying (foreign header)", true, false},
        {"save as", false, true},
    };
    int tmpfsRuns = 0;
    for (const bool tmpfs : {true, false})
    {
        for (const Case& c : cases)
        {
            // The letters keep the six folders apart: a foreign document on tmpfs gets "fstfs", a
            // save-as under the limit gets "fsroa".
            const std::string folder =
                dir.file(std::string("fs") + (tmpfs ? "t" : "r") + (c.foreign ? "f" : "o") + (c.saveAs ? "a" : "s"));
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            // Mounts, limits and the temporary folder belong to a whole process, so each case runs
            // in its own child and leaves the test program unchanged.
            const pid_t child = spawn([&] {
                ::alarm(30);
                // The order matters: a private mount namespace first, then no propagation back to
                // the system, and only then the mount. The tmpfs is then seen by the child alone
                // and disappears with it.
                if (tmpfs &&
                    (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") != 0))
                    return 77; // mounts not allowed here
                // Set after the mount, so recordings go to the same small file system as the
                // document and compete for the same space.
                tempDirectory = folder;
                const std::string doc = folder + "/doc.wav";
                const std::string target = c.saveAs ? folder + "/copy.wav" : doc;
                if (c.foreign)
                    makeForeignDoc(doc, 100000);
                else
                    makeDoc(doc, 100000);
                // The save-as target exists beforehand with other content, so the later comparison
                // can prove that a failed save left it as it was.
                if (c.saveAs)
                    makeDoc(target, 10);
                OverlayFile o;
                o.fileName = doc;
                o.openBase(0);
                writeAt(o, 500, 1000);
                // Appends 60000 frames, so each kind of save needs well over the 20000 spare bytes
                // that the size limit allows.
                writeAt(o, 100000, 60000);
                const std::vector<unsigned char> before = readAll(target);
                const std::string filler = folder + "/filler";
                struct rlimit old;
                ::getrlimit(RLIMIT_FSIZE, &old);
                if (tmpfs)
                {
                    // Fills the file system until a write fails. The overlay's frames were written
                    // earlier, so only the save itself runs out of room.
                    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
                    std::vector<char> block(4096, 1);
                    while (::write(fd, block.data(), block.size()) > 0)
                    {}
                    ::close(fd);
                }
                else
                {
                    ::signal(SIGXFSZ, SIG_IGN);
                    // Only the soft limit is lowered, so the child can raise it again later
                    // without privileges. With SIGXFSZ ignored, an oversized write fails with an
                    // error instead of ending the process.
                    struct rlimit lim = old;
                    lim.rlim_cur = before.size() + 20000;
                    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                        return 3;
                }
                const std::string error = thrown([&] { o.save(c.saveAs ? target : ""); });
                // Each check has its own exit code, so the number the parent reports names the
                // step that failed: 4 is the wrong error, 5 a changed target, and so on up to 9.
                if (error != "Write error")
                    return 4;
                if (readAll(target) != before)
                    return 5;
                // A failed save must also remove its partly written file, or every retry on a full
                // disk would take more space away.
                if (entriesStartingWith(folder, ".copy.wav.") + entriesStartingWith(folder, ".doc.wav.") != 0)
                    return 6;
                // If the failure cleared this flag, the user could close the document and lose the
                // take without being asked.
                if (!o.isModified())
                    return 7;
                if (tmpfs)
                    ::unlink(filler.c_str());
                else
                    ::setrlimit(RLIMIT_FSIZE, &old);
                // The same overlay is used again, which shows that the failed attempt did not
                // damage its base, its ranges or its recording.
                if (!thrown([&] { o.save(c.saveAs ? target : ""); }).empty())
                    return 8;
                if (readDoc(target) != expected(100000, {{500, 1000}, {100000, 60000}}))
                    return 9;
                return 0;
            });
            const int rc = waitExit(child);
            // Code 77 skips the case only for tmpfs; under the size limit it would count as a
            // failure.
            if (tmpfs && rc == 77)
                continue;
            tmpfsRuns += tmpfs;
            EXPECT_EQ(rc, 0) << c.what << (tmpfs ? " on a full tmpfs" : " under a file-size limit");
        }
    }
    // Skipped mounts do not fail the test but are printed, so a run without that coverage can be
    // noticed.
    if (tmpfsRuns == 0)
        std::printf("tmpfs cases skipped: mounts are not allowed here\n");
}

// What a save writes for each spelling of its target.
TEST(SaveSafety, SaveWritesTheFileNamed)
{
    TestDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("victim").c_str(), 0700), 0);
    const std::vector<float> edited = expected(100, {{10, 5}});
    struct Case
    {
        const char* what;
        bool foreign;
        const char* name;
    };
    // Each name leads to the file the overlay has open as its base. A save that failed to notice
    // this could overwrite frames it still has to read.
    const Case cases[] = {
        {"hard link, foreign header", true, "B.wav"},
        {"hard link, own layout", false, "B.wav"},
        {"own symbolic link", false, "L.wav"},
        {"sub/../A", false, "sub/../A.wav"},
        {"sub/../A, foreign header", true, "sub/../A.wav"},
    };
    // All names are removed and made again for each row, since a save may replace the file behind
    // a name and so break the hard link for the next row.
    for (const Case& c : cases)
    {
        const std::string a = dir.file("A.wav");
        ::unlink(a.c_str());
        ::unlink(dir.file("B.wav").c_str());
        ::unlink(dir.file("L.wav").c_str());
        if (c.foreign)
            makeForeignDoc(a, 100);
        else
            makeDoc(a, 100);
        ASSERT_EQ(::link(a.c_str(), dir.file("B.wav").c_str()), 0);
        ASSERT_EQ(::symlink(a.c_str(), dir.file("L.wav").c_str()), 0);
        OverlayFile o;
        o.fileName = a;
        o.openBase(0);
        writeAt(o, 10, 5);
        const std::string name = dir.file(c.name);
        ASSERT_EQ(thrown([&] { o.save(name); }), "") << c.what;
        // The document keeps the spelling it was given, not the resolved path.
        EXPECT_EQ(o.fileName, name) << c.what;
        EXPECT_TRUE(readDoc(name) == edited) << c.what;
        EXPECT_FALSE(o.isModified()) << c.what;
        struct stat st;
        // lstat looks at the link itself: saving through a symbolic link must write the file
        // behind it and not put a plain file in the link's place.
        EXPECT_TRUE(::lstat(dir.file("L.wav").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << c.what;
        // After a save the overlay has to read the same content from its new base, so editing can
        // go on without reopening.
        EXPECT_TRUE(readOverlay(o) == edited) << c.what;
    }
}

// A link another user planted in a shared sticky folder is never followed by a save.
TEST(SaveSafety, ForeignLinksInStickyFoldersAreRefused)
{
    // Only root can hand a link to another owner, so without it the situation cannot be built and
    // the test is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a link owned by another user needs root to make";
    TestDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so the sticky, world-writable mode is set explicitly.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string victim = dir.file("notes.txt");
    writeAll(victim, {'n', 'o', 't', 'e', 's'});
    const std::string planted = shared + "/take1.wav";
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and change the file
    // behind it.
    ASSERT_EQ(::lchown(planted.c_str(), 4242, 4242), 0);
    // Own link beside it: followed.
    const std::string mine = shared + "/mine.wav";
    makeDoc(dir.file("mine-target.wav"), 3);
    ASSERT_EQ(::symlink(dir.file("mine-target.wav").c_str(), mine.c_str()), 0);

    OverlayFile n;
    n.reset(48000, kCh);
    writeAt(n, 0, 10);
    // Tried first with a take that has never been saved, then with a document that has a base,
    // then with the beside-file writer directly, so each way of writing has to refuse the link.
    EXPECT_EQ(thrown([&] { n.save(planted); }), kForeignLinkError);
    // The refusal must leave the take unsaved, and the same overlay saves it through the permitted
    // link further down.
    EXPECT_TRUE(n.isModified());
    OverlayFile d;
    d.fileName = dir.file("mine-target.wav");
    d.openBase(0);
    writeAt(d, 0, 2);
    EXPECT_EQ(thrown([&] { d.save(planted); }), kForeignLinkError);
    EXPECT_EQ(thrown([&] { BesideFile b(planted); }), kForeignLinkError);
    EXPECT_EQ(readAll(victim), (std::vector<unsigned char>{'n', 'o', 't', 'e', 's'}));
    // This link belongs to the user who is saving, so it is followed. The rule depends on the
    // owner and does not forbid links in shared folders as such.
    EXPECT_EQ(thrown([&] { n.save(mine); }), "");
    EXPECT_TRUE(readDoc(dir.file("mine-target.wav")) == pattern(0, 10, 2));
}

// A document whose file vanished keeps its base open: Save reports it, Save As writes all.
TEST(SaveSafety, VanishedBaseCanStillBeSavedAs)
{
    TestDir dir;
    OverlayFile o;
    o.fileName = dir.file("gone.wav");
    // The overlay opens the file before it is unlinked. An open descriptor keeps the content
    // readable although the name is gone.
    makeDoc(o.fileName, 50);
    o.openBase(0);
    writeAt(o, 5, 5);
    ::unlink(o.fileName.c_str());
    EXPECT_EQ(thrown([&] { o.save(""); }), "No such file");
    // Asked twice on purpose: the first failure must not change the state so that a second save
    // takes another path or seems to succeed.
    EXPECT_EQ(thrown([&] { o.save(""); }), "No such file");
    EXPECT_EQ(thrown([&] { o.save(dir.file("rescued.wav")); }), "");
    // All 50 frames must be there, so the untouched ones have to come from the base that no longer
    // has a name.
    EXPECT_TRUE(readDoc(dir.file("rescued.wav")) == expected(50, {{5, 5}}));
}

// Names planted where the old counter would have put its files do not stop recording, and
// no temporary file is visible before it is locked.
TEST(SaveSafety, PlantedTemporaryNamesAreAvoided)
{
    TestDir dir;
    // Builds the process id times 100000 plus the last five digits of the clock, then occupies the
    // 10050 names that follow.
    const uint64_t first =
        static_cast<uint64_t>(::getpid()) * 100000u + static_cast<uint64_t>(std::time(nullptr) % 100000);
    for (uint64_t k = 0; k < 10050; ++k)
        writeAll(dir.file(kTempFilePrefix + std::to_string(first + k)), {});
    // Counted after planting and across the whole listing, so the later check needs only equality:
    // a visible new recording would raise the number by one.
    const size_t planted = listRecoverableFiles().size();
    OverlayFile o;
    o.reset(48000, kCh);
    EXPECT_EQ(thrown([&] { writeAt(o, 0, 5); }), "");
    // The recording must still carry the normal prefix in the normal folder, since that is what a
    // later start searches for.
    EXPECT_EQ(o.tempName.rfind(dir.path() + "/" + kTempFilePrefix, 0), 0u);
    EXPECT_EQ(listRecoverableFiles().size(), planted); // locked: not offered
    // Hidden: only the recording's journal, made with it.
    EXPECT_EQ(entriesStartingWith(dir.path(), "." + std::string(kTempFilePrefix)), 1u);
    EXPECT_TRUE(exists(journalPath(o.tempName)));
    // Kept aside because the save clears the overlay's own copy of the name.
    const std::string name = o.tempName;
    o.save(dir.file("first.wav"));
    EXPECT_TRUE(o.tempName.empty());
    // Closing after a first save deletes nothing, even a new file with the old name.
    writeAll(name, {1, 2, 3});
    o.close();
    EXPECT_TRUE(exists(name));
}

// Pins down that seeks before the start stop at frame 0 for all three origins (start, current
// position, end), and that unwritten frames read as zeros.
TEST(SaveSafety, NegativeSeeksAndGaps)
{
    TestDir dir;
    OverlayFile o;
    o.reset(48000, kCh);
    o.seek(-5, 0);
    EXPECT_EQ(o.position, 0);
    writeAt(o, 0, 100);
    o.seek(-1000, 1);
    EXPECT_EQ(o.position, 0);
    o.seek(-1000, 2);
    EXPECT_EQ(o.position, 0);
    // Leaves frames 100 to 199 unwritten, between two ranges that do hold data.
    writeAt(o, 200, 100);
    // The gap reads as zeros up to the document's length, as a save writes it.
    std::vector<float> got = readOverlay(o);
    ASSERT_EQ(got.size(), 300u * kCh);
    std::vector<float> want(300 * kCh, 0.0f);
    const auto a = pattern(0, 100, 2), b = pattern(200, 100, 2);
    std::copy(a.begin(), a.end(), want.begin());
    std::copy(b.begin(), b.end(), want.begin() + 200 * kCh);
    EXPECT_TRUE(got == want);
    // A write after a negative seek lands at frame 0, not in the header, and survives a save.
    o.seek(-3, 1);
    // From the 300 frames just read, the first seek leads to frame 297; the second would give -103
    // and is held at 0.
    o.seek(-400, 1);
    // Tag 3 differs from what frame 0 already holds, so the check fails if the write is lost or
    // lands elsewhere.
    const auto c = pattern(0, 1, 3);
    o.write(c.data(), 1);
    std::copy(c.begin(), c.end(), want.begin());
    EXPECT_TRUE(readOverlay(o) == want);
    o.save(dir.file("gaps.wav"));
    // The file is compared as well as the overlay, since a save must write the gap as real zeros
    // and not close it up.
    EXPECT_TRUE(readDoc(dir.file("gaps.wav")) == want);
}

// release keeps the temporary file with a journal for the next start; the journal is never
// offered as a recording and a base that changed meanwhile is refused.
TEST(SaveSafety, ReleaseKeepsARecoverableDocument)
{
    TestDir dir;
    const std::string doc = dir.file("doc.wav");
    makeDoc(doc, 100);
    std::string temp;
    {
        // The inner scope makes the destructor run before the checks, which proves that a released
        // recording outlives its object.
        RecordingFile r(48000, kCh);
        r.overlay.fileName = doc;
        r.overlay.openBase(0);
        writeAt(r.overlay, 20, 10);
        // Taken before release, which empties the name and with it the overlay's claim on the
        // file.
        temp = r.overlay.tempName;
        r.release();
        EXPECT_FALSE(r.isModified());
        EXPECT_TRUE(r.overlay.tempName.empty());
    } // the destructor deletes nothing now
    ASSERT_TRUE(exists(temp));
    const std::string journal = journalPath(temp);
    ASSERT_TRUE(exists(journal));
    // Recordings are recognised by how their file name begins. The journal's name must begin
    // differently, or it would be offered to the user as a take.
    EXPECT_NE(dorvik::files::leafOf(journal).rfind(kTempFilePrefix, 0), 0u);
    ASSERT_EQ(recoverable(dir), std::vector<std::string>{temp});
    OverlayJournal j;
    ASSERT_TRUE(readJournal(journal, j));
    EXPECT_EQ(j.basePath, doc);
    // The journal counts samples: frame 20 with two channels is sample 40, and 10 frames are 20
    // samples.
    EXPECT_EQ(j.ranges, (std::map<int64_t, int64_t>{{40, 20}}));
    {
        OverlayFile o;
        o.recover(temp);
        EXPECT_EQ(o.fileName, doc);
        EXPECT_TRUE(readOverlay(o) == expected(100, {{20, 10}}));
        // Released again instead of closed, because the steps below still need the recording and
        // its journal.
        o.release();
    }
    // The base changed since: refused, and the recording stays where it was.
    ::usleep(10000);
    // The replacement has the same frames but is a different file, so the refusal rests on the
    // file's identity and not on its content.
    makeDoc(doc + ".new", 100);
    ::rename((doc + ".new").c_str(), doc.c_str());
    OverlayFile o;
    EXPECT_EQ(thrown([&] { o.recover(temp); }), "No such file");
    // A refused recovery must not leave the overlay half loaded; the same object is used again
    // below.
    EXPECT_FALSE(o.isModified());
    EXPECT_TRUE(exists(temp));
    // Without a journal a leftover is adopted whole, as before.
    ::unlink(journal.c_str());
    o.recover(temp);
    EXPECT_TRUE(o.fileName.empty());
    // With no journal nobody knows where the frames belonged, so the whole recording becomes one
    // range of a document without a name.
    EXPECT_EQ(o.ranges.size(), 1u);
    o.close();
    EXPECT_FALSE(exists(temp));
}

// The beside-file writer export uses: the target changes only at commit, keeps its
// permissions, and an abandoned writer leaves nothing behind.
TEST(SaveSafety, BesideFileReplacesOnlyWhenCommitted)
{
    TestDir dir;
    const std::string target = dir.file("out.wav");
    writeAll(target, {1, 2, 3});
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    {
        // This writer is dropped without a commit, so its destructor has to remove the hidden
        // file.
        BesideFile b(target);
        // The hidden file sits in the target's own folder, since a rename can replace a file in
        // one step only within one file system.
        EXPECT_EQ(b.path().rfind(dir.file(".out.wav."), 0), 0u);
        std::fputs("abandoned", b.stream());
    }
    EXPECT_EQ(readAll(target), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(entriesStartingWith(dir.path(), ".out.wav."), 0u);
    {
        BesideFile b(target);
        SoundFileHeader h{0, 5, 1, 8000.0f};
        // The stream passes to the sound file, which closes it. That close must come before the
        // commit, so that buffered samples and the final header are in the file when it takes the
        // target's name.
        SoundFile* f = soundFileAttach(b.takeStream(), 1, &h);
        ASSERT_NE(f, nullptr);
        // These values are sums of few binary fractions, so they survive the trip through the file
        // exactly.
        const float x[3] = {0.5f, -0.25f, 0.125f};
        EXPECT_EQ(writeSamples(x, 3, f), 3);
        ASSERT_EQ(soundFileClose(f), 0);
        EXPECT_EQ(readAll(target), (std::vector<unsigned char>{1, 2, 3})); // not yet
        b.commit();
    }
    EXPECT_EQ(readDoc(target), (std::vector<float>{0.5f, -0.25f, 0.125f}));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // A replacement is a new file with its own mode, so the target's 0640 has to be carried over
    // on purpose.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(entriesStartingWith(dir.path(), ".out.wav."), 0u);
    EXPECT_EQ(thrown([&] { BesideFile b(dir.file("missing/out.wav")); }), "Write error");
}

// A journal that is not whole, or not ours, is never used: the leftover is adopted whole.
TEST(SaveSafety, DamagedOrForeignJournalsAreIgnored)
{
    TestDir dir;
    const std::string doc = dir.file("doc.wav");
    makeDoc(doc, 100);
    std::string temp;
    {
        OverlayFile o;
        o.fileName = doc;
        o.openBase(0);
        writeAt(o, 20, 10);
        temp = o.tempName;
        o.release();
    }
    const std::string journal = journalPath(temp);
    // The intact bytes serve three times: to derive the cut version, to show that the owner alone
    // can disqualify a journal, and for the final check.
    const std::vector<unsigned char> whole = readAll(journal);
    ASSERT_FALSE(whole.empty());
    struct Case
    {
        const char* what;
        std::vector<unsigned char> bytes;
        bool foreign;
    };
    std::vector<Case> cases = {
        {"cut before its end", std::vector<unsigned char>(whole.begin(), whole.end() - 4), false},
        {"empty", {}, false},
        {"another format", {'x', '\n'}, false},
    };
    // Changing a file's owner needs root; the other rows run for any user.
    if (::geteuid() == 0)
        cases.push_back({"another user's", whole, true});
    for (const Case& c : cases)
    {
        writeAll(journal, c.bytes);
        if (c.foreign)
        {
            ASSERT_EQ(::chown(journal.c_str(), 4242, 4242), 0);
        }
        OverlayJournal j;
        EXPECT_FALSE(readJournal(journal, j)) << c.what;
        OverlayFile o;
        // Recovery still succeeds: a bad journal costs the link to the base, not the recorded
        // frames.
        ASSERT_EQ(thrown([&] { o.recover(temp); }), "") << c.what;
        EXPECT_TRUE(o.fileName.empty()) << c.what;
        // Release keeps the recording for the next row. The journal is then removed, so each row
        // starts with exactly the bytes it writes.
        o.release();
        ::unlink(journal.c_str());
    }
    // With the good journal back, the same recording is placed over its base again, so the earlier
    // results came from the journals and not from a spoiled recording.
    writeAll(journal, whole);
    OverlayFile o;
    o.recover(temp);
    EXPECT_EQ(o.fileName, doc);
    EXPECT_TRUE(readOverlay(o) == expected(100, {{20, 10}}));
}

// ---------------------------------------------------------------------------------------------
// Two real users in a shared sticky folder, a temporary folder that goes away or turns
// read-only during a take, and what killed takes and saves leave for the next start.

namespace
{

// A user made for the test (useradd) and removed with it; ok() false when that cannot be done
// (not root, no useradd).
class TestUser
{
public:
    explicit TestUser(const std::string& tag)
    {
        if (::geteuid() != 0)
            return;
        // The process id keeps test programs running side by side from claiming the same account
        // name.
        name_ = "dorvik" + tag + std::to_string(::getpid() % 100000);
        const std::string add = "useradd -M -N -g nogroup -s /usr/sbin/nologin " + name_ + " > /dev/null 2>&1";
        if (std::system(add.c_str()) != 0)
            return;
        // Set before the lookup, so the destructor removes the account even when its ids cannot be
        // read.
        made_ = true;
        if (const passwd* pw = ::getpwnam(name_.c_str()))
        {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        }
    }
    ~TestUser()
    {
        if (made_)
            (void)std::system(("userdel " + name_ + " > /dev/null 2>&1").c_str());
    }
    // If the lookup failed the uid is still 0, which is root; rejecting it keeps a test from
    // running as root while believing it is someone else.
    bool ok() const { return made_ && uid_ != 0; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Runs body in a child process as user; the text it returns ("" for success), or what ended
// it otherwise.
std::string asUser(const TestUser& user, const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(fds[0]);
        std::string text = "cannot become the user";
        // Groups go first and the uid last, because giving up root also gives up the right to
        // change groups.
        if (::setgroups(0, nullptr) == 0 && ::setgid(user.gid()) == 0 && ::setuid(user.uid()) == 0)
        {
            try
            {
                text = body();
            }
            catch (const std::string& e)
            {
                text = "thrown: " + e;
            }
            catch (...)
            {
                text = "thrown";
            }
        }
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Reads to end of file before waiting, so a child with much to say cannot block on a full pipe
    // while the parent waits for its exit.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    const int rc = waitExit(pid);
    // A child that reaches its end exits with 0, so any other code means a signal: a segmentation
    // fault is appended as 139.
    return rc == 0 ? out : out + " (child ended " + std::to_string(rc) + ")";
}

// A file or link made by root for `owner`, as that user would have planted it.
void plantAs(const TestUser& owner, const std::string& path, const std::string& linkTo = {})
{
    if (linkTo.empty())
        writeAll(path, {'x'});
    else
        ASSERT_EQ(::symlink(linkTo.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner.uid(), owner.gid()), 0) << path;
}

void makeFolder(const std::string& path, mode_t mode, const TestUser* owner)
{
    // Created closed to others, then given away, then opened up: chmod comes last because mkdir's
    // mode is cut by the umask.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    if (owner != nullptr)
    {
        ASSERT_EQ(::chown(path.c_str(), owner->uid(), owner->gid()), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

} // namespace

// Another user plants, in the shared sticky temporary folder, the journal name of each new
// temporary recording as soon as it appears, and a folder link in front of a save target. No
// take is refused (before, 20 of 20 failed "Write error") and the link is refused with its own
// message, the file behind it untouched (before, the victim's own file was replaced).
TEST(SharedFolder, AnotherUserNeitherRefusesATakeNorRedirectsASave)
{
    TestUser victim("v"), planter("p");
    if (!victim.ok() || !planter.ok())
        GTEST_SKIP() << "needs root and useradd to make two users";
    TestDir dir;
    // Lets the two other users pass through the test folder to reach the folders inside it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.file("shared"), own = dir.file("own");
    makeFolder(shared, 01777, nullptr);
    makeFolder(own, 0755, &victim);

    // Journal names: the victim's child asks the parent (root, for the planter) to plant the
    // name derived from each new temporary file, then starts the take.
    int ask[2], done[2];
    ASSERT_EQ(::pipe(ask), 0);
    ASSERT_EQ(::pipe(done), 0);
    // A plain fork instead of asUser, because parent and child must take turns during every take
    // and not just exchange one result at the end.
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(ask[0]);
        ::close(done[1]);
        int rc = 1;
        if (::setgroups(0, nullptr) == 0 && ::setgid(victim.gid()) == 0 && ::setuid(victim.uid()) == 0)
        {
            tempDirectory = shared;
            int failed = 0;
            for (int take = 0; take < 20; ++take)
            {
                OverlayFile o;
                o.reset(48000, kCh);
                const std::string error = thrown([&] {
                    writeAt(o, 0, 3); // the temporary file exists from here
                    // A pipe has no message boundaries, so the newline marks where a name ends.
                    const std::string name = o.tempName + "\n";
                    char ack = 0;
                    // Waiting for the answer guarantees that the planting attempt is over before
                    // the take begins, which makes the order certain instead of a matter of luck.
                    if (::write(ask[1], name.data(), name.size()) != static_cast<ssize_t>(name.size()) ||
                        ::read(done[0], &ack, 1) != 1)
                        throw std::string("pipe");
                    o.beginTake();
                    writeAt(o, 3, 5);
                    o.endTake();
                    o.save(own + "/take" + std::to_string(take) + ".wav");
                });
                // The 3 and 5 frames adjoin, so the saved file must equal one pattern of 8 frames.
                // An error and wrong content count as one failure for the take.
                failed += !error.empty() || readDoc(own + "/take" + std::to_string(take) + ".wav") != pattern(0, 8, 2);
            }
            // Three refused takes exit as 13, while 1 is kept for a child that could not become
            // the user.
            rc = failed == 0 ? 0 : 10 + failed;
        }
        ::_exit(rc);
    }
    ::close(ask[1]);
    ::close(done[0]);
    std::string pending;
    char c;
    int planted = 0;
    // Ends when the child exits, as the parent has closed its own copy of the writing end.
    while (::read(ask[0], &c, 1) == 1)
    {
        if (c != '\n')
        {
            pending += c;
            continue;
        }
        // Planted with O_EXCL as the other user would: nothing when the name is taken.
        const std::string journal = journalPath(pending);
        const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd >= 0)
        {
            ::close(fd);
            ::lchown(journal.c_str(), planter.uid(), planter.gid());
            // Counts only names that were still free. When the journal was made together with the
            // recording, the name is taken and this stays 0.
            ++planted;
        }
        pending.clear();
        (void)!::write(done[1], "k", 1);
    }
    ::close(ask[0]);
    ::close(done[1]);
    EXPECT_EQ(waitExit(child), 0) << "takes refused (exit - 10); journal names planted: " << planted;

    // A folder link in the shared folder in front of the victim's own folder.
    writeAll(own + "/take1.wav", {'m', 'i', 'n', 'e'});
    ::chown((own + "/take1.wav").c_str(), victim.uid(), victim.gid());
    plantAs(planter, shared + "/dir", own);
    struct Row
    {
        const char* name;
        std::string target;
        std::string expect;
    };
    // In the second row the system follows the link before it applies "..", so the path ends at
    // the victim's file again. Checking only the last folder of the path would miss it.
    for (const Row& row : {Row{"planted folder link", shared + "/dir/take1.wav", kForeignLinkError},
                           Row{"planted folder link on the way", shared + "/dir/../own/take1.wav", kForeignLinkError},
                           Row{"the victim's own folder", own + "/take2.wav", ""}})
    {
        SCOPED_TRACE(row.name);
        const std::string result = asUser(victim, [&] {
            tempDirectory = own;
            OverlayFile o;
            o.reset(48000, kCh);
            writeAt(o, 0, 4);
            const std::string e = thrown([&] { o.save(row.target); });
            return e;
        });
        EXPECT_EQ(result, row.expect);
        // Checked after each row, so a damaged file is reported under the target that caused it.
        EXPECT_EQ(readAll(own + "/take1.wav"), (std::vector<unsigned char>{'m', 'i', 'n', 'e'}));
    }
    EXPECT_EQ(readDoc(own + "/take2.wav"), pattern(0, 4, 2));
}

// The temporary folder is removed or made read-only during a take (as a user, since root
// writes anyway): the overlay says so at once, the take goes on, and Save and Save As still
// write every frame (before, every save failed "Write error").
TEST(SharedFolder, TemporaryFolderGoneOrReadOnlyMidTakeStillSavesTheWholeTake)
{
    TestUser victim("t");
    if (!victim.ok())
        GTEST_SKIP() << "needs root and useradd to make a user (root writes read-only folders)";
    TestDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir.file("home");
    // The home folder stays writable throughout; only the temporary folder inside it changes, so a
    // failed save cannot be blamed on the target.
    makeFolder(home, 0755, &victim);
    enum class Change
    {
        removed,
        readOnly
    };
    enum class Save
    {
        first,  // a never-saved take, saved to its name
        asNew,  // a take over a saved document, saved under another name
        inPlace // a take over a saved document, saved into it
    };
    struct Row
    {
        const char* name;
        Change change;
        Save save;
    };
    for (const Row& row : {Row{"removed, first save", Change::removed, Save::first},
                           Row{"read-only, first save", Change::readOnly, Save::first},
                           Row{"removed, save as", Change::removed, Save::asNew},
                           Row{"read-only, save as", Change::readOnly, Save::asNew},
                           Row{"read-only, save in place", Change::readOnly, Save::inPlace}})
    {
        SCOPED_TRACE(row.name);
        const std::string result = asUser(victim, [&]() -> std::string {
            // The two digits come from the enums: read-only with save in place gives "tmp-12" and
            // "doc12.wav", so rows never share files.
            const std::string temp = home + "/tmp-" + std::to_string(static_cast<int>(row.change)) +
                                     std::to_string(static_cast<int>(row.save));
            if (::mkdir(temp.c_str(), 0700) != 0)
                return "mkdir";
            tempDirectory = temp;
            const std::string doc = home + "/doc" + temp.substr(temp.size() - 2) + ".wav";
            OverlayFile o;
            o.reset(48000, kCh);
            if (row.save != Save::first)
            {
                makeDoc(doc, 50);
                o.setFileName(doc);
            }
            // Recorded before the change, so the overlay already has its recording open. Those
            // descriptors go on working after the names or the permissions are gone.
            writeAt(o, 10, 100);
            o.beginTake();
            if (!o.tempFolderWritable())
                return "not writable before the change";
            // Journal and recording are deleted first, since rmdir accepts only an empty folder.
            if (row.change == Change::removed)
            {
                ::unlink(journalPath(o.tempName).c_str());
                ::unlink(o.tempName.c_str());
                ::rmdir(temp.c_str());
            }
            else
            {
                ::chmod(temp.c_str(), 0500);
            }
            if (o.tempFolderWritable())
                return "the change is not seen";
            // Joins the first write without a gap: frames 10 to 109 before the change and 110 to
            // 1009 after it, 1000 in all.
            writeAt(o, 110, 900);
            const std::string target =
                row.save == Save::asNew ? home + "/as" + temp.substr(temp.size() - 2) + ".wav" :
                row.save == Save::first ? home + "/first" + temp.substr(temp.size() - 2) + ".wav" :
                                          doc;
            const std::string e = thrown([&] { o.save(row.save == Save::inPlace ? std::string() : target); });
            ::chmod(temp.c_str(), 0700);
            if (!e.empty())
                return "save: " + e;
            std::vector<float> want = row.save == Save::first ? expected(0, {{10, 1000}}) : expected(50, {{10, 1000}});
            // A first save has no base, so the ten frames before the take must be silence.
            if (row.save == Save::first)
                std::fill(want.begin(), want.begin() + 10 * kCh, 0.0f);
            if (readDoc(target) != want)
                return "saved content differs";
            if (o.isModified() || o.fileName != target)
                return "the document is not the saved file";
            return "";
        });
        EXPECT_EQ(result, "");
    }
}

// What the next start removes of what killed runs left, and what it leaves.
TEST(SharedFolder, DeadLeftoversAreRemovedAndNothingElse)
{
    // Only one extra check needs this user, so the test runs on without it when it cannot be made.
    TestUser other("o");
    TestDir dir;
    const std::string p = kTempFilePrefix;
    // Zero frames give a file with nothing but a header, which should be treated as empty; one
    // frame already makes it a recording worth keeping.
    auto header = [](const std::string& path, int64_t frames) {
        makeSoundFile(path, {0, 3, 84, 96000.0f}, std::vector<float>(static_cast<size_t>(frames) * 84, 0.0f));
    };
    // Writes a journal that names a base, which is enough to protect even a recording without
    // frames.
    auto based = [&](const std::string& recording) {
        OverlayJournal j;
        j.basePath = dir.file("saved.wav");
        writeJournal(journalPath(recording), j);
    };
    const std::string target = dir.file("docs");
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    enum Identity
    {
        same,
        moved,
        none // killed between naming the file and recording its identity
    };
    // Writes the note a save keeps about its partly written file. The path is preceded by its
    // length, and device and inode say which file was meant, so a later file of the same name is
    // not taken for it.
    auto record = [&](const std::string& recordName, const std::string& file, Identity identity) {
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        std::string text = "dorvik-save 1\npath " + std::to_string(file.size()) + " " + file + "\n";
        if (identity != none)
            text += "identity " + std::to_string(st.st_dev) + " " +
                    std::to_string(st.st_ino + (identity == same ? 0 : 1)) + "\n";
        writeAll(dir.file(recordName), std::vector<unsigned char>(text.begin(), text.end()));
    };
    // Lives outside the rows so that the lock, taken when one row is set up, lasts until the
    // clean-up has been checked.
    int heldFd = -1;
    struct Row
    {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> removed, kept; // paths
    };
    const std::vector<Row> rows = {
        {"empty recording, no journal", [&] { writeAll(dir.file(p + "1"), {}); }, {dir.file(p + "1")}, {}},
        {"header only, empty journal",
         [&] {
             header(dir.file(p + "2"), 0);
             writeAll(journalPath(dir.file(p + "2")), {});
         },
         {dir.file(p + "2"), journalPath(dir.file(p + "2"))},
         {}},
        {"header only, journal with a base",
         [&] {
             header(dir.file(p + "3"), 0);
             based(dir.file(p + "3"));
         },
         {},
         {dir.file(p + "3"), journalPath(dir.file(p + "3"))}},
        {"one frame", [&] { header(dir.file(p + "4"), 1); }, {}, {dir.file(p + "4")}},
        {"empty recording held by a live overlay",
         [&] {
             writeAll(dir.file(p + "5"), {});
             // flock locks belong to the open descriptor, so this one also stops the clean-up
             // running in the same process when it opens the file for itself.
             heldFd = ::open(dir.file(p + "5").c_str(), O_RDONLY);
             ::flock(heldFd, LOCK_EX);
         },
         {},
         {dir.file(p + "5")}},
        {"journal of a recording that is gone",
         [&] { writeAll(journalPath(dir.file(p + "6")), {}); },
         {journalPath(dir.file(p + "6"))},
         {}},
        {"half-written journal",
         [&] {
             header(dir.file(p + "7"), 3);
             writeAll(journalPath(dir.file(p + "7")) + ".Ab12Cd", {'d'});
         },
         {journalPath(dir.file(p + "7")) + ".Ab12Cd"},
         {dir.file(p + "7")}},
        {"hidden file of a recording being made",
         [&] { writeAll(dir.file("." + p + "new.77"), {}); },
         {dir.file("." + p + "new.77")},
         {}},
        {"link named as a recording",
         [&] { ASSERT_EQ(::symlink("nowhere", dir.file(p + "8").c_str()), 0); },
         {},
         {dir.file(p + "8")}},
        {"killed save, recorded",
         [&] {
             writeAll(target + "/.take.wav.dorvik-Qw12Er", {1, 2, 3});
             record(std::string(kSaveRecordPrefix) + "aaaaaa", target + "/.take.wav.dorvik-Qw12Er", same);
         },
         {target + "/.take.wav.dorvik-Qw12Er", dir.file(std::string(kSaveRecordPrefix) + "aaaaaa")},
         {}},
        {"recorded file replaced since (another inode)",
         [&] {
             writeAll(target + "/.take.wav.dorvik-Zx34Cv", {1});
             record(std::string(kSaveRecordPrefix) + "bbbbbb", target + "/.take.wav.dorvik-Zx34Cv", moved);
         },
         {dir.file(std::string(kSaveRecordPrefix) + "bbbbbb")},
         {target + "/.take.wav.dorvik-Zx34Cv"}},
        {"killed save before its identity, nothing written",
         [&] {
             writeAll(target + "/.take.wav.dorvik-Mn56Bv", {});
             record(std::string(kSaveRecordPrefix) + "cccccc", target + "/.take.wav.dorvik-Mn56Bv", none);
         },
         {target + "/.take.wav.dorvik-Mn56Bv", dir.file(std::string(kSaveRecordPrefix) + "cccccc")},
         {}},
        {"recorded name without identity holding data",
         [&] {
             // Without an identity only an empty file is clearly a leftover. This one holds a byte
             // that might be somebody's, so the note goes and the file stays.
             writeAll(target + "/.take.wav.dorvik-Lk78Jh", {5});
             record(std::string(kSaveRecordPrefix) + "dddddd", target + "/.take.wav.dorvik-Lk78Jh", none);
         },
         {dir.file(std::string(kSaveRecordPrefix) + "dddddd")},
         {target + "/.take.wav.dorvik-Lk78Jh"}},
        {"look-alike of a save nobody recorded",
         [&] { writeAll(target + "/.take.wav.dorvik-Po09Iu", {1}); },
         {},
         {target + "/.take.wav.dorvik-Po09Iu"}},
    };
    // All leftovers are laid out first and cleaned in one call, as at a real start, so the rows
    // also test that one does not disturb another.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        row.make();
    }
    if (other.ok())
    {
        writeAll(dir.file(p + "9"), {});
        ASSERT_EQ(::lchown(dir.file(p + "9").c_str(), other.uid(), other.gid()), 0);
    }
    const std::vector<std::string> removed = removeDeadLeftovers();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        for (const auto& path : row.removed)
        {
            EXPECT_FALSE(exists(path)) << path;
            // The returned list has to name what was deleted, so a file that disappears without
            // being reported fails as well.
            EXPECT_NE(std::find(removed.begin(), removed.end(), path), removed.end()) << path;
        }
        for (const auto& path : row.kept)
            EXPECT_TRUE(exists(path)) << path;
    }
    if (other.ok())
    {
        EXPECT_TRUE(exists(dir.file(p + "9"))) << "another user's leftover";
    }
    ::close(heldFd);
    // What is left to recover recovers.
    for (const auto& path : recoverable(dir))
    {
        // Skipped by name, since recovery may refuse these for reasons that have nothing to do
        // with the clean-up.
        if (path == dir.file(p + "3") || path == dir.file(p + "5") || path == dir.file(p + "9"))
            continue; // its base is gone, held by a live overlay, or not ours to open
        RecordingFile r(96000, 84);
        EXPECT_EQ(thrown([&] { r.adoptTempFile(path); }), "") << path;
        // Released so that the recording stays on disk; destroying the object without this would
        // discard it.
        r.overlay.release();
    }
}

// Used to make a failure message readable. Names are sorted because readdir gives no fixed order,
// and the list includes "." and "..".
std::vector<std::string> listFolder(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str()))
    {
        while (dirent* e = ::readdir(d))
            names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Killed at random moments inside the call that starts a take, and inside Save As: after a
// start (removeDeadLeftovers, then the recovery listing) every leftover recovers and no
// partly written file of ours stays beside the target.
TEST(SharedFolder, KillsInsideTheStartOfATakeAndInsideSaveAsThenAStart)
{
    TestDir dir;
    Watchdog dog(200);
    const std::string docs = dir.file("docs");
    ASSERT_EQ(::mkdir(docs.c_str(), 0700), 0);
    // The base has 3,360,000 samples, so copying it takes long enough for many of the kills to
    // land inside the save.
    makeSoundFile(docs + "/base.wav", {0, 3, 84, 96000.0f}, std::vector<float>(84 * 40000, 0.25f));
    writeAll(docs + "/.out.wav.Lk98Jh", {7}); // someone else's hidden file: never touched
    std::mt19937 random(12345);
    struct Row
    {
        const char* name;
        std::function<int()> child;
    };
    const std::vector<Row> rows = {
        {"start of a take",
         [&] {
             // Never returns: it makes and discards takes without pause, so a kill at any moment
             // is likely to hit the creation of the files.
             for (;;)
             {
                 OverlayFile o;
                 o.reset(96000, 84);
                 o.beginTake();
                 o.close();
             }
             return 0;
         }},
        {"save as",
         [&] {
             for (int i = 0;; ++i)
             {
                 OverlayFile o;
                 o.setFileName(docs + "/base.wav");
                 std::vector<float> frames(84 * 100, 0.5f);
                 o.seek(100, 0);
                 o.write(frames.data(), 100);
                 // Three targets in rotation, so kills fall both on saves that create a file and
                 // on saves that replace one.
                 o.save(docs + "/out" + std::to_string(i % 3) + ".wav");
             }
             return 0;
         }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        int unrecoverable = 0;
        for (int kill = 0; kill < 40; ++kill)
        {
            const pid_t pid = spawn(row.child);
            ::usleep(2000 + random() % 20000);
            ::kill(pid, SIGKILL);
            waitExit(pid);
            // Must run before the listing, as at a real start: recordings killed before their
            // first frame are cleared away here and not offered for recovery.
            removeDeadLeftovers();
            for (const auto& path : recoverable(dir))
            {
                // Each leftover that survived the clean-up must open. They are counted so that a
                // rare failure does not stop the remaining kills.
                OverlayFile o;
                if (!thrown([&] { o.recover(path); }).empty())
                    ++unrecoverable;
                o.close(); // discarded: the next kill starts clean
            }
        }
        EXPECT_EQ(unrecoverable, 0);
        // Every recording has been discarded by now, so a hidden file with this prefix would be a
        // journal or an unfinished recording that nothing removes.
        EXPECT_EQ(entriesStartingWith(dir.path(), "." + std::string(kTempFilePrefix)), 0u)
            << ::testing::PrintToString(listFolder(dir.path()));
        for (const std::string out : {"out0", "out1", "out2"})
            EXPECT_EQ(entriesStartingWith(docs, "." + out + ".wav.dorvik-"), 0u) << out;
    }
    // This file looks like a save's partial file but no note names it, so it must survive all 80
    // rounds of clean-up.
    EXPECT_TRUE(exists(docs + "/.out.wav.Lk98Jh"));
}
