/*
 * Builds a fixed set of widget pages once and then drives their moving parts from a tick. The
 * build methods leave their widgets in Owned, nest them in groups and add an entry to pages; the
 * raw pointers kept as members point into that same store. Sizes are settled only after the last
 * page is built. From then on tick() first lets the feed supply the live meters and both views,
 * and afterwards pushes constant signals into the test meters.
 */
#include "ui/gallery/Pages.h"

#include "data/resources/Resources.h"
#include "ui/ButtonRow.h"
#include "ui/Config.h"
#include "ui/Fader.h"
#include "ui/IlluButton.h"
#include "ui/LogoComponent.h"
#include "ui/LookAndFeel.h"
#include "ui/VUMeter.h"
#include "ui/ViewComponent.h"
#include "ui/gallery/Feed.h"

namespace
{
using Direction = juce::FlexBox::Direction;
using Align = juce::FlexBox::AlignItems;

// Basis, minimum and current bounds carry the same size, so the layout does not shrink the item
// below w by h. The margin is half the spacing on each side; margins add up in a JUCE flex box,
// which puts neighbours about one spacing apart.
juce::FlexItem fixedItem(juce::Component& c, float w, float h)
{
    juce::FlexItem item(w, h, c);
    item.minWidth = w;
    item.minHeight = h;
    item.currentBounds = {0.0f, 0.0f, w, h};
    item.margin = juce::FlexItem::Margin(float(dorvik::LookAndFeel::getInstance().spacing / 2));
    return item;
}

// Gives a widget that is no FlexComponent a place in the layout at a fixed size.
class Holder : public juce::Component, public FlexComponent
{
public:
    // Only a reference is kept, so the child must be owned elsewhere and stay alive as long as the
    // holder is used.
    Holder(juce::Component& child, int w, int h) : child(child), w(w), h(h) { addAndMakeVisible(child); }
    juce::FlexItem getFlexItem() override { return fixedItem(*this, float(w), float(h)); }
    void resized() override { child.setBounds(getLocalBounds()); }

private:
    juce::Component& child;
    int w, h;
};

// An IlluButton drawn in a state the mouse would give it (over, down): the off-screen button
// is put in that state, as the pointer puts a real one, and paints as a real one paints.
class StateTile : public juce::Component, public FlexComponent
{
public:
    StateTile(IlluButton& button, juce::Button::ButtonState state) : button(button), state(state) {}
    juce::FlexItem getFlexItem() override
    {
        const float s = float(dorvik::LookAndFeel::getInstance().buttonSize);
        return fixedItem(*this, s, s);
    }
    // The button is not a child of the tile, so its bounds are set by hand to make it paint at the
    // tile's size.
    void resized() override { button.setBounds(getLocalBounds()); }
    void paint(juce::Graphics& g) override
    {
        // The state is set again at each paint. A pressed button also counts as hovered, so
        // buttonDown passes true and true, buttonOver true and false, and buttonNormal false and
        // false.
        button.setState(state);
        button.paintButton(g, state != juce::Button::buttonNormal, state == juce::Button::buttonDown);
    }

private:
    IlluButton& button;
    juce::Button::ButtonState state;
};

// The look-and-feel's tooltip box for a text, as the tooltip window shows it.
class TooltipTile : public juce::Component, public FlexComponent
{
public:
    explicit TooltipTile(juce::String text) : text(std::move(text))
    {
        // Measures the member, because the parameter of the same name has been moved from by now.
        // The 2000 x 2000 area gives the box room, and only its width and height are used later.
        size = dorvik::LookAndFeel::getInstance().getTooltipBounds(this->text, {0, 0}, {0, 0, 2000, 2000});
    }
    juce::FlexItem getFlexItem() override { return fixedItem(*this, float(size.getWidth()), float(size.getHeight())); }
    void paint(juce::Graphics& g) override
    {
        dorvik::LookAndFeel::getInstance().drawTooltip(g, text, getWidth(), getHeight());
    }

private:
    juce::String text;
    juce::Rectangle<int> size;
};

// Makes a test signal whose peak is exactly the given amplitude: 0.5 with n = 4 gives 0.5, -0.5,
// 0.5, -0.5. An amplitude of 0 gives silence.
std::vector<float> alternating(float a, int n)
{
    std::vector<float> b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        b[size_t(i)] = i % 2 == 0 ? a : -a;
    return b;
}
} // namespace

struct GalleryPages::Owned
{
    std::vector<std::unique_ptr<juce::Component>> components;
    std::vector<std::unique_ptr<IlluButton>> offscreen;
    double progress = 0.4;

    // Deletes in reverse order of creation, which the vector's own destructor does not promise.
    // This body runs before the members are destroyed, so the progress value and the off-screen
    // buttons outlive the components that refer to them.
    ~Owned()
    {
        while (!components.empty())
            components.pop_back();
    }

    template <class T, class... Args>
    T* make(Args&&... args)
    {
        auto c = std::make_unique<T>(std::forward<Args>(args)...);
        T* p = c.get();
        // Growth of the vector moves the unique_ptrs and not the objects, so pointers handed out
        // earlier stay valid.
        components.push_back(std::move(c));
        return p;
    }

    FlexGroup* group(const juce::String& title, bool framed = true, Direction d = Direction::row)
    {
        auto* g = make<FlexGroup>(int(d), framed, int(Align::center));
        g->setText(title);
        return g;
    }

    // A framed cell titled with a state, holding the widgets.
    FlexGroup* cell(FlexGroup* parent, const juce::String& state, std::initializer_list<juce::Component*> widgets)
    {
        auto* g = group(state);
        for (auto* w : widgets)
            g->addAndMakeVisible(w);
        parent->addAndMakeVisible(g);
        return g;
    }
};

GalleryPages::GalleryPages(GalleryFeed& f) : feed(f), owned(std::make_unique<Owned>())
{
    buildLookPage();
    buildLayoutPage();
    buildButtonsPage();
    buildLogoFaderPage();
    buildMetersPage();
    buildViewPage();
    buildPanelPage();
    // Fitting waits until the groups are filled, because their natural size depends on what they
    // hold.
    for (auto& p : pages)
        p.layout->fitToContent();
}

// Defined here, where Owned is a complete type, as the unique_ptr needs in order to delete it.
GalleryPages::~GalleryPages() = default;

void GalleryPages::buildLookPage()
{
    auto* page = owned->group("", false, Direction::column);
    auto* top = owned->group("", false);
    auto* tips = owned->group("", false);
    page->addAndMakeVisible(top);
    page->addAndMakeVisible(tips);
    owned->cell(top, "Text", {owned->make<FlexLabel>("Comfortaa SemiBold 14: Microphone, Beamformer, -6.0 dB")});
    // JUCE's bar keeps a reference to this double, so the value has to live in Owned and not on
    // the stack.
    auto* bar = owned->make<juce::ProgressBar>(owned->progress);
    bar->setPercentageDisplay(false);
    owned->cell(top, "Progress bar", {owned->make<Holder>(*bar, 160, 18)});
    owned->cell(tips, "Tooltip", {owned->make<TooltipTile>("Cardioid\nHeart-shaped pattern")});
    owned->cell(
        tips, "Long tooltip",
        {owned->make<TooltipTile>("A higher LF cutoff frequency improves resilience against wind and handling noise. "
                                  "Traditional microphones often come with a built-in boost in the high midrange.")});
    pages.push_back({"look-and-feel", page, page});
}

void GalleryPages::buildLayoutPage()
{
    auto* page = owned->group("", false, Direction::column);
    auto* line = owned->group("", false);
    page->addAndMakeVisible(line);
    auto button = [&](const char* name) { return owned->make<IlluButton>(name, juce::String()); };
    auto* framed = owned->group("Framed, titled");
    for (auto* n : {"A", "B", "C"})
        framed->addAndMakeVisible(button(n));
    line->addAndMakeVisible(framed);
    auto* untitled = owned->group("");
    for (auto* n : {"D", "E"})
        untitled->addAndMakeVisible(button(n));
    line->addAndMakeVisible(untitled);
    auto* grid = owned->group("Grid, 2 columns");
    // Five buttons over two columns leave one alone in the third row, so the page also shows a
    // partly filled row.
    grid->columns = 2;
    for (auto* n : {"1", "2", "3", "4", "5"})
        grid->addAndMakeVisible(button(n));
    line->addAndMakeVisible(grid);
    auto* labels = owned->group("Labels", true, Direction::column);
    labels->addAndMakeVisible(owned->make<FlexLabel>("A label sizes itself"));
    labels->addAndMakeVisible(owned->make<FlexLabel>(""));
    labels->addAndMakeVisible(owned->make<FlexLabel>("Text + 10 wide, 18 high"));
    page->addAndMakeVisible(labels);
    pages.push_back({"layout", page, page});
}

void GalleryPages::buildButtonsPage()
{
    auto* page = owned->group("", false, Direction::column);
    auto* tiles = owned->group("", false);
    page->addAndMakeVisible(tiles);
    const juce::String icon = getResource("icon-CARDIOID.svg");
    using State = juce::Button::ButtonState;
    // The tile holds a reference to the button. Moving the unique_ptr into offscreen changes the
    // owner but not the address, so that reference stays good. The button sits in no window, which
    // keeps the real pointer from changing its state.
    auto tile = [&](const juce::String& name, bool on, State state, bool enabled, bool picture) {
        auto b = std::make_unique<IlluButton>("Cardioid", picture ? icon : juce::String());
        b->setButtonText("Cardioid");
        b->setToggleState(on, juce::dontSendNotification);
        b->setEnabled(enabled);
        b->setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xffffffff));
        auto* t = owned->make<StateTile>(*b, state);
        t->setName(name);
        owned->offscreen.push_back(std::move(b));
        owned->cell(tiles, name, {t});
        stateTiles.push_back(t);
    };
    tile("Off", false, State::buttonNormal, true, true);
    tile("Hover", false, State::buttonOver, true, true);
    tile("Pressed", false, State::buttonDown, true, true);
    tile("On", true, State::buttonNormal, true, true);
    tile("On, hover", true, State::buttonOver, true, true);
    tile("Disabled", false, State::buttonNormal, false, true);
    tile("Text", false, State::buttonNormal, true, false);

    // A real button for the pointer to hover.
    auto* live = owned->make<IlluButton>("Omni", getResource("icon-OMNI.svg"));
    live->setButtonText("Omni");
    live->setTooltip("Omnidirectional");
    hoverButton = live;
    owned->cell(tiles, "Live", {live});

    auto* rows = owned->group("", false);
    page->addAndMakeVisible(rows);
    const std::vector<std::string> names = {"vertical", "side-address"};
    const std::vector<std::string> icons = {getResource("vertical.svg"), getResource("side-address.svg")};
    const char* titles[] = {"Status 0", "Status 1", "Status 2", "No selection"};
    // Rows 0 to 2 show their own status with "vertical" selected. Row 3 repeats status 2 with an
    // empty selection, so apart from the title it differs from row 2 in the selection alone.
    for (int s = 0; s < 4; ++s)
    {
        auto* r = owned->make<ButtonRow>();
        r->setText(titles[s]);
        rows->addAndMakeVisible(r);
        r->setButtons(names, s < 3 ? "vertical" : "", icons, {"Vertical", "Side-address"});
        r->setStatus(s < 3 ? s : 2);
        if (s == 0)
            row = r;
    }
    pages.push_back({"buttons", page, page});
}

void GalleryPages::buildLogoFaderPage()
{
    auto* page = owned->group("", false);
    auto* logo = owned->make<LogoComponent>();
    logo->logoWidth = 221;
    owned->cell(page, "Logo", {logo});
    struct F
    {
        const char* title;
        double value;
        bool gain;
    } faders[] = {{"Position 0", 0.0, false}, {"0 dB", 0.55, false}, {"Top", 1.0, false}, {"Gain 1.0", 1.0, true}};
    for (const auto& f : faders)
    {
        auto* fd = owned->make<Fader>(&faderScale, f.gain);
        if (f.gain)
            fd->setRange(0.0, 316.0, 0.0);
        // Comes after the range, so that the gain fader takes its 1.0 on a scale of 0 to 316.
        fd->setValue(f.value, juce::dontSendNotification);
        owned->cell(page, f.title, {fd});
        // The exact comparison holds because the value is the table's own literal, unchanged.
        // Editing that entry without this line would leave the fader pointer null.
        if (!f.gain && f.value == 0.55)
            fader = fd;
    }
    pages.push_back({"logo-and-fader", page, page});
}

void GalleryPages::buildMetersPage()
{
    auto* page = owned->group("", false);
    liveMeters = owned->make<VUMeter_multichannel>(6.0f, -60.0f, -30.0f, 0.2f);
    liveMeters->setRate(GalleryFeed::kTicksPerSecond);
    liveMeters->setSampleRate(int(GalleryFeed::kDisplayRate));
    owned->cell(page, "Live, output 0", {liveMeters});
    auto meter = [&](const char* title, int sampleRate) {
        auto* m = owned->make<VUMeter>(6.0f, -60.0f, -30.0f, 0.2f);
        m->setRate(GalleryFeed::kTicksPerSecond);
        m->setSampleRate(sampleRate);
        owned->cell(page, title, {m});
        return m;
    };
    // The returned pointer is dropped, so tick() never feeds this meter.
    meter("Off", 0);
    redMeter = meter("Red", int(GalleryFeed::kDisplayRate));
    orangeMeter = meter("-6 dB", int(GalleryFeed::kDisplayRate));
    heldMeter = meter("Held", int(GalleryFeed::kDisplayRate));
    pages.push_back({"meters", page, page});
}

void GalleryPages::buildViewPage()
{
    auto* page = owned->group("", false);
    const int size = dorvik::LookAndFeel::getInstance().viewSize;
    liveView = owned->make<ViewComponent>(GalleryFeed::kTicksPerSecond, GalleryFeed::kDisplayRate, size);
    owned->cell(page, "Live, first-order output", {liveView});
    // Size 0 selects the picture's own 256 pixels, which the view draws directly, without the
    // bilinear pass.
    resetView = owned->make<ViewComponent>(GalleryFeed::kTicksPerSecond, GalleryFeed::kDisplayRate, 0);
    owned->cell(page, "After reset", {resetView});
    pages.push_back({"direction-view", page, page});
}

void GalleryPages::buildPanelPage()
{
    // The panel is given the feed's own state and input, so the feed has to outlive these pages.
    panel = owned->make<Config>(feed.getState(), feed.getTarget(), 3, 2);
    panel->setFrameRate(GalleryFeed::kTicksPerSecond);
    pages.push_back({"beamformer-panel", panel, panel});
}

void GalleryPages::tick()
{
    feed.tick(liveMeters, {liveView, resetView});
    // The reset follows real audio, so there is something to clear, and it is repeated on each
    // tick because the feed has just filled the view again.
    resetView->reset();
    const int n = int(GalleryFeed::kDisplayRate) / GalleryFeed::kTicksPerSecond;
    // Built once and reused, as n is 24000 / 30 = 800 on every call. A peak of 1.0 is 0 dB, and
    // 0.5 is 20 log10(0.5), about -6 dB.
    static const auto full = alternating(1.0f, n), half = alternating(0.5f, n), none = alternating(0.0f, n);
    redMeter->process(full.data(), n, 1);
    orangeMeter->process(half.data(), n, 1);
    // Ticks 0, 1 and 2 bring the half-scale signal, later ones silence. On tick 3 the first silent
    // block goes in and clear() follows, once only.
    heldMeter->process(ticks < 3 ? half.data() : none.data(), n, 1);
    if (ticks == 3)
        heldMeter->clear();
    panel->animate();
    ++ticks;
}
