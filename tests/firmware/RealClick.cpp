// A left click at a point of the screen through the X server (XTest), as a user's click
// arrives: at whatever window is in front there. Kept apart from the JUCE headers (Xlib's
// macros).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace fwtest
{

bool realClick(int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, True, 0);
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, False, 0);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

} // namespace fwtest

namespace fwtest
{

namespace
{
// The child of the root that holds a window: its place in the stacking order.
int stackIndex(Display* display, Window window)
{
    for (;;)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return -1;
        if (children)
            XFree(children);
        if (parent == root)
            break;
        window = parent;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    int index = -1;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    {
        for (unsigned i = 0; i < count; ++i)
            if (children[i] == window)
                index = static_cast<int>(i);
        if (children)
            XFree(children);
    }
    return index;
}
} // namespace

int stackedAbove(unsigned long upper, unsigned long lower)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return -1;
    XSync(display, False);
    int a = stackIndex(display, upper);
    int b = stackIndex(display, lower);
    XCloseDisplay(display);
    if (a < 0 || b < 0)
        return -1;
    return a > b ? 1 : 0;
}

} // namespace fwtest
