#pragma once
// The gallery's pages: one per component of the interface library, each showing the
// component in every state, the live ones (meters, direction view, panel) fed by a
// GalleryFeed. Every page is a FlexComponent at its natural size. Message thread only.
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/FlexComponent.h"
#include "ui/VU.h"

class Config;
class GalleryFeed;
class ViewComponent;
class VUMeter;
class VUMeter_multichannel;
class Fader;
class ButtonRow;

class GalleryPages
{
public:
    struct Page
    {
        juce::String name;     // also the snapshot's file name, with ".png"
        FlexComponent* layout; // the page's outermost FlexComponent
        juce::Component* component;
    };

    explicit GalleryPages(GalleryFeed& feed);
    ~GalleryPages();

    const std::vector<Page>& getPages() const { return pages; }
    // One 33 ms tick: the feed's tick into the live meters and view, the fixed-state meters,
    // and the panel's orientation indicator.
    void tick();

    // Widgets the window tests drive.
    ButtonRow* getRow() const { return row; }
    Fader* getFader() const { return fader; }
    juce::Component* getHoverButton() const { return hoverButton; }
    // The buttons page's tiles of one button in each state, named as their captions.
    const std::vector<juce::Component*>& getStateTiles() const { return stateTiles; }
    ViewComponent* getLiveView() const { return liveView; }
    VUMeter_multichannel* getLiveMeters() const { return liveMeters; }

private:
    struct Owned;
    void buildLookPage();
    void buildLayoutPage();
    void buildButtonsPage();
    void buildLogoFaderPage();
    void buildMetersPage();
    void buildViewPage();
    void buildPanelPage();

    GalleryFeed& feed;
    std::unique_ptr<Owned> owned;
    std::vector<Page> pages;
    VU faderScale{50.0f, -90.0f, -50.0f, 0.1f};
    ButtonRow* row = nullptr;
    Fader* fader = nullptr;
    juce::Component* hoverButton = nullptr;
    std::vector<juce::Component*> stateTiles;
    ViewComponent* liveView = nullptr;
    ViewComponent* resetView = nullptr;
    VUMeter_multichannel* liveMeters = nullptr;
    VUMeter* redMeter = nullptr;
    VUMeter* orangeMeter = nullptr;
    VUMeter* heldMeter = nullptr;
    Config* panel = nullptr;
    int ticks = 0;
};
