/*
 * Checks how a reader over WAV bytes held in a string finds the chunks, converts the sample
 * formats to float and reports damaged input. The tests build their bytes with the wavtest
 * helpers, construct a reader over them and compare its fields and samples with values worked out
 * by hand. The outcome of parsing stands in error as soon as the reader is constructed. Reads
 * consume the data, so a later read in the same test goes on where the one before ended, and the
 * order of the calls matters.
 */
#include "data/catalogue/MemoryWavReader.h"

#include "WavBuilder.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

using dorvik::MemoryWavReader;
using namespace wavtest;

// A const std::string& parameter alone would also bind a temporary, so the two assertions together
// demand that rvalues are refused while named strings are accepted. That is why the tests keep
// their bytes in a variable that lives as long as the reader.
static_assert(!std::is_constructible_v<MemoryWavReader, std::string&&>, "a temporary must not be read");
static_assert(std::is_constructible_v<MemoryWavReader, const std::string&>);

TEST(MemoryWavReader, FilterFileLayout)
{
    const std::string bytes = floatWav(6, 5, 40202, [](int t, int c) { return float(t * 10 + c) + 0.5f; });
    // The samples start after 12 bytes of RIFF header, 8 + 18 of "fmt ", 8 + 4 of "fact" and the
    // 8-byte header of "data", which makes 58.
    ASSERT_EQ(bytes.size(), 58u + 6 * 5 * 4);
    MemoryWavReader r(bytes);
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.position, 58u); // not 4-byte aligned in the file
    EXPECT_EQ(r.sampleCode, 5);
    EXPECT_EQ(r.channels, 6);
    EXPECT_EQ(r.frames, 5);
    EXPECT_EQ(r.rate, 40202.0f);
    // One element more than the 6 x 5 samples: the last keeps -7 only if readAll stops at the end
    // of the data. Samples come out interleaved, so frame 4, channel 5 lies at index 29 and holds
    // 4 * 10 + 5 + 0.5.
    std::vector<float> out(31, -7.0f);
    EXPECT_EQ(r.readAll(out.data()), 30);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[6 * 4 + 5], 45.5f);
    EXPECT_EQ(out[30], -7.0f);
    EXPECT_EQ(r.read(out.data(), 10), 0); // data exhausted
}

TEST(MemoryWavReader, SampleFormats)
{
    struct Case
    {
        const char* what;
        unsigned tag;
        uint16_t bits;
        std::string samples;
        int code;
        std::vector<float> expected;
    };
    // Takes the bytes in file order, so multi-byte samples are written low byte first.
    auto bytesOf = [](std::initializer_list<int> b) {
        std::string s;
        for (int v : b)
            s.push_back(static_cast<char>(v));
        return s;
    };
    std::string doubles;
    {
        const double d[2] = {0.25, -1.5};
        doubles.assign(reinterpret_cast<const char*>(d), sizeof d);
    }
    // Integer samples are divided by the largest positive value, not by the power of two: 0x7FFF
    // gives exactly 1 and 0x8001, which is -32767, exactly -1. The scaled value is not clamped, so
    // the 8-bit byte 0, being 128 below the midpoint, gives -128 / 127. All cases are mono, so the
    // number of frames equals the number of samples.
    const Case cases[] = {
        {"16-bit", 1, 16, bytesOf({0xFF, 0x7F, 0x01, 0x80, 0, 0}), 2, {1.0f, -1.0f, 0.0f}},
        {"8-bit", 1, 8, bytesOf({255, 1, 128, 0}), 1, {1.0f, -1.0f, 0.0f, -128.0f / 127.0f}},
        {"24-bit", 1, 24, bytesOf({0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80}), 3, {1.0f, -1.0f}},
        {"32-bit", 1, 32, bytesOf({0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0, 0, 0x80}), 4, {1.0f, -1.0f}},
        {"double", 3, 64, doubles, 6, {0.25f, -1.5f}},
        {"extensible 24", 0xFFFE, 24, bytesOf({0xFF, 0xFF, 0x7F}), 3, {1.0f}},
        {"extensible float subformat", 0xFFFE + 3, 32, bytesOf({0, 0, 0x80, 0x3F}), 5, {1.0f}},
        {"extensible PCM subformat",
         0xFFFE + 1,
         32,
         bytesOf({0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0, 0, 0x80}),
         4,
         {1.0f, -1.0f}},
    };
    // Tags past 0xFFFE stand for 0xFFFE with that subformat in a 40-byte "fmt ".
    auto fmtOf = [](unsigned tag, uint16_t bits) {
        if (tag <= 0xFFFE)
            return fmtBody(static_cast<uint16_t>(tag), 1, 48000, bits, false);
        std::string f = fmtBody(0xFFFE, 1, 48000, bits, false);
        // The extension is 22 bytes long: 2 for the valid bits, 4 for the channel mask and 16 for
        // the subformat, whose first two bytes carry the actual format tag. With the 16 fixed
        // bytes and this length field the body reaches 40.
        put16(f, 22);
        put16(f, bits);
        put32(f, 0);
        put16(f, static_cast<uint16_t>(tag - 0xFFFE));
        // The explicit length is needed because the string has zero bytes inside and would
        // otherwise end at the first.
        f += std::string("\0\0\0\0\x10\0\x80\0\0\xAA\0\x38\x9B\x71", 14);
        return f;
    };
    for (const auto& c : cases)
    {
        const std::string bytes = riff(chunk("fmt ", fmtOf(c.tag, c.bits)) + chunk("data", c.samples));
        MemoryWavReader r(bytes);
        EXPECT_EQ(r.error, 0) << c.what;
        EXPECT_EQ(r.sampleCode, c.code) << c.what;
        EXPECT_EQ(r.frames, int(c.expected.size())) << c.what;
        // No case expects 99, so a sample that was not written fails the comparison.
        std::vector<float> out(c.expected.size() + 1, 99.0f);
        EXPECT_EQ(r.readAll(out.data()), int64_t(c.expected.size())) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(out[i], c.expected[i]) << c.what << " sample " << i;
    }
}

TEST(MemoryWavReader, ChunkWalk)
{
    std::string samples;
    for (float f : {1.0f, 2.0f, 3.0f, 4.0f})
        putFloat(samples, f);
    const std::string fmt = chunk("fmt ", fmtBody(3, 2, 1000, 32));

    // "data" before "fmt ", an odd-sized unknown chunk padded in between.
    {
        // "LIST" has 3 bytes of body and one of padding. A walk that trusted the size alone would
        // look for "fmt " one byte too early.
        const std::string bytes = riff(chunk("data", samples) + chunk("LIST", "abc") + fmt);
        MemoryWavReader r(bytes);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.frames, 2);
        float out[5] = {};
        EXPECT_EQ(r.read(out, 5), 4); // stops at the end of "data", not at the "fmt " bytes
        EXPECT_EQ(out[3], 4.0f);
    }
    // A data size of 0 means: to the end of the bytes.
    {
        // The samples are appended after riff() has run, so neither the "data" size nor the RIFF
        // size counts them. The 16 extra bytes make 2 frames of two floats.
        std::string bytes = riff(fmt + chunk("data", ""));
        bytes += samples;
        MemoryWavReader r(bytes);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.frames, 2);
    }
    // A "data" chunk cut short: readable, but not complete.
    {
        std::string fact;
        put32(fact, 4);
        // The cut leaves 12 of the 16 sample bytes, hence 3 floats. The frame count comes from
        // "fact", which says 4, and not from the data; with fewer samples than frames ok() is
        // false too.
        const std::string bytes =
            riff(fmt + chunk("fact", fact) + chunk("data", samples)).substr(0, 12 + fmt.size() + 12 + 8 + 12);
        MemoryWavReader r(bytes);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.frames, 4);
        EXPECT_EQ(r.remainingSamples(), 3);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.complete());
        float out[8];
        EXPECT_EQ(r.readAll(out), 3);
    }
    // At least `frames` samples but not channels x frames: ok() but not complete().
    {
        // The 4 samples cover the 3 frames that "fact" claims, but 2 channels x 3 frames would
        // need 6.
        std::string fact;
        put32(fact, 3);
        const std::string bytes = riff(fmt + chunk("fact", fact) + chunk("data", samples));
        MemoryWavReader r(bytes);
        EXPECT_TRUE(r.ok());
        EXPECT_FALSE(r.complete());
    }
}

TEST(MemoryWavReader, MalformedFilesSetTheError)
{
    std::string samples;
    putFloat(samples, 1.0f);
    const std::string fmt = chunk("fmt ", fmtBody(3, 1, 1000, 32));
    const std::string data = chunk("data", samples);
    std::string hugeFact;
    // One more than INT_MAX, the first value that an int frame count cannot hold.
    put32(hugeFact, 0x80000000u);
    // Put together by hand, since chunk() always writes the true body size and these cases need a
    // wrong one.
    std::string shortFmt = "fmt ";
    put32(shortFmt, 8); // size smaller than its fixed fields
    shortFmt += fmtBody(3, 1, 1000, 32, false);
    std::string shortFact = "fact";
    put32(shortFact, 2);
    shortFact += "\1\0\0\0";
    std::string hugeChunk = "JUNK";
    // The body of this chunk starts at offset 20, and 20 + 0xFFFFFFF0 is 4 in 32 bits, which would
    // send the walk back into the RIFF header.
    put32(hugeChunk, 0xFFFFFFF0u); // would wrap a 32-bit offset
    std::string pastEnd = "JUNK";
    // Only 38 bytes follow, the valid "fmt " and "data" chunks. They lie inside the range this
    // chunk claims, so they must not be found.
    put32(pastEnd, 100);

    // The expected codes group the faults: 1 for a bad header or a chunk that is not found, 3 for
    // "fmt " and 4 for "fact" being too short, 6 for an unsupported format tag and 7 for field
    // values that cannot be used. Literals with zero bytes inside are given their length. The last
    // case differs from the cut "data" in ChunkWalk, which is readable because its "fmt " came
    // first.
    const struct
    {
        const char* what;
        std::string bytes;
        int error;
    } cases[] = {
        {"empty", "", 1},
        {"short", std::string("RIFF\0\0\0\0WAV", 11), 1},
        {"not RIFF", std::string("RIFX\0\0\0\0WAVE", 12) + fmt + data, 1},
        {"not WAVE", std::string("RIFF\0\0\0\0AVI ", 12) + fmt + data, 1},
        {"no chunks", riff(""), 1},
        {"no data", riff(fmt), 1},
        {"cut header", riff(fmt + "dat"), 1},
        {"fmt short", riff("fmt " + std::string("\x10\0\0\0\3\0", 6)), 3},
        {"fmt size below 16", riff(shortFmt + data), 3},
        {"fact short", riff(fmt + shortFact + data), 4},
        {"fact cut", riff(fmt + std::string("fact\4\0\0\0\1", 9)), 4},
        {"format tag 2", riff(chunk("fmt ", fmtBody(2, 1, 1000, 16)) + data), 6},
        {"zero channels", riff(chunk("fmt ", fmtBody(3, 0, 1000, 32)) + data), 7},
        {"zero channels with fact",
         riff(chunk("fmt ", fmtBody(3, 0, 1000, 32)) + chunk("fact", std::string("\1\0\0\0", 4)) + data), 7},
        {"fact above INT_MAX", riff(fmt + chunk("fact", hugeFact) + data), 7},
        {"float of 24 bits", riff(chunk("fmt ", fmtBody(3, 1, 1000, 24)) + data), 7},
        {"PCM of 40 bits", riff(chunk("fmt ", fmtBody(1, 1, 1000, 40)) + data), 7},
        {"PCM of 0 bits", riff(chunk("fmt ", fmtBody(1, 1, 1000, 0)) + data), 7},
        {"extensible 32 bits without subformat", riff(chunk("fmt ", fmtBody(0xFFFE, 1, 1000, 32)) + data), 7},
        {"chunk size near 4 GiB", riff(hugeChunk + fmt + data), 1},
        {"chunk past the end", riff(pastEnd + fmt + data), 1},
        {"data past the end before fmt", riff(std::string("data\xff\0\0\0", 8) + fmt), 1},
    };
    for (const auto& c : cases)
    {
        MemoryWavReader r(c.bytes);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_FALSE(r.complete()) << c.what;
        float out[4];
        EXPECT_EQ(r.read(out, 4), 0) << c.what;
    }
}

TEST(MemoryWavReader, ReadRaw)
{
    const std::string bytes = floatWav(1, 3, 100, [](int t, int) { return float(t); });
    MemoryWavReader r(bytes);
    uint16_t halves[8] = {};
    // Counts are in elements of the given size, not in samples: the 3 floats are 12 bytes and so 6
    // elements of 2 bytes, although 8 were asked for.
    EXPECT_EQ(r.readRaw(halves, 2, 8), 6);
    EXPECT_EQ(r.readRaw(halves, 2, 8), 0);
    EXPECT_EQ(dorvik::bytesPerSample(5), 4);
    EXPECT_EQ(dorvik::bytesPerSample(6), 8);
    EXPECT_EQ(dorvik::bytesPerSample(3), 3);
    // Codes outside the known formats give 1 and not 0.
    EXPECT_EQ(dorvik::bytesPerSample(0), 1);
    EXPECT_EQ(dorvik::bytesPerSample(9), 1);
}
