#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/x11/X11EventWake.h"

namespace dorvik
{

namespace
{
// JUCE's connection, or null before JUCE opened one (or without X).
::Display* juceDisplay()
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    return system != nullptr ? system->getDisplay() : nullptr;
}
} // namespace

X11EventWake::X11EventWake()
{
    startTimer(10);
}

X11EventWake::~X11EventWake()
{
    stopTimer();
    // The window goes with its connection when JUCE has closed that already.
    auto* d = juceDisplay();
    if (window != 0 && d == display)
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XDestroyWindow(d, window);
        XFlush(d);
    }
}

void X11EventWake::timerCallback()
{
    auto* d = juceDisplay();
    if (d == nullptr)
        return;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    if (d != display)
    {
        // An input-only window that selects no events and is never mapped: JUCE knows no peer
        // for it and ignores what arrives for it.
        const int screen = DefaultScreen(d);
        XSetWindowAttributes attributes{};
        attributes.event_mask = NoEventMask;
        window = XCreateWindow(d, RootWindow(d, screen), 0, 0, 1, 1, 0, 0, InputOnly, DefaultVisual(d, screen),
                               CWEventMask, &attributes);
        messageType = XInternAtom(d, "DORVIK_EVENT_WAKE", False);
        display = d;
    }
    // Xlib's queue, with what libxcb read into its own queue during a round trip and what the
    // socket holds (read without waiting).
    if (XEventsQueued(d, QueuedAfterReading) == 0)
        return;
    // An event without a mask goes to the window's own client: back to this connection.
    XEvent wake{};
    wake.xclient.type = ClientMessage;
    wake.xclient.window = window;
    wake.xclient.message_type = messageType;
    wake.xclient.format = 32;
    XSendEvent(d, window, False, NoEventMask, &wake);
    XFlush(d);
}

} // namespace dorvik
