#pragma once

// On an X server without a window manager (a bare Xvfb) the window-manager atoms do not
// exist yet, and JUCE 7, which only looks them up, then sends atom 0 in its first window
// request, which ends the process. Creating them first is what any window manager does.
namespace dorvik
{
// Creates the atoms on $DISPLAY and installs an X error handler that does not end the process
// (see X11Atoms.cpp); nothing happens without a display. Call before JUCE opens the display.
void prepareX11Atoms();
} // namespace dorvik
