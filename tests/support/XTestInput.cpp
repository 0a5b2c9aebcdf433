/*
 * Sends pointer and key events to the X server through XTest, over a connection of its own. A
 * failed connection leaves display null, and the input methods don't test for that, so ok has to
 * be checked first. Sent events are followed by XSync, which waits until the server has handled
 * them.
 */
#include "tests/support/XTestInput.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace testsupport
{

namespace
{
Display* asDisplay(void* d)
{
    return static_cast<Display*>(d);
}
} // namespace

XTestInput::XTestInput() : display(XOpenDisplay(nullptr)) {}

XTestInput::~XTestInput()
{
    if (display != nullptr)
        XCloseDisplay(asDisplay(display));
}

void XTestInput::moveTo(int x, int y)
{
    XTestFakeMotionEvent(asDisplay(display), -1, x, y, CurrentTime);
    XSync(asDisplay(display), False);
}

void XTestInput::buttonDown()
{
    XTestFakeButtonEvent(asDisplay(display), 1, True, CurrentTime);
    XSync(asDisplay(display), False);
}

void XTestInput::buttonUp()
{
    XTestFakeButtonEvent(asDisplay(display), 1, False, CurrentTime);
    XSync(asDisplay(display), False);
}

bool XTestInput::key(unsigned long symbol, std::initializer_list<unsigned long> modifiers)
{
    auto* d = asDisplay(display);
    // All symbols are looked up before a key is pressed, so a false return leaves nothing held
    // down.
    for (auto m : modifiers)
        if (XKeysymToKeycode(d, KeySym(m)) == 0)
            return false;
    const KeyCode code = XKeysymToKeycode(d, KeySym(symbol));
    if (code == 0)
        return false;
    for (auto m : modifiers)
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, KeySym(m)), True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    // Steps back before reading, which releases the last modifier first.
    for (auto m = modifiers.end(); m != modifiers.begin();)
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, KeySym(*--m)), False, CurrentTime);
    XSync(d, False);
    return true;
}

} // namespace testsupport
