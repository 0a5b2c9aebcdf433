/*
 * Tests RecordingFile, which joins the overlay storage with metadata carried in the samples.
 * Opening checks the format, writing embeds a device code, temperature and vector in the sample
 * bits, and reading recovers them along with the audio. The later tests follow a temporary file
 * that outlives its recording: it is listed as recoverable, then taken over by adoptTempFile() or
 * recover(), and disappears once the document is saved. One of them forks a real process and kills
 * it in mid-recording.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "TestDir.h"
#include "data/files/RecordingFile.h"

namespace
{

// Turns an expected exception into its message, for both types the file classes throw: std::string
// and const char*. An empty result means that nothing was thrown; other exception types pass
// through.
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

// Element 0 is the temperature and elements 1 to 3 are the vector.
dorvik::Metadata record(uint16_t code, float temp)
{
    dorvik::Metadata m;
    m.deviceCode = code;
    m.values[0] = temp;
    m.values[1] = 0.25f;
    m.values[2] = -0.5f;
    m.values[3] = 1.0f;
    return m;
}

// A sine over 84 interleaved channels. The offset is in frames and continues the wave: signal(100,
// 100) starts where signal(100) ends, so successive blocks differ.
std::vector<float> signal(int frames, int offset = 0)
{
    std::vector<float> v(static_cast<size_t>(frames) * 84);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = 30.0f * std::sin(0.01f * static_cast<float>(i + static_cast<size_t>(offset) * 84));
    return v;
}

} // namespace

TEST(RecordingFile, OpenChecksTheDevice)
{
    TestDir dir;
    struct Case
    {
        SoundFileHeader h;
        int frames;
        std::string error;
    };
    // The first three are refused for having 2 channels, no frames and float samples. The last two
    // show that 24-bit and 16-bit files both pass, and that three frames are enough.
    const Case cases[] = {
        {{0, 3, 2, 96000.0f}, 10, "Unrecognized device"},
        {{0, 3, 84, 96000.0f}, 0, "Unrecognized device"},
        {{0, 5, 84, 96000.0f}, 10, "Unrecognized device"}, // float samples carry no LSBs
        {{0, 3, 84, 96000.0f}, 3, ""},
        {{0, 2, 84, 48000.0f}, 3, ""},
    };
    for (const Case& c : cases)
    {
        const std::string p = dir.file("doc.wav");
        makeSoundFile(p, c.h,
                      std::vector<float>(static_cast<size_t>(c.frames) * static_cast<size_t>(c.h.channels), 0.0f));
        RecordingFile r(96000, 84);
        EXPECT_EQ(thrown([&] { r.openFile(p); }), c.error);
        if (c.error.empty())
        {
            // The samples are all zero and carry no record, so state and device code stay 0
            // although the file is accepted.
            EXPECT_EQ(r.state, 0);
            EXPECT_EQ(r.deviceCode, 0);
            EXPECT_EQ(r.bitDepth, 8 * c.h.sampleCode);
            EXPECT_EQ(r.positionFrames(), 0);
            EXPECT_EQ(r.lengthFrames(), c.frames);
            EXPECT_FALSE(r.atEnd());
            // The file's own rate wins over the 96000 given to the constructor, as the 48000 case
            // shows.
            EXPECT_EQ(r.sampleRate(), c.h.sampleRate);
        }
        // A failed check reads safely with the file's own width.
        std::vector<float> buf(84 * 4);
        r.seekFrames(0);
        r.readFrames(buf.data(), 4);
    }
    RecordingFile r;
    EXPECT_EQ(thrown([&] { r.openFile(dir.file("none.wav")); }), "No such file");
}

TEST(RecordingFile, WriteReadRoundTripAndSave)
{
    TestDir dir;
    RecordingFile r(96000, 84);
    dorvik::MetadataExtractor source;
    source.reset(2); // the source's own width does not matter
    // The cast assigns the Metadata part alone and leaves the extractor's decoding state as
    // reset() set it.
    static_cast<dorvik::Metadata&>(source) = record(1, 25.5f);
    auto block = signal(64);
    // Expected values are computed from this copy, so they hold whatever writeFrames does to the
    // block it is given.
    const auto original = block;
    // The result counts samples, 64 frames times 84 channels, while readFrames below returns
    // frames.
    EXPECT_EQ(r.writeFrames(block.data(), 64, source), 64 * 84);
    EXPECT_EQ(r.state, 2);
    EXPECT_TRUE(r.isModified());
    r.seekFrames(0);
    std::vector<float> back(64 * 84);
    ASSERT_EQ(r.readFrames(back.data(), 64), 64);
    EXPECT_EQ(r.deviceCode, 1);
    EXPECT_EQ(r.state, 2);
    EXPECT_FLOAT_EQ(r.values[0], 25.5f);
    EXPECT_FLOAT_EQ(r.values[3], 1.0f);
    const float g = dorvik::kDefaultEncodeGain, fs = dorvik::kDefaultFullScalePa;
    for (size_t i = 0; i < back.size(); ++i)
    {
        if (i % 84 < 80)
        {
            // The first 80 channels are rounded down to an even 24-bit value, which frees the
            // lowest bit for the record. A scaled sample of 10.7 becomes 2 * 10 = 20, and -10.3
            // becomes -22, since floor rounds towards minus infinity.
            const float expect = 2.0f * std::floor(4194304.0f * g * original[i]) * fs / 8388608.0f;
            ASSERT_NEAR(back[i], expect, 1e-6f) << i;
        }
        else
        {
            // Channels 80 to 83 are compared with the input directly, within two 24-bit steps plus
            // float rounding.
            ASSERT_NEAR(back[i], original[i], 2 * fs / 8388608.0f + 4e-6f) << i;
        }
    }
    // Save, then reopen the document: the same frames and record.
    const std::string doc = dir.file("take.dorvik");
    r.save(doc);
    EXPECT_FALSE(r.isModified());
    RecordingFile again;
    again.openFile(doc);
    // The record is known right after opening, before the test reads a frame.
    EXPECT_EQ(again.state, 2);
    EXPECT_FLOAT_EQ(again.values[0], 25.5f);
    std::vector<float> reread(64 * 84);
    ASSERT_EQ(again.readFrames(reread.data(), 64), 64);
    EXPECT_EQ(reread, back);
    // Playback of the saved recording itself reopens its file.
    r.seekFrames(0);
    ASSERT_EQ(r.readFrames(reread.data(), 64), 64);
    EXPECT_EQ(reread, back);
}

TEST(RecordingFile, ListsOnlyLeftoverRecordings)
{
    TestDir dir;
    const std::string prefix = dir.file("net.velquor.dorvik.");
    // A header without samples is enough to be listed. The other name, the folder and the symbolic
    // link must all be passed over.
    makeSoundFile(prefix + "1", {0, 3, 84, 96000.0f}, {});
    makeSoundFile(dir.file("other.wav"), {0, 3, 84, 96000.0f}, {});
    ASSERT_EQ(mkdir((prefix + "dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("other.wav").c_str(), (prefix + "link").c_str()), 0);
    RecordingFile live;
    auto block = signal(2);
    // This recording is still open in the running process, so its temporary file must not be
    // offered.
    live.writeFrames(block.data(), 2, record(1, 20.0f));
    EXPECT_EQ(RecordingFile::listRecoverableFiles(), std::vector<std::string>{prefix + "1"});
    // A missing temporary folder gives an empty list rather than an error.
    tempDirectory = dir.file("missing");
    EXPECT_TRUE(listRecoverableFiles().empty());
}

// A recording process killed mid-write leaves a temporary file that the next run adopts.
TEST(RecordingFile, KilledRecordingIsRecovered)
{
    TestDir dir;
    // The pipe tells the parent when the child has written enough to be killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(ready[0]);
        RecordingFile r(96000, 84);
        const dorvik::Metadata m = record(2, -4.5f);
        for (int i = 0;; ++i)
        {
            auto block = signal(100, i * 100);
            r.writeFrames(block.data(), 100, m);
            // By now 21 blocks, or 2100 frames, are written. The child reports once and goes on
            // writing, so the kill can land in the middle of a write.
            if (i == 20)
            {
                char c = 1;
                if (write(ready[1], &c, 1) != 1)
                    _exit(2);
            }
        }
    }
    // With its own write end closed, the parent's read returns 0 if the child dies early, instead
    // of waiting forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // SIGKILL can't be caught, so no destructor gets to remove the temporary file.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting makes sure that the writer is gone before its file is looked for.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto left = listRecoverableFiles();
    ASSERT_EQ(left.size(), 1u);
    // A torn last frame.
    FILE* f = fopen(left[0].c_str(), "ab");
    ASSERT_NE(f, nullptr);
    // Five bytes are less than one frame of 84 channels, so adoption has to leave them out of the
    // length.
    fwrite("\1\2\3\4\5", 1, 5, f);
    fclose(f);

    RecordingFile r;
    r.adoptTempFile(left[0]);
    EXPECT_TRUE(r.isModified());
    EXPECT_TRUE(r.fileName().empty());
    const int64_t n = r.lengthFrames();
    // At least the reported 2100 frames must be there; more may have been written before the
    // signal arrived.
    EXPECT_GE(n, 2100);
    ASSERT_EQ(r.overlay.ranges.size(), 1u);
    // The whole recording becomes a single range counted in samples, ending on a whole frame.
    EXPECT_EQ(r.overlay.ranges.begin()->second, n * 84);
    // Adoption itself recovers the metadata, before the test reads a frame.
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.deviceCode, 2);
    EXPECT_FLOAT_EQ(r.values[0], -4.5f);
    std::vector<float> all(static_cast<size_t>(n) * 84);
    ASSERT_EQ(r.readFrames(all.data(), static_cast<int>(n)), n);
    EXPECT_EQ(r.deviceCode, 2);
    // Saved, it becomes an ordinary document; the leftover is gone.
    r.save(dir.file("recovered.dorvik"));
    EXPECT_TRUE(listRecoverableFiles().empty());
    RecordingFile doc;
    doc.openFile(dir.file("recovered.dorvik"));
    EXPECT_EQ(doc.lengthFrames(), n);
}

TEST(RecordingFile, AdoptionFailuresKeepTheDocument)
{
    TestDir dir;
    RecordingFile r;
    EXPECT_EQ(thrown([&] { r.adoptTempFile(dir.file("net.velquor.dorvik.404")); }), "No such tmp file");
    // Four bytes are too few for a header. The file is reported like a missing one but stays on
    // disk.
    writeAll(dir.file("net.velquor.dorvik.7"), {'R', 'I', 'F', 'F'});
    EXPECT_EQ(thrown([&] { r.adoptTempFile(dir.file("net.velquor.dorvik.7")); }), "No such tmp file");
    EXPECT_TRUE(exists(dir.file("net.velquor.dorvik.7"))); // not deleted
    // The header is valid but there are no frames to identify a device from. The error comes after
    // the file was taken over, so the document counts as modified.
    makeSoundFile(dir.file("net.velquor.dorvik.8"), {0, 3, 84, 96000.0f}, {});
    EXPECT_EQ(thrown([&] { r.adoptTempFile(dir.file("net.velquor.dorvik.8")); }), "Unrecognized device");
    EXPECT_TRUE(r.isModified());
}

// A saved recording re-recorded from frame 30, kept at Exit with release(), comes back at the
// next start as the same document: named, modified, the take over the saved frames.
TEST(RecordingFile, ReleasedReRecordingIsRecoveredWhole)
{
    TestDir dir;
    const std::string doc = dir.file("take.dorvik");
    std::vector<float> before(100 * 84), after(100 * 84);
    {
        RecordingFile r(96000, 84);
        auto block = signal(100);
        r.writeFrames(block.data(), 100, record(1, 21.0f));
        r.save(doc);
        r.seekFrames(0);
        ASSERT_EQ(r.readFrames(before.data(), 100), 100);
        // The take replaces frames 30 to 49 of the saved document; the frames around it still come
        // from the base.
        r.seekFrames(30);
        r.beginTake();
        auto take = signal(20, 500);
        r.writeFrames(take.data(), 20, record(1, 30.0f));
        r.endTake();
        r.seekFrames(0);
        ASSERT_EQ(r.readFrames(after.data(), 100), 100);
        // Releasing before the destructor runs keeps the temporary file on disk for the next
        // start.
        r.release();
    }
    const auto left = RecordingFile::listRecoverableFiles();
    ASSERT_EQ(left.size(), 1u);
    RecordingFile r;
    // Unlike adoptTempFile() above, which leaves the document unnamed, recover() brings back its
    // file name.
    r.recover(left[0]);
    EXPECT_EQ(r.fileName(), doc);
    EXPECT_TRUE(r.isModified());
    // The length is that of the whole document, not the 20 frames of the take or its end at 50.
    EXPECT_EQ(r.lengthFrames(), 100);
    std::vector<float> back(100 * 84);
    ASSERT_EQ(r.readFrames(back.data(), 100), 100);
    EXPECT_EQ(back, after);
    // Without this check, a recovery that dropped the take could go unnoticed if both versions
    // happened to be equal.
    EXPECT_NE(back, before);
    // Saved in place, the document holds the take and nothing is left over.
    r.save("");
    EXPECT_TRUE(listRecoverableFiles().empty());
    RecordingFile saved;
    saved.openFile(doc);
    ASSERT_EQ(saved.readFrames(back.data(), 100), 100);
    EXPECT_EQ(back, after);
}
