/*
 * Creates the interface's fonts and registers the compiled-in typeface as the default of both
 * look-and-feels in use.
 */
#include "ui/Fonts.h"

#include "ui/LookAndFeel.h"
#include "ui/data/UiData.h"

namespace dorvik
{
juce::Font makeFont(float height, bool bold)
{
    // No typeface is named, so the font follows whatever default sans-serif installInterfaceFont
    // has set.
    return juce::Font(height, bold ? juce::Font::bold : juce::Font::plain);
}

juce::Typeface::Ptr getInterfaceTypeface()
{
    // The static keeps a reference, so the typeface lives until the process exits.
    static const juce::Typeface::Ptr typeface = [] {
        const auto bytes = uidata::interfaceFont();
        return juce::Typeface::createSystemTypefaceFor(bytes.data(), bytes.size());
    }();
    return typeface;
}

void installInterfaceFont()
{
    const auto typeface = getInterfaceTypeface();
    // setDefaultSansSerifTypeface clears JUCE's typeface cache when the typeface changes.
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface(typeface);
    LookAndFeel::getInstance().setDefaultSansSerifTypeface(typeface);
}
} // namespace dorvik
