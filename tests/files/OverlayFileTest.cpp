/*
 * Exercises OverlayFile, which holds a base sound file open for reading and collects new writes in
 * a temporary file until a save merges the two. The tests write tagged samples, then check the map
 * of written ranges, the merged reads and the files on disk. Samples encode their own position and
 * source, so one helper can tell base, overlay and gap apart. The save tests cover save-as,
 * patching in place, first saves and failures, after which the document must still hold its
 * changes. TestDir gives the tests a scratch folder, and the global tempDirectory decides where
 * temporary files go.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TestDir.h"
#include "data/files/OverlayFile.h"

namespace
{

// Channels per frame. OverlayFile's ranges and position count samples, while its seek, read and
// tellFrames work in frames, so many expected numbers below are frames times two.
constexpr int kCh = 2;

// Frames whose samples identify frame and source: value (tag * 1000 + frame) / 2^23.
std::vector<float> frames(int64_t first, int n, int tag)
{
    // The numerator is tag * 100000 plus the sample index: tag 2, frame 3, channel 1 gives 200007.
    // Such small integers over 2^23 are exact in a float and in 24-bit storage, so comparisons
    // need no tolerance. Indices must stay below 100000 or they spill into the tag.
    std::vector<float> v(static_cast<size_t>(n) * kCh);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < kCh; ++c)
            v[static_cast<size_t>(i * kCh + c)] = static_cast<float>(tag * 100000 + (first + i) * kCh + c) / 8388608.0f;
    return v;
}

// Adding 0.5 rounds to the nearest integer before the cast truncates: 200007 / 100000 gives tag 2.
// It suits non-negative samples, which is what frames() produces.
int tagOf(float x)
{
    return static_cast<int>(x * 8388608.0f + 0.5f) / 100000;
}
// The remainder is the sample index across channels, not the frame: 200007 gives 7, which is frame
// 3, channel 1.
int64_t indexOf(float x)
{
    return static_cast<int64_t>(x * 8388608.0f + 0.5f) % 100000;
}

// A base document of n frames with tag 1.
std::string makeBase(const TestDir& dir, const std::string& name, int n)
{
    // Sample code 3 stores three bytes per sample, enough to keep the tagged values exact.
    const std::string p = dir.file(name);
    makeSoundFile(p, {0, 3, kCh, 48000.0f}, frames(0, n, 1));
    return p;
}

// Reads n frames in pieces of at most block frames. A short read ends the loop, so the result can
// hold fewer than n frames at the end of the document; tests that depend on the length check it
// themselves.
std::vector<float> readFrom(OverlayFile& o, int64_t frame, int n, int block)
{
    o.seek(frame, 0);
    std::vector<float> out;
    std::vector<float> buf(static_cast<size_t>(block) * kCh);
    for (int done = 0; done < n;)
    {
        const int want = std::min(block, n - done);
        const int got = o.read(buf.data(), want);
        out.insert(out.end(), buf.begin(), buf.begin() + got * kCh);
        done += got;
        if (got < want)
            break;
    }
    return out;
}

// Values are built from the absolute frame, so data that lands in the wrong place later fails the
// index check. The write result counts samples: 100 frames return 200.
void writeAt(OverlayFile& o, int64_t frame, int n, int tag)
{
    o.seek(frame, 0);
    const auto v = frames(frame, n, tag);
    EXPECT_EQ(o.write(v.data(), n), int64_t{n} * kCh);
}

// Expected tag of each frame given the base length and the ranges written (tag 2).
void expectContent(const std::vector<float>& got, int64_t first, const std::map<int64_t, int64_t>& tagAt)
{
    // The map gives the first frame of each run and its tag. upper_bound finds the next run and
    // prev steps back to the current one: with {{0, 2}, {200, 1}}, frame 150 finds 200 and steps
    // back to tag 2. A key at or below the first frame is required, or prev would step before the
    // beginning. Tag 0 stands for silence.
    for (size_t i = 0; i < got.size(); ++i)
    {
        const int64_t frame = first + static_cast<int64_t>(i) / kCh;
        auto it = tagAt.upper_bound(frame);
        const int tag = std::prev(it)->second;
        if (tag == 0)
        {
            EXPECT_EQ(got[i], 0.0f) << "sample " << i;
            continue;
        }
        EXPECT_EQ(tagOf(got[i]), tag) << "sample " << i;
        EXPECT_EQ(indexOf(got[i]), frame * kCh + static_cast<int64_t>(i) % kCh) << "sample " << i;
    }
}

// Reads a closed file from disk without going through OverlayFile, so a save is checked
// independently of the overlay. A file that can't be opened gives an empty vector.
std::vector<float> readFile(const std::string& path)
{
    SoundFileHeader h;
    SoundFile* f = soundFileOpen(path.c_str(), 0, &h);
    if (!f)
        return {};
    std::vector<float> v(static_cast<size_t>(lengthSamples(f)));
    readSamples(v.data(), static_cast<int64_t>(v.size()), f);
    soundFileClose(f);
    return v;
}

// rfind with position 0 is a prefix test, so leftovers from other runs outside this test folder
// are not counted.
size_t tempFileCount(const TestDir& dir)
{
    size_t n = 0;
    for (const auto& p : listRecoverableFiles())
        n += p.rfind(dir.path(), 0) == 0;
    return n;
}

} // namespace

TEST(OverlayRanges, MergeAndRead)
{
    TestDir dir;
    OverlayFile o;
    o.reset(48000, kCh);
    o.fileName = makeBase(dir, "base.wav", 500);
    o.openBase(0);
    writeAt(o, 0, 100, 2);
    writeAt(o, 100, 100, 2);
    // Keys are start samples and values are lengths in samples. Frames 0 to 99 and 100 to 199
    // touch, so they join into one range of 400 samples.
    EXPECT_EQ(o.ranges, (std::map<int64_t, int64_t>{{0, 400}}));
    // Frame 300 is sample 600. Frames 200 to 299 stay unwritten, which keeps the ranges apart.
    writeAt(o, 300, 100, 2);
    EXPECT_EQ(o.ranges, (std::map<int64_t, int64_t>{{0, 400}, {600, 200}}));
    // Reads merge temporary and base in any block size.
    for (int block : {500, 7, 1})
    {
        const auto got = readFrom(o, 0, 500, block);
        ASSERT_EQ(got.size(), 1000u);
        expectContent(got, 0, {{0, 2}, {200, 1}, {300, 2}, {400, 1}});
    }
    // From inside a gap.
    expectContent(readFrom(o, 250, 100, 13), 250, {{0, 1}, {300, 2}, {400, 1}});
    // Frames 150 to 349 overlap the tail of the first range, fill the gap and overlap the head of
    // the second, so all three collapse into frames 0 to 399, or 800 samples.
    writeAt(o, 150, 200, 2);
    EXPECT_EQ(o.ranges, (std::map<int64_t, int64_t>{{0, 800}}));
    EXPECT_TRUE(o.isModified());
}

TEST(OverlayRanges, EndFlagAndSeekFromTheEnd)
{
    TestDir dir;
    OverlayFile o;
    o.reset(48000, kCh);
    o.fileName = makeBase(dir, "base.wav", 50);
    o.openBase(0);
    std::vector<float> buf(200 * kCh);
    // Ten frames remain from 40 to the base end at 50, so a request for 20 comes back short and
    // raises the end flag.
    o.seek(40, 0);
    EXPECT_EQ(o.read(buf.data(), 20), 10);
    EXPECT_TRUE(o.endFlag);
    // A relative seek by zero doesn't move the position but still clears the flag.
    o.seek(0, 1);
    EXPECT_FALSE(o.endFlag);
    o.seek(0, 2);
    EXPECT_EQ(o.tellFrames(), 50);
    writeAt(o, 70, 10, 2); // temporary file runs past the base
    // The end is now the end of the last range, 70 + 10 = 80, rather than the base's 50, so one
    // frame back is 79.
    o.seek(-1, 2);
    EXPECT_EQ(o.tellFrames(), 79);
    // The gap between base end and the range reads as zeros, as a save writes it.
    o.seek(45, 0);
    // Frames 45 to 49 come from the base and 50 to 54 from the gap. The gap lies before the end at
    // 80, so the read is full and no end is flagged.
    ASSERT_EQ(o.read(buf.data(), 10), 10);
    EXPECT_FALSE(o.endFlag);
    expectContent(std::vector<float>(buf.begin(), buf.begin() + 10 * kCh), 45, {{0, 1}, {50, 0}});
}

TEST(OverlayRanges, FreshTemporaryFilesAreExclusive)
{
    TestDir dir;
    OverlayFile a, b;
    a.reset(48000, kCh);
    b.reset(48000, kCh);
    // With no base opened, the first write after reset() creates the temporary file.
    writeAt(a, 0, 10, 2);
    writeAt(b, 0, 10, 3);
    EXPECT_NE(a.tempName, b.tempName);
    struct stat st;
    ASSERT_EQ(stat(a.tempName.c_str(), &st), 0);
    // The mode gives access to the owner alone, which matters in a shared temporary folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(a.tempName.rfind(dir.path() + "/net.velquor.dorvik.", 0), 0u);
    // Live temporary files are not offered for recovery.
    EXPECT_EQ(tempFileCount(dir), 0u);
    // A closed document's temporary file is gone; the next one has a new name.
    const std::string first = a.tempName;
    a.close();
    EXPECT_FALSE(exists(first));
    // After close() the object can record again without another reset().
    writeAt(a, 0, 5, 2);
    EXPECT_NE(a.tempName, first);
    // Closing the first document must not disturb the other one's temporary file.
    expectContent(readFrom(b, 0, 10, 10), 0, {{0, 3}});
}

TEST(OverlaySave, SaveAsMergesAndReopens)
{
    TestDir dir;
    OverlayFile o;
    o.reset(48000, kCh);
    o.fileName = makeBase(dir, "base.wav", 100);
    o.openBase(0);
    // Empty map copies the base whole.
    o.save(dir.file("copy.wav"));
    EXPECT_EQ(readFile(dir.file("copy.wav")), readFile(dir.file("base.wav")));
    EXPECT_EQ(o.fileName, dir.file("copy.wav"));
    EXPECT_NE(o.base, nullptr);
    // A range past the base end leaves zeros in the gap.
    writeAt(o, 10, 5, 2);
    // Frames 100 to 119 belong to neither the base nor a range, so the saved file must be 130
    // frames long with silence there.
    writeAt(o, 120, 10, 2);
    // The path is copied before the save because the object gives up its temporary file there.
    const std::string tempPath = o.tempName;
    o.save(dir.file("out.wav"));
    EXPECT_FALSE(exists(tempPath));
    EXPECT_FALSE(o.isModified());
    EXPECT_TRUE(o.ranges.empty());
    const auto v = readFile(dir.file("out.wav"));
    ASSERT_EQ(v.size(), 130u * kCh);
    expectContent(v, 0, {{0, 1}, {10, 2}, {15, 1}, {100, 0}, {120, 2}});
    EXPECT_EQ(readFile(dir.file("copy.wav")).size(), 100u * kCh); // old target untouched
    // Neither temporary recordings nor partial copies are left behind.
    EXPECT_EQ(tempFileCount(dir), 0u);
    EXPECT_FALSE(exists(dir.file(".out.wav.XXXXXX")));
}

TEST(OverlaySave, InPlacePatchesOwnLayoutAndRecognisesOtherSpellings)
{
    TestDir dir;
    const std::string basePath = makeBase(dir, "base.wav", 100);
    ASSERT_EQ(symlink(basePath.c_str(), dir.file("link.wav").c_str()), 0);
    OverlayFile o;
    o.reset(48000, kCh);
    o.fileName = basePath;
    o.openBase(0);
    struct stat before;
    ASSERT_EQ(stat(basePath.c_str(), &before), 0);
    // An empty name means the document's own file.
    o.save(""); // no changes: nothing copied
    EXPECT_EQ(readFile(basePath), frames(0, 100, 1));
    // One range overwrites frames inside the base and the other extends it from frame 100 to 110,
    // so the patch has to handle both.
    writeAt(o, 20, 10, 2);
    writeAt(o, 100, 10, 2);
    o.save(dir.file("link.wav")); // the same file under another spelling
    struct stat after;
    ASSERT_EQ(stat(basePath.c_str(), &after), 0);
    // An unchanged inode shows that the bytes were written into the existing file; renaming a new
    // file over it would have changed the number.
    EXPECT_EQ(after.st_ino, before.st_ino); // patched in place
    struct stat link;
    ASSERT_EQ(lstat(dir.file("link.wav").c_str(), &link), 0);
    // The link must remain a link rather than be replaced by a regular file.
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    // Patching in place leaves the base closed, unlike the save-as above, which leaves the copy
    // open.
    EXPECT_EQ(o.base, nullptr);
    // A later read reopens the base.
    expectContent(readFrom(o, 0, 110, 50), 0, {{0, 1}, {20, 2}, {30, 1}, {100, 2}});
    expectContent(readFile(basePath), 0, {{0, 1}, {20, 2}, {30, 1}, {100, 2}});
}

TEST(OverlaySave, InPlaceOnForeignLayoutWritesAnew)
{
    TestDir dir;
    // A 44-byte-header WAV, 16 bits, 2 channels, 10 frames.
    std::vector<unsigned char> w = {'R', 'I', 'F', 'F', 76, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm', 't',
                                    ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x80, 0xBB, 0,   0,   0,   0xEE,
                                    2,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  40,   0,   0,   0};
    // The data bytes count up from 0, so sample 0 is bytes 0 and 1, little-endian 0x0100. The
    // whole file is 44 + 40 = 84 bytes, and the RIFF size field holds 84 - 8 = 76.
    for (int i = 0; i < 40; ++i)
        w.push_back(static_cast<unsigned char>(i));
    const std::string p = dir.file("foreign.wav");
    writeAll(p, w);
    OverlayFile o;
    o.fileName = p;
    o.openBase(0);
    EXPECT_EQ(o.header.sampleCode, 2);
    std::vector<float> one(kCh, 0.5f);
    // Frame 3 begins at sample 6, the index checked after the save. The value 0.5 is exact in 16
    // bits.
    o.seek(3, 0);
    o.write(one.data(), 1);
    o.save("");
    const auto v = readFile(p);
    ASSERT_EQ(v.size(), 20u);
    EXPECT_EQ(v[6], 0.5f);
    EXPECT_EQ(v[0], static_cast<float>(0x0100) / 32768.0f); // first samples intact
    // The header grows from 44 to 94 bytes while the 40 data bytes keep their 16-bit width, which
    // shows that the file was rewritten in the program's own layout.
    EXPECT_EQ(readAll(p).size(), 94u + 40u);
}

TEST(OverlaySave, FirstSaveRenamesAndReplaces)
{
    TestDir dir;
    OverlayFile o;
    o.reset(48000, kCh);
    // With neither a file name nor a temporary file there is nothing to save, and the error
    // arrives as a std::string.
    EXPECT_THROW(o.save(""), std::string);
    EXPECT_THROW(o.save(dir.file("x.wav")), std::string); // no temporary file
    writeAt(o, 0, 30, 2);
    // The existing target carries tag 1, so finding tag 2 afterwards proves that its content was
    // replaced.
    const std::string target = makeBase(dir, "existing.wav", 5);
    const std::string tempPath = o.tempName;
    o.save(target);
    EXPECT_FALSE(exists(tempPath));
    EXPECT_EQ(o.fileName, target);
    EXPECT_EQ(o.base, nullptr);
    expectContent(readFile(target), 0, {{0, 2}});
    // Playback of the just-saved document reads it again.
    expectContent(readFrom(o, 0, 30, 8), 0, {{0, 2}});
}

TEST(OverlaySave, FailedSavesLeaveEverythingAsItWas)
{
    TestDir dir;
    const std::string basePath = makeBase(dir, "base.wav", 40);
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0700), 0);
    writeAll(dir.file("afile"), {1, 2, 3});
    // Three ways for a target to fail: its folder doesn't exist, it is itself a folder, or its
    // parent is a regular file.
    const std::vector<std::string> badTargets = {dir.file("missing/out.wav"), dir.file("adir"),
                                                 dir.file("afile/out.wav")};
    for (const auto& target : badTargets)
    {
        // First save of a new recording.
        OverlayFile n;
        n.reset(48000, kCh);
        writeAt(n, 0, 10, 2);
        const std::string tempPath = n.tempName;
        // The inner handler checks the message and rethrows, so that EXPECT_THROW still sees the
        // exception and its type.
        EXPECT_THROW(
            try { n.save(target); } catch (const std::string& e) {
                EXPECT_EQ(e, "Write error");
                throw;
            },
            std::string);
        EXPECT_TRUE(n.isModified());
        EXPECT_TRUE(n.fileName.empty());
        // The same temporary file must remain attached, so the user can retry the save under
        // another name.
        EXPECT_EQ(n.tempName, tempPath);
        expectContent(readFrom(n, 0, 10, 10), 0, {{0, 2}});
        // Save-as of a document.
        OverlayFile d;
        // No reset() is needed here, since opening the base supplies the format.
        d.fileName = basePath;
        d.openBase(0);
        writeAt(d, 5, 5, 3);
        EXPECT_THROW(d.save(target), std::string);
        EXPECT_EQ(d.fileName, basePath);
        expectContent(readFrom(d, 0, 40, 40), 0, {{0, 1}, {5, 3}, {10, 1}});
    }
    EXPECT_EQ(readAll(dir.file("afile")), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(readFile(basePath), frames(0, 40, 1));
    // Read-only targets (only meaningful when permissions apply to us).
    if (geteuid() != 0)
    {
        const std::string ro = makeBase(dir, "ro.wav", 3);
        // Without write permission on the folder, no file can be created in it or renamed into it.
        // Root ignores these bits, hence the check above.
        ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
        OverlayFile n;
        n.reset(48000, kCh);
        // The temporary file has to go elsewhere, because the test folder no longer accepts new
        // files.
        tempDirectory = "/tmp";
        writeAt(n, 0, 10, 2);
        EXPECT_THROW(n.save(ro), std::string);
        // Permission and temporary folder are restored before the last case below, which creates
        // files here again.
        chmod(dir.path().c_str(), 0700);
        tempDirectory = dir.path();
        EXPECT_EQ(readFile(ro), frames(0, 3, 1));
    }
    // Saving in place when the base has vanished.
    OverlayFile g;
    g.fileName = makeBase(dir, "gone.wav", 5);
    g.openBase(0);
    writeAt(g, 0, 2, 2);
    // Unlinking removes the name that an in-place save has to write to. The save must fail and
    // keep the changes pending.
    unlink(g.fileName.c_str());
    EXPECT_THROW(g.save(""), std::string);
    EXPECT_TRUE(g.isModified());
}

TEST(OverlaySave, AcrossFileSystems)
{
    struct stat a, b;
    // rename() can't move a file between file systems, so a first save needs another way to
    // deliver the recording. Equal device numbers would not exercise that path, and the test is
    // skipped.
    if (stat("/dev/shm", &a) != 0 || stat("/var/tmp", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm and /var/tmp share a file system";
    TestDir temps("/dev/shm");
    TestDir docs("/var/tmp");
    // Recordings now go to /dev/shm while the documents live in /var/tmp.
    tempDirectory = temps.path();
    OverlayFile o;
    o.reset(48000, kCh);
    writeAt(o, 0, 20, 2);
    const std::string tempPath = o.tempName;
    const std::string target = docs.file("doc.wav");
    o.save(target);
    EXPECT_FALSE(exists(tempPath));
    expectContent(readFile(target), 0, {{0, 2}});
    // Save-as with the temporary file on the other file system.
    writeAt(o, 5, 5, 3);
    o.save(docs.file("doc2.wav"));
    expectContent(readFile(docs.file("doc2.wav")), 0, {{0, 2}, {5, 3}, {10, 2}});
}

// A short write keeps range and position on whole frames and reports "Write error".
TEST(OverlayWrite, ShortWriteStaysOnWholeFrames)
{
    TestDir dir;
    OverlayFile o;
    o.reset(48000, kCh);
    // The first ten frames are written before the limit applies, so the temporary file and its
    // header already exist.
    writeAt(o, 0, 10, 2);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ kills the process. Ignored, it lets the write fail with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // A frame takes 6 bytes, so the limit is 94 + 150 + 4 = 248 bytes and cuts frame 26 after its
    // fourth byte. Lowering the soft limit alone allows it to be raised again afterwards.
    lim.rlim_cur = 94 + 3 * 2 * 25 + 4; // room for 25 frames and 4 bytes more
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::vector<float> big = frames(10, 100000, 3);
    o.seek(10, 0);
    std::string error;
    try
    {
        o.write(big.data(), 100000);
    }
    catch (const std::string& e)
    {
        error = e;
    }
    // The limit is lifted before the checks, since a failing ASSERT returns from the test and
    // would leave it in force.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(error, "Write error");
    ASSERT_EQ(o.ranges.size(), 1u);
    EXPECT_EQ(o.ranges.begin()->second % kCh, 0);
    EXPECT_EQ(o.position % kCh, 0);
    // The range may cover at most the 25 whole frames that fit, ten of them from the first write.
    EXPECT_LE(o.ranges.begin()->second, 25 * kCh);
    // Seeking to the end must also ignore the bytes of the cut frame.
    o.seek(0, 2);
    EXPECT_EQ(o.position % kCh, 0);
}

TEST(OverlaySave, ReadErrorDuringCopyIsReported)
{
    TestDir dir;
    OverlayFile o;
    o.fileName = makeBase(dir, "base.wav", 5000); // larger than the stream's buffer
    o.openBase(0);
    writeAt(o, 4000, 5, 2);
    // Make the base's descriptor unreadable.
    const int wr = open(dir.file("sink").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(wr, 0);
    // dup2 swaps a write-only descriptor in beneath the open stream, so the next real read fails.
    // The base has 30000 bytes of samples, so data already buffered can't satisfy the whole copy.
    ASSERT_GE(dup2(wr, fileno(o.base->stream)), 0);
    close(wr);
    const char* err = nullptr;
    // Read errors are thrown as const char*, unlike the std::string of write errors, so the
    // handler has to match that type.
    try
    {
        o.save(dir.file("out.wav"));
    }
    catch (const char* e)
    {
        err = e;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "Read error");
    EXPECT_FALSE(exists(dir.file("out.wav")));
    EXPECT_TRUE(o.isModified());
}

TEST(TempFolder, DefaultsAndFreeSpace)
{
    const char* tmp = getenv("TMP");
    const char* tmpdir = getenv("TMPDIR");
    // The values are copied because later setenv and unsetenv calls may invalidate the pointers
    // from getenv.
    const std::string saveTmp = tmp ? tmp : "", saveTmpdir = tmpdir ? tmpdir : "";
    setenv("TMP", "/a", 1);
    setenv("TMPDIR", "/b", 1);
    // TMP takes precedence over TMPDIR, and /var/tmp is used when neither is set.
    EXPECT_EQ(defaultTempDirectory(), "/a");
    unsetenv("TMP");
    EXPECT_EQ(defaultTempDirectory(), "/b");
    unsetenv("TMPDIR");
    EXPECT_EQ(defaultTempDirectory(), "/var/tmp");
    // A variable that was unset before stays unset, rather than coming back as an empty string.
    if (tmp)
        setenv("TMP", saveTmp.c_str(), 1);
    if (tmpdir)
        setenv("TMPDIR", saveTmpdir.c_str(), 1);
    EXPECT_GT(freeDiskSpace("/tmp"), 0u);
    EXPECT_GT(freeDiskSpace("/tmp/no/such/folder"), 0u); // nearest existing folder
    EXPECT_EQ(freeDiskSpace(""), 0u);
}
