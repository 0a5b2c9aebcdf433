/*
 * Turns the start and end symbols around linked-in files into string views through one small
 * helper. No bytes are copied, so a caller looks straight at the program's own constant data, and
 * no order of calls is needed.
 */
#include "ui/data/UiData.h"

// Bytes linked in by UiBlobs.S: each file occupies [<symbol>_begin, <symbol>_end).
#define DORVIK_UI_BLOB(sym) extern "C" const char sym##_begin[], sym##_end[];
DORVIK_UI_BLOB(dorvik_ui_font)
DORVIK_UI_BLOB(dorvik_ui_wordmark)
DORVIK_UI_BLOB(dorvik_ui_stop)
DORVIK_UI_BLOB(dorvik_ui_play)
DORVIK_UI_BLOB(dorvik_ui_rew)
DORVIK_UI_BLOB(dorvik_ui_ff)
DORVIK_UI_BLOB(dorvik_ui_rec)
DORVIK_UI_BLOB(dorvik_ui_monitor)
#undef DORVIK_UI_BLOB

namespace dorvik::uidata
{
namespace
{
std::string_view bytes(const char* begin, const char* end) noexcept
{
    // The length comes from the two addresses, so zero bytes inside the font do not cut it short.
    // Do not count on a terminator after the last byte.
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}
} // namespace

std::string_view interfaceFont() noexcept
{
    return bytes(dorvik_ui_font_begin, dorvik_ui_font_end);
}

std::string_view wordmarkSvg() noexcept
{
    return bytes(dorvik_ui_wordmark_begin, dorvik_ui_wordmark_end);
}

std::string_view transportSvg(TransportImage image) noexcept
{
    switch (image)
    {
    case TransportImage::stop:
        return bytes(dorvik_ui_stop_begin, dorvik_ui_stop_end);
    case TransportImage::play:
        return bytes(dorvik_ui_play_begin, dorvik_ui_play_end);
    case TransportImage::rew:
        return bytes(dorvik_ui_rew_begin, dorvik_ui_rew_end);
    case TransportImage::ff:
        return bytes(dorvik_ui_ff_begin, dorvik_ui_ff_end);
    case TransportImage::rec:
        return bytes(dorvik_ui_rec_begin, dorvik_ui_rec_end);
    case TransportImage::monitor:
        return bytes(dorvik_ui_monitor_begin, dorvik_ui_monitor_end);
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return {};
}
} // namespace dorvik::uidata
