#pragma once
// A bare X server (Xvfb without a window manager) lacks atoms such as WM_PROTOCOLS that JUCE
// looks up without creating them; a window created there fails with BadAtom. This creates
// them on a connection kept open for the program's life (the server resets when its last
// client leaves, which would drop them). No-op without DISPLAY. Call before JUCE starts.
namespace uitest
{
void internWindowManagerAtoms();
}
