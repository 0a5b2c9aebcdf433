/*
 * Tests the decoding of metadata carried in the low bits of audio samples. A calibration message
 * arrives first, one byte per sample, followed by short records spread over the least significant
 * bits. The helpers build both streams byte by byte; the tests feed them to CalibrationMessage and
 * SubChannelDecoder alone, then to MetadataExtractor, which drives both. Its phase goes from 0 to
 * 1 when the message is complete and to 2 once temperature and vector records have arrived. Raw
 * blocks are muted until then, and errors are thrown as std::error_code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <system_error>
#include <vector>

#include "data/files/Metadata.h"

using dorvik::CalibrationMessage;
using dorvik::MetadataExtractor;
using dorvik::SubChannelDecoder;

namespace
{

// Bitwise CRC-32 with the reflected polynomial, all ones as the start value and a final
// complement, as zlib computes it. It is written out here so that the decoder isn't checked
// against its own code.
uint32_t crc32(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
    {
        c ^= p[i];
        for (int b = 0; b < 8; ++b)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// A calibration message of c values per channel for d channels.
std::vector<uint8_t> message(int c, int d, float scale, bool goodCrc = true)
{
    // The layout is a 76-byte header, c * d 16-bit values and a 4-byte CRC. Three values for four
    // channels make 76 + 24 + 4 = 104 bytes.
    std::vector<uint8_t> m(76 + 2 * c * d + 4, 0);
    m[0] = 0xA5; // non-zero first byte starts the message
    std::memcpy(&m[56], &scale, 4);
    // Both counts are little-endian 16-bit fields: values per channel at 72, channels at 74.
    m[72] = c & 0xFF;
    m[73] = c >> 8;
    m[74] = d & 0xFF;
    m[75] = d >> 8;
    for (int k = 0; k < c * d; ++k)
    {
        // Starting at -3 covers negative values as well. With scale 0.5 the first value decodes to
        // -1.5 and the twelfth, 11 - 3 = 8, to 4.0.
        const int16_t v = static_cast<int16_t>(k - 3);
        m[76 + 2 * k] = static_cast<uint8_t>(v & 0xFF);
        m[77 + 2 * k] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    // The checksum skips the first 12 bytes and its own 4 at the end.
    uint32_t crc = crc32(&m[12], m.size() - 4 - 12);
    if (!goodCrc)
        crc ^= 1;
    for (int b = 0; b < 4; ++b)
        m[m.size() - 4 + b] = (crc >> (8 * b)) & 0xFF;
    return m;
}

// Sub-channel LSB stream: each data bit is the pairs 00, 1b, 1b (MSB first, 9 bits a byte,
// the ninth dropped); a record ends with 11, 10, 10.
std::vector<int> subChannelBits(const std::vector<std::vector<uint8_t>>& records)
{
    // Four zero bits lead in before the first record.
    std::vector<int> s = {0, 0, 0, 0};
    auto pair = [&](int a, int b) {
        s.push_back(a);
        s.push_back(b);
    };
    for (const auto& r : records)
    {
        for (uint8_t byte : r)
        {
            // Counting from 8 down, i - 1 picks bits 7 to 0, and i == 0 sends the ninth, a filler
            // zero. Nine bits of six LSBs make 54 per byte, so a 3-byte record takes 162 plus 6
            // for its end.
            for (int i = 8; i >= 0; --i)
            {
                const int bit = i == 0 ? 0 : (byte >> (i - 1)) & 1;
                pair(0, 0);
                pair(1, bit);
                pair(1, bit);
            }
        }
        // A data bit begins with 00, so a leading 11 marks the end of the record.
        pair(1, 1);
        pair(1, 0);
        pair(1, 0);
    }
    return s;
}

// 3-byte raw samples carrying the given low bytes (or LSBs) and the audio byte 0x40 above.
std::vector<uint8_t> rawFromLowBytes(const std::vector<uint8_t>& low, size_t samples)
{
    // Samples are little-endian, so the low byte comes first. The 0x40 in the middle byte lets
    // tests see whether the audio was muted or kept. Samples beyond the given bytes get a zero low
    // byte.
    std::vector<uint8_t> raw(samples * 3, 0);
    for (size_t i = 0; i < samples; ++i)
    {
        raw[3 * i] = i < low.size() ? low[i] : 0;
        raw[3 * i + 1] = 0x40;
    }
    return raw;
}

} // namespace

TEST(CalibrationMessage, ValidAndCorrupt)
{
    for (bool good : {true, false})
    {
        CalibrationMessage cm;
        cm.reset(4);
        const auto m = message(3, 4, 0.5f, good);
        std::vector<uint8_t> bytes(8, 0); // two leading silent frames are skipped
        bytes.insert(bytes.end(), m.begin(), m.end());
        // One byte per sample and four channels: 8 + 104 bytes make 28 frames.
        cm.feed(bytes.data(), 1, static_cast<int64_t>(bytes.size() / 4));
        ASSERT_TRUE(cm.isComplete());
        // A wrong checksum still completes the message and leaves the payload readable; validity
        // alone differs.
        EXPECT_EQ(cm.isValid(), good);
        ASSERT_EQ(cm.payload().size(), 12u);
        EXPECT_FLOAT_EQ(cm.payload()[0], -1.5f);
        EXPECT_FLOAT_EQ(cm.payload()[11], 4.0f);
        EXPECT_EQ(cm.header()[0], 0xA5);
    }
}

TEST(CalibrationMessage, CutShortByChannelsOrSize)
{
    struct Case
    {
        int c, d;
    };
    // The decoder is set up for 4 channels. One case has too many values per channel, 2049, and
    // the other too many channels, 5.
    for (Case k : {Case{2049, 4}, Case{3, 5}})
    {
        CalibrationMessage cm;
        cm.reset(4);
        auto m = message(1, 4, 1.0f);
        // The counts are overwritten without renewing the CRC, because the message ends before its
        // checksum is reached.
        m[72] = k.c & 0xFF;
        m[73] = k.c >> 8;
        m[74] = k.d & 0xFF;
        m[75] = k.d >> 8;
        // The 76 header bytes and one more are enough to end the message, which then counts as
        // valid but reports zero channels.
        for (int i = 0; i < 77; ++i)
            cm.addByte(m[static_cast<size_t>(i)]);
        EXPECT_TRUE(cm.isComplete());
        EXPECT_TRUE(cm.isValid());
        EXPECT_EQ(cm.messageChannels(), 0);
    }
}

TEST(SubChannel, RecordsTemperatureVectorAndLongRecords)
{
    SubChannelDecoder dec;
    dec.reset();
    // The first byte names the slot. The temperature follows high byte first in 1/256 degree:
    // 0xFE80 is -384, and -384 / 256 = -1.5.
    const std::vector<uint8_t> temp = {159, 0xFE, 0x80};                        // -1.5 degrees
    // Vector components come low byte first with 0x4000 as 1.0, so 0xC000 is -1 and 0x2000 is 0.5.
    const std::vector<uint8_t> vec = {153, 0x00, 0x40, 0x00, 0xC0, 0x00, 0x20}; // 1, -1, 0.5
    std::vector<uint8_t> longRec(12);
    for (int i = 0; i < 12; ++i)
        longRec[static_cast<size_t>(i)] = static_cast<uint8_t>(i == 0 ? 7 : 0x10 + i);
    const auto bits = subChannelBits({temp, vec, longRec});
    std::vector<uint8_t> raw = rawFromLowBytes({}, bits.size());
    // The 0x20 above the LSB shows that feeding clears the lowest bit and nothing else.
    for (size_t i = 0; i < bits.size(); ++i)
        raw[3 * i] = static_cast<uint8_t>(0x20 | bits[i]);
    dec.feed(raw.data(), 3, static_cast<int64_t>(bits.size()));
    for (size_t i = 0; i < bits.size(); ++i)
        EXPECT_EQ(raw[3 * i], 0x20) << i; // LSB cleared
    dorvik::Metadata m;
    ASSERT_TRUE(dec.readTemperature(m));
    EXPECT_FLOAT_EQ(m.values[0], -1.5f);
    float v[3];
    ASSERT_TRUE(dec.readVector(v));
    EXPECT_FLOAT_EQ(v[0], 1.0f);
    EXPECT_FLOAT_EQ(v[1], -1.0f);
    EXPECT_FLOAT_EQ(v[2], 0.5f);
    // Element 0 of a slot holds the record length instead of its number; the others keep their
    // record index, so element 8 is 0x10 + 8.
    EXPECT_EQ(dec.slot(7)[0], 12);
    EXPECT_EQ(dec.slot(7)[8], 0x18);
}

TEST(SubChannel, ShortRecordsAreNotRead)
{
    // Lengths 2 and 4 lie on both sides of the 3 bytes that a temperature record needs. The vector
    // record has 6 bytes instead of 7.
    for (size_t tempLen : {2u, 4u})
    {
        SubChannelDecoder dec;
        dec.reset();
        std::vector<uint8_t> temp = {159, 0x19, 0x00, 0x00};
        temp.resize(tempLen);
        const auto bits = subChannelBits({temp, {153, 1, 2, 3, 4, 5}});
        std::vector<float> f(bits.size());
        // Adding 4 leaves the lowest bit of the 24-bit value equal to the sub-channel bit.
        for (size_t i = 0; i < bits.size(); ++i)
            f[i] = static_cast<float>(bits[i] + 4) / 8388608.0f;
        dec.feedFloat(f.data(), 24, static_cast<int64_t>(f.size()));
        dorvik::Metadata m;
        // A marker value shows that a refused read leaves the metadata untouched.
        m.values[0] = 9.0f;
        EXPECT_FALSE(dec.readTemperature(m));
        EXPECT_EQ(m.values[0], 9.0f);
        float v[3];
        EXPECT_FALSE(dec.readVector(v));
        EXPECT_EQ(f[1], 4.0f / 8388608.0f);
    }
}

TEST(RawDecoder, PhasesFromCalibrationToRunning)
{
    MetadataExtractor ex;
    ex.reset(2);
    // Phase 0: silence leaves the block muted.
    std::vector<uint8_t> silent = rawFromLowBytes({}, 8);
    // Eight samples are four frames of two channels. Their 0x40 bytes must come back as zero,
    // because blocks are muted before calibration.
    ex.decodeRawSamples(4, silent.data(), 3);
    EXPECT_EQ(ex.phase, 0);
    for (uint8_t b : silent)
        EXPECT_EQ(b, 0);
    // The message completes: phase 1, still muted.
    const auto m = message(2, 2, 1.0f);
    std::vector<uint8_t> block = rawFromLowBytes(m, m.size());
    // Each message byte sits in the low byte of its own sample, so 88 bytes fill 44 frames.
    ex.decodeRawSamples(static_cast<int>(m.size() / 2), block.data(), 3);
    EXPECT_EQ(ex.phase, 1);
    // Temperature and vector records: phase 2, only LSBs cleared afterwards.
    const auto bits = subChannelBits({{159, 0x19, 0x80}, {153, 0, 0x40, 0, 0, 0, 0}});
    // The sample count is rounded up to an even number, so that it forms whole two-channel frames.
    std::vector<uint8_t> sub = rawFromLowBytes({}, bits.size() + (bits.size() & 1));
    for (size_t i = 0; i < bits.size(); ++i)
        sub[3 * i] = static_cast<uint8_t>(0x10 | bits[i]);
    ex.decodeRawSamples(static_cast<int>(sub.size() / 6), sub.data(), 3);
    EXPECT_EQ(ex.phase, 2);
    EXPECT_FLOAT_EQ(ex.values[0], 25.5f);
    EXPECT_FLOAT_EQ(ex.values[1], 1.0f);
    // In phase 2 the audio passes through: 0x13 loses its lowest bit and becomes 0x12, and the
    // 0x40 byte survives.
    std::vector<uint8_t> more = rawFromLowBytes({0x13, 0x13}, 2);
    ex.decodeRawSamples(1, more.data(), 3);
    EXPECT_EQ(more[0], 0x12);
    EXPECT_EQ(more[1], 0x40);
    EXPECT_FLOAT_EQ(ex.values[1], 1.0f); // the vector stays in x, y, z order
    // A reset also empties the record slots, so old readings can't count towards the next
    // calibration.
    ex.reset(2);
    EXPECT_EQ(ex.phase, 0);
    EXPECT_EQ(ex.subChannel.slot(159)[0], 0);
}

TEST(RawDecoder, FailuresRaiseCommunicationErrors)
{
    struct Case
    {
        bool goodCrc;
        int d;
        int code;
        int phase;
    };
    // A bad checksum gives code 7 and stays in phase 1. A message for 3 channels on a 2-channel
    // stream gives code 8 and ends in phase 3.
    for (Case k : {Case{false, 2, 7, 1}, Case{true, 3, 8, 3}})
    {
        MetadataExtractor ex;
        ex.reset(2);
        auto m = message(2, k.d, 1.0f, k.goodCrc);
        if (m.size() % 2)
            m.push_back(0);
        std::vector<uint8_t> block = rawFromLowBytes(m, m.size());
        try
        {
            ex.decodeRawSamples(static_cast<int>(m.size() / 2), block.data(), 3);
            ADD_FAILURE() << "no error";
        }
        catch (const std::error_code& e)
        {
            EXPECT_EQ(e.value(), k.code);
            EXPECT_EQ(e.message(), "Communication error");
        }
        EXPECT_EQ(ex.phase, k.phase);
        // The block has to be muted even though the call leaves by an exception.
        for (uint8_t b : block)
            EXPECT_EQ(b, 0);
    }
}

TEST(RawDecoder, FloatFrontEndLeavesSamplesAlone)
{
    MetadataExtractor ex;
    ex.reset(2);
    const auto m = message(1, 2, 1.0f);
    std::vector<float> f(m.size() + (m.size() & 1));
    for (size_t i = 0; i < m.size(); ++i)
        f[i] = static_cast<float>(0x100 + m[i]) / 8388608.0f;
    const std::vector<float> copy = f;
    ex.decodeFloatSamples(static_cast<int>(f.size() / 2), f.data(), 3);
    // Unlike the raw path, the float path neither mutes the block nor clears bits, even in the
    // phases before 2.
    EXPECT_EQ(f, copy);
    EXPECT_EQ(ex.phase, 1);
    EXPECT_TRUE(ex.calibration.isValid());
}
