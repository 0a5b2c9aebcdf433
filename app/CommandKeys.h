#pragma once

// The command manager's key mappings as a document window's key listener. X11 delivers
// Ctrl+letter with the letter's control code as its text character (Ctrl+S as 0x13), and a
// stored key with a text character matches only that character, so such a press is handed on
// with the letter the mappings store.

#include <juce_gui_basics/juce_gui_basics.h>

class CommandKeys : public juce::KeyListener
{
public:
    explicit CommandKeys(juce::ApplicationCommandManager& manager) : manager(manager) {}

    bool keyPressed(const juce::KeyPress& key, juce::Component* origin) override;
    bool keyStateChanged(bool isKeyDown, juce::Component* origin) override;

    // Ctrl+letter with a control code as text becomes the same key with the letter as text
    // (upper case with Shift); any other key press is returned as it is.
    static juce::KeyPress asStored(const juce::KeyPress& key);

private:
    juce::ApplicationCommandManager& manager;
};
