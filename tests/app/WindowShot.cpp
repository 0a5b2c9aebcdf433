// A look at a running application under Xvfb: writes the X display's root window as a PNG, or
// clicks the left button at a point of the screen.
// Usage: dorvik-window-shot OUT.png | dorvik-window-shot --click X Y   (DISPLAY names the server)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <juce_graphics/juce_graphics.h>

int main(int argc, char** argv)
{
    const bool click = argc == 4 && std::string(argv[1]) == "--click";
    if (argc != 2 && !click)
    {
        std::fprintf(stderr, "usage: %s OUT.png | %s --click X Y\n", argv[0], argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::fprintf(stderr, "window-shot: no X display\n");
        return 1;
    }
    if (click)
    {
        XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), 0);
        XSync(display, False);
        ::usleep(100000);
        XTestFakeButtonEvent(display, 1, True, 0);
        XSync(display, False);
        ::usleep(100000);
        XTestFakeButtonEvent(display, 1, False, 0);
        XSync(display, False);
        XCloseDisplay(display);
        return 0;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XImage* shot =
        XGetImage(display, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height), AllPlanes, ZPixmap);
    if (shot == nullptr)
    {
        XCloseDisplay(display);
        std::fprintf(stderr, "window-shot: the screen could not be read\n");
        return 1;
    }
    juce::Image image(juce::Image::RGB, attributes.width, attributes.height, false);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
        {
            const unsigned long p = XGetPixel(shot, x, y);
            image.setPixelAt(x, y,
                             juce::Colour(juce::uint8((p & shot->red_mask) >> 16),
                                          juce::uint8((p & shot->green_mask) >> 8), juce::uint8(p & shot->blue_mask)));
        }
    XDestroyImage(shot);
    XCloseDisplay(display);
    juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    out.deleteFile();
    juce::FileOutputStream stream(out);
    juce::PNGImageFormat png;
    if (!stream.openedOk() || !png.writeImageToStream(image, stream))
    {
        std::fprintf(stderr, "window-shot: %s could not be written\n", argv[1]);
        return 1;
    }
    return 0;
}
