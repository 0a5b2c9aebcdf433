/*
 * Creates a fixed list of window-manager atoms on the X server, over a connection that the first
 * call opens and later calls reuse.
 */
#include "tests/ui/XAtoms.h"

#include <X11/Xlib.h>

namespace uitest
{
void internWindowManagerAtoms()
{
    static Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    const char* names[] = {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                           "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                           "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_STATE_FULLSCREEN",
                           "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_NET_WM_ALLOWED_ACTIONS",
                           "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_FULLSCREEN", "_NET_WM_ACTION_MINIMIZE",
                           "_NET_WM_ACTION_CLOSE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE",
                           "_MOTIF_WM_HINTS"};
    // The False argument (only_if_exists) makes the server create a missing name; an existing one
    // is merely looked up, so repeated calls change nothing.
    for (const char* name : names)
        XInternAtom(display, name, False);
    XSync(display, False);
}
} // namespace uitest
