#pragma once
// The interface's compiled-in data: the TrueType font, the wordmark and the six transport
// images. Linked in as separate data (not names of the table of compiled-in files), one copy
// per program; no JUCE, so every build of the interface links the same library.

#include <string_view>

namespace dorvik::uidata
{
// The transport-button images, in the order the document window adds its buttons.
enum class TransportImage
{
    stop,
    play,
    rew,
    ff,
    rec,
    monitor
};

// Comfortaa SemiBold (SIL Open Font Licence), the whole TTF file.
std::string_view interfaceFont() noexcept;

// The product wordmark, an SVG text.
std::string_view wordmarkSvg() noexcept;

// One transport image, an SVG text drawn black on white.
std::string_view transportSvg(TransportImage image) noexcept;
} // namespace dorvik::uidata
