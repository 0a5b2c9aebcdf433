// Recordings for the document and export tests: plane waves from the array model written
// through RecordingFile, a long sparse recording and a foreign 2-channel WAV; output 2's ring
// as the record step reads it.
#pragma once

#include "data/files/Metadata.h"
#include "engine/Rings.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace docfix
{

struct Tone
{
    double rate = 48000.0;
    double seconds = 2.0;
    double frequency = 1000.0; // 0: silence
    double amplitude = 0.5;    // Pa at the sphere's centre
    double clickAt = -1.0;     // seconds; >= 0 adds a click of clickAmplitude Pa there
    double clickAmplitude = 5.0;
};

// The 84 capsule signals (Pa, interleaved) of a tone arriving from the front.
std::vector<float> planeWave(const Tone& tone);

// Writes the tone as a saved recording at path (an 84-channel 24-bit WAV).
void writeRecording(const std::string& path, const Tone& tone);

// A recording of `seconds` at rate whose data beyond the first frame is a hole (sparse file).
void writeSparseRecording(const std::string& path, double rate, double seconds);

// A 2-channel 16-bit WAV (not a microphone recording).
void writeStereoWav(const std::string& path);

// Frames, channels, rate and sample code of a sound file, and its samples.
struct SoundInfo
{
    bool ok = false;
    int channels = 0;
    float rate = 0.0f;
    int sampleCode = 0;
    int64_t frames = 0;
    std::vector<float> samples;
};
SoundInfo readSound(const std::string& path);

std::vector<unsigned char> bytesOf(const std::string& path);
bool fileExists(const std::string& path);
// Names in a folder, sorted.
std::vector<std::string> listFolder(const std::string& folder);

// Runs `child` in a forked process under a file-size limit of `bytes` (SIGXFSZ ignored, so a
// write beyond it fails) and returns the text it returns; a child that does not exit normally
// fails the test. In the child, liftFileSizeLimit() restores the limit it started with.
std::string underFileSizeLimit(int64_t bytes, const std::function<std::string()>& child);
void liftFileSizeLimit();

// Output 2's ring: 84 channels; advance(n) appends the next n frames of `signal` (frame t of
// channel c).
struct Output2Ring
{
    using Signal = float (*)(int64_t t, int c);
    explicit Output2Ring(Signal signal, int64_t capacity = 48000);
    void advance(int n);

    dorvik::CyclicalBufferWriter<float> ring;
    int64_t next = 0;
    Signal signal;
};

// 1e-4 * t + 0.01 * c (Pa): a line in time that the interpolator reproduces exactly.
float ramp(int64_t t, int c);

// The metadata of the microphone's frames: device 1 at 22 degrees.
dorvik::Metadata mic();

} // namespace docfix
