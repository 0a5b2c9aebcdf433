/*
 * Reads and writes samples as floats over a stdio stream in WAV, RF64 or AIFF containers.
 * soundFileAttach parses an existing header or writes a new one and leaves the stream at the first
 * sample; reading, writing and seeking then count in samples from dataOffset. A new header claims
 * zero samples, and its sizes are filled in when soundFileClose or an update function measures the
 * file and rewrites the header in place. That needs the fixed layout recorded in ownLayout,
 * without which update mode is refused. dataEnd limits the samples where other chunks may follow;
 * -1 means they run to the file's end.
 */
#include "data/files/SoundFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace
{

// Container head 12, JUNK or ds64 8 + 28, fmt 8 + 18, fact 8 + 4 and the head of the data chunk 8:
// 12 + 36 + 26 + 12 + 8 = 94. writeWavHeader and checkOwnWavLayout use these offsets as literals,
// so all three must change together.
constexpr int64_t kWavDataOffset = 94;
// Container head 12, COMM 8 + 18, then SSND's head 8 and its offset and block size fields 8: 12 +
// 26 + 16 = 54.
constexpr int64_t kAiffDataOffset = 54;
constexpr int64_t kTwo31 = int64_t{1} << 31;
constexpr int64_t kChunkSamples = 16384; // samples converted per stdio call

void putLe16(unsigned char* p, uint32_t v)
{
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
}
void putLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (v >> (8 * i)) & 0xFF;
}
void putLe64(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = (v >> (8 * i)) & 0xFF;
}
void putBe16(unsigned char* p, uint32_t v)
{
    p[0] = (v >> 8) & 0xFF;
    p[1] = v & 0xFF;
}
void putBe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (v >> (24 - 8 * i)) & 0xFF;
}
uint32_t getLe16(const unsigned char* p)
{
    return p[0] | (p[1] << 8);
}
uint32_t getLe32(const unsigned char* p)
{
    // The top byte is widened to unsigned before the shift, because as an int a value of 0x80 or
    // more would be shifted into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
uint32_t getBe16(const unsigned char* p)
{
    return (p[0] << 8) | p[1];
}
uint32_t getBe32(const unsigned char* p)
{
    return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

bool readExact(FILE* f, void* buf, size_t n)
{
    return std::fread(buf, 1, n, f) == n;
}
bool writeExact(FILE* f, const void* buf, size_t n)
{
    return std::fwrite(buf, 1, n, f) == n;
}

// Saturates instead of wrapping, so a size too large for a 32-bit header field is stored as
// 0xFFFFFFFF and not as a small, plausible number.
uint32_t clampU32(int64_t v)
{
    if (v < 0)
        return 0;
    if (v > 0xFFFFFFFFll)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

// Truncating float-to-integer conversion with range checks (NaN gives 0).
uint32_t floatToU32(float v)
{
    // The negated test also catches NaN, which is not greater than anything.
    if (!(v > 0.0f))
        return 0;
    // As a float this constant is 2^32. The next float below it is 4294967040, which fits, so the
    // cast that follows stays in range.
    if (v >= 4294967295.0f)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

// Full-scale float to a B-bit integer: x * 2^(B-1), clamped, truncated toward zero.
int64_t toInt(float x, int bits)
{
    // Works in double because a limit such as 2^31 - 1 has no exact float. With 24 bits, 0.5
    // becomes 4194304, 1.0 is held at 8388607 and -1.0 gives -8388608.
    const double v = static_cast<double>(x) * std::ldexp(1.0, bits - 1);
    const double hi = std::ldexp(1.0, bits - 1) - 1.0;
    const double lo = -std::ldexp(1.0, bits - 1);
    // Only NaN differs from itself. It would pass both range checks below and reach a cast that
    // has no defined result for it.
    if (!(v == v))
        return 0;
    if (v >= hi)
        return static_cast<int64_t>(hi);
    if (v <= lo)
        return static_cast<int64_t>(lo);
    return static_cast<int64_t>(v);
}

// value / 2^(B-1), kept below 1.
float fromInt(int64_t v, int bits)
{
    float f = static_cast<float>(static_cast<double>(v) / std::ldexp(1.0, bits - 1));
    // Rounding to float can reach full scale: 2147483647 / 2^31 becomes exactly 1.0f, which is
    // replaced by the nearest float below 1.
    if (f >= 1.0f)
        f = std::nextafter(1.0f, 0.0f);
    return f;
}

bool isWav(const SoundFile* f)
{
    return f->kind == kSoundFileWav || f->kind == kSoundFileRf64;
}

int64_t fileSize(FILE* f)
{
    // Samples still in the stdio buffer are unknown to fstat, so they are flushed first; otherwise
    // the length would come out short.
    if (std::fflush(f) != 0)
        return -1;
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

// Codes 1 to 4 are integer samples of that many bytes, 5 is a 32-bit float and 6 a 64-bit float.
bool validCode(int code)
{
    return code >= 1 && code <= 6;
}

// Tells whether the header is laid out exactly as writeWavHeader lays it out, so that it can be
// rewritten without moving a sample. It compares chunk names and sizes at their fixed offsets and
// leaves ownLayout false if the header can't be read. The stream is left elsewhere, so the caller
// has to seek back to the samples.
void checkOwnWavLayout(SoundFile* file)
{
    unsigned char h[94];
    file->ownLayout = false;
    if (file->dataOffset != kWavDataOffset)
        return;
    if (std::fseek(file->stream, 0, SEEK_SET) != 0 || !readExact(file->stream, h, sizeof h))
        return;
    // Both names are accepted because the same 28-byte chunk is JUNK while the file is small and
    // ds64 once it is RF64.
    const bool junk = std::memcmp(h + 12, "JUNK", 4) == 0 || std::memcmp(h + 12, "ds64", 4) == 0;
    file->ownLayout = junk && getLe32(h + 16) == 28 && std::memcmp(h + 48, "fmt ", 4) == 0 && getLe32(h + 52) == 18 &&
                      std::memcmp(h + 74, "fact", 4) == 0 && getLe32(h + 78) == 4 &&
                      std::memcmp(h + 86, "data", 4) == 0;
}

// The AIFF counterpart. AIFC never qualifies, since writeAiffHeader writes the AIFF form type and
// a COMM chunk without a compression field. The SSND offset and block size must be zero, as they
// are when written here.
void checkOwnAiffLayout(SoundFile* file)
{
    unsigned char h[54];
    file->ownLayout = false;
    if (file->kind != kSoundFileAiff || file->dataOffset != kAiffDataOffset)
        return;
    if (std::fseek(file->stream, 0, SEEK_SET) != 0 || !readExact(file->stream, h, sizeof h))
        return;
    file->ownLayout = std::memcmp(h + 12, "COMM", 4) == 0 && getBe32(h + 16) == 18 &&
                      std::memcmp(h + 38, "SSND", 4) == 0 && getBe32(h + 46) == 0 && getBe32(h + 50) == 0;
}

} // namespace

// Unknown codes give 1 rather than 0, because lengthSamples, tellSamples and readSamples divide by
// the result.
int bytesPerSample(int code)
{
    switch (code)
    {
    case 1:
    case 2:
    case 3:
    case 4:
        return code;
    case 5:
        return 4;
    case 6:
        return 8;
    default:
        return 1;
    }
}

// ---------------------------------------------------------------------------------------------
// 80-bit extended rate

void toExtended80(float rate, unsigned char b[10])
{
    // Zero, negative, infinite and NaN rates leave all ten bytes zero.
    std::memset(b, 0, 10);
    if (!(rate > 0.0f) || !std::isfinite(rate))
        return;
    // Splits the rate into m * 2^e. For 48000, e is 15 and m is 48000 / 32768 = 1.46484375, giving
    // a mantissa word of 0xBB800000 and a biased exponent of 15 + 16383 = 0x400E.
    const int e = static_cast<int>(std::floor(std::log2(static_cast<double>(rate))));
    double m = static_cast<double>(rate) / std::ldexp(1.0, e); // in [1, 2)
    if (m >= 2.0)
        m = std::nextafter(2.0, 0.0);
    // The format stores the leading 1 explicitly, so m is scaled by 2^31 and not 2^32. The upper
    // 32 mantissa bits are enough for a float's 24; the lower four bytes stay zero.
    const uint32_t hi = static_cast<uint32_t>(m * 2147483648.0);
    const uint32_t exp = static_cast<uint32_t>(e + 16383);
    // Reversed byte order: b[9] is the file's first byte.
    b[9] = (exp >> 8) & 0x7F;
    b[8] = exp & 0xFF;
    b[7] = (hi >> 24) & 0xFF;
    b[6] = (hi >> 16) & 0xFF;
    b[5] = (hi >> 8) & 0xFF;
    b[4] = hi & 0xFF;
}

float fromExtended80(const unsigned char b[10])
{
    const int exp = ((b[9] & 0x7F) << 8) | b[8];
    const uint32_t hi = (uint32_t{b[7]} << 24) | (b[6] << 16) | (b[5] << 8) | b[4];
    // The extra 31 undoes the mantissa scaling. For 48000 the exponent is 16398 - 16383 - 31 =
    // -16, and 3145728000 / 65536 = 48000. The lower 32 mantissa bits are not used.
    double r = std::ldexp(static_cast<double>(hi), exp - 16383 - 31);
    if (b[9] & 0x80)
        r = -r;
    // Values beyond the float range become infinite, and parseAiffHeader then rejects them with
    // its isfinite check.
    if (r > static_cast<double>(std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::infinity();
    if (r < -static_cast<double>(std::numeric_limits<float>::max()))
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(r);
}

// ---------------------------------------------------------------------------------------------
// Headers

void writeWavHeader(SoundFile* file, int64_t samples)
{
    // Writes all 94 bytes from the current stream position, so the caller must be at offset 0; on
    // success the stream ends up at the first sample. It goes chunk by chunk and stops at the
    // first failed write, with an error code that depends on the part that failed.
    const int bps = bytesPerSample(file->sampleCode);
    if (file->channels <= 0 || file->channels > 0xFFFF)
    {
        file->error = kSoundFileUnsupported;
        return;
    }
    if (samples < 0)
        samples = 0;
    const int64_t dataBytes = samples * bps;
    // The RIFF size leaves out the first 8 bytes of the file. 96000 samples of 2 bytes give 192000
    // data bytes and a size of 94 - 8 + 192000 = 192086.
    const int64_t riffSize = file->dataOffset - 8 + dataBytes;
    // From 2 GiB on the file becomes RF64. The kind is changed in the object itself, and nothing
    // here turns it back, so later rewrites stay RF64.
    if (riffSize >= kTwo31)
        file->kind = kSoundFileRf64;
    const bool rf64 = file->kind == kSoundFileRf64;
    const int64_t frames = samples / file->channels;
    FILE* f = file->stream;

    unsigned char h[94] = {};
    std::memcpy(h, rf64 ? "RF64" : "RIFF", 4);
    putLe32(h + 4, rf64 ? 0xFFFFFFFFu : clampU32(riffSize));
    std::memcpy(h + 8, "WAVE", 4);
    if (!writeExact(f, h, 12))
    {
        file->error = kSoundFileNoContainer;
        return;
    }

    // JUNK holds the place for ds64 from the start. Both have a 28-byte body, so a growing file
    // can change to RF64 without shifting its samples.
    std::memcpy(h + 12, rf64 ? "ds64" : "JUNK", 4);
    putLe32(h + 16, 28);
    if (!writeExact(f, h + 12, 8))
    {
        file->error = kSoundFileBadFormType;
        return;
    }
    if (rf64)
    {
        // The 64-bit sizes for which the 32-bit fields hold 0xFFFFFFFF: the RIFF size, with 86
        // being 94 - 8, then the data bytes and the frame count. The zero after them is the length
        // of an empty table.
        putLe64(h + 20, static_cast<uint64_t>(86 + dataBytes));
        putLe64(h + 28, static_cast<uint64_t>(dataBytes));
        putLe64(h + 36, static_cast<uint64_t>(frames));
        putLe32(h + 44, 0);
    }
    if (!writeExact(f, h + 20, 28))
    {
        file->error = kSoundFileShortChunk;
        return;
    }

    std::memcpy(h + 48, "fmt ", 4);
    putLe32(h + 52, 18);
    if (!writeExact(f, h + 48, 8))
    {
        file->error = kSoundFileBadFormType;
        return;
    }
    // Format tag 3 marks floating-point samples, codes 5 and 6; tag 1 marks integer PCM.
    putLe16(h + 56, file->sampleCode >= 5 ? 3 : 1);
    putLe16(h + 58, static_cast<uint32_t>(file->channels));
    putLe32(h + 60, floatToU32(file->sampleRate));
    putLe32(h + 64, floatToU32(static_cast<float>(file->channels) * file->sampleRate * static_cast<float>(bps)));
    // Bytes per frame: 84 channels of 3 bytes give 252. parseWavHeader refuses a file in which
    // this field does not equal channels times sample size.
    putLe16(h + 68, clampU32(int64_t{file->channels} * bps) & 0xFFFF);
    putLe16(h + 70, 8 * bps);
    // Length of the format extension, which is empty. These two bytes are why the chunk has 18
    // bytes and not 16.
    putLe16(h + 72, 0);
    if (!writeExact(f, h + 56, 18))
    {
        file->error = kSoundFileShortChunk;
        return;
    }

    std::memcpy(h + 74, "fact", 4);
    putLe32(h + 78, 4);
    if (!writeExact(f, h + 74, 8))
    {
        file->error = kSoundFileBadFormType;
        return;
    }
    // The fact chunk counts frames, not samples, so 96000 samples in 2 channels are stored as
    // 48000.
    putLe32(h + 82, (rf64 || frames >= kTwo31) ? 0xFFFFFFFFu : static_cast<uint32_t>(frames));
    if (!writeExact(f, h + 82, 4))
    {
        file->error = kSoundFileShortChunk;
        return;
    }

    std::memcpy(h + 86, "data", 4);
    putLe32(h + 90, (rf64 || dataBytes >= kTwo31) ? 0xFFFFFFFFu : static_cast<uint32_t>(dataBytes));
    if (!writeExact(f, h + 86, 8))
    {
        file->error = kSoundFileShortFact;
        return;
    }
}

void writeAiffHeader(SoundFile* file, int64_t samples)
{
    const int bps = bytesPerSample(file->sampleCode);
    if (file->channels <= 0 || file->channels > 0xFFFF)
    {
        file->error = kSoundFileUnsupported;
        return;
    }
    if (samples < 0)
        samples = 0;
    const int64_t dataBytes = samples * bps;
    FILE* f = file->stream;
    unsigned char h[54] = {};
    std::memcpy(h, "FORM", 4);
    // AIFF has no 64-bit variant here, so sizes beyond 32 bits are held at 0xFFFFFFFF.
    putBe32(h + 4, clampU32(file->dataOffset - 8 + dataBytes));
    std::memcpy(h + 8, "AIFF", 4);
    if (!writeExact(f, h, 12))
    {
        file->error = kSoundFileNoContainer;
        return;
    }
    std::memcpy(h + 12, "COMM", 4);
    putBe32(h + 16, 18);
    if (!writeExact(f, h + 12, 8))
    {
        file->error = kSoundFileBadFormType;
        return;
    }
    putBe16(h + 20, static_cast<uint32_t>(file->channels));
    putBe32(h + 22, clampU32(samples / file->channels));
    putBe16(h + 26, 8 * bps);
    unsigned char ext[10];
    toExtended80(file->sampleRate, ext);
    // toExtended80 fills its array from the last file byte to the first, so the copy reverses it.
    for (int i = 0; i < 10; ++i)
        h[28 + i] = ext[9 - i];
    if (!writeExact(f, h + 20, 18))
    {
        file->error = kSoundFileShortChunk;
        return;
    }
    std::memcpy(h + 38, "SSND", 4);
    putBe32(h + 42, clampU32(8 + dataBytes)); // the chunk size excludes any pad byte
    if (!writeExact(f, h + 38, 8))
    {
        file->error = kSoundFileShortFact;
        return;
    }
    // The SSND offset and block size, still zero from the initialisation of h, so samples start
    // directly after them.
    if (!writeExact(f, h + 46, 8))
    {
        file->error = kSoundFileAiffOffset;
        return;
    }
}

// Takes the length from the size of the file and not from the header's counts, so it is right
// while the header is still out of date. A partial sample at the end is dropped: 1000 data bytes
// at 3 bytes each give 333. An unreadable size, or a file no longer than its header, gives 0.
int64_t lengthSamples(SoundFile* file)
{
    int64_t size = fileSize(file->stream);
    if (size < 0)
        return 0;
    if (file->dataEnd >= 0 && file->dataEnd < size)
        size = file->dataEnd;
    const int64_t bytes = size - file->dataOffset;
    return bytes > 0 ? bytes / bytesPerSample(file->sampleCode) : 0;
}

static void rewriteHeader(SoundFile* file)
{
    // The length has to be known before the header is written, because it fills the size fields.
    // Afterwards the stream stands at the first sample and not where it was, so a caller that goes
    // on reading or writing must seek again.
    const int64_t len = lengthSamples(file);
    if (fseeko(file->stream, 0, SEEK_SET) != 0)
    {
        file->error = kSoundFileCloseFailed;
        return;
    }
    if (isWav(file))
        writeWavHeader(file, len);
    else
        writeAiffHeader(file, len);
}

// This and updateAiffHeader do the same work; rewriteHeader picks the format from file->kind.
void updateWavHeader(SoundFile* file)
{
    rewriteHeader(file);
}
void updateAiffHeader(SoundFile* file)
{
    rewriteHeader(file);
}

// Identifies the container from its first 12 bytes: a four-letter group name, a size that is
// ignored, and a form type. It sets either kind or error, and the parsers rely on kind being set.
void detectContainer(SoundFile* file)
{
    FILE* f = file->stream;
    unsigned char b[12];
    if (fseeko(f, 0, SEEK_SET) != 0 || !readExact(f, b, 4))
    {
        file->error = kSoundFileNoContainer;
        return;
    }
    const bool form = std::memcmp(b, "FORM", 4) == 0;
    const bool riff = std::memcmp(b, "RIFF", 4) == 0;
    const bool rf64 = std::memcmp(b, "RF64", 4) == 0;
    if (!form && !riff && !rf64)
    {
        file->error = kSoundFileNoContainer;
        return;
    }
    if (!readExact(f, b + 4, 8))
    {
        file->error = kSoundFileNoContainer;
        return;
    }
    if (form)
    {
        if (std::memcmp(b + 8, "AIFF", 4) == 0)
            file->kind = kSoundFileAiff;
        else if (std::memcmp(b + 8, "AIFC", 4) == 0)
            file->kind = kSoundFileAifc;
        else
            file->error = kSoundFileBadFormType;
    }
    else if (std::memcmp(b + 8, "WAVE", 4) == 0)
    {
        file->kind = riff ? kSoundFileWav : kSoundFileRf64;
    }
    else
    {
        file->error = kSoundFileBadFormType;
    }
}

// Walks the chunks from byte 12 until both fmt and data have been seen, in either order, then
// leaves the stream at the first sample. Unknown chunks are skipped. Running out of file before
// that is an error, so success means channels, rate, code and dataOffset are all set.
void parseWavHeader(SoundFile* file)
{
    FILE* f = file->stream;
    file->error = 0;
    file->sampleRate = -1.0f;
    file->dataOffset = 0;
    file->dataEnd = -1;
    bool haveFmt = false;
    int64_t ds64Data = -1;
    if (fseeko(f, 12, SEEK_SET) != 0)
    {
        file->error = kSoundFileNoContainer;
        return;
    }
    int64_t pos = 12;
    for (;;)
    {
        unsigned char ch[8];
        if (!readExact(f, ch, 8))
        {
            file->error = kSoundFileNoContainer;
            return;
        }
        const int64_t size = getLe32(ch + 4);
        const int64_t body = pos + 8;
        if (std::memcmp(ch, "ds64", 4) == 0)
        {
            unsigned char d[28];
            if (size < 28 || !readExact(f, d, 28))
            {
                file->error = kSoundFileShortChunk;
                return;
            }
            // The data size is the second 64-bit field, after the RIFF size. Values of 2^62 or
            // more are ignored, which keeps the later sum with the chunk's offset inside int64_t.
            const uint64_t bytes = uint64_t{getLe32(d + 8)} | (uint64_t{getLe32(d + 12)} << 32);
            if (bytes < (uint64_t{1} << 62))
                ds64Data = static_cast<int64_t>(bytes);
        }
        else if (std::memcmp(ch, "fmt ", 4) == 0)
        {
            unsigned char d[40] = {};
            if (size < 16 || !readExact(f, d, 16))
            {
                file->error = kSoundFileShortChunk;
                return;
            }
            const uint32_t tag = getLe16(d);
            const int channels = static_cast<int>(getLe16(d + 2));
            const uint32_t rate = getLe32(d + 4);
            const uint32_t align = getLe16(d + 12);
            const int bits = static_cast<int>(getLe16(d + 14));
            int code = 0;
            if (tag == 1)
            {
                // Rounds odd widths up to whole bytes: 12 bits give code 2, 20 bits give code 3. A
                // width of 0 gives code 0, which validCode rejects below.
                code = (bits + 7) / 8;
                if (code > 4)
                {
                    file->error = kSoundFileUnsupported;
                    return;
                }
            }
            else if (tag == 3)
            {
                if (bits == 32)
                    code = 5;
                else if (bits == 64)
                    code = 6;
                else
                {
                    file->error = kSoundFileUnsupported;
                    return;
                }
            }
            else if (tag == 0xFFFE)
            {
                // In the extensible format the real sample type is at the start of the subformat
                // field, byte 24 of the chunk body. It stays 0 when the chunk is shorter than 40
                // bytes or can't be read in full.
                uint32_t sub = 0;
                if (size >= 40 && readExact(f, d + 16, 24))
                    sub = getLe16(d + 24);
                if (sub == 3)
                {
                    if (bits == 32)
                        code = 5;
                    else if (bits == 64)
                        code = 6;
                    else
                    {
                        file->error = kSoundFileUnsupported;
                        return;
                    }
                }
                else if (sub == 1)
                {
                    code = (bits + 7) / 8;
                    if (code > 4)
                    {
                        file->error = kSoundFileUnsupported;
                        return;
                    }
                }
                else if (sub == 0 && bits != 32)
                {
                    // No subformat (a short extension): integer PCM by width. At 32 bits integer and
                    // float cannot be told apart, so such files are refused.
                    code = (bits + 7) / 8;
                    if (code > 4)
                    {
                        file->error = kSoundFileUnsupported;
                        return;
                    }
                }
                else
                {
                    file->error = kSoundFileUnsupported;
                    return;
                }
            }
            else
            {
                file->error = kSoundFileUnsupported;
                return;
            }
            // Samples are read as tightly packed, so the file's block size must match exactly: 2
            // channels of 24 bits need 6. A file that stores 24 bits in 4-byte containers, with a
            // block size of 8, is refused.
            if (channels <= 0 || rate == 0 || !validCode(code) ||
                align != static_cast<uint32_t>(channels * bytesPerSample(code)))
            {
                file->error = kSoundFileInvalidFormat;
                return;
            }
            file->channels = channels;
            file->sampleRate = static_cast<float>(rate);
            file->sampleCode = code;
            haveFmt = true;
        }
        else if (std::memcmp(ch, "fact", 4) == 0)
        {
            // The chunk must be readable but its count is not used; the length comes from the data
            // size or the file size.
            unsigned char d[4];
            if (size < 4 || !readExact(f, d, 4))
            {
                file->error = kSoundFileShortFact;
                return;
            }
        }
        else if (std::memcmp(ch, "data", 4) == 0)
        {
            file->dataOffset = body;
            // A known size bounds the samples (chunks may follow); 0 and 0xFFFFFFFF are the
            // placeholders of streaming writers, whose samples run to the file's end.
            if (size == 0xFFFFFFFFll && ds64Data >= 0)
                file->dataEnd = body + ds64Data;
            else if (size != 0 && size != 0xFFFFFFFFll)
                file->dataEnd = body + size;
        }
        // Chunks start on even offsets, so an odd size is followed by one pad byte: a body at 20
        // with size 5 puts the next chunk at 26. The seek is absolute, so it does not matter how
        // much of the body was read.
        pos = body + size + (size & 1);
        if (file->dataOffset > 0 && haveFmt)
        {
            if (fseeko(f, file->dataOffset, SEEK_SET) != 0)
            {
                file->error = kSoundFileNoContainer;
                return;
            }
            return;
        }
        if (fseeko(f, pos, SEEK_SET) != 0)
        {
            file->error = kSoundFileNoContainer;
            return;
        }
    }
}

// The same walk for AIFF, ending once both COMM and SSND have been found. Numbers are big-endian,
// and the sample type is integer only.
void parseAiffHeader(SoundFile* file)
{
    FILE* f = file->stream;
    file->error = 0;
    file->sampleRate = -1.0f;
    file->dataOffset = 0;
    file->dataEnd = -1;
    bool haveComm = false;
    if (fseeko(f, 12, SEEK_SET) != 0)
    {
        file->error = kSoundFileNoContainer;
        return;
    }
    int64_t pos = 12;
    for (;;)
    {
        unsigned char ch[8];
        const size_t got = std::fread(ch, 1, 8, f);
        if (got != 8)
        {
            // A clean end of file between chunks is reported differently from a chunk head that is
            // cut off or can't be read.
            file->error = (got == 0 && std::feof(f)) ? kSoundFileNoChunks : kSoundFileNoContainer;
            return;
        }
        const int64_t size = getBe32(ch + 4);
        const int64_t body = pos + 8;
        if (std::memcmp(ch, "COMM", 4) == 0)
        {
            unsigned char d[22];
            // AIFC adds a four-byte compression type after the 18 bytes of plain AIFF; only NONE,
            // uncompressed, is accepted.
            const int need = file->kind == kSoundFileAifc ? 22 : 18;
            if (size < need || !readExact(f, d, static_cast<size_t>(need)))
            {
                file->error = kSoundFileShortChunk;
                return;
            }
            if (need == 22 && std::memcmp(d + 18, "NONE", 4) != 0)
            {
                file->error = kSoundFileUnsupported;
                return;
            }
            const int channels = static_cast<int>(getBe16(d));
            const int bits = static_cast<int>(getBe16(d + 6));
            unsigned char ext[10];
            // Turns the ten rate bytes, at offset 8 of the chunk body, into the reversed order
            // that fromExtended80 expects.
            for (int i = 0; i < 10; ++i)
                ext[i] = d[8 + 9 - i];
            const float rate = fromExtended80(ext);
            const int code = (bits + 7) / 8;
            if (channels <= 0 || bits <= 0 || code > 4 || !std::isfinite(rate) || !(rate > 0.0f))
            {
                file->error = kSoundFileInvalidFormat;
                return;
            }
            file->channels = channels;
            file->sampleCode = code;
            file->sampleRate = rate;
            haveComm = true;
        }
        else if (std::memcmp(ch, "SSND", 4) == 0)
        {
            unsigned char d[8];
            if (size < 8 || !readExact(f, d, 8))
            {
                file->error = kSoundFileShortFact;
                return;
            }
            // SSND begins with an offset and a block size, 8 bytes in all, and the offset moves
            // the first sample further on. With a body at 46 and offset 0 the samples start at 54.
            file->dataOffset = body + 8 + getBe32(d);
            // A size of 8 covers only those two fields, as in a header written before any samples;
            // dataEnd then stays -1 and the samples run to the file's end.
            if (size > 8)
                file->dataEnd = body + size;
        }
        pos = body + size + (size & 1);
        if (file->dataOffset > 0 && haveComm)
        {
            if (fseeko(f, file->dataOffset, SEEK_SET) != 0)
            {
                file->error = kSoundFileNoContainer;
                return;
            }
            return;
        }
        if (fseeko(f, pos, SEEK_SET) != 0)
        {
            file->error = kSoundFileNoContainer;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Open and close

SoundFile* soundFileOpen(const char* path, int mode, SoundFileHeader* header)
{
    static const char* const modes[4] = {"rb", "wb", "r+b", "w+b"};
    // Arguments are checked before fopen because modes 1 and 3 empty an existing file as they open
    // it.
    if (mode < 0 || mode > 3 || path == nullptr || header == nullptr)
        return nullptr;
    FILE* f = std::fopen(path, modes[mode]);
    if (!f)
        return nullptr;
    return soundFileAttach(f, mode, header);
}

// Takes ownership of the stream: it is closed on every failure, bad arguments included, and later
// by soundFileClose. For modes 1 and 3 the header supplies kind, sample code, channels and rate;
// for modes 0 and 2 those come from the file. The caller's header is updated only on success.
SoundFile* soundFileAttach(FILE* stream, int mode, SoundFileHeader* header)
{
    if (!stream)
        return nullptr;
    if (mode < 0 || mode > 3 || header == nullptr)
    {
        std::fclose(stream);
        return nullptr;
    }
    SoundFile* file = new (std::nothrow) SoundFile;
    if (!file)
    {
        std::fclose(stream);
        return nullptr;
    }
    static_cast<SoundFileHeader&>(*file) = *header;
    file->stream = stream;
    file->mode = mode;
    file->error = 0;
    if (mode == 0 || mode == 2)
    {
        detectContainer(file);
        if (file->error == 0)
        {
            if (isWav(file))
            {
                parseWavHeader(file);
                if (file->error == 0)
                    checkOwnWavLayout(file);
                // In a file with this layout nothing follows the samples, so the file size is
                // trusted over the header. That way samples written after the last header update
                // are still found.
                if (file->ownLayout)
                    file->dataEnd = -1;
            }
            else
            {
                parseAiffHeader(file);
                if (file->error == 0)
                    checkOwnAiffLayout(file);
                if (file->ownLayout)
                    file->dataEnd = -1;
            }
        }
        // Updating rewrites the header at its fixed size from offset 0, which in a file laid out
        // differently would overwrite other chunks or samples.
        if (file->error == 0 && mode == 2 && !file->ownLayout)
            file->error = kSoundFileForeignLayout;
        if (file->error == 0 && fseeko(stream, file->dataOffset, SEEK_SET) != 0)
            file->error = kSoundFileNoContainer;
    }
    else
    {
        // AIFF is written with integer samples only, so codes 5 and 6 are refused for it.
        if (!validCode(file->sampleCode) || file->kind < 0 || file->kind > 3 ||
            ((file->kind == kSoundFileAiff || file->kind == kSoundFileAifc) && file->sampleCode > 4))
        {
            file->error = kSoundFileInvalidFormat;
        }
        else if (isWav(file))
        {
            // Even if RF64 was asked for, a new file starts as plain WAV; writeWavHeader switches
            // it when the size requires it.
            file->kind = kSoundFileWav;
            file->dataOffset = kWavDataOffset;
            writeWavHeader(file, 0);
        }
        else
        {
            file->dataOffset = kAiffDataOffset;
            writeAiffHeader(file, 0);
        }
        file->ownLayout = true;
        file->dataEnd = -1;
    }
    if (file->error != 0)
    {
        std::fclose(stream);
        delete file;
        return nullptr;
    }
    *header = static_cast<SoundFileHeader&>(*file);
    return file;
}

// fflush hands the buffered bytes to the system and fsync then sends them to the disk, so the
// order matters. The header's sizes are not brought up to date here.
int soundFileSync(SoundFile* file)
{
    if (!file || !file->stream)
        return -1;
    if (std::fflush(file->stream) != 0)
        return -1;
    return fsync(fileno(file->stream)) == 0 ? 0 : -1;
}

// For modes 1 to 3 it writes the final header before closing. The object is deleted whatever the
// outcome, so the pointer must not be used after this, even when the result is not 0.
int soundFileClose(SoundFile* file)
{
    if (!file)
        return -1;
    int result = 0;
    if (file->mode >= 1 && file->mode <= 3)
    {
        if (std::fflush(file->stream) != 0)
            file->error = kSoundFileCloseFailed;
        // The header writers set error only on failure, so it is cleared to see whether this
        // rewrite worked. If it did, the earlier error comes back; if not, the new one replaces
        // it.
        const int before = file->error;
        file->error = 0;
        rewriteHeader(file);
        if (file->error == 0)
            file->error = before;
        if (std::fflush(file->stream) != 0)
            file->error = kSoundFileCloseFailed;
    }
    const int closed = std::fclose(file->stream);
    // A failed fclose takes precedence over the stored error, since buffered data may not have
    // reached the file.
    if (closed != 0)
        result = closed;
    else
        result = file->error;
    delete file;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Samples

int64_t tellSamples(SoundFile* file)
{
    const off_t p = ftello(file->stream);
    if (p < 0)
        return 0;
    return (static_cast<int64_t>(p) - file->dataOffset) / bytesPerSample(file->sampleCode);
}

int seekSamples(SoundFile* file, int64_t samples, int whence)
{
    const int64_t bps = bytesPerSample(file->sampleCode);
    // Samples have at most 8 bytes, so with this limit neither the product nor the added data
    // offset can overflow.
    if (samples > INT64_MAX / 16 || samples < INT64_MIN / 16)
        return -1;
    switch (whence)
    {
    case 0:
        // With dataOffset 94 and 3-byte samples, sample 100 is at byte 94 + 300 = 394.
        return fseeko(file->stream, file->dataOffset + samples * bps, SEEK_SET) == 0 ? 0 : -1;
    case 1:
        return fseeko(file->stream, samples * bps, SEEK_CUR) == 0 ? 0 : -1;
    case 2:
        // Where other chunks may follow, the end is that of the samples and not of the file, so
        // the target is worked out as an absolute position. The nested call uses whence 0 and
        // therefore goes no deeper.
        if (file->dataEnd >= 0)
            return seekSamples(file, lengthSamples(file) + samples, 0);
        return fseeko(file->stream, samples * bps, SEEK_END) == 0 ? 0 : -1;
    default:
        return -1;
    }
}

// Counts single samples, not frames, and returns how many were converted, fewer at the end or
// after an error. In modes 2 and 3, C requires a seek between a read and a following write, or the
// reverse, on the same stream.
int64_t readSamples(float* out, int64_t count, SoundFile* file)
{
    if (!file || file->mode == 1 || count <= 0)
        return 0;
    const int bps = bytesPerSample(file->sampleCode);
    const bool wav = isWav(file);
    if (file->dataEnd >= 0)
    {
        // Not past the data chunk of a foreign file.
        const off_t at = ftello(file->stream);
        if (at < 0)
            return 0;
        // A position beyond the end would make the difference negative, so it is raised to 0 and
        // nothing is read.
        const int64_t left = std::max<int64_t>(0, file->dataEnd - at) / bps;
        if (count > left)
            count = left;
        if (count <= 0)
            return 0;
    }
    // Sized for the widest sample: 16384 * 8 + 3 = 131075 bytes. Longer requests are handled in
    // several rounds.
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kChunkSamples * 8 + 3]);
    if (!buf)
        return 0;
    int64_t done = 0;
    while (done < count)
    {
        const int64_t want = count - done < kChunkSamples ? count - done : kChunkSamples;
        const size_t got = std::fread(buf.get(), static_cast<size_t>(bps), static_cast<size_t>(want), file->stream);
        const unsigned char* p = buf.get();
        float* o = out + done;
        for (size_t i = 0; i < got; ++i, p += bps)
        {
            if (wav)
            {
                switch (file->sampleCode)
                {
                case 1:
                    // 8-bit WAV is unsigned with silence at 128: 192 gives 0.5 and 0 gives -1.
                    o[i] = static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
                    break;
                case 2:
                    o[i] = fromInt(static_cast<int16_t>(getLe16(p)), 16);
                    break;
                case 3:
                {
                    // Puts the three bytes at the top of the word so that the shift back down
                    // copies the sign: FF FF FF becomes 0xFFFFFF00 and then -1.
                    const uint32_t u = (p[0] | (p[1] << 8) | (uint32_t{p[2]} << 16)) << 8;
                    o[i] = fromInt(static_cast<int32_t>(u) >> 8, 24);
                    break;
                }
                case 4:
                    o[i] = fromInt(static_cast<int32_t>(getLe32(p)), 32);
                    break;
                case 5:
                {
                    uint32_t u = getLe32(p);
                    float v;
                    std::memcpy(&v, &u, 4);
                    o[i] = v;
                    break;
                }
                case 6:
                {
                    uint64_t u = 0;
                    for (int b = 0; b < 8; ++b)
                        u |= uint64_t{p[b]} << (8 * b);
                    double v;
                    std::memcpy(&v, &u, 8);
                    o[i] = static_cast<float>(v);
                    break;
                }
                default:
                    o[i] = 0.0f;
                }
            }
            else
            {
                uint32_t w = 0;
                // AIFF bytes are placed from the top of a 32-bit word, so one scale serves all
                // widths: the 16-bit value 40 00 becomes 0x40000000, and divided by 2^31 that is
                // 0.5.
                for (int b = 0; b < bps && b < 4; ++b)
                    w |= uint32_t{p[b]} << (24 - 8 * b);
                o[i] = fromInt(static_cast<int32_t>(w), 32);
            }
        }
        done += static_cast<int64_t>(got);
        // A short read means the end of the file or an error, and another attempt would not help.
        // fread counts only complete samples, so a partial one is left out.
        if (static_cast<int64_t>(got) < want)
            break;
    }
    return done;
}

// Writes at the current position and returns the samples stored, fewer if a write fails, so the
// caller has to compare it with count. The header keeps its old sizes until it is rewritten.
int64_t writeSamples(const float* in, int64_t count, SoundFile* file)
{
    if (!file || file->mode == 0 || count <= 0)
        return 0;
    const int bps = bytesPerSample(file->sampleCode);
    const bool wav = isWav(file);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kChunkSamples * 8 + 3]);
    if (!buf)
        return 0;
    int64_t done = 0;
    while (done < count)
    {
        const int64_t n = count - done < kChunkSamples ? count - done : kChunkSamples;
        unsigned char* p = buf.get();
        const float* x = in + done;
        for (int64_t i = 0; i < n; ++i, p += bps)
        {
            if (wav)
            {
                switch (file->sampleCode)
                {
                case 1:
                    // Moves the signed value to the unsigned range of 8-bit WAV: 0.5 becomes 64 +
                    // 128 = 192, and the limits -128 and 127 become 0 and 255.
                    p[0] = static_cast<unsigned char>(toInt(x[i], 8) + 128);
                    break;
                case 2:
                    // The cast keeps the two's complement bits, so -1 is stored as FF FF.
                    putLe16(p, static_cast<uint32_t>(toInt(x[i], 16)));
                    break;
                case 3:
                {
                    const uint32_t v = static_cast<uint32_t>(toInt(x[i], 24));
                    p[0] = v & 0xFF;
                    p[1] = (v >> 8) & 0xFF;
                    p[2] = (v >> 16) & 0xFF;
                    break;
                }
                case 4:
                    putLe32(p, static_cast<uint32_t>(toInt(x[i], 32)));
                    break;
                case 5:
                {
                    uint32_t u;
                    // Float samples are copied bit for bit without clamping, so values beyond full
                    // scale survive in codes 5 and 6.
                    std::memcpy(&u, &x[i], 4);
                    putLe32(p, u);
                    break;
                }
                case 6:
                {
                    double v = x[i];
                    uint64_t u;
                    std::memcpy(&u, &v, 8);
                    putLe64(p, u);
                    break;
                }
                default:
                    std::memset(p, 0, static_cast<size_t>(bps));
                }
            }
            else
            {
                // Scales to 32 bits and stores only the top bytes, the reverse of the read path:
                // 0.5 becomes 0x40000000, of which a 16-bit file keeps 40 00.
                const uint32_t w = static_cast<uint32_t>(toInt(x[i], 32));
                for (int b = 0; b < bps && b < 4; ++b)
                    p[b] = (w >> (24 - 8 * b)) & 0xFF;
            }
        }
        const size_t put = std::fwrite(buf.get(), static_cast<size_t>(bps), static_cast<size_t>(n), file->stream);
        done += static_cast<int64_t>(put);
        if (static_cast<int64_t>(put) < n)
            break;
    }
    return done;
}
