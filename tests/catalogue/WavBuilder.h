// Small WAV files built in memory for the reader and catalogue tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace wavtest
{

// Shifts instead of copying memory, so the bytes are little-endian on any host: 40202, or 0x9D0A,
// becomes 0A 9D 00 00.
inline void put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void put16(std::string& s, uint16_t v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

inline void putFloat(std::string& s, float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put32(s, u);
}

// The size field counts neither the 8 header bytes nor the padding: the body "abc" gives size 3
// but 12 bytes in all. The id must have at least four characters.
inline std::string chunk(const char* id, const std::string& body)
{
    std::string s(id, 4);
    put32(s, static_cast<uint32_t>(body.size()));
    s += body;
    if (body.size() & 1)
        s.push_back('\0');
    return s;
}

// Yields 16 bytes, or 18 with the empty extension's length field. Bits are rounded up to whole
// bytes, so 6 channels of 32 bits give a frame of 24 bytes.
inline std::string fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, bool extension = true)
{
    std::string s;
    put16(s, tag);
    put16(s, channels);
    put32(s, rate);
    put32(s, rate * channels * ((bits + 7) / 8u));
    put16(s, static_cast<uint16_t>(channels * ((bits + 7) / 8u)));
    put16(s, bits);
    if (extension)
        put16(s, 0);
    return s;
}

inline std::string riff(const std::string& chunks)
{
    std::string s = "RIFF";
    // The size covers "WAVE" and the chunks, but not the 8 bytes before them.
    put32(s, static_cast<uint32_t>(chunks.size() + 4));
    return s + "WAVE" + chunks;
}

// The layout of the filter files: 32-bit float, "fmt " (18), "fact", "data" at offset 58.
inline std::string floatWav(int channels, int frames, uint32_t rate,
                            const std::function<float(int frame, int channel)>& value)
{
    std::string fact;
    put32(fact, static_cast<uint32_t>(frames));
    std::string data;
    for (int t = 0; t < frames; ++t)
        for (int c = 0; c < channels; ++c)
            putFloat(data, value(t, c));
    return riff(chunk("fmt ", fmtBody(3, static_cast<uint16_t>(channels), rate, 32)) + chunk("fact", fact) +
                chunk("data", data));
}

} // namespace wavtest
