/*
 * Makes the sound files that the tests feed in and reads back what comes out. A tone becomes 84
 * interleaved channels through the array model, then a recording on disk, which can be stretched
 * into a long sparse one. The two file-size helpers are a pair: one runs a callback in a forked
 * child under a lowered limit and returns its text through a pipe, the other undoes the limit from
 * inside that child.
 */
#include "DocFixtures.h"

#include "data/files/RecordingFile.h"
#include "data/files/SoundFile.h"
#include "sim/array/ArrayModel.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace docfix
{

namespace
{
// Filled in the forked child just before the limit is lowered. The parent's copy stays zero, so
// liftFileSizeLimit belongs inside the child.
rlimit startingFileSizeLimit;
}

std::vector<float> planeWave(const Tone& tone)
{
    // Rounded, not truncated: writeSparseRecording asks for 1 / rate seconds, and a product just
    // below 1 must still give one frame.
    const auto frames = size_t(std::llround(tone.rate * tone.seconds));
    std::vector<float> mono(frames, 0.0f);
    if (tone.frequency > 0.0)
        for (size_t t = 0; t < frames; ++t)
            mono[t] = float(tone.amplitude * std::sin(2.0 * M_PI * tone.frequency * double(t) / tone.rate));
    // The model delays by taps / 2: the click is placed that much earlier.
    const int taps = 256;
    if (tone.clickAt >= 0.0)
    {
        // With clickAt 1.996 at 48 kHz the click goes to frame 95808 - 128 = 95680 and comes out
        // at 95808. One that falls before frame 0 or past the end is dropped.
        const auto at = int64_t(std::llround(tone.clickAt * tone.rate)) - taps / 2;
        if (at >= 0 && size_t(at) < frames)
            mono[size_t(at)] += float(tone.clickAmplitude);
    }
    const auto front = dorvik::array::rotate(dorvik::array::orientationRotation(dorvik::array::Orientation::vertical),
                                             dorvik::array::directionFromAngles(0.0, 0.0));
    return dorvik::array::renderPlaneWave(mono, front, tone.rate, taps);
}

void writeRecording(const std::string& path, const Tone& tone)
{
    std::vector<float> frames = planeWave(tone);
    RecordingFile rec(int(tone.rate), 84);
    dorvik::Metadata m;
    m.deviceCode = 1;
    m.values[0] = 25.0f;
    // The vector counts samples over all channels: 2 s at 48 kHz are 8064000 samples, so 96000
    // frames.
    rec.writeFrames(frames.data(), int(frames.size() / 84), m);
    rec.save(path);
}

void writeSparseRecording(const std::string& path, double rate, double seconds)
{
    Tone one;
    one.rate = rate;
    one.seconds = 1.0 / rate;
    one.frequency = 0.0;
    writeRecording(path, one);
    const auto frames = int64_t(std::llround(rate * seconds));
    // 94 bytes precede the data and a frame takes 84 * 3 = 252 bytes, so 600 s at 48 kHz make
    // 7257600094 bytes. truncate leaves the header bytes as they were, and the added range reads
    // as zeros.
    if (::truncate(path.c_str(), 94 + frames * 84 * 3) != 0)
        throw std::runtime_error("truncate");
}

void writeStereoWav(const std::string& path)
{
    SoundFileHeader h{kSoundFileWav, 2, 2, 48000.0f};
    SoundFile* f = soundFileOpen(path.c_str(), 1, &h);
    if (f == nullptr)
        throw std::runtime_error("stereo wav");
    std::vector<float> s(2 * 4800, 0.25f);
    writeSamples(s.data(), int64_t(s.size()), f);
    soundFileClose(f);
}

SoundInfo readSound(const std::string& path)
{
    SoundInfo info;
    SoundFileHeader h;
    SoundFile* f = soundFileOpen(path.c_str(), 0, &h);
    if (f == nullptr)
        return info;
    info.channels = h.channels;
    info.rate = h.sampleRate;
    info.sampleCode = h.sampleCode;
    const int64_t n = lengthSamples(f);
    seekSamples(f, 0, 0);
    info.samples.resize(size_t(n));
    // Counts what was really read, in whole frames; the resize below then drops the unread rest,
    // so samples.size() equals frames * channels.
    info.frames = h.channels > 0 ? readSamples(info.samples.data(), n, f) / h.channels : 0;
    info.samples.resize(size_t(info.frames * h.channels));
    soundFileClose(f);
    info.ok = true;
    return info;
}

std::vector<unsigned char> bytesOf(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, just as an empty file does; fileExists
    // tells the two apart.
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

std::string underFileSizeLimit(int64_t bytes, const std::function<std::string()>& child)
{
    int fds[2];
    if (::pipe(fds) != 0)
    {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::close(fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &startingFileSizeLimit);
        rlimit small = startingFileSizeLimit;
        // Lowers the soft limit alone. The hard limit stays, which lets liftFileSizeLimit raise
        // the soft one again without privileges.
        small.rlim_cur = rlim_t(bytes);
        ::setrlimit(RLIMIT_FSIZE, &small);
        const std::string text = child();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    // Reads to the end before waiting for the child, since a text larger than the pipe's buffer
    // would otherwise block both. The end is seen because the parent has closed its own writing
    // side.
    for (ssize_t n; pid > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    EXPECT_GT(pid, 0) << "fork";
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return text;
}

void liftFileSizeLimit()
{
    ::setrlimit(RLIMIT_FSIZE, &startingFileSizeLimit);
}

Output2Ring::Output2Ring(Signal signal, int64_t capacity) : signal(signal)
{
    ring.setNumChannels(84);
    ring.resize(capacity);
}

void Output2Ring::advance(int n)
{
    // Frame numbers go on from `next`: two calls with 480 give frames 0 to 479, then 480 to 959.
    std::vector<float> f(size_t(n) * 84);
    for (int t = 0; t < n; ++t)
        for (int c = 0; c < 84; ++c)
            f[size_t(t) * 84 + size_t(c)] = signal(next + t, c);
    ring.insert(n, f.data());
    next += n;
}

float ramp(int64_t t, int c)
{
    return float(1e-4 * double(t) + 0.01 * c);
}

dorvik::Metadata mic()
{
    dorvik::Metadata m;
    m.deviceCode = 1;
    m.values[0] = 22.0f;
    return m;
}

std::vector<std::string> listFolder(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str()))
    {
        while (dirent* e = ::readdir(d))
        {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    // readdir gives no fixed order; sorting lets tests compare with a literal list, where a
    // leftover temporary file would show up too.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace docfix
