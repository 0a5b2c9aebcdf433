/*
 * Passes a window's key events to the command manager's mappings, rewriting key presses on the way
 * and leaving state changes alone.
 */
#include "app/CommandKeys.h"

juce::KeyPress CommandKeys::asStored(const juce::KeyPress& key)
{
    const auto text = key.getTextCharacter();
    const auto mods = key.getModifiers();
    const int code = key.getKeyCode();
    const bool letter = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
    // Only text from 1 to 0x1f is replaced: Ctrl+Shift+S with code 'S' and text 0x13 leaves with
    // code 's' and text 'S'.
    if (!letter || text <= 0 || text >= 0x20 || !mods.isCommandDown())
        return key;
    const auto lower = juce::CharacterFunctions::toLowerCase(juce::juce_wchar(code));
    const auto shown = mods.isShiftDown() ? juce::CharacterFunctions::toUpperCase(lower) : lower;
    return juce::KeyPress(int(lower), mods, shown);
}

bool CommandKeys::keyPressed(const juce::KeyPress& key, juce::Component* origin)
{
    return manager.getKeyMappings()->keyPressed(asStored(key), origin);
}

bool CommandKeys::keyStateChanged(bool isKeyDown, juce::Component* origin)
{
    return manager.getKeyMappings()->keyStateChanged(isKeyDown, origin);
}
