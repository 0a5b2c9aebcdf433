#pragma once
// The gallery's windows: one per page, each at the natural size of its page, and the timer
// that ticks the pages as a document timer would.
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/gallery/Pages.h"

class GalleryWindows : private juce::Timer
{
public:
    // Opens the windows (cascaded) and starts the 33 ms timer. onAllClosed runs when the last
    // window is closed.
    GalleryWindows(GalleryPages& pages, std::function<void()> onAllClosed);
    ~GalleryWindows() override;

    int getNumWindows() const { return int(windows.size()); }
    juce::DocumentWindow& getWindow(int i) { return *windows[size_t(i)]; }

private:
    class Window;
    void timerCallback() override;
    void closed(Window* w);

    GalleryPages& pages;
    std::function<void()> onAllClosed;
    std::vector<std::unique_ptr<juce::DocumentWindow>> windows;
    std::unique_ptr<juce::TooltipWindow> tooltips;
};

// Ticks the pages n times without a timer, then writes one PNG per page into folder.
// Returns false (with a message on stderr) when a file cannot be written.
bool writeSnapshots(GalleryPages& pages, const juce::File& folder, int ticks);
