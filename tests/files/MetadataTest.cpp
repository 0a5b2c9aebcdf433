/*
 * Checks a record of five 16-bit words hidden in the lowest bits of multichannel audio, one bit
 * per channel over channels 0 to 79. Decoding reads the words into a device code, four values and
 * a state, then strips the low bit and scales the samples in place. Encoding goes the other way,
 * into integer codes or floats. Hand-built frames test the decoder by itself, and later tests feed
 * encoder output back through it. An extractor keeps its fields between calls, so most tests start
 * with a new one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "data/files/Metadata.h"

using dorvik::Metadata;
using dorvik::MetadataExtractor;

namespace
{

constexpr float kH = 8388608.0f; // 2^23

// One frame of integer codes whose LSBs carry the given words (other bits from `audio`).
void setFrameBits(float* frame, int channels, const uint16_t words[5], int audio = 0)
{
    for (int j = 0; j < channels; ++j)
    {
        // Channel 37, for example, carries bit 5 of word 2. Channels from 80 up carry no metadata
        // and get 0.
        const int bit = j < 80 ? (words[j / 16] >> (j % 16)) & 1 : 0;
        // Doubling the audio part leaves the lowest bit free, for negative audio too: -1 with bit
        // 1 gives code -2 + 1 = -1.
        frame[j] = static_cast<float>(2 * audio + bit) / kH;
    }
}

} // namespace

TEST(MetadataDecode, DeviceTemperatureAndState)
{
    struct Case
    {
        uint16_t words[5];
        int channels;
        uint16_t code;
        float temp;
        int state;
    };
    // Word 1 is a signed number in 1/256 steps: 0x1900 is 6400 / 256 = 25, and 0xFE80 is -384 /
    // 256 = -1.5. State 2 needs both a code of 1 or 2 and 84 channels, so the last two rows give 0
    // although their values decode normally.
    const Case cases[] = {
        {{1, 0x1900, 0, 0, 0}, 84, 1, 25.0f, 2},
        {{2, 0xFE80, 0, 0, 0}, 84, 2, -1.5f, 2},
        {{3, 0x1900, 0, 0, 0}, 84, 3, 25.0f, 0},
        {{1, 0x1900, 0, 0, 0}, 82, 1, 25.0f, 0},
    };
    for (const Case& c : cases)
    {
        MetadataExtractor ex;
        // The channel count sets the frame width, so it has to be given before decoding.
        ex.reset(c.channels);
        std::vector<float> frame(static_cast<size_t>(c.channels));
        setFrameBits(frame.data(), c.channels, c.words);
        ex.decodeLsbMetadata(frame.data(), 1);
        EXPECT_EQ(ex.deviceCode, c.code);
        EXPECT_FLOAT_EQ(ex.values[0], c.temp);
        EXPECT_EQ(ex.state, c.state);
    }
}

TEST(MetadataDecode, VectorWordsAndFewChannels)
{
    MetadataExtractor ex;
    ex.reset(40); // reaches words 0, 1 and half of 2
    std::vector<float> frame(40);
    const uint16_t words[5] = {1, 0x0100, 0xFFFF, 0x1234, 0x4321};
    setFrameBits(frame.data(), 40, words);
    ex.decodeLsbMetadata(frame.data(), 1);
    EXPECT_EQ(ex.deviceCode, 1);
    EXPECT_FLOAT_EQ(ex.values[0], 1.0f);
    EXPECT_FLOAT_EQ(ex.values[1], 255.0f / 256.0f); // bits 0..7 of word 2 only
    // Words 3 and 4 lie beyond channel 39, so their values read as 0 despite the non-zero words
    // above.
    EXPECT_FLOAT_EQ(ex.values[2], 0.0f);
    EXPECT_FLOAT_EQ(ex.values[3], 0.0f);
}

// Each frame is decoded on its own; a block that straddles two records ends with the last.
TEST(MetadataDecode, RecordIsTheLastFrames)
{
    // Without a reset the extractor works with 84 channels, the width used for this block.
    MetadataExtractor ex;
    std::vector<float> block(2 * 84);
    // The two records differ in every bit of word 1 and in the device code, so a decoder that
    // merged frames would produce neither record.
    const uint16_t a[5] = {1, 0x0F0F, 0x00FF, 0, 0};
    const uint16_t b[5] = {2, 0xF0F0, 0x0100, 0, 0x0080};
    setFrameBits(block.data(), 84, a);
    setFrameBits(block.data() + 84, 84, b);
    ex.decodeLsbMetadata(block.data(), 2);
    EXPECT_EQ(ex.deviceCode, 2);
    // As a signed word 0xF0F0 is -3856, so the value is -15.0625.
    EXPECT_FLOAT_EQ(ex.values[0], static_cast<int16_t>(0xF0F0) / 256.0f);
    EXPECT_FLOAT_EQ(ex.values[1], 1.0f);
    EXPECT_FLOAT_EQ(ex.values[3], 0.5f);
    EXPECT_EQ(ex.state, 2);
}

TEST(MetadataDecode, CountZeroOnlyRecomputesState)
{
    MetadataExtractor ex;
    ex.deviceCode = 1;
    ex.values[0] = 7.0f;
    float sample = 0.25f;
    // With no frames the sample and the values stay as they were, but state is worked out again
    // from the device code set by hand.
    ex.decodeLsbMetadata(&sample, 0);
    EXPECT_EQ(sample, 0.25f);
    EXPECT_EQ(ex.values[0], 7.0f);
    EXPECT_EQ(ex.state, 2);
    ex.reset(84);
    EXPECT_EQ(ex.deviceCode, 0);
    EXPECT_EQ(ex.state, 0);
    EXPECT_EQ(ex.values[0], 7.0f); // values survive reset
}

TEST(MetadataDecode, ScalingAndStripping)
{
    MetadataExtractor ex;
    std::vector<float> frame(84, 0.0f);
    frame[0] = 1.0f / kH;  // code 1: LSB only -> 0 Pa
    frame[1] = 2.0f / kH;  // code 2
    frame[83] = 3.0f / kH; // channel >= 80 is stripped too
    frame[5] = -1.0f / kH; // code -1: LSB 1, audio -2
    ex.decodeLsbMetadata(frame.data(), 1);
    EXPECT_EQ(frame[0], 0.0f);
    // Code 2 has no low bit to lose and becomes 2 / 2^23 * 63.24555, about 1.508e-5. Code 3 strips
    // to 2 and code -1 to -2, which is why the next two checks compare with this sample.
    EXPECT_NEAR(frame[1], 1.508e-5f, 1e-8f);
    EXPECT_NEAR(frame[83], frame[1], 1e-12f);
    EXPECT_NEAR(frame[5], -frame[1], 1e-12f);
    // A gain of 0 selects the default full scale.
    ex.setGain(0.0f);
    EXPECT_FLOAT_EQ(ex.gain, dorvik::kDefaultFullScalePa);
    EXPECT_NEAR(dorvik::kDefaultFullScalePa, 63.24555f, 1e-4f);
}

TEST(MetadataDecode, NonFiniteSamplesAreDefined)
{
    MetadataExtractor ex;
    std::vector<float> frame(84, 0.0f);
    // Converting NaN, infinity or a value beyond the integer range to an integer is undefined in
    // C++, so decoding must deal with these before any conversion.
    frame[0] = std::numeric_limits<float>::quiet_NaN();
    frame[1] = std::numeric_limits<float>::infinity();
    frame[2] = -1e30f;
    ex.decodeLsbMetadata(frame.data(), 1); // must not trap under UBSan
    EXPECT_TRUE(std::isnan(frame[0]));
}

TEST(MetadataEncode, Words)
{
    struct Case
    {
        float value;
        uint16_t word;
    };
    // 25.999 * 256 is 6655.744 and the fraction is dropped. 300 * 256 = 76800 does not fit and
    // wraps to 11264, and NaN is stored as 0.
    const Case cases[] = {{25.999f, 6655}, {-0.5f, 0xFF80},
                          {-1.5f, 0xFE80}, {300.0f, static_cast<uint16_t>(300 * 256)},
                          {0.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Case& c : cases)
    {
        Metadata m;
        m.values[0] = c.value;
        uint16_t w[5];
        dorvik::metadataWords(m, w);
        EXPECT_EQ(w[1], c.word) << c.value;
    }
}

TEST(MetadataEncode, RoundTripQuantisesTo23Bits)
{
    Metadata m;
    m.deviceCode = 1;
    // These values are whole multiples of 1/256, so they survive the round trip exactly.
    m.values[0] = 25.5f;
    m.values[1] = -0.25f;
    m.values[2] = 0.5f;
    m.values[3] = 0.75f;
    std::vector<float> block(3 * 84);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = 20.0f * std::sin(0.37f * static_cast<float>(i));
    std::vector<float> original = block;
    dorvik::encodeLsbFloats(m, block.data(), 3, 84, 24, dorvik::kDefaultEncodeGain);
    MetadataExtractor ex;
    ex.decodeLsbMetadata(block.data(), 3);
    EXPECT_EQ(ex.deviceCode, 1);
    EXPECT_EQ(ex.state, 2);
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(ex.values[i], m.values[i]);
    // One step of the audio that is left after the low bit is given up: two 24-bit codes,
    // expressed in decoded units.
    const float lsb = 2.0f * dorvik::kDefaultFullScalePa / kH;
    for (size_t i = 0; i < block.size(); ++i)
    {
        if (i % 84 < 80)
        {
            // The factor 4194304 is 2^22. The encoder floors to 23 bits and the doubling makes
            // room for the metadata bit, which the decoder then removes. Channels 80 to 83 carry
            // no such bit and are held just to the wider bound below.
            const float expected = 2.0f * std::floor(4194304.0f * dorvik::kDefaultEncodeGain * original[i]) *
                                   dorvik::kDefaultFullScalePa / kH;
            EXPECT_NEAR(block[i], expected, 1e-6f) << i;
        }
        EXPECT_NEAR(block[i], original[i], lsb + 4e-6f) << i; // plus float rounding
    }
}

// A clipping sample keeps its metadata bit: the audio part is clamped before the bit is added.
TEST(MetadataEncode, ClippingKeepsTheBitAndCodesAreInRange)
{
    Metadata m;
    m.deviceCode = 0xFFFF; // all bits of channels 0..15 set
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> frame = {2.0f, -2.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 0.999999f};
    frame.resize(84, 0.0f);
    frame[80] = 5.0f;
    frame[81] = -inf;
    std::vector<int32_t> codes(84);
    dorvik::encodeLsbCodes(m, frame.data(), 1, 84, 24, 1.0f, codes.data());
    // The audio part is clamped to 2^22 - 1, so the code is 2 * 4194303 + 1 = 8388607. Clamping
    // after adding the bit could lose it.
    EXPECT_EQ(codes[0], 0x7FFFFF);
    // The lowest audio part doubles to -0x800000, and the metadata bit raises that by one.
    EXPECT_EQ(codes[1], -0x800000 + 1);
    EXPECT_EQ(codes[2], 0x7FFFFF);
    EXPECT_EQ(codes[3], -0x800000 + 1);
    // NaN counts as silence, which leaves the metadata bit by itself.
    EXPECT_EQ(codes[4], 1);
    // Channels from 80 up are clamped to the full 24-bit range with no bit added, so the lower
    // limit is reached exactly.
    EXPECT_EQ(codes[80], 0x7FFFFF);
    EXPECT_EQ(codes[81], -0x800000);
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(codes[j] & 1, 1) << j;
    // The float form is the same codes over 2^23.
    std::vector<float> floats = frame;
    dorvik::encodeLsbFloats(m, floats.data(), 1, 84, 24, 1.0f);
    for (int j = 0; j < 80; ++j)
        EXPECT_EQ(floats[j] * kH, static_cast<float>(codes[j])) << j;
    // Full scale at 32 bits stays defined.
    std::vector<int32_t> c32(84);
    dorvik::encodeLsbCodes(m, frame.data(), 1, 84, 32, 1.0f, c32.data());
    // A float cannot hold 2^31 - 1 and rounds it to 2^31, which is out of range for int32_t, so
    // the upper limit needs care at this width.
    EXPECT_EQ(c32[0], 0x7FFFFFFF);
    EXPECT_EQ(c32[81], INT32_MIN);
    // Decoding the clipped codes recovers the record.
    MetadataExtractor ex;
    ex.decodeLsbMetadata(floats.data(), 1);
    EXPECT_EQ(ex.deviceCode, 0xFFFF);
}

TEST(MetadataEncode, ExtractorEncodesItsOwnRecord)
{
    MetadataExtractor src;
    src.deviceCode = 2;
    src.values[0] = -3.25f;
    std::vector<float> frame(84, 0.1f);
    // The extractor's own device code and values are the record being written, with no separate
    // Metadata object. -3.25 is -832 / 256, so the comparison below can be exact.
    src.encodeLsbMetadata(frame.data(), 1, 24, 1.0f);
    MetadataExtractor ex;
    ex.decodeLsbMetadata(frame.data(), 1);
    EXPECT_EQ(ex.deviceCode, 2);
    EXPECT_FLOAT_EQ(ex.values[0], -3.25f);
}
