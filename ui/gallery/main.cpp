// dorvik_ui_gallery: every component of the interface library on a page of its own, in every
// state, the meters and the direction view fed live from a recording of turning tones (or a
// microphone).
//   dorvik_ui_gallery                   windows, until the last is closed
//   dorvik_ui_gallery --mic SERIAL      fed by that (simulated) microphone
//   dorvik_ui_gallery --snapshot DIR    one PNG per page into DIR, no windows
#include <iostream>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/Fonts.h"
#include "ui/LookAndFeel.h"
#include "ui/gallery/Feed.h"
#include "ui/gallery/Pages.h"
#include "ui/gallery/Windows.h"

int main(int argc, char** argv)
{
    FeedOptions options;
    std::string snapshotDir;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--mic" && i + 1 < argc)
            options.micSerial = argv[++i];
        else if (a == "--snapshot" && i + 1 < argc)
            snapshotDir = argv[++i];
        else
        {
            std::cerr << "usage: dorvik_ui_gallery [--mic SERIAL] [--snapshot DIR]\n";
            return 2;
        }
    }

    juce::ScopedJuceInitialiser_GUI juceInit;
    dorvik::installInterfaceFont();
    juce::LookAndFeel::setDefaultLookAndFeel(&dorvik::LookAndFeel::getInstance());
    int rc = 0;
    try
    {
        GalleryFeed feed(options);
        GalleryPages pages(feed);
        if (!snapshotDir.empty())
            rc = writeSnapshots(pages, juce::File::getCurrentWorkingDirectory().getChildFile(snapshotDir), 45) ? 0 : 1;
        else
        {
            GalleryWindows windows(pages, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
            juce::MessageManager::getInstance()->runDispatchLoop();
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "dorvik_ui_gallery: " << e.what() << "\n";
        rc = 1;
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    return rc;
}
