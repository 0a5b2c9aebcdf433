#pragma once

// Real input for window tests: pointer clicks and key presses made by the X server itself
// (XTest), so that they reach the application through its X connection as a user's do.
// Coordinates are screen pixels (the tests' servers run at scale 1). The X headers stay in
// XTestInput.cpp: their macros clash with JUCE and GoogleTest.

#include <initializer_list>

namespace testsupport
{

// X key symbols used by the tests (the values of X11/keysymdef.h; letters are their ASCII).
namespace xkey
{
constexpr unsigned long space = 0x0020, home = 0xff50, end = 0xff57, f4 = 0xffc1;
constexpr unsigned long shift = 0xffe1, control = 0xffe3, alt = 0xffe9;
} // namespace xkey

class XTestInput
{
public:
    XTestInput();
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    bool ok() const { return display != nullptr; }

    void moveTo(int x, int y);
    void buttonDown();
    void buttonUp();
    // Presses the modifiers, then the key, and releases them in reverse order. False when the
    // server's keymap has no key for one of the symbols.
    bool key(unsigned long symbol, std::initializer_list<unsigned long> modifiers = {});

private:
    void* display;
};

} // namespace testsupport
