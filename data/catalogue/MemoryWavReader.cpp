/*
 * Parses a WAV image held in a string and hands out its samples from a moving byte position. The
 * constructor does the parsing: it walks the chunks until it has met both "fmt " and "data", or
 * stores an error code and stops. It leaves position at the first sample and dataEnd_ just behind
 * the last, and the read methods move position between the two. ok() and complete() measure what
 * is left from position, so they describe the whole file only before the first read.
 */
#include "data/catalogue/MemoryWavReader.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace dorvik
{

namespace
{

// Builds the value from single bytes, low byte first, so the result does not depend on the host's
// byte order. There is no bounds check: the caller must know that four bytes exist at that offset.
uint32_t u32(const std::string& s, size_t at)
{
    unsigned char b[4];
    std::memcpy(b, s.data() + at, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint16_t u16(const std::string& s, size_t at)
{
    unsigned char b[2];
    std::memcpy(b, s.data() + at, 2);
    return uint16_t(b[0] | b[1] << 8);
}

// Compares exactly four bytes, so the trailing space in "fmt " counts. The caller has checked the
// length.
bool idIs(const std::string& s, size_t at, const char* id)
{
    return std::memcmp(s.data() + at, id, 4) == 0;
}

enum : int
{
    errorContainer = 1,
    errorFmt = 3,
    errorFact = 4,
    errorFormat = 6,
    errorLayout = 7
};

} // namespace

// Never returns 0, so callers can divide by the result even when the sample code was never set.
int bytesPerSample(int sampleCode)
{
    switch (sampleCode)
    {
    case 1:
    case 2:
    case 3:
    case 4:
        return sampleCode;
    case 5:
        return 4;
    case 6:
        return 8;
    default:
        return 1;
    }
}

MemoryWavReader::MemoryWavReader(const std::string& bytes) : source(bytes)
{
    const std::string& s = source;
    const size_t size = s.size();
    if (size < 12 || !idIs(s, 0, "RIFF") || !idIs(s, 8, "WAVE"))
    {
        error = errorContainer;
        return;
    }

    // The walk ends as soon as both chunks are known. A "fact" chunk is therefore seen only if it
    // comes before the later of the two.
    bool haveFmt = false, haveData = false;
    uint32_t factFrames = 0;
    size_t dataOffset = 0;
    uint32_t dataSize = 0;
    size_t pos = 12;
    while (!(haveFmt && haveData))
    {
        // pos never exceeds size, because a chunk that runs past the end leaves the loop below, so
        // this subtraction cannot wrap.
        if (size - pos < 8)
        {
            error = errorContainer;
            return;
        }
        const uint32_t chunkSize = u32(s, pos + 4);
        const size_t body = pos + 8;
        const size_t left = size - body;
        if (idIs(s, pos, "fmt "))
        {
            // Both lengths matter: left keeps the field reads inside the string, chunkSize keeps
            // them inside the chunk.
            if (left < 16 || chunkSize < 16)
            {
                error = errorFmt;
                return;
            }
            const unsigned tag = u16(s, body);
            channels = u16(s, body + 2);
            rate = static_cast<float>(u32(s, body + 4));
            const unsigned bits = u16(s, body + 14);
            // Rounds up to whole bytes: 12 bits take 2 bytes, 20 bits take 3.
            const int bytesPer = static_cast<int>((bits + 7) / 8);
            // Extensible: the subformat's first two bytes are the format tag it stands for.
            // Without a subformat 32 bits could be integer or float: refused.
            unsigned format = tag;
            if (tag == 0xFFFE)
            {
                format = (chunkSize >= 40 && left >= 40) ? u16(s, body + 24) : (bits == 32 ? 0u : 1u);
                if (format != 1 && format != 3)
                {
                    error = format == 0 ? errorLayout : errorFormat;
                    return;
                }
            }
            if (format == 1)
            {
                // For integer PCM the sample code is the byte width itself, so 24 bits give code
                // 3.
                sampleCode = bytesPer;
                if (bytesPer < 1 || bytesPer > 4)
                {
                    error = errorLayout;
                    return;
                }
            }
            else if (format == 3)
            {
                if (bits == 32)
                {
                    sampleCode = 5;
                }
                else if (bits == 64)
                {
                    sampleCode = 6;
                }
                else
                {
                    error = errorLayout;
                    return;
                }
            }
            else
            {
                error = errorFormat;
                return;
            }
            haveFmt = true;
        }
        else if (idIs(s, pos, "fact"))
        {
            if (left < 4 || chunkSize < 4)
            {
                error = errorFact;
                return;
            }
            factFrames = u32(s, body);
        }
        else if (idIs(s, pos, "data"))
        {
            dataOffset = body;
            dataSize = chunkSize;
            haveData = true;
        }
        // 64-bit sums: a size near 4 GiB neither wraps nor runs past the bytes unnoticed.
        const uint64_t next = uint64_t(body) + chunkSize + (chunkSize & 1u);
        if (next > size)
        {
            // Only a "data" chunk that completes the walk may be cut short; the checks of
            // ok() and complete() see what is really there.
            if (idIs(s, pos, "data") && haveFmt)
                break;
            error = errorContainer;
            return;
        }
        pos = static_cast<size_t>(next);
    }

    // A declared size of 0 means that the data runs to the end of the bytes. Any other size is cut
    // to what is present.
    const uint64_t dataBytes = dataSize == 0 ? size - dataOffset : std::min<uint64_t>(dataSize, size - dataOffset);
    dataEnd_ = dataOffset + static_cast<size_t>(dataBytes);
    position = dataOffset;

    // Must come before the frame count, which divides by channels.
    if (channels == 0)
    {
        error = errorLayout;
        return;
    }
    uint64_t frameCount;
    // A nonzero count from "fact" wins over the data size; a stored 0 is treated like a missing
    // chunk.
    if (factFrames != 0)
    {
        frameCount = factFrames;
    }
    else
    {
        // Uses the declared size, not the bytes present, so that a shortened file still reports
        // its full length in frames and complete() can tell that samples are missing.
        const uint64_t declared = dataSize == 0 ? size - dataOffset : dataSize;
        frameCount = declared / static_cast<uint64_t>(bytesPerSample(sampleCode)) / static_cast<uint64_t>(channels);
    }
    if (frameCount > static_cast<uint64_t>(INT_MAX))
    {
        error = errorLayout;
        return;
    }
    frames = static_cast<int>(frameCount);
}

int64_t MemoryWavReader::remainingSamples() const
{
    if (position >= dataEnd_)
        return 0;
    // The division drops a partial sample at the end: 7 bytes of 16-bit data count as 3 samples.
    return static_cast<int64_t>((dataEnd_ - position) / static_cast<size_t>(bytesPerSample(sampleCode)));
}

bool MemoryWavReader::ok() const
{
    return error == 0 && remainingSamples() >= frames;
}

// Stricter than ok(). With 2 channels, 250 frames and 300 samples left, ok() is true, but
// complete() needs 500 and is false.
bool MemoryWavReader::complete() const
{
    return error == 0 && channels > 0 && remainingSamples() >= int64_t(channels) * frames;
}

// Stops at dataEnd_, so a short count, or 0, marks the end of the data. Successive calls continue
// where the last one stopped.
int64_t MemoryWavReader::read(float* out, int64_t n)
{
    if (error != 0 || n <= 0)
        return 0;
    const int64_t count = std::min(n, remainingSamples());
    const int width = bytesPerSample(sampleCode);
    // Samples sit at unaligned offsets (58 in the filter files): copy, never cast.
    const char* p = source.data() + position;
    switch (sampleCode)
    {
    case 5:
        // The bytes are copied unswapped, which relies on a little-endian host.
        std::memcpy(out, p, static_cast<size_t>(count) * 4);
        break;
    case 6:
        for (int64_t i = 0; i < count; ++i)
        {
            double d;
            std::memcpy(&d, p + i * 8, 8);
            out[i] = static_cast<float>(d);
        }
        break;
    // 8-bit samples are unsigned with silence at 128: 255 gives 1.0 and 0 gives about -1.008.
    case 1:
        for (int64_t i = 0; i < count; ++i)
            out[i] = static_cast<float>((static_cast<unsigned char>(p[i]) - 128) / 127.0);
        break;
    default:
    {
        // Divides by the largest positive code, 32767 for 16 bits, so the lowest code, -32768,
        // comes out slightly below -1.
        const double fullScale = static_cast<double>((uint64_t(1) << (8 * width - 1)) - 1);
        // Moves the sample's top bit to bit 31, so that the shift back down copies the sign. For 3
        // bytes the shift is 8, and 0x800000 becomes -8388608.
        const int shift = 32 - 8 * width;
        for (int64_t i = 0; i < count; ++i)
        {
            uint32_t u = 0;
            for (int b = 0; b < width; ++b)
                u |= uint32_t(static_cast<unsigned char>(p[i * width + b])) << (8 * b);
            // Sign-extend from the sample's top bit.
            const int32_t v = static_cast<int32_t>(u << shift) >> shift;
            out[i] = static_cast<float>(v / fullScale);
        }
        break;
    }
    }
    position += static_cast<size_t>(count) * static_cast<size_t>(width);
    return count;
}

int64_t MemoryWavReader::readAll(float* out)
{
    // Widened before multiplying, since channels times frames can exceed an int. The caller's
    // buffer must hold that many floats.
    return read(out, int64_t(channels) * frames);
}

// The width comes from the caller, not from sampleCode, and position advances by that width. A
// width other than the file's own leaves position off the sample grid for a later read.
int64_t MemoryWavReader::readRaw(void* buffer, int sampleBytes, int64_t n)
{
    if (error != 0 || n <= 0 || sampleBytes <= 0 || position >= dataEnd_)
        return 0;
    const int64_t count =
        std::min<int64_t>(n, static_cast<int64_t>((dataEnd_ - position) / static_cast<size_t>(sampleBytes)));
    std::memcpy(buffer, source.data() + position, static_cast<size_t>(count) * static_cast<size_t>(sampleBytes));
    position += static_cast<size_t>(count) * static_cast<size_t>(sampleBytes);
    return count;
}

} // namespace dorvik
