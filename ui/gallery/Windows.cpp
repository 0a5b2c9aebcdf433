/*
 * Shows every page in a desktop window of its own, or draws the pages to PNG files without opening
 * any. With windows, a timer drives the pages; a snapshot run calls the same tick itself, a given
 * number of times. Either way the page components still belong to GalleryPages, which must outlive
 * the windows.
 */
#include "ui/gallery/Windows.h"

#include <iostream>

#include "ui/LookAndFeel.h"

class GalleryWindows::Window : public juce::DocumentWindow
{
public:
    Window(GalleryWindows& owner, const GalleryPages::Page& page)
        : juce::DocumentWindow("Dorvik gallery: " + page.name, dorvik::LookAndFeel::getInstance().backgroundColour,
                               juce::DocumentWindow::closeButton),
          owner(owner)
    {
        setLookAndFeel(&dorvik::LookAndFeel::getInstance());
        setUsingNativeTitleBar(true);
        // The window borrows the component and does not delete it; the second argument fits the
        // window to the page's size.
        setContentNonOwned(page.component, true);
        setResizable(false, false);
    }
    ~Window() override { setLookAndFeel(nullptr); }
    void closeButtonPressed() override { owner.closed(this); }

private:
    GalleryWindows& owner;
};

GalleryWindows::GalleryWindows(GalleryPages& p, std::function<void()> allClosed)
    : pages(p),
      onAllClosed(std::move(allClosed))
{
    tooltips = std::make_unique<juce::TooltipWindow>(nullptr, 700);
    tooltips->setLookAndFeel(&dorvik::LookAndFeel::getInstance());
    int x = 40, y = 40;
    for (const auto& page : pages.getPages())
    {
        auto w = std::make_unique<Window>(*this, page);
        w->setTopLeftPosition(x, y);
        w->setVisible(true);
        x += 40;
        y += 30;
        windows.push_back(std::move(w));
    }
    startTimer(33);
}

GalleryWindows::~GalleryWindows()
{
    // The timer stops first, so no tick can arrive during the teardown.
    stopTimer();
    windows.clear();
    tooltips->setLookAndFeel(nullptr);
}

void GalleryWindows::timerCallback()
{
    pages.tick();
}

// Hides the window instead of deleting it, because the call comes from inside that window's own
// closeButtonPressed(). The callback runs once no window is visible.
void GalleryWindows::closed(Window* w)
{
    for (auto& win : windows)
        if (win.get() == w)
            win->setVisible(false);
    bool any = false;
    for (auto& win : windows)
        any = any || win->isVisible();
    if (!any && onAllClosed)
        onAllClosed();
}

bool writeSnapshots(GalleryPages& pages, const juce::File& folder, int ticks)
{
    // The rows report their selections asynchronously: the message loop runs between ticks.
    for (int i = 0; i < ticks; ++i)
    {
        pages.tick();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
    }
    if (!folder.createDirectory())
    {
        std::cerr << "Cannot create " << folder.getFullPathName() << "\n";
        return false;
    }
    bool ok = true;
    for (const auto& page : pages.getPages())
    {
        auto* c = page.component;
        // The minimum of 1 keeps the image valid for a page with no width or height.
        juce::Image image(juce::Image::ARGB, std::max(c->getWidth(), 1), std::max(c->getHeight(), 1), true);
        {
            juce::Graphics g(image);
            g.fillAll(dorvik::LookAndFeel::getInstance().backgroundColour);
            c->paintEntireComponent(g, true);
        }
        const auto file = folder.getChildFile(page.name + ".png");
        // JUCE's output stream appends to an existing file, so an old snapshot has to go first.
        file.deleteFile();
        juce::FileOutputStream out(file);
        juce::PNGImageFormat png;
        if (!out.openedOk() || !png.writeImageToStream(image, out))
        {
            std::cerr << "Cannot write " << file.getFullPathName() << "\n";
            // One failed page does not stop the others, but the final result is false.
            ok = false;
            continue;
        }
        std::cout << file.getFullPathName() << " (" << c->getWidth() << " x " << c->getHeight() << ")\n";
    }
    return ok;
}
