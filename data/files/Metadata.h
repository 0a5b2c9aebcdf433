// Metadata that the microphone hides in the least significant bits of its samples.
//
// Bit format, one record per frame: the LSB of the integer code of channel j (0 <= j < 80)
// carries bit (j % 16) of word (j / 16). Word 0 is the device code (1 or 2 from an 84-channel
// microphone); words 1..4 are signed 8.8 fixed-point values: the capsule temperature in
// degrees Celsius, then the three components of the orientation vector. Channels 80 and above
// carry ordinary audio.
//
// The integer code of a float sample x at bit depth B is floor(2^(B-1) * x).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorvik
{

// The decoded record of one source (a microphone or a recording).
struct Metadata
{
    // values[0]: temperature in degrees Celsius; values[1..3]: orientation vector (1/256 steps).
    float values[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // 2: valid metadata of an 84-channel microphone; 0: not.
    int32_t state = 0;
    // Word 0 of the last decoded record.
    uint16_t deviceCode = 0;
    // Serial text of a microphone (kept by the device registry), NUL-terminated.
    char serial[17] = {};

    float temperature() const { return values[0]; }
    bool isValid() const { return state == 2; }
};

// Default full-scale pressure in Pa: 10^6.5 / 50000 (130 dB SPL re 20 uPa).
extern const float kDefaultFullScalePa; // 63.24555f
// Its inverse, the factor from Pa to full scale used when recording.
extern const float kDefaultEncodeGain; // 0.01581139f

// ---------------------------------------------------------------------------------------------
// Encoder. One code path serves RecordingFile::writeFrames and the simulated microphone.
//
// For every frame of `channels` samples, channel j < 80 of sample x becomes the integer code
//     2 * clamp(floor(q * x), -2^(B-2), 2^(B-2) - 1) + bit(j % 16 of word j / 16),
// q = 2^(B-1) * gain * 0.5 (float arithmetic), so the top B-1 bits carry the audio and the LSB
// the record. Channels 80 and above become trunc(x * gain * 2^(B-1)) clamped to the B-bit range
// (what the sound-file writer stores). NaN encodes as 0 audio; infinities clamp.
// bits must be 2..32 (else nothing is written / frames are left as they are).
// ---------------------------------------------------------------------------------------------

// Words 0..4 of a record: device code, then each value times 256 truncated toward zero,
// low 16 bits kept (out-of-range and NaN values give 0 before the truncation to 16 bits).
void metadataWords(const Metadata& record, uint16_t words[5]);

// Encodes count frames of float samples (units: whatever `gain` maps to full scale; with
// gain = kDefaultEncodeGain, Pa) into integer codes of `bits` bits with `record` embedded.
// codes receives count * channels values in -2^(B-1) .. 2^(B-1)-1. For the microphone:
// bits = 24, and the codes are the 24-bit samples it delivers.
void encodeLsbCodes(const Metadata& record, const float* frames, int64_t count, int channels, int bits, float gain,
                    int32_t* codes);

// The same in place on floats: every sample becomes code / 2^(B-1) (channels 0..79), and
// gain * x unquantised for channels 80 and above (the file writer quantises those).
void encodeLsbFloats(const Metadata& record, float* frames, int64_t count, int channels, int bits, float gain);

// ---------------------------------------------------------------------------------------------
// Raw-sample decoders (bit-serial sub-channel and calibration message).
// ---------------------------------------------------------------------------------------------

// Calibration message: 76 header bytes (scale float LE at 56, c = values per channel u16 LE at
// 72, d = channel count u16 LE at 74), then c*d int16 LE values, then a CRC-32 (LE) of bytes
// 12 .. 76 + 2cd - 1.
class CalibrationMessage
{
public:
    static constexpr int kHeaderBytes = 76;
    static constexpr int kMaxValuesPerChannel = 2048;

    void reset(int channels);
    // Feeds the low byte of every sample of `frames` frames (channels() samples each, `stride`
    // bytes apart). Leading frames whose low bytes are all zero are skipped until the first byte.
    void feed(const uint8_t* bytes, int stride, int64_t frames);
    void addByte(uint8_t byte);
    bool isComplete() const;
    bool isValid() const;

    int channels() const { return channels_; }
    int valuesPerChannel() const { return c_; }
    int messageChannels() const { return d_; }
    float scale() const { return scale_; }
    int64_t byteCount() const { return byteCount_; }
    const std::vector<float>& payload() const { return payload_; }
    const uint8_t* header() const { return header_; }

private:
    uint8_t header_[kHeaderBytes] = {};
    uint32_t runningCrc_ = 0xFFFFFFFFu;
    uint32_t storedCrc_ = 0;
    int64_t byteCount_ = 0;
    int channels_ = 0;
    int c_ = 0;
    int d_ = 0;
    float scale_ = 0.0f;
    uint8_t lowHalf_ = 0;
    std::vector<float> payload_;
};

// Bit-serial sub-channel carried in the sample LSBs, decoded into numbered records of up to
// 9 bytes. Bits within a byte arrive most significant first.
class SubChannelDecoder
{
public:
    static constexpr int kRecordBytes = 9;

    void reset();
    // Decodes and clears the LSB of the first byte of each of `samples` samples, `stride` apart.
    void feed(uint8_t* bytes, int stride, int64_t samples);
    // The same on float samples of the given bit depth (the LSB is cleared in the float).
    void feedFloat(float* values, int bits, int64_t samples);
    // Temperature from record 159 (exactly 3 bytes): big-endian signed 8.8.
    bool readTemperature(Metadata& target) const;
    // Vector from record 153 (at least 7 bytes): three int16 LE values times 2^-14.
    bool readVector(float vector[3]) const;
    // Prints the record table to standard output.
    void dump() const;

    // slot i: byte 0 = byte count of the last record i (0 = never), bytes 1..8 = its bytes 1..8.
    const uint8_t* slot(int id) const { return table_[id & 255]; }

private:
    void step(unsigned bit);

    unsigned window_ = 0;
    unsigned phase_ = 0;
    unsigned accumulator_ = 0;
    int bitCount_ = 0;
    uint8_t record_[kRecordBytes] = {};
    int recordBytes_ = 0;
    uint8_t table_[256][kRecordBytes] = {};
};

// ---------------------------------------------------------------------------------------------
// The extractor: decodes blocks in place (strips the LSB, rescales to Pa, collects the record).
// ---------------------------------------------------------------------------------------------
class MetadataExtractor : public Metadata
{
public:
    MetadataExtractor();

    // Sets the channel count; clears device code, state and the raw decoders (values kept).
    void reset(int channels);

    // Decodes count frames of channelCount samples in place. Every sample loses its LSB at
    // bitDepth and is scaled to Pa; channels 0..79 of each frame give that frame's record; the
    // record afterwards is the last frame's. Allocates nothing, throws nothing.
    void decodeLsbMetadata(float* frames, int count);

    // Embeds this record into count frames of channelCount samples in place (encodeLsbFloats).
    void encodeLsbMetadata(float* frames, int count, int bits, float gain) const;

    // 0 selects the default kDefaultFullScalePa.
    void setGain(float gain);

    // Raw decoders. decodeRawSamples takes `frames` frames of channelCount little-endian samples
    // of `width` bytes; throws std::error_code of DorvikanErrorCategory (data/json/
    // ErrorCategories.h): 7 for a calibration CRC mismatch, 8 for a message of another channel
    // count (both after the block has been processed).
    void decodeRawSamples(int frames, uint8_t* bytes, int width);
    // Float front end: converts to raw 24-bit LE samples in rawBuffer, then decodeRawSamples.
    // The caller's samples are not changed.
    void decodeFloatSamples(int frames, const float* values, int width);

    int64_t channelCount = 84;
    int32_t bitDepth = 24;
    float gain;

    // Raw decoder state. phase: 0 calibration, 1 waiting for temperature and vector, 2 running,
    // 3 failed.
    int phase = 0;
    std::vector<uint8_t> rawBuffer;
    CalibrationMessage calibration;
    SubChannelDecoder subChannel;
};

} // namespace dorvik
