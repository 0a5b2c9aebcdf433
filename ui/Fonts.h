#pragma once
// Fonts of the interface. JUCE 7 has no juce::FontOptions: makeFont is the one place that
// makes a juce::Font (the look-and-feel's default sans-serif typeface, plain or bold).

#include <juce_gui_basics/juce_gui_basics.h>

namespace dorvik
{
juce::Font makeFont(float height, bool bold = false);

// The compiled-in Comfortaa SemiBold, made once (thread-safe) and shared.
juce::Typeface::Ptr getInterfaceTypeface();

// Makes the compiled-in font the default sans-serif typeface of JUCE's default look-and-feel
// (which JUCE 7 asks for every font's typeface) and of dorvik::LookAndFeel::getInstance.
// Message thread; call before the first widget measures a text: a font already measured
// keeps the typeface it found. Repeated calls do nothing more.
void installInterfaceFont();
} // namespace dorvik
