// A look at a running application under Xvfb: writes the X display's root window as a PNG,
// clicks the left button at a point of the screen, or presses a key with modifiers.
// Usage: dorvik-window-shot OUT.png | --click X Y | --key [ctrl+][shift+][alt+]KEY
// (KEY an X key name: s, space, Home, End, F4; DISPLAY names the server)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <juce_graphics/juce_graphics.h>

// Picks one of three modes from the argument count and the first word, runs it against one display
// connection and exits. Returns 0 on success, 2 for wrong usage or an unknown key, and 1 when the
// display, the screen or the output file fails.
int main(int argc, char** argv)
{
    const bool click = argc == 4 && std::string(argv[1]) == "--click";
    const bool key = argc == 3 && std::string(argv[1]) == "--key";
    if (argc != 2 && !click && !key)
    {
        std::fprintf(stderr, "usage: %s OUT.png | %s --click X Y | %s --key [ctrl+][shift+][alt+]KEY\n", argv[0],
                     argv[0], argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::fprintf(stderr, "window-shot: no X display\n");
        return 1;
    }
    if (key)
    {
        std::vector<KeyCode> codes;
        std::string spec = argv[2];
        // Splits at each plus sign: "ctrl+shift+s" is cut at 4 and 10 and yields Control_L,
        // Shift_L and s. The last part has no plus after it and ends the loop.
        for (size_t start = 0;;)
        {
            const size_t plus = spec.find('+', start);
            std::string name = spec.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
            if (name == "ctrl")
                name = "Control_L";
            else if (name == "shift")
                name = "Shift_L";
            else if (name == "alt")
                name = "Alt_L";
            const KeySym symbol = XStringToKeysym(name.c_str());
            const KeyCode code = symbol != NoSymbol ? XKeysymToKeycode(display, symbol) : 0;
            // Zero means the name is unknown or the keyboard has no key for it. Since all names
            // are resolved before the first event, a bad one leaves nothing pressed.
            if (code == 0)
            {
                std::fprintf(stderr, "window-shot: no key \"%s\"\n", name.c_str());
                XCloseDisplay(display);
                return 2;
            }
            codes.push_back(code);
            if (plus == std::string::npos)
                break;
            start = plus + 1;
        }
        // Pressed in the order given, so modifiers written first are already down when the key
        // arrives.
        for (KeyCode c : codes)
            XTestFakeKeyEvent(display, c, True, 0);
        // Released in reverse, the key before its modifiers, so that nothing stays held on the
        // server after exit.
        for (auto c = codes.rbegin(); c != codes.rend(); ++c)
            XTestFakeKeyEvent(display, *c, False, 0);
        // Xlib buffers requests; this sends them and waits until the server has handled them.
        XSync(display, False);
        XCloseDisplay(display);
        return 0;
    }
    if (click)
    {
        // Screen -1 means the one the pointer is on.
        XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), 0);
        // Without the sync the motion could sit in the buffer during the sleep. The pause gives
        // the application time to react to the pointer before the button goes down, and the next
        // one holds the button for a moment.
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
    // Left uncleared because the loop below sets each pixel.
    juce::Image image(juce::Image::RGB, attributes.width, attributes.height, false);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
        {
            const unsigned long p = XGetPixel(shot, x, y);
            // Each mask isolates one channel and the shift brings it down to 0..255: with 8-bit
            // channels in red, green, blue order, 0x336699 gives 0x33, 0x66 and 0x99.
            image.setPixelAt(x, y,
                             juce::Colour(juce::uint8((p & shot->red_mask) >> 16),
                                          juce::uint8((p & shot->green_mask) >> 8), juce::uint8(p & shot->blue_mask)));
        }
    // Freed only now, as the loop reads the colour masks from it.
    XDestroyImage(shot);
    XCloseDisplay(display);
    // A relative name is resolved against the working directory; an absolute path is taken as it
    // is.
    juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    // FileOutputStream appends to an existing file, so an old picture has to go first or the new
    // PNG would land behind it.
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
