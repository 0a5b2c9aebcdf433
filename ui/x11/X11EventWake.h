#pragma once

#include <juce_events/juce_events.h>

// JUCE 7 reads its X connection only when the connection's socket becomes readable. Xlib calls
// that wait for a reply (the mouse poll of Desktop and the tooltip, focus and paint checks) read
// the events that arrived meanwhile into Xlib's (or libxcb's) queue, where they stay unseen
// until the next event arrives: a click's release could wait seconds there. This timer looks at
// those queues and, when events wait in them, sends itself an event, whose arrival makes the
// socket readable, so that JUCE's reader runs and takes everything queued.
namespace dorvik
{
class X11EventWake : private juce::Timer
{
public:
    // Checks every 10 ms on the message thread; nothing happens without JUCE's X display.
    X11EventWake();
    ~X11EventWake() override;

private:
    void timerCallback() override;

    // The display connection the window below was made on (JUCE's), and that window.
    void* display = nullptr;
    unsigned long window = 0;
    unsigned long messageType = 0;
};
} // namespace dorvik
