/*
 * Carries a small metadata record inside audio samples and gets it back out. The LSB form puts
 * five 16-bit words into the lowest bits of up to 80 channels, one complete record per frame;
 * encodeFrames writes it and decodeLsbMetadata reads it. The raw form is a stream:
 * decodeRawSamples first collects a CalibrationMessage from the samples' first bytes, then passes
 * later blocks to a SubChannelDecoder, which assembles records from the lowest bits. The
 * extractor's phase remembers how far this has come, so blocks must arrive in order, with a reset
 * before a new stream.
 */
#include "data/files/Metadata.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "data/json/ErrorCategories.h"

namespace dorvik
{

// About 63.25, the reciprocal of the encode gain below (about 0.0158). Encoding with one and
// decoding with the other restores the original scale.
const float kDefaultFullScalePa = static_cast<float>(std::pow(10.0, 6.5) / 50000.0);
const float kDefaultEncodeGain = static_cast<float>(50000.0 / std::pow(10.0, 6.5));

namespace
{

// Five words of 16 bits, one bit per channel.
constexpr int kMetadataChannels = 80;

// floor(v) as an integer clamped to [lo, hi]; NaN gives 0.
inline int64_t floorClamped(float v, int64_t lo, int64_t hi)
{
    // NaN is the one value that differs from itself; it would pass both range tests below and
    // reach the cast.
    if (!(v == v))
        return 0;
    const float f = std::floor(v);
    if (f <= static_cast<float>(lo))
        return lo;
    // hi may round up as a float: 2^30 - 1 becomes 2^30. With >= that value still returns hi, and
    // whatever is left fits the cast.
    if (f >= static_cast<float>(hi))
        return hi;
    return static_cast<int64_t>(f);
}

// trunc(v) clamped likewise.
inline int64_t truncClamped(float v, int64_t lo, int64_t hi)
{
    if (!(v == v))
        return 0;
    const float f = std::trunc(v);
    if (f <= static_cast<float>(lo))
        return lo;
    if (f >= static_cast<float>(hi))
        return hi;
    return static_cast<int64_t>(f);
}

// Shared per-sample encoder of both public forms.
template <typename Sink>
void encodeFrames(const Metadata& record, const float* frames, int64_t count, int channels, int bits, float gain,
                  Sink&& sink)
{
    // Two bits is the least that leaves room for a sample bit beside the metadata bit; the shifts
    // by bits - 2 depend on it.
    if (bits < 2 || bits > 32 || count <= 0 || channels <= 0)
        return;
    uint16_t words[5];
    metadataWords(record, words);
    const float h = std::ldexp(1.0f, bits - 1);
    // Half scale, because the sample gives up its lowest bit. At 16 bits with gain 1, a sample of
    // 0.5 gives m = 8192 and the code 16384 or 16385.
    const float q = h * gain * 0.5f;
    // Limits for m, chosen so that 2 * m + bit stays in the full range: at 16 bits m ends at
    // 16383, and 2 * 16383 + 1 is 32767.
    const int64_t halfMax = (int64_t{1} << (bits - 2)) - 1;
    const int64_t halfMin = -(int64_t{1} << (bits - 2));
    const int64_t fullMax = (int64_t{1} << (bits - 1)) - 1;
    const int64_t fullMin = -(int64_t{1} << (bits - 1));
    const int lsbChannels = channels < kMetadataChannels ? channels : kMetadataChannels;
    for (int64_t t = 0; t < count; ++t)
    {
        const float* in = frames + t * channels;
        const int64_t base = t * channels;
        for (int j = 0; j < lsbChannels; ++j)
        {
            const int64_t m = floorClamped(q * in[j], halfMin, halfMax);
            // Channel j carries bit j & 15 of word j >> 4, lowest bit first: channel 37 holds bit
            // 5 of word 2.
            const int64_t bit = (words[j >> 4] >> (j & 15)) & 1;
            sink.lsb(base + j, 2 * m + bit, h);
        }
        for (int j = lsbChannels; j < channels; ++j)
            sink.plain(base + j, in[j], gain, h, fullMin, fullMax);
    }
}

} // namespace

void metadataWords(const Metadata& record, uint16_t words[5])
{
    words[0] = record.deviceCode;
    for (int i = 0; i < 4; ++i)
    {
        const float v = record.values[i] * 256.0f;
        // Only the low 16 bits of the truncated product count; stay defined for any input.
        int64_t w = 0;
        // NaN, infinities and products beyond the int64_t range are stored as 0, because casting
        // them is undefined.
        if (v == v && std::fabs(v) < 9.0e18f)
            w = static_cast<int64_t>(v);
        words[i + 1] = static_cast<uint16_t>(static_cast<uint64_t>(w) & 0xFFFFu);
    }
}

// The channels after the 80th get full-range codes, truncated toward zero and clamped, with no
// metadata bit.
void encodeLsbCodes(const Metadata& record, const float* frames, int64_t count, int channels, int bits, float gain,
                    int32_t* codes)
{
    struct Sink
    {
        int32_t* out;
        void lsb(int64_t i, int64_t code, float) { out[i] = static_cast<int32_t>(code); }
        void plain(int64_t i, float x, float g, float h, int64_t lo, int64_t hi)
        {
            out[i] = static_cast<int32_t>(truncClamped(x * g * h, lo, hi));
        }
    } sink{codes};
    encodeFrames(record, frames, count, channels, bits, gain, sink);
}

// Works in place: each sample is read before its own slot is written. The channels after the 80th
// are only multiplied by the gain, neither rounded nor clamped.
void encodeLsbFloats(const Metadata& record, float* frames, int64_t count, int channels, int bits, float gain)
{
    struct Sink
    {
        float* out;
        // Dividing by a power of two is exact, so the metadata bit survives as long as the code
        // fits in a float's 24-bit significand.
        void lsb(int64_t i, int64_t code, float h) { out[i] = static_cast<float>(code) / h; }
        void plain(int64_t i, float x, float g, float, int64_t, int64_t) { out[i] = g * x; }
    } sink{frames};
    encodeFrames(record, frames, count, channels, bits, gain, sink);
}

// ---------------------------------------------------------------------------------------------

MetadataExtractor::MetadataExtractor() : gain(kDefaultFullScalePa)
{
    reset(84);
}

// Starts a new stream. The gain, bit depth and last decoded values are kept.
void MetadataExtractor::reset(int channels)
{
    channelCount = channels;
    deviceCode = 0;
    state = 0;
    phase = 0;
    calibration.reset(channels);
    subChannel.reset();
}

void MetadataExtractor::setGain(float g)
{
    // Zero selects the default gain.
    gain = (g == 0.0f) ? kDefaultFullScalePa : g;
}

// Rescales the samples in place and reads the record from the same pass. Every frame overwrites
// deviceCode and values, so the last frame of the block decides what remains.
void MetadataExtractor::decodeLsbMetadata(float* frames, int count)
{
    const int64_t n = channelCount;
    if (count > 0 && n >= 0 && bitDepth >= 1 && bitDepth <= 32)
    {
        const float h = std::ldexp(1.0f, bitDepth - 1);
        const float k = (1.0f / h) * gain;
        const int64_t lsbChannels = n < kMetadataChannels ? n : kMetadataChannels;
        for (int64_t t = 0; t < count; ++t)
        {
            float* f = frames + t * n;
            uint16_t w[5] = {0, 0, 0, 0, 0};
            for (int64_t j = 0; j < n; ++j)
            {
                const float s = h * f[j];
                // Floor, not truncation, matches the encoder for negative samples: code -3 has its
                // low bit set, and removing it gives -4, which is 2 * -2.
                const float m = std::floor(s);
                int bit = 0;
                if (std::fabs(m) < 4.0e18f)
                    bit = static_cast<int>(static_cast<int64_t>(m) & 1);
                // The low bit is removed from every channel, including those past the 80th that
                // add nothing to the words.
                f[j] = (s - static_cast<float>(bit)) * k;
                if (j < lsbChannels)
                    w[j >> 4] = static_cast<uint16_t>(w[j >> 4] | (bit << (j & 15)));
            }
            deviceCode = w[0];
            for (int i = 0; i < 4; ++i)
                values[i] = static_cast<float>(static_cast<int16_t>(w[i + 1])) * (1.0f / 256.0f);
        }
    }
    // Also runs when the block was skipped, and then judges the deviceCode already held.
    state = ((deviceCode == 1 || deviceCode == 2) && channelCount == 84) ? 2 : 0;
}

// Writes the record this object currently holds. The gain is the argument g; the member gain
// serves decoding only.
void MetadataExtractor::encodeLsbMetadata(float* frames, int count, int bits, float g) const
{
    if (channelCount <= 0 || channelCount > 0x7FFFFFFF)
        return;
    encodeLsbFloats(*this, frames, count, static_cast<int>(channelCount), bits, g);
}

// ---------------------------------------------------------------------------------------------
// Raw decoders

namespace
{

// The table for the reflected CRC-32 polynomial is built once, on the first call.
uint32_t crcTable(unsigned i)
{
    static const auto table = [] {
        struct T
        {
            uint32_t v[256];
        } t{};
        for (uint32_t n = 0; n < 256; ++n)
        {
            uint32_t c = n;
            for (int b = 0; b < 8; ++b)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.v[n] = c;
        }
        return t;
    }();
    return table.v[i & 255];
}

inline uint32_t crcUpdate(uint32_t crc, uint8_t byte)
{
    return crcTable((crc ^ byte) & 0xFF) ^ (crc >> 8);
}

} // namespace

// Must be given the stream's channel count before feeding: feed ignores input while channels_ is 0
// or less, and addByte rejects a header with a different count.
void CalibrationMessage::reset(int channels)
{
    std::memset(header_, 0, sizeof header_);
    runningCrc_ = 0xFFFFFFFFu;
    storedCrc_ = 0;
    byteCount_ = 0;
    channels_ = channels;
    c_ = 0;
    d_ = 0;
    scale_ = 0.0f;
    lowHalf_ = 0;
    payload_.clear();
}

bool CalibrationMessage::isComplete() const
{
    if (byteCount_ < kHeaderBytes)
        return false;
    // The 80 covers the header and the four checksum bytes, and each value takes two bytes. With
    // c_ = 2 and d_ = 84 the message is complete at 416 bytes.
    return byteCount_ >= 2 * int64_t{c_} * d_ + 80;
}

bool CalibrationMessage::isValid() const
{
    return isComplete() && ~runningCrc_ == storedCrc_;
}

// byteCount_ alone decides whether a byte belongs to the header, the payload or the checksum, so a
// message may be split between calls at any byte.
void CalibrationMessage::addByte(uint8_t byte)
{
    const int64_t L = byteCount_;
    if (L < kHeaderBytes)
    {
        header_[L] = byte;
        // The checksum leaves out the first 12 header bytes and covers the rest of the header and
        // the payload.
        if (L >= 12)
            runningCrc_ = crcUpdate(runningCrc_, byte);
        byteCount_ = L + 1;
        return;
    }
    // The header is interpreted when the first byte after it arrives; that byte then continues
    // below as payload or checksum.
    if (L == kHeaderBytes)
    {
        c_ = header_[72] | (header_[73] << 8);
        d_ = header_[74] | (header_[75] << 8);
        std::memcpy(&scale_, header_ + 56, 4);
        // Rejects the message before the payload is allocated. The state set here makes
        // isComplete() true, which stops feeding, and isValid() true as well, so the channel count
        // has to be compared first, as decodeRawSamples does.
        if (d_ != channels_ || c_ > kMaxValuesPerChannel)
        {
            byteCount_ = 80;
            c_ = 0;
            d_ = 0;
            storedCrc_ = 0;
            runningCrc_ = 0xFFFFFFFFu;
            return;
        }
        payload_.assign(static_cast<size_t>(c_) * static_cast<size_t>(d_), 0.0f);
    }
    const int64_t payloadBytes = 2 * int64_t{c_} * d_;
    if (L < kHeaderBytes + payloadBytes)
    {
        if ((L & 1) == 0)
        {
            // Low byte first: it waits here for its high byte. 0x00 followed by 0x80 gives -32768
            // times scale_.
            lowHalf_ = byte;
        }
        else
        {
            const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(byte << 8 | lowHalf_));
            payload_[static_cast<size_t>((L - kHeaderBytes) / 2)] = static_cast<float>(v) * scale_;
        }
        runningCrc_ = crcUpdate(runningCrc_, byte);
    }
    else if (L < kHeaderBytes + payloadBytes + 4)
    {
        // Gives 0, 8, 16 and 24 in turn: the checksum is stored low byte first.
        const int shift = static_cast<int>(L - kHeaderBytes - payloadBytes) * 8;
        storedCrc_ = (storedCrc_ & ~(0xFFu << shift)) | (uint32_t{byte} << shift);
    }
    byteCount_ = L + 1;
}

void CalibrationMessage::feed(const uint8_t* bytes, int stride, int64_t frames)
{
    if (isComplete() || channels_ <= 0 || frames <= 0)
        return;
    const int64_t n = channels_;
    int64_t t = 0;
    // Before the message starts, frames whose bytes are all zero are skipped. It starts at the
    // first channel of the first other frame, even if that channel's own byte is zero.
    if (byteCount_ == 0)
    {
        for (; t < frames; ++t)
        {
            bool any = false;
            for (int64_t c = 0; c < n && !any; ++c)
                any = bytes[(t * n + c) * stride] != 0;
            if (any)
                break;
        }
    }
    for (; t < frames; ++t)
        for (int64_t c = 0; c < n; ++c)
        {
            // The message can end in the middle of a frame; the rest of the block is left unread.
            if (isComplete())
                return;
            addByte(bytes[(t * n + c) * stride]);
        }
}

void SubChannelDecoder::reset()
{
    window_ = 0;
    phase_ = 0;
    accumulator_ = 0;
    bitCount_ = 0;
    std::memset(record_, 0, sizeof record_);
    recordBytes_ = 0;
    // A length of 0 marks a slot as empty, so the other bytes need no clearing.
    for (auto& slot : table_)
        slot[0] = 0;
}

// Bits come in pairs, and the window holds the last three. It is examined only after the second
// bit of a pair, with pairs counted from the last reset, so a skipped sample would break the
// alignment.
void SubChannelDecoder::step(unsigned b)
{
    window_ = ((window_ * 2) & 63u) | b;
    const unsigned was = phase_;
    phase_ ^= 1u;
    if (was != 1u)
        return;
    switch (window_)
    {
    // These four windows are a pair starting with 0, then the pair 1b twice, where b is the data
    // bit. For example, 10 is 00 10 10 and carries 0; 31 is 01 11 11 and carries 1.
    case 10:
    case 15:
    case 26:
    case 31:
        accumulator_ = (accumulator_ << 1) | b;
        if (++bitCount_ == 9)
        {
            // Nine bits make a byte: the first eight, highest first, are kept and the ninth is
            // dropped. Bytes after the ninth are counted but not stored.
            if (recordBytes_ <= 8)
                record_[recordBytes_] = static_cast<uint8_t>(accumulator_ >> 1);
            accumulator_ = 0;
            bitCount_ = 0;
            if (recordBytes_ < 0x7FFFFFFF)
                ++recordBytes_;
        }
        break;
    // The pairs 11 10 10 end a record. Its first byte selects the table slot, and in the slot that
    // byte is replaced by the record's length.
    case 58:
    {
        uint8_t* slot = table_[record_[0]];
        std::memcpy(slot, record_, kRecordBytes);
        slot[0] = static_cast<uint8_t>(recordBytes_ > 255 ? 255 : recordBytes_);
        recordBytes_ = 0;
        // Drops an unfinished byte. Bits left in accumulator_ do no harm: the next nine push them
        // above the eight that are kept.
        bitCount_ = 0;
        break;
    }
    default:
        break;
    }
}

// Takes one bit from the first byte of each sample and clears it there, so the caller's audio is
// changed.
void SubChannelDecoder::feed(uint8_t* bytes, int stride, int64_t samples)
{
    for (int64_t i = 0; i < samples; ++i)
    {
        uint8_t& b = bytes[i * stride];
        step(b & 1u);
        b = static_cast<uint8_t>(b & ~1u);
    }
}

void SubChannelDecoder::feedFloat(float* values, int bits, int64_t samples)
{
    if (bits < 1 || bits > 32)
        return;
    const float h = std::ldexp(1.0f, bits - 1);
    for (int64_t i = 0; i < samples; ++i)
    {
        const float s = values[i] * h;
        int64_t v = 0;
        // NaN and values too large to cast count as 0, and the sample itself becomes 0.
        if (s == s)
            v = (std::fabs(s) < 4.0e18f) ? static_cast<int64_t>(s) : 0;
        step(static_cast<unsigned>(v & 1));
        values[i] = static_cast<float>(v & ~int64_t{1}) / h;
    }
}

bool SubChannelDecoder::readTemperature(Metadata& target) const
{
    const uint8_t* slot = table_[159];
    // The length includes the index byte, so 3 means two data bytes. The high byte comes first and
    // is signed: 0x19 0x80 gives 25.5.
    if (slot[0] != 3)
        return false;
    target.values[0] = static_cast<float>(static_cast<int8_t>(slot[1]) * 256 + slot[2]) / 256.0f;
    return true;
}

bool SubChannelDecoder::readVector(float vector[3]) const
{
    const uint8_t* slot = table_[153];
    if (slot[0] < 7)
        return false;
    for (int k = 0; k < 3; ++k)
    {
        // Here the low byte comes first, unlike the temperature. 16384 stands for 1.0, so the
        // range is -2 to just under 2.
        const int16_t v = static_cast<int16_t>(slot[1 + 2 * k] | (slot[2 + 2 * k] << 8));
        vector[k] = static_cast<float>(v) * (1.0f / 16384.0f);
    }
    return true;
}

void SubChannelDecoder::dump() const
{
    for (int i = 0; i < 256; ++i)
    {
        const uint8_t* slot = table_[i];
        if (slot[0] == 0)
            continue;
        std::printf("%d ", i);
        // The stored length can exceed the bytes kept in a slot, so it is capped before printing.
        const int count = slot[0] < kRecordBytes ? slot[0] : kRecordBytes;
        for (int k = 1; k < count; ++k)
            std::printf("%02x ", slot[k]);
        std::printf("\n");
    }
}

// Handles one phase per call: the block that completes the calibration message is not searched for
// sub-channel bits. Phase 3 decodes nothing more until reset.
void MetadataExtractor::decodeRawSamples(int frames, uint8_t* bytes, int width)
{
    if (frames <= 0 || width <= 0 || channelCount <= 0)
        return;
    const int64_t n = channelCount;
    const int64_t samples = int64_t{frames} * n;
    int pending = 0;
    if (phase == 0)
    {
        calibration.feed(bytes, width, frames);
        if (calibration.isComplete())
        {
            if (calibration.messageChannels() == n)
            {
                phase = 1;
                // A bad checksum is reported once, but the phase has already moved on, so the next
                // block is decoded as usual.
                if (!calibration.isValid())
                    pending = 7;
            }
            else
            {
                phase = 3;
                pending = 8;
            }
        }
    }
    else if (phase == 1)
    {
        subChannel.feed(bytes, width, samples);
        // Both records must have arrived. The temperature is stored in values[0] even while the
        // vector is still missing.
        if (subChannel.readTemperature(*this) && subChannel.readVector(values + 1))
            phase = 2;
    }
    else if (phase == 2)
    {
        subChannel.feed(bytes, width, samples);
        // Slots keep their last record, so the values repeat until a new one arrives. If slot 153
        // last received a record that is too short, the vector becomes zero while the temperature
        // stays.
        subChannel.readTemperature(*this);
        float v[3] = {0.0f, 0.0f, 0.0f};
        subChannel.readVector(v);
        values[1] = v[0];
        values[2] = v[1];
        values[3] = v[2];
    }
    // Until phase 2 the samples are silenced, as they are still being searched for messages. The
    // block that reaches phase 2 already passes, losing only its low bits.
    if (phase != 2)
    {
        std::memset(bytes, 0, static_cast<size_t>(samples * width));
    }
    else
    {
        for (int64_t i = 0; i < samples; ++i)
            bytes[i * width] &= static_cast<uint8_t>(~1u);
    }
    // Raised last, so the phase is updated and the block silenced before the error leaves.
    if (pending)
        throwError(pending);
}

// Converts to integers in rawBuffer and runs the raw decoder on that copy, so the input is
// unchanged and only the metadata is gained. With width 2 the scale is 32768, and 0.5 becomes the
// bytes 00 40.
void MetadataExtractor::decodeFloatSamples(int frames, const float* in, int width)
{
    if (frames <= 0 || width <= 0 || channelCount <= 0)
        return;
    const int64_t samples = int64_t{frames} * channelCount;
    rawBuffer.assign(static_cast<size_t>(samples * width), 0);
    const int shift = 8 * width - 1;
    const float scale = std::ldexp(1.0f, shift > 62 ? 62 : shift);
    for (int64_t i = 0; i < samples; ++i)
    {
        const float s = in[i] * scale;
        int64_t v = 0;
        if (s == s)
        {
            // As a float this limit is 2^31, so values from there up are clamped before the cast
            // to 32 bits.
            if (s >= 2147483647.0f)
                v = 2147483647;
            else if (s <= -2147483648.0f)
                v = -2147483647 - 1;
            else
                v = static_cast<int64_t>(s);
        }
        const uint32_t u = static_cast<uint32_t>(v);
        uint8_t* p = rawBuffer.data() + i * width;
        // At most the three low bytes are written and the others stay zero; the decoders read only
        // the first.
        for (int b = 0; b < width && b < 3; ++b)
            p[b] = static_cast<uint8_t>(u >> (8 * b));
    }
    decodeRawSamples(frames, rawBuffer.data(), width);
}

} // namespace dorvik
