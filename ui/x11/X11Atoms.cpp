#include "ui/x11/X11Atoms.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <vector>

namespace dorvik
{

// The connections prepareX11Atoms keeps open for the life of the process, one per call. A
// variable of the program that is never destroyed (not a local that the optimiser may drop)
// keeps them reachable, so that LeakSanitizer does not report them at exit.
std::vector<Display*>* keptX11Displays = new std::vector<Display*>;

namespace
{

// Xlib's default handler ends the process on any error. JUCE asks about other clients'
// windows (the tree under the mouse, drag and drop), which may be gone by the time the server
// answers; that BadWindow is expected and ignored, other errors are reported and survived.
int onXError(Display* display, XErrorEvent* event)
{
    if (event->error_code != BadWindow)
    {
        char text[256] = {};
        XGetErrorText(display, event->error_code, text, sizeof text);
        std::fprintf(stderr, "X error: %s (request %d)\n", text, int(event->request_code));
    }
    return 0;
}

} // namespace

void prepareX11Atoms()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    XSetErrorHandler(&onXError);
    // Every atom that JUCE 7's X11 code looks up without creating it.
    const char* names[] = {"WM_PROTOCOLS",
                           "WM_TAKE_FOCUS",
                           "WM_DELETE_WINDOW",
                           "WM_CHANGE_STATE",
                           "WM_STATE",
                           "_NET_WM_PING",
                           "_NET_WM_STATE",
                           "_NET_WM_STATE_HIDDEN",
                           "_NET_WM_STATE_FULLSCREEN",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_NORMAL",
                           "_NET_WM_WINDOW_TYPE_COMBO",
                           "_NET_WM_ALLOWED_ACTIONS",
                           "_NET_WM_ACTION_RESIZE",
                           "_NET_WM_ACTION_FULLSCREEN",
                           "_NET_WM_ACTION_MINIMIZE",
                           "_NET_WM_ACTION_CLOSE",
                           "_NET_WM_STATE_SKIP_TASKBAR",
                           "_NET_WM_STATE_ABOVE",
                           "_NET_FRAME_EXTENTS",
                           "_NET_WORKAREA",
                           "_MOTIF_WM_HINTS",
                           "_WIN_HINTS",
                           "KWM_WIN_DECORATION",
                           "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"};
    for (const char* name : names)
        XInternAtom(display, name, False);
    XSync(display, False);
    // Kept open for the life of the process: an X server that resets when its last client
    // leaves (Xvfb's default) would otherwise drop the atoms again before JUCE connects. Never
    // closed: at exit the server may already be gone, and a failed close ends the process.
    keptX11Displays->push_back(display);
}

} // namespace dorvik
