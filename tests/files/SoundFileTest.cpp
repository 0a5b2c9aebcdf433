/*
 * Tests the sound file reader and writer by comparing bytes on disk with headers built by hand,
 * and by feeding it files assembled in memory. Small helpers append little- or big-endian fields
 * to a byte vector; wav and aifc combine them into whole files, which go to a temporary directory
 * and are reopened through Opened. Headers passed to makeSoundFile list kind, sample code,
 * channels and rate in that order. Sample counts run over all channels, so a frame of 84 channels
 * is 84 samples. Later tests cover damaged headers, files beyond 2^31 bytes and a failing flush.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "TestDir.h"
#include "data/files/SoundFile.h"

namespace
{

// Low byte first. Bits above the sixteenth are dropped, so 0x12345 is stored as 45 23.
void le16(std::vector<unsigned char>& v, uint32_t x)
{
    v.push_back(x & 0xFF);
    v.push_back((x >> 8) & 0xFF);
}
void le32(std::vector<unsigned char>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back((x >> (8 * i)) & 0xFF);
}
void be16(std::vector<unsigned char>& v, uint32_t x)
{
    v.push_back((x >> 8) & 0xFF);
    v.push_back(x & 0xFF);
}
void be32(std::vector<unsigned char>& v, uint32_t x)
{
    for (int i = 3; i >= 0; --i)
        v.push_back((x >> (8 * i)) & 0xFF);
}
// Byte by byte: g++ 12 warns about the memmove of a range insert into an empty vector.
void tag(std::vector<unsigned char>& v, const char* t)
{
    // Reads exactly four characters, so t must hold at least that many; "fmt " needs its trailing
    // space.
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<unsigned char>(t[i]));
}

// A plain 44-byte style WAV: fmt (16 or 40 bytes), optional chunks, data.
std::vector<unsigned char> wav(int tagValue, int channels, int rate, int bits, const std::vector<unsigned char>& data,
                               bool dataFirst = false, int subformat = -1)
{
    std::vector<unsigned char> fmt;
    le16(fmt, static_cast<uint32_t>(tagValue));
    le16(fmt, static_cast<uint32_t>(channels));
    le32(fmt, static_cast<uint32_t>(rate));
    // Sample width is rounded up to whole bytes before multiplying: 2 channels of 16 bits give 4,
    // and 0 bits give 0, which the malformed cases rely on to build a header without failing here.
    const int align = channels * ((bits + 7) / 8);
    le32(fmt, static_cast<uint32_t>(rate * align));
    le16(fmt, static_cast<uint32_t>(align));
    le16(fmt, static_cast<uint32_t>(bits));
    if (subformat >= 0)
    {
        // The 22 counts the bytes after this field: 2 for the bits, 4 for the zero mask, 2 for the
        // subformat and 14 for the rest of the identifier. With the 16 basic bytes and this 2-byte
        // field, fmt reaches 40.
        le16(fmt, 22);
        le16(fmt, static_cast<uint32_t>(bits));
        le32(fmt, 0);
        le16(fmt, static_cast<uint32_t>(subformat));
        const unsigned char guid[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), guid, guid + 14);
    }
    std::vector<unsigned char> f;
    tag(f, "RIFF");
    // The size is unknown until the chunks are in place, so zero holds the four bytes that are
    // overwritten before returning.
    le32(f, 0);
    tag(f, "WAVE");
    auto addFmt = [&] {
        tag(f, "fmt ");
        le32(f, static_cast<uint32_t>(fmt.size()));
        f.insert(f.end(), fmt.begin(), fmt.end());
    };
    // No pad byte follows the samples, so data should have an even length, above all when fmt
    // comes after it.
    auto addData = [&] {
        tag(f, "data");
        le32(f, static_cast<uint32_t>(data.size()));
        f.insert(f.end(), data.begin(), data.end());
    };
    if (dataFirst)
    {
        addData();
        addFmt();
    }
    else
    {
        addFmt();
        addData();
    }
    // The RIFF size leaves out the tag and the size field itself, hence 8 less than the file.
    const uint32_t riff = static_cast<uint32_t>(f.size() - 8);
    std::memcpy(&f[4], &riff, 4);
    return f;
}

// Always mono, so the frame count is the data length over the bytes per sample: 8 bytes at 16 bits
// are 4 frames. The FORM size stays 0, and the accepted-layout test expects such a file to open
// all the same.
std::vector<unsigned char> aifc(const char* compression, int bits, const std::vector<unsigned char>& data)
{
    std::vector<unsigned char> f;
    tag(f, "FORM");
    be32(f, 0);
    tag(f, "AIFC");
    tag(f, "COMM");
    // 24 is 2 for channels, 4 for frames, 2 for bits, 10 for the rate, 4 for the compression tag
    // and 2 for an empty name.
    be32(f, 24);
    be16(f, 1);
    be32(f, static_cast<uint32_t>(data.size() / ((bits + 7) / 8)));
    be16(f, static_cast<uint32_t>(bits));
    const unsigned char rate[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    f.insert(f.end(), rate, rate + 10);
    tag(f, compression);
    be16(f, 0);
    tag(f, "SSND");
    // The chunk size includes the two 4-byte zero fields that come before the samples.
    be32(f, static_cast<uint32_t>(8 + data.size()));
    be32(f, 0);
    be32(f, 0);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// Ties an open file to a scope, so a failed ASSERT still closes it. f is null when the open was
// refused, and tests check it before using the file. Tests that rewrite the same path put this in
// an inner block so the reader is closed first.
struct Opened
{
    SoundFile* f = nullptr;
    SoundFileHeader h;
    explicit Opened(const std::string& path, int mode = 0) { f = soundFileOpen(path.c_str(), mode, &h); }
    ~Opened()
    {
        if (f)
            soundFileClose(f);
    }
};

} // namespace

TEST(SoundFileHeaders, FreshWavIsTheGolden94Bytes)
{
    TestDir dir;
    const std::string p = dir.file("a.wav");
    makeSoundFile(p, {0, 3, 84, 96000.0f}, {});
    const auto b = readAll(p);
    ASSERT_EQ(b.size(), 94u);
    std::vector<unsigned char> g;
    tag(g, "RIFF");
    le32(g, 86);
    tag(g, "WAVE");
    tag(g, "JUNK");
    le32(g, 28);
    // 12 bytes of RIFF header, 8 of chunk header and 28 of zero payload end at 48. That payload is
    // the room a ds64 chunk takes over when the file grows large.
    g.resize(48, 0);
    tag(g, "fmt ");
    le32(g, 18);
    le16(g, 1);
    le16(g, 84);
    le32(g, 96000);
    // Bytes per second: 84 channels x 96000 x 3 bytes. The block align below is 84 x 3 = 252.
    le32(g, 84 * 96000 * 3);
    le16(g, 252);
    le16(g, 24);
    le16(g, 0);
    tag(g, "fact");
    le32(g, 4);
    le32(g, 0);
    tag(g, "data");
    le32(g, 0);
    EXPECT_EQ(b, g);

    // After n samples the sizes describe them.
    std::vector<float> s(84 * 10, 0.25f);
    // 20 float samples in 2 channels make 10 frames and 80 bytes, so the file grows from 94 to 174
    // and the RIFF size from 86 to 166.
    makeSoundFile(p, {0, 5, 2, 48000.0f}, std::vector<float>(20, 0.5f));
    const auto c = readAll(p);
    ASSERT_EQ(c.size(), 94u + 80u);
    uint32_t riff, frames, data;
    std::memcpy(&riff, &c[4], 4);
    // fact starts at 74, so its frame count lies at 82; data starts at 86 and its size lies at 90.
    std::memcpy(&frames, &c[82], 4);
    std::memcpy(&data, &c[90], 4);
    EXPECT_EQ(riff, 86u + 80u);
    EXPECT_EQ(frames, 10u);
    EXPECT_EQ(data, 80u);
    EXPECT_EQ(c[56], 3); // float format tag
}

TEST(SoundFileHeaders, FreshAiffIsTheGolden54Bytes)
{
    TestDir dir;
    const std::string p = dir.file("a.aif");
    makeSoundFile(p, {1, 2, 2, 48000.0f}, {});
    const auto b = readAll(p);
    ASSERT_EQ(b.size(), 54u);
    std::vector<unsigned char> g;
    tag(g, "FORM");
    // 54 bytes in all, less the 8 of the FORM tag and size.
    be32(g, 46);
    tag(g, "AIFF");
    tag(g, "COMM");
    be32(g, 18);
    be16(g, 2);
    be32(g, 0);
    be16(g, 16);
    const unsigned char rate[10] = {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0};
    g.insert(g.end(), rate, rate + 10);
    tag(g, "SSND");
    be32(g, 8);
    be32(g, 0);
    be32(g, 0);
    EXPECT_EQ(b, g);
    // toExtended80 stores the lowest byte first, the reverse of the order in the file, so the sign
    // and exponent end up in ext[9] and ext[8].
    unsigned char ext[10];
    toExtended80(44100.0f, ext);
    const unsigned char r44[10] = {0, 0, 0, 0, 0, 0, 0x44, 0xAC, 0x0E, 0x40};
    EXPECT_EQ(0, std::memcmp(ext, r44, 10));
    EXPECT_EQ(fromExtended80(ext), 44100.0f);
    // 96000 is twice 48000, so the leading mantissa bytes stay BB 80 as in the header above and
    // only the exponent goes up by one, from 0E to 0F.
    toExtended80(96000.0f, ext);
    EXPECT_EQ(ext[9], 0x40);
    EXPECT_EQ(ext[8], 0x0F);
    EXPECT_EQ(ext[7], 0xBB);
    EXPECT_EQ(ext[6], 0x80);
}

TEST(SoundFileSamples, ConversionsRoundTripPerFormat)
{
    TestDir dir;
    const std::vector<float> in = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -3.0f, 0.123456f};
    struct Case
    {
        int kind, code;
        float tol;
    };
    // The integer codes 1 to 4 are allowed an error of about one step of their width. Codes 5 and
    // 6 hold floating point and get no tolerance of their own.
    for (Case c : {Case{0, 1, 1.0f / 128}, Case{0, 2, 1.0f / 32768}, Case{0, 3, 1.0f / 8388608}, Case{0, 4, 1e-7f},
                   Case{0, 5, 0}, Case{0, 6, 0}, Case{1, 1, 1.0f / 128}, Case{1, 2, 1.0f / 32768},
                   Case{1, 3, 1.0f / 8388608}, Case{1, 4, 1e-7f}})
    {
        const std::string p = dir.file("c.snd");
        makeSoundFile(p, {c.kind, c.code, 2, 44100.0f}, in);
        Opened o(p);
        ASSERT_NE(o.f, nullptr) << c.kind << " " << c.code;
        EXPECT_EQ(o.h.sampleCode, c.code);
        EXPECT_EQ(o.h.channels, 2);
        EXPECT_EQ(o.h.sampleRate, 44100.0f);
        // Two slots more than the file holds: the read must stop at the end of the data and return
        // 8, not the 10 asked for.
        std::vector<float> out(in.size() + 2);
        ASSERT_EQ(readSamples(out.data(), static_cast<int64_t>(out.size()), o.f), static_cast<int64_t>(in.size()));
        for (size_t i = 0; i < in.size(); ++i)
        {
            float expect = in[i];
            // Integer formats clip, so 2.0 is expected as 1.0 and -3.0 as -1.0, while the float
            // formats must return both unchanged.
            if (c.code <= 4)
                expect = std::max(-1.0f, std::min(expect, 1.0f));
            EXPECT_NEAR(out[i], expect, c.tol + 1e-7f) << c.kind << "/" << c.code << " #" << i;
            // The top integer code lies one step below full scale, as in 127/128 for 8 bits, so
            // even a clipped 1.0 must read back below 1.
            if (c.code <= 4)
            {
                EXPECT_LT(out[i], 1.0f);
            }
        }
    }
}

TEST(SoundFileSamples, IntegerEdgeCodes)
{
    TestDir dir;
    const std::string p = dir.file("e.wav");
    makeSoundFile(p, {0, 3, 1, 8000.0f}, {1.0f, -1.0f});
    auto b = readAll(p);
    // In 24 bits, 1.0 clips to 0x7FFFFF and -1.0 becomes 0x800000, both stored low byte first
    // right after the 94-byte header.
    EXPECT_EQ(b[94], 0xFF);
    EXPECT_EQ(b[95], 0xFF);
    EXPECT_EQ(b[96], 0x7F);
    EXPECT_EQ(b[97], 0x00);
    EXPECT_EQ(b[98], 0x00);
    EXPECT_EQ(b[99], 0x80);
    {
        Opened o(p);
        float x[2];
        ASSERT_EQ(readSamples(x, 2, o.f), 2);
        EXPECT_EQ(x[0], 1.0f - 1.0f / 8388608.0f);
        EXPECT_EQ(x[1], -1.0f);
    }
    makeSoundFile(p, {0, 4, 1, 8000.0f}, {1.0f});
    b = readAll(p);
    EXPECT_EQ(b[94], 0xFF);
    EXPECT_EQ(b[97], 0x7F);
    {
        Opened o(p);
        float x;
        ASSERT_EQ(readSamples(&x, 1, o.f), 1);
        EXPECT_GT(x, 0.99f);
        // 2147483647 / 2^31 rounds to exactly 1.0f in single precision, so a plain conversion of
        // the top 32-bit code would fail this strict check.
        EXPECT_LT(x, 1.0f);
    }
    // 16-bit 0x8000 reads -1; 8-bit 0x80 reads 0 and 0x00 reads -1.
    writeAll(p, wav(1, 1, 8000, 16, {0x00, 0x80}));
    {
        Opened o(p);
        float x;
        ASSERT_EQ(readSamples(&x, 1, o.f), 1);
        EXPECT_EQ(x, -1.0f);
    }
    writeAll(p, wav(1, 1, 8000, 8, {0x80, 0x00}));
    {
        Opened o(p);
        float x[2];
        ASSERT_EQ(readSamples(x, 2, o.f), 2);
        EXPECT_EQ(x[0], 0.0f);
        EXPECT_EQ(x[1], -1.0f);
    }
}

TEST(SoundFileOpen, AcceptedLayouts)
{
    TestDir dir;
    const std::string p = dir.file("l.wav");
    struct Case
    {
        std::vector<unsigned char> bytes;
        int kind, code, channels;
        int64_t offset;
        bool own;
    };
    // Eight bytes: four 16-bit samples or two 32-bit ones.
    const std::vector<unsigned char> four = {1, 2, 3, 4, 5, 6, 7, 8};
    // Expected offsets follow from the chunk sizes: 12 + 8 + 16 + 8 = 44 for a plain WAV, 12 + 8 =
    // 20 with data first, 68 with the 40-byte fmt, and 12 + 32 + 16 = 60 for AIFC.
    const Case cases[] = {
        {wav(1, 2, 44100, 16, four), 0, 2, 2, 44, false},
        {wav(1, 2, 44100, 16, four, true), 0, 2, 2, 20, false},
        {wav(0xFFFE, 1, 44100, 16, four), 0, 2, 1, 44, false}, // short extensible: PCM by width
        {wav(0xFFFE, 1, 44100, 32, four, false, 3), 0, 5, 1, 68, false},
        {wav(0xFFFE, 1, 44100, 32, four, false, 1), 0, 4, 1, 68, false}, // PCM subformat
        {aifc("NONE", 16, four), 2, 2, 1, 60, false},
    };
    for (const Case& c : cases)
    {
        writeAll(p, c.bytes);
        Opened o(p);
        ASSERT_NE(o.f, nullptr);
        EXPECT_EQ(o.h.kind, c.kind);
        EXPECT_EQ(o.h.sampleCode, c.code);
        EXPECT_EQ(o.h.channels, c.channels);
        EXPECT_EQ(o.f->dataOffset, c.offset);
        EXPECT_EQ(o.f->ownLayout, c.own);
        // Opening must leave the position on the first sample, even when fmt was found after the
        // data.
        EXPECT_EQ(tellSamples(o.f), 0);
        // Origin 2 counts from the end, so -1 lands on the last sample; with four samples the
        // position becomes 3.
        EXPECT_EQ(seekSamples(o.f, -1, 2), 0);
        EXPECT_EQ(tellSamples(o.f), lengthSamples(o.f) - 1);
    }
    // Update mode refuses a foreign layout (its header rewrite would hit samples).
    writeAll(p, wav(1, 2, 44100, 16, four));
    Opened u(p, 2);
    EXPECT_EQ(u.f, nullptr);
}

TEST(SoundFileOpen, MalformedInputsFailCleanly)
{
    TestDir dir;
    const std::string p = dir.file("m.wav");
    const std::vector<unsigned char> d = {0, 0, 0, 0};
    auto withFmtSize = [&](uint32_t size) {
        auto w = wav(1, 1, 8000, 16, d);
        // The fmt size field follows the 12-byte RIFF header and the 4-byte tag. Only the claimed
        // size changes; the bytes behind it stay as they were.
        std::memcpy(&w[16], &size, 4);
        return w;
    };
    auto patched = [&](size_t at, uint16_t v) {
        auto w = wav(1, 2, 8000, 16, d);
        // The fmt payload starts at 20 and the block align is 12 bytes into it, at 32. Two 16-bit
        // channels need 4 there.
        std::memcpy(&w[at], &v, 2);
        return w;
    };
    std::vector<std::vector<unsigned char>> cases = {
        {},              // empty file
        {'R', 'I', 'F'}, // short magic
        {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '},
        {'O', 'g', 'g', 'S', 0, 0, 0, 0, 0, 0, 0, 0},
        aifc("sowt", 16, d),         // compressed AIFC
        wav(2, 1, 8000, 16, d),      // ADPCM tag
        wav(3, 1, 8000, 24, d),      // float of 24 bits
        wav(1, 0, 8000, 16, d),      // no channels
        wav(1, 1, 0, 16, d),         // no rate
        wav(1, 1, 8000, 0, d),       // no bits
        wav(1, 1, 8000, 64, d),      // 64-bit integers
        wav(0xFFFE, 1, 8000, 32, d), // 32 bits, no subformat: integer or float?
        patched(32, 3),              // block align that does not fit
        withFmtSize(8),              // fmt shorter than its fields
        withFmtSize(0xFFFFFFF0u),    // chunk past the end
    };
    const auto whole = wav(1, 1, 8000, 16, d);
    // The fmt payload spans bytes 20 to 35, so 30 bytes end inside it.
    cases.push_back(std::vector<unsigned char>(whole.begin(), whole.begin() + 30)); // cut in fmt
    for (size_t i = 0; i < cases.size(); ++i)
    {
        writeAll(p, cases[i]);
        Opened o(p);
        EXPECT_EQ(o.f, nullptr) << "case " << i;
    }
    // AIFF with a zero rate and with bits beyond 32.
    makeSoundFile(p, {1, 2, 1, 8000.0f}, {0.0f});
    auto a = readAll(p);
    // In this AIFF the COMM payload starts at 20; channels, frames and bits take 8 bytes, which
    // puts the 10-byte rate at 28.
    std::memset(&a[28], 0, 10);
    writeAll(p, a);
    {
        Opened o(p);
        EXPECT_EQ(o.f, nullptr);
    }
    makeSoundFile(p, {1, 2, 1, 8000.0f}, {0.0f});
    a = readAll(p);
    // The bit count is big-endian, so its high byte comes first and 0, 40 means 40 bits.
    a[26] = 0;
    a[27] = 40;
    writeAll(p, a);
    {
        Opened o(p);
        EXPECT_EQ(o.f, nullptr);
    }
    // Writing a WAV of 0 channels fails.
    SoundFileHeader h{0, 3, 0, 8000.0f};
    EXPECT_EQ(soundFileOpen(dir.file("z.wav").c_str(), 1, &h), nullptr);
    EXPECT_EQ(soundFileOpen(p.c_str(), 7, &h), nullptr);
}

// Random corruption of valid headers never reads out of bounds; what opens reads safely.
TEST(SoundFileOpen, SeededHeaderMutations)
{
    TestDir dir;
    const std::string src = dir.file("src");
    std::vector<std::vector<unsigned char>> seeds;
    makeSoundFile(src, {0, 3, 84, 96000.0f}, std::vector<float>(84 * 2, 0.1f));
    seeds.push_back(readAll(src));
    makeSoundFile(src, {1, 3, 3, 48000.0f}, std::vector<float>(9, 0.1f));
    seeds.push_back(readAll(src));
    seeds.push_back(wav(0xFFFE, 2, 44100, 32, std::vector<unsigned char>(32, 1), false, 3));
    seeds.push_back(aifc("NONE", 16, std::vector<unsigned char>(8, 1)));
    // A fixed seed repeats the same mutations on each run, so a failing iteration can be
    // reproduced.
    std::mt19937 rng(20240611);
    int opened = 0;
    for (int iter = 0; iter < 4000; ++iter)
    {
        auto bytes = seeds[static_cast<size_t>(iter) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e)
        {
            // The seed headers are 94 bytes or shorter, so a limit of 100 keeps the edits on the
            // header fields and a few sample bytes.
            const size_t at = rng() % std::min<size_t>(bytes.size(), 100);
            switch (rng() % 4)
            {
            case 0:
                bytes[at] = static_cast<unsigned char>(rng());
                break;
            case 1:
                bytes[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
                break;
            case 2:
                bytes[at] = (rng() & 1) ? 0xFF : 0x00;
                break;
            default:
                // Cuts the file at the chosen byte; 0 leaves nothing.
                bytes.resize(at);
                break;
            }
            // A further edit would take a remainder by zero when choosing its position.
            if (bytes.empty())
                break;
        }
        if (bytes.empty())
            continue;
        // In memory: fmemopen gives a stream without a descriptor (length reads as 0).
        FILE* mem = fmemopen(bytes.data(), bytes.size(), "rb");
        ASSERT_NE(mem, nullptr);
        SoundFileHeader h;
        SoundFile* f = soundFileAttach(mem, 0, &h);
        if (!f)
            continue;
        ++opened;
        EXPECT_GT(h.channels, 0);
        EXPECT_GT(h.sampleRate, 0.0f);
        EXPECT_GE(h.sampleCode, 1);
        EXPECT_LE(h.sampleCode, 6);
        std::vector<float> buf(256);
        const int64_t got = readSamples(buf.data(), 256, f);
        EXPECT_LE(got, 256);
        EXPECT_GE(lengthSamples(f), 0);
        soundFileClose(f);
    }
    // Guards against a test that proves nothing: if nearly every mutation were refused, the checks
    // on opened files would hardly run.
    EXPECT_GT(opened, 100);
}

// Once the RIFF size reaches 2^31 the JUNK chunk becomes ds64 in place and the file is RF64.
TEST(SoundFileHeaders, Rf64PastTwoGiB)
{
    TestDir dir;
    const std::string p = dir.file("big.wav");
    SoundFileHeader h{0, 3, 84, 96000.0f};
    SoundFile* f = soundFileOpen(p.c_str(), 3, &h);
    ASSERT_NE(f, nullptr);
    const int64_t frames = 9000000; // 84 x 3 x 9e6 bytes > 2^31
    // 2,268,000,000 bytes, more than an int can hold; the 64-bit frames keeps the product from
    // overflowing.
    const int64_t dataBytes = frames * 84 * 3;
    // Extends the file to its full length without writing samples, so closing has to take the
    // sizes from the file length.
    ASSERT_EQ(ftruncate(fileno(f->stream), 94 + dataBytes), 0);
    EXPECT_EQ(soundFileClose(f), 0);
    FILE* raw = std::fopen(p.c_str(), "rb");
    unsigned char hd[94];
    ASSERT_EQ(std::fread(hd, 1, 94, raw), 94u);
    std::fclose(raw);
    EXPECT_EQ(0, std::memcmp(hd, "RF64", 4));
    EXPECT_EQ(0, std::memcmp(hd + 12, "ds64", 4));
    uint64_t riff64, data64, frames64;
    uint32_t riff32, data32;
    std::memcpy(&riff32, hd + 4, 4);
    std::memcpy(&data32, hd + 90, 4);
    // The ds64 payload starts at 20 with three 64-bit values in a row: RIFF size, data size and
    // frame count.
    std::memcpy(&riff64, hd + 20, 8);
    std::memcpy(&data64, hd + 28, 8);
    std::memcpy(&frames64, hd + 36, 8);
    // All ones in a 32-bit size field tells a reader to take the real size from ds64. The data
    // size would still fit in 32 bits here, yet it is marked the same way.
    EXPECT_EQ(riff32, 0xFFFFFFFFu);
    EXPECT_EQ(data32, 0xFFFFFFFFu);
    EXPECT_EQ(riff64, static_cast<uint64_t>(86 + dataBytes));
    EXPECT_EQ(data64, static_cast<uint64_t>(dataBytes));
    EXPECT_EQ(frames64, static_cast<uint64_t>(frames));
    Opened o(p);
    ASSERT_NE(o.f, nullptr);
    EXPECT_EQ(o.h.kind, 3);
    // The length counts samples over all channels, while ds64 holds frames, hence the factor 84.
    EXPECT_EQ(lengthSamples(o.f), frames * 84);
}

TEST(SoundFileClose, ReportsFailedFlush)
{
    // Writes to this device fail as if the disk were full; systems that lack it skip the test.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    SoundFileHeader h{0, 3, 2, 8000.0f};
    SoundFile* f = soundFileOpen("/dev/full", 1, &h);
    ASSERT_NE(f, nullptr); // the header sits in the stream buffer
    // Closing flushes the buffered header, the first write to reach the device, so its result is
    // where the failure must show. The file is closed by hand because Opened discards that result.
    EXPECT_NE(soundFileClose(f), 0);
}
