/*
 * Converts GUIDs to and from their braced registry text. Both directions use the same digit order,
 * so parsing a text and formatting it again changes at most the case of its letters. The parser
 * accepts only the exact 38-character shape and returns nothing for the rest.
 */
#include "platform/asio/Com.h"

#include <cstdio>

namespace dorvik::com
{

std::string guidToString(const GUID& g)
{
    // The text takes 38 characters plus the terminating zero, 39 in all.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3),
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::optional<GUID> guidFromString(const std::string& text)
{
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}: 38 characters.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return std::nullopt;
    // The 36 characters between the braces less four hyphens leave 32 digits, which fill these 16
    // bytes exactly.
    uint8_t bytes[16];
    int n = 0;
    int digits = 0;
    unsigned value = 0;
    for (size_t i = 1; i + 1 < text.size(); ++i)
    {
        const char c = text[i];
        if (i == 9 || i == 14 || i == 19 || i == 24)
        {
            if (c != '-')
                return std::nullopt;
            continue;
        }
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + d;
        // Two digits make a byte: "C0" gives 12 * 16 + 0 = 192.
        if (++digits == 2)
        {
            bytes[n++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
        }
    }
    if (n != 16)
        return std::nullopt;
    GUID g{};
    // The text has the most significant byte first, so shifts build the number independently of
    // the host's byte order: "00000001" gives 1.
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = bytes[8 + i];
    return g;
}

} // namespace dorvik::com
