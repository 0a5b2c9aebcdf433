// Files we write are read by the tools people use: sox/soxi and libsndfile.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TestDir.h"
#include "data/files/RecordingFile.h"

namespace
{

// Asks the shell and goes by its exit status. The name is pasted in unquoted, so pass plain
// command names.
bool haveTool(const char* name)
{
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Returns stdout and stderr as one string. The exit status is dropped and a failed popen gives an
// empty string, so callers notice failure through the text they compare.
std::string run(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r"))
    {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Strips newlines and spaces from the end alone, enough to compare a tool's one-line answer with a
// number.
std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Passed to posix_spawnp so that the child inherits this process's environment.
extern "C" char** environ;

// Runs argv with line-buffered output until `marker` has been printed (or it exits), then
// stops it by its pid: sndfile-info would otherwise scan every sample for its signal maximum.
std::string runUntil(std::vector<std::string> argv, const std::string& marker)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both output streams of the child go into the pipe, and the child drops the read end it has
    // no use for.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // A program writing to a pipe normally buffers in large blocks, which would hold the marker
    // back. stdbuf replaces itself with the command, so pid stays that of the tool to be stopped.
    argv.insert(argv.begin(), {"stdbuf", "-oL"});
    std::vector<char*> args;
    // These pointers refer to the strings inside argv, so argv must not change from here until the
    // spawn.
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "stdbuf", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to close its copy of the write end, or read would never report end of file
    // once the child exits.
    close(fds[1]);
    std::string out;
    if (rc == 0)
    {
        char buf[4096];
        ssize_t n;
        // The search covers all text so far, so a marker split across two reads is still found.
        // End of file or a read error also ends the loop.
        while (out.find(marker) == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        // A child that already exited keeps its pid until waitpid collects it, so the signal
        // cannot hit an unrelated process.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return out;
}

// A written file together with the properties the tools are expected to report for it.
struct Made
{
    std::string path;
    int channels;
    int rate;
    int64_t frames;
    int bits;
};

// Writes the sample files into dir, which must outlive their use. The last one is added only if it
// could be created, so callers assert that there are four.
std::vector<Made> makeFiles(const TestDir& dir)
{
    std::vector<Made> out;
    { // an 84-channel 24-bit recording document
        RecordingFile r(96000, 84);
        std::vector<float> block(84 * 1000, 1.0f);
        dorvik::Metadata m;
        m.deviceCode = 1;
        r.writeFrames(block.data(), 1000, m);
        r.save(dir.file("doc.wav"));
        out.push_back({dir.file("doc.wav"), 84, 96000, 1000, 24});
    }
    // The braces give container (0 for WAV, 1 for AIFF), sample code, channels and rate. Code 5
    // should be reported as 32 bits and code 3 as 24.
    makeSoundFile(dir.file("float.wav"), {0, 5, 6, 48000.0f}, std::vector<float>(6 * 777, 0.25f));
    out.push_back({dir.file("float.wav"), 6, 48000, 777, 32});
    makeSoundFile(dir.file("a.aif"), {1, 3, 3, 44100.0f}, std::vector<float>(3 * 500, -0.25f));
    out.push_back({dir.file("a.aif"), 3, 44100, 500, 24});
    { // RF64 past 2 GiB as a sparse file
        SoundFileHeader h{0, 3, 84, 96000.0f};
        SoundFile* f = soundFileOpen(dir.file("big.wav").c_str(), 3, &h);
        // The 64-bit type matters: 9000000 * 84 * 3 is 2268000000 bytes, beyond both 2^31 and the
        // range of int.
        const int64_t frames = 9000000;
        // ftruncate extends the file without writing the samples, and it comes before the close so
        // that the full length is in place by then. The 94 is the size of the header in front of
        // the data.
        if (f && ftruncate(fileno(f->stream), 94 + frames * 84 * 3) == 0 && soundFileClose(f) == 0)
            out.push_back({dir.file("big.wav"), 84, 96000, frames, 24});
    }
    return out;
}

} // namespace

TEST(ClientTools, SoxiReadsOurFiles)
{
    if (!haveTool("soxi"))
        GTEST_SKIP() << "soxi not installed";
    TestDir dir;
    const auto files = makeFiles(dir);
    ASSERT_EQ(files.size(), 4u);
    for (const Made& m : files)
    {
        // The paths are quoted for the shell. Since run merges stderr, a warning from soxi also
        // breaks the equality.
        EXPECT_EQ(trim(run("soxi -c '" + m.path + "'")), std::to_string(m.channels)) << m.path;
        EXPECT_EQ(trim(run("soxi -r '" + m.path + "'")), std::to_string(m.rate)) << m.path;
        EXPECT_EQ(trim(run("soxi -s '" + m.path + "'")), std::to_string(m.frames)) << m.path;
        EXPECT_EQ(trim(run("soxi -b '" + m.path + "'")), std::to_string(m.bits)) << m.path;
    }
    // sox decodes the samples too (the document's full-scale channel 80 and above).
    const std::string stat = run("sox '" + dir.file("float.wav") + "' -n stat");
    // Every sample of float.wav is 0.25, hence this maximum. sox prints its statistics on stderr,
    // which run captures.
    EXPECT_NE(stat.find("Maximum amplitude:     0.250000"), std::string::npos) << stat;
}

TEST(ClientTools, LibsndfileReadsOurFiles)
{
    // stdbuf is required as well because runUntil starts the tool through it.
    if (!haveTool("sndfile-info") || !haveTool("stdbuf"))
        GTEST_SKIP() << "sndfile-info not installed";
    TestDir dir;
    const auto files = makeFiles(dir);
    ASSERT_EQ(files.size(), 4u);
    for (const Made& m : files)
    {
        // sndfile-info prints the duration after the rate, frame and channel lines, so stopping
        // there leaves those in the text.
        const std::string info = runUntil({"sndfile-info", m.path}, "Duration");
        EXPECT_NE(info.find("Channels    : " + std::to_string(m.channels)), std::string::npos) << info;
        EXPECT_NE(info.find("Sample Rate : " + std::to_string(m.rate)), std::string::npos) << info;
        EXPECT_NE(info.find("Frames      : " + std::to_string(m.frames)), std::string::npos) << info;
    }
}

// Odd AIFF data sizes, sox's extensible 32-bit integer WAV and a foreign WAV with a chunk
// after its samples, through sox and libsndfile.
TEST(ClientTools, OddSizesExtensibleIntegersAndTrailingChunks)
{
    if (!haveTool("sox") || !haveTool("sndfile-info") || !haveTool("stdbuf"))
        GTEST_SKIP() << "sox or sndfile-info not installed";
    TestDir dir;
    // AIFF with 13 and 9 data bytes: the SSND size counts the bytes, not the pad.
    struct Odd
    {
        const char* name;
        int code;
        int samples;
    };
    for (const Odd& o : {Odd{"odd8.aif", 1, 13}, Odd{"odd24.aif", 3, 3}})
    {
        const std::string p = dir.file(o.name);
        // Code 1 takes one byte per sample and code 3 takes three, giving 13 * 1 and 3 * 3 data
        // bytes, both odd.
        makeSoundFile(p, {1, o.code, 1, 8000.0f}, std::vector<float>(static_cast<size_t>(o.samples), 0.5f));
        const std::string info = runUntil({"sndfile-info", p}, "Duration");
        // libsndfile logs "should be" next to a stored size that disagrees with what it worked
        // out.
        EXPECT_EQ(info.find("should be"), std::string::npos) << o.name << "\n" << info;
        EXPECT_NE(info.find("Frames      : " + std::to_string(o.samples)), std::string::npos) << info;
        EXPECT_EQ(trim(run("soxi -s '" + p + "'")), std::to_string(o.samples)) << o.name;
    }
    // sox writes 32-bit integers as WAVE_FORMAT_EXTENSIBLE with the PCM subformat.
    const std::string ext = dir.file("ext.wav");
    // 0.01 s at 8000 Hz is 80 samples, one whole period of 100 Hz, so the signal reaches its peak
    // of 0.5.
    run("sox -n -r 8000 -c 1 -b 32 -e signed-integer '" + ext + "' synth 0.01 sine 100 vol 0.5");
    SoundFileHeader h;
    // Opened for reading, h is filled in from the file, whereas makeFiles passes a header in to
    // describe a new one.
    SoundFile* f = soundFileOpen(ext.c_str(), 0, &h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(h.sampleCode, 4);
    std::vector<float> v(static_cast<size_t>(lengthSamples(f)));
    ASSERT_EQ(readSamples(v.data(), static_cast<int64_t>(v.size()), f), static_cast<int64_t>(v.size()));
    soundFileClose(f);
    float peak = 0.0f;
    for (float x : v)
        peak = std::max(peak, std::fabs(x));
    // A wrong scale for 32-bit integers would move the peak far outside this tolerance.
    EXPECT_NEAR(peak, 0.5f, 0.001f);
    // A 16-bit WAV of 10 stereo frames followed by a LIST chunk: the LIST is not audio, and a
    // copy made through the overlay has 10 frames.
    std::vector<unsigned char> w = {'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm', 't',
                                    ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x40, 0x1F, 0,   0,   0,   0x7D,
                                    0,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  40,   0,   0,   0};
    // 40 bytes are 10 frames of two 16-bit channels. The values 0, 3, 6 up to 117 are all
    // different, so shifted data would show in the final comparison.
    for (int i = 0; i < 40; ++i)
        w.push_back(static_cast<unsigned char>(i * 3));
    // The chunk holds 8 header bytes plus 0x12 = 18 bytes of content, 26 in all. The literal's own
    // terminating zero is a 27th byte and is left out of the insert.
    const char list[] = "LIST\x12\0\0\0INFOICMT\x06\0\0\0hello\0";
    w.insert(w.end(), list, list + 26);
    // The RIFF size leaves out the first 8 bytes and can be filled in only once every chunk is
    // appended: 44 + 40 + 26 - 8 = 102.
    const uint32_t riff = static_cast<uint32_t>(w.size() - 8);
    std::memcpy(&w[4], &riff, 4);
    const std::string tail = dir.file("tail.wav");
    writeAll(tail, w);
    OverlayFile o;
    o.fileName = tail;
    o.openBase(0);
    // Moves to the end, so the position equals the length. Counting the LIST bytes as audio would
    // give 66 / 4, or 16 whole frames.
    o.seek(0, 2);
    EXPECT_EQ(o.tellFrames(), 10);
    o.save(dir.file("copy.wav"));
    const std::string info = runUntil({"sndfile-info", dir.file("copy.wav")}, "Duration");
    // The newline in the pattern keeps a longer number such as 100 from matching.
    EXPECT_NE(info.find("Frames      : 10\n"), std::string::npos) << info;
    EXPECT_EQ(trim(run("soxi -s '" + dir.file("copy.wav") + "'")), "10");
    const auto copied = readAll(dir.file("copy.wav"));
    // The copy has a 94-byte header where the source had 44, followed by the 40 audio bytes and no
    // LIST chunk.
    ASSERT_EQ(copied.size(), 94u + 40u);
    EXPECT_TRUE(std::equal(copied.begin() + 94, copied.end(), w.begin() + 44));
}
