// WAV reader over bytes held in memory (the compiled-in filter sets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dorvik
{

// Sample size in bytes of a sample code: 1 to 4 for codes 1 to 4 (integer PCM), 4 for 5
// (32-bit float), 8 for 6 (64-bit float), 1 for anything else.
int bytesPerSample(int sampleCode);

// Reads the WAV held in `source`, which it does not own: the bytes must outlive the reader
// (a temporary cannot be passed). The reader never throws; it reports through `error`:
// 0 readable; 1 no "RIFF"/"WAVE", a chunk header cut short or a chunk past the end;
// 3 "fmt " shorter than 16 bytes; 4 "fact" shorter than 4 bytes; 6 a format tag other
// than 1, 3 or 0xFFFE; 7 a layout no reader can read (0 channels, a frame count above
// INT_MAX, a sample code without a size).
class MemoryWavReader
{
public:
    explicit MemoryWavReader(const std::string& bytes);
    MemoryWavReader(std::string&&) = delete;

    // error is 0 and at least `frames` samples remain after `position`.
    bool ok() const;
    // error is 0, channels > 0 and all channels x frames samples remain after `position`.
    bool complete() const;
    // Samples (not bytes) left after `position`.
    int64_t remainingSamples() const;

    // Up to n samples from `position`, converted to float; returns the count read.
    int64_t read(float* out, int64_t n);
    // read of channels x frames samples.
    int64_t readAll(float* out);
    // Up to n samples of `sampleBytes` bytes each, unconverted; returns the count copied.
    int64_t readRaw(void* buffer, int sampleBytes, int64_t n);

    int error = 0;
    const std::string& source;
    size_t position = 0; // byte offset of the next sample
    int sampleCode = 0;  // 1-4 integer bytes, 5 float, 6 double
    int frames = 0;
    int channels = 0;
    float rate = -1.0f; // -1 until a "fmt " chunk is read

private:
    size_t dataEnd_ = 0; // end of the "data" chunk within source
};

} // namespace dorvik
