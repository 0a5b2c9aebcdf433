// Buttons, button rows, the fader and the logo: painted headless into images, clicks driven
// through Button::triggerClick and the message loop.
#include "tests/ui/UiTestSupport.h"

#include "ui/ButtonRow.h"
#include "ui/Fader.h"
#include "ui/IlluButton.h"
#include "ui/LogoComponent.h"
#include "ui/VU.h"
#include "ui/data/UiData.h"

#include <string>
#include <vector>

using uitest::distance;
using uitest::hex;

namespace
{
dorvik::LookAndFeel& lf()
{
    return dorvik::LookAndFeel::getInstance();
}

const std::string blackSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">)"
                             R"(<rect x="0" y="0" width="10" height="10" fill="#000000"/></svg>)";
const std::string whiteSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">)"
                             R"(<rect x="0" y="0" width="10" height="10" fill="#ffffff"/></svg>)";

// Vertical black stripes one unit wide on a 90-unit picture: at 90 pixels every column
// alternates; drawn from a 45-pixel picture the stripes would smear into grey.
std::string stripesSvg()
{
    std::string s = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 90 90">)"
                    R"(<rect x="0" y="0" width="90" height="90" fill="#ffffff"/>)";
    for (int x = 0; x < 90; x += 2)
        s += "<rect x=\"" + std::to_string(x) + "\" y=\"0\" width=\"1\" height=\"90\" fill=\"#000000\"/>";
    return s + "</svg>";
}

// Calls paintButton directly, with hover fixed to false and down as the test passes it. The image
// has the size of the button, so the button needs a size first, and x and y must lie inside it.
juce::Colour paintedAt(IlluButton& b, int x, int y, bool down = false)
{
    juce::Image image(juce::Image::ARGB, b.getWidth(), b.getHeight(), true, juce::SoftwareImageType());
    juce::Graphics g(image);
    b.paintButton(g, false, down);
    return image.getPixelAt(x, y);
}

// Copies the selected name at the moment of delivery. The length of names therefore counts
// deliveries, and its contents show what a listener sees then, not what was selected when the
// change was queued.
struct Recorder : ButtonRow::Listener
{
    void buttonRowChanged(ButtonRow& row) override { names.push_back(row.getSelectedName().toStdString()); }
    std::vector<std::string> names;
};

const std::vector<std::string> orientations = {"vertical", "side-address"};
} // namespace

//==============================================================================
TEST(IlluButton, PicturesShowOnlyTheirDarkPartsInInk)
{
    struct Row
    {
        const char* name;
        std::string svg;
        bool on;
        juce::Colour centre;
    };
    const auto onWhite = juce::Colour(0xffffffff);
    // Off, dark parts take the light ink and white parts let the tile show through. On, the ink
    // turns dark and the tile is the button's on colour mixed half and half with the highlight.
    const Row rows[] = {
        {"black picture, off: light ink", blackSvg, false, lf().lightText},
        {"black picture, on: dark ink", blackSvg, true, lf().darkText},
        {"white picture, off: the tile", whiteSvg, false, lf().buttonColour},
        {"white picture, on: the lit tile", whiteSvg, true, onWhite.interpolatedWith(lf().highlight, 0.5f)},
        {"broken SVG, off: the tile (text elsewhere)", "<svg", false, lf().buttonColour},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        IlluButton b("", r.svg);
        b.setSize(45, 45);
        b.setColour(juce::TextButton::buttonOnColourId, onWhite);
        b.setToggleState(r.on, juce::dontSendNotification);
        EXPECT_LE(distance(paintedAt(b, 22, 11), r.centre), 2) << hex(paintedAt(b, 22, 11));
    }
}

TEST(IlluButton, WithoutPictureShowsItsText)
{
    IlluButton b("Omni", "not svg");
    b.setButtonText("Omni");
    b.setSize(45, 45);
    EXPECT_EQ(b.drawable, nullptr);
    auto image = uitest::paintToImage(b);
    uitest::snapshot(image, "button-text");
    int light = 0;
    for (int x = 0; x < 45; ++x)
        for (int y = 15; y < 30; ++y)
            light += distance(image.getPixelAt(x, y), lf().lightText) <= 8;
    EXPECT_GT(light, 5);
    b.setImage(blackSvg);
    EXPECT_NE(b.drawable, nullptr);
}

TEST(IlluButton, DisabledIsNotDownAndStruckThrough)
{
    IlluButton b("", whiteSvg);
    b.setSize(45, 45);
    b.setEnabled(false);
    // Not drawn as down: the tile keeps its colour.
    EXPECT_EQ(hex(paintedAt(b, 22, 40, true)), hex(lf().buttonColour));
    // The stroke from (3.54, 41.46) to (41.46, 3.54), 2.25 wide, in the ink colour.
    EXPECT_LE(distance(paintedAt(b, 22, 22), lf().lightText), 2);
    // The stroke follows x + y = 45. Pixel centres (22.5, 22.5) and (30.5, 14.5) lie exactly on
    // it; (22.5, 26.5) sums to 49, which is about 2.8 away and beyond the half width of 1.125, so
    // the tile shows there.
    EXPECT_LE(distance(paintedAt(b, 30, 14), lf().lightText), 2);
    EXPECT_EQ(hex(paintedAt(b, 22, 26)), hex(lf().buttonColour));
    b.setEnabled(true);
    EXPECT_EQ(hex(paintedAt(b, 22, 22)), hex(lf().buttonColour));
    EXPECT_EQ(hex(paintedAt(b, 22, 40, true)), hex(lf().buttonColour.brighter(0.2f)));
}

TEST(IlluButton, PictureIsRenderedAtThePhysicalScale)
{
    IlluButton b("", stripesSvg());
    b.setSize(45, 45);
    const auto image = uitest::paintToImage(b, 2.0f);
    uitest::snapshot(image, "button-stripes-x2");
    ASSERT_EQ(image.getWidth(), 90);
    int contrasted = 0;
    // Compares 30 neighbouring pairs along the middle row. With a sharp picture black and white
    // alternate at each step; two pairs may miss.
    for (int x = 30; x < 60; ++x)
        contrasted += distance(image.getPixelAt(x, 45), image.getPixelAt(x + 1, 45)) > 60;
    EXPECT_GE(contrasted, 28);
}

// A button of no size has no picture to render (an empty image): its paint draws nothing.
TEST(IlluButton, ZeroSizeSkipsThePicture)
{
    // The button is never given a size, so it stays 0 x 0. The drawable is checked first, because
    // a picture that failed to parse would make the test pass for the wrong reason.
    IlluButton b("", blackSvg);
    ASSERT_NE(b.drawable, nullptr);
    juce::Image image(juce::Image::ARGB, 4, 4, true, juce::SoftwareImageType());
    {
        juce::Graphics g(image);
        b.paintButton(g, true, true);
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(image.getPixelAt(x, y).getARGB(), 0u) << x << "," << y;
}

TEST(IlluButton, TransportImagesParse)
{
    using dorvik::uidata::TransportImage;
    struct Row
    {
        TransportImage image;
        const char* name;
        juce::Point<int> ink; // a point inside the drawing
    };
    // Each ink point must hit a filled part of its own drawing, hence left of centre for rew and
    // right for ff. A redrawn picture may need a new point.
    const Row rows[] = {
        {TransportImage::stop, "stop", {22, 22}}, {TransportImage::play, "play", {22, 22}},
        {TransportImage::rew, "rew", {13, 22}},   {TransportImage::ff, "ff", {31, 22}},
        {TransportImage::rec, "rec", {22, 22}},   {TransportImage::monitor, "monitor", {13, 28}},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        const auto svg = dorvik::uidata::transportSvg(r.image);
        IlluButton b("", juce::String::fromUTF8(svg.data(), static_cast<int>(svg.size())));
        ASSERT_NE(b.drawable, nullptr);
        b.setSize(45, 45);
        const auto image = uitest::paintToImage(b);
        uitest::snapshot(image, std::string("transport-") + r.name);
        EXPECT_LE(distance(image.getPixelAt(r.ink.x, r.ink.y), lf().lightText), 2) << "ink inside the drawing";
        EXPECT_EQ(hex(image.getPixelAt(22, 4)), hex(lf().buttonColour)) << "tile at the top";
    }
    EXPECT_EQ(dorvik::uidata::interfaceFont().size(), 111420u);
}

//==============================================================================
TEST(ButtonRow, SetButtonsSizesTintsAndNotifiesOnChangeOnly)
{
    ButtonRow row;
    row.setText("Orientation");
    Recorder rec;
    row.addListener(&rec);
    // The second registration and the null pointer must both have no effect: the later checks
    // expect a single entry in rec.names for each change.
    row.addListener(&rec);
    row.addListener(nullptr);
    int changes = 0;
    row.onChange = [&] { ++changes; };

    // The picture and tooltip lists may be shorter than the list of names; buttons past their end
    // get no picture and an empty tooltip.
    row.setButtons({"a", "b", "c"}, "b", {blackSvg}, {"first"});
    // Width is 49 per button plus 20: 3 x 49 + 20 = 167.
    EXPECT_EQ(row.getBounds(), juce::Rectangle<int>(0, 0, 167, 87));
    // Selection and size are up to date as soon as setButtons returns; listeners and onChange hear
    // of it from the message loop, hence the pump before their checks.
    EXPECT_EQ(row.selectedIndex, 1);
    EXPECT_EQ(row.getSelectedName(), "b");
    EXPECT_NE(row.buttons[0]->drawable, nullptr);
    EXPECT_EQ(row.buttons[1]->drawable, nullptr);
    EXPECT_EQ(row.buttons[0]->getTooltip(), "first");
    EXPECT_EQ(row.buttons[1]->getTooltip(), "");
    uitest::pump();
    EXPECT_EQ(rec.names, std::vector<std::string>{"b"});
    EXPECT_EQ(changes, 1);

    row.setButtons({"a", "b", "c"}, "b", {}, {});
    uitest::pump();
    EXPECT_EQ(rec.names.size(), 1u) << "same selection: no notification";

    // A name that matches no button clears the selection to -1 and an empty name. Going from b to
    // nothing is a change, so it is delivered too.
    row.setButtons({"a", "b"}, "x", {}, {});
    EXPECT_EQ(row.selectedIndex, -1);
    EXPECT_EQ(row.getSelectedName(), "");
    uitest::pump();
    EXPECT_EQ(rec.names, (std::vector<std::string>{"b", ""}));

    row.setTooltip("ignored");
    EXPECT_EQ(row.getTooltip(), "");
    row.removeListener(&rec);
}

TEST(ButtonRow, TwoSetButtonsBeforeDispatchDeliverOnce)
{
    ButtonRow row;
    Recorder rec;
    row.addListener(&rec);
    // The first call's notification is still pending when the second runs. The two merge into one
    // delivery, which reads the selection when it is made, so A is never reported.
    row.setButtons({"A", "B"}, "A", {}, {});
    row.setButtons({"A", "B"}, "B", {}, {});
    uitest::pump();
    EXPECT_EQ(rec.names, std::vector<std::string>{"B"});
}

TEST(ButtonRow, ClickDeliversOnceNamingTheNewButton)
{
    ButtonRow row;
    row.setButtons({"A", "B", "C"}, "A", {}, {});
    // Flushes the notification for the initial selection before the recorder is added, so that
    // names holds click deliveries alone.
    uitest::pump();
    Recorder rec;
    row.addListener(&rec);

    // triggerClick posts the click rather than running it, so nothing has changed until pump has
    // run the message loop.
    row.buttons[1]->triggerClick();
    uitest::pump();
    EXPECT_EQ(rec.names, std::vector<std::string>{"B"});
    EXPECT_FALSE(row.buttons[0]->getToggleState());
    EXPECT_TRUE(row.buttons[1]->getToggleState());

    // Unlike setButtons with an unchanged selection, a click on the selected button is delivered
    // again, and it must not toggle that button off.
    row.buttons[1]->triggerClick(); // the selected button again
    uitest::pump();
    EXPECT_EQ(rec.names, (std::vector<std::string>{"B", "B"}));
    EXPECT_TRUE(row.buttons[1]->getToggleState());
}

TEST(ButtonRow, StatusTintsTheSelectionAndNeverGoesStale)
{
    const auto onColour = [](ButtonRow& row, int i) {
        return hex(row.buttons[i]->findColour(juce::TextButton::buttonOnColourId));
    };
    ButtonRow row;
    // The status is kept until there is a selection to tint; setButtons then applies it, and 2
    // gives red.
    row.setStatus(2); // no selection yet: stored
    row.setButtons(orientations, "vertical", {}, {});
    EXPECT_EQ(onColour(row, 0), "ffff0000");
    uitest::pump();

    row.buttons[1]->triggerClick();
    uitest::pump();
    EXPECT_EQ(row.selectedIndex, 1);
    EXPECT_EQ(onColour(row, 1), "ffffffff") << "a click leaves the new selection as built";
    // The value equals the one set at the start, yet it must still reach the newly selected
    // button, so setStatus cannot skip the tint merely because the same number was passed before.
    row.setStatus(2);
    EXPECT_EQ(onColour(row, 1), "ffff0000");
    row.buttons[1]->setState(juce::Button::buttonNormal); // end the click's flash of the pressed state
    row.buttons[1]->setSize(45, 45);
    const auto red = juce::Colour(0xffff0000).interpolatedWith(lf().highlight, 0.5f);
    EXPECT_LE(distance(paintedAt(*row.buttons[1], 22, 11), red), 2) << hex(paintedAt(*row.buttons[1], 22, 11));

    struct Row
    {
        int status;
        const char* colour;
    };
    // Order matters: 0 comes before 3 and -1, so the two invalid values must leave both the white
    // tint and the stored 0 in place.
    for (const auto& r : {Row{1, "ffff9600"}, Row{0, "ffffffff"}, Row{3, "ffffffff"}, Row{-1, "ffffffff"}})
    {
        SCOPED_TRACE(r.status);
        row.setStatus(r.status);
        EXPECT_EQ(onColour(row, 1), r.colour);
    }
    EXPECT_EQ(row.status, 0) << "out of range is ignored";
}

TEST(ButtonRow, ListenerMayDeleteTheRow)
{
    auto row = std::make_unique<ButtonRow>();
    struct Deleter : ButtonRow::Listener
    {
        std::unique_ptr<ButtonRow>* owner;
        void buttonRowChanged(ButtonRow&) override { owner->reset(); }
    } deleter;
    deleter.owner = &row;
    bool changed = false;
    row->onChange = [&] { changed = true; };
    row->addListener(&deleter);
    row->setButtons({"A"}, "A", {}, {});
    uitest::pump();
    EXPECT_EQ(row, nullptr);
    // Listeners are called before onChange. After a listener returns, the row must notice that it
    // is gone and touch none of its members, onChange included.
    EXPECT_FALSE(changed);
}

TEST(ButtonRow, ListenerMayRebuildTheRowDuringAClick)
{
    ButtonRow row;
    row.setButtons({"A", "B"}, "A", {}, {});
    uitest::pump();
    struct Rebuilder : ButtonRow::Listener
    {
        int calls = 0;
        void buttonRowChanged(ButtonRow& r) override
        {
            // The guard limits the rebuild to the first delivery while the counter goes on, so an
            // unwanted second one shows as calls == 2 instead of looping. The name is copied to a
            // std::string before the buttons are replaced.
            if (++calls == 1) // the clicked button is deleted while its click is handled
                r.setButtons({"A", "B", "C"}, r.getSelectedName().toStdString(), {}, {});
        }
    } rebuilder;
    row.addListener(&rebuilder);
    row.buttons[1]->triggerClick();
    uitest::pump();
    EXPECT_EQ(rebuilder.calls, 1) << "the rebuild keeps the selection: no second delivery";
    ASSERT_EQ(row.buttons.size(), 3);
    EXPECT_EQ(row.getSelectedName(), "B");
    EXPECT_TRUE(row.buttons[1]->getToggleState());
}

//==============================================================================
namespace
{
VU faderScale(50.0f, -90.0f, -50.0f, 0.1f);

// Columns of the text strip (rows 311..327 of a 339-row fader, above the rounded corners)
// that hold glyph pixels: those farther than 24 from every background colour of the strip.
juce::Range<int> inkColumns(const juce::Image& image, std::initializer_list<juce::Colour> backgrounds)
{
    // lo and hi start crossed, so a strip without glyphs yields an empty range at the image width,
    // 45 to 45 for a fader.
    int lo = image.getWidth();
    int hi = -1;
    for (int y = 311; y < 328; ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            // Distance to the nearest background decides, so a strip that is partly lit or shaded
            // can be described by several colours. The margin of 24 also drops the faintest
            // smoothed edges.
            int nearest = 255;
            for (auto c : backgrounds)
                nearest = std::min(nearest, distance(image.getPixelAt(x, y), c));
            if (nearest > 24)
            {
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
        }
    return {lo, hi + 1};
}

// Where the same text lands, drawn alone in the interface font in the fader's text box.
juce::Range<int> expectedColumns(const std::string& text)
{
    // Since inkColumns looks at position alone, black on white can be compared with text of
    // another colour. Size, font height and box must match those the fader uses, or the columns
    // shift.
    juce::Image image(juce::Image::ARGB, 45, 339, true, juce::SoftwareImageType());
    {
        juce::Graphics g(image);
        g.fillAll(juce::Colours::white);
        g.setColour(juce::Colours::black);
        g.setFont(dorvik::makeFont(14.0f));
        g.drawText(juce::String::fromUTF8(text.c_str()), 0, 311, 45, 18, juce::Justification::centred, false);
    }
    return inkColumns(image, {juce::Colours::white});
}
} // namespace

TEST(Fader, PositionZeroShowsSilenceUnlit)
{
    Fader fader(&faderScale);
    fader.fitToContent();
    ASSERT_EQ(fader.getBounds(), juce::Rectangle<int>(0, 0, 45, 339));
    EXPECT_EQ(fader.getFlexItem().margin.top, 2.0f);
    fader.setValue(0.0, juce::dontSendNotification);
    const auto image = uitest::paintToImage(fader);
    uitest::snapshot(image, "fader-0");
    for (int y : {20, 150, 300, 335})
        EXPECT_EQ(hex(image.getPixelAt(22, y)), "ff777777") << y;
    // \xE2\x80\x93 is an en dash in UTF-8. The literal is split because 9 is a hex digit and would
    // otherwise be read as part of the last escape. The background is one flat colour, so the
    // columns must match exactly.
    EXPECT_EQ(inkColumns(image, {lf().buttonColour}), expectedColumns("\xE2\x80\x93"
                                                                      "9999"));
}

TEST(Fader, GainOneShowsZeroDbLitFromRow152)
{
    Fader fader(&faderScale, true);
    // With the second constructor argument true the value is taken as a gain, so 1.0 reads as 0
    // dB. That is 0.55 of the travel, and the lit part starts at (int)(0.45 x 339) = (int)152.55 =
    // 152.
    fader.setRange(0.0, 316.0, 0.0);
    fader.setSize(45, 339);
    fader.setValue(1.0, juce::dontSendNotification);
    const auto image = uitest::paintToImage(fader);
    uitest::snapshot(image, "fader-gain-1");
    EXPECT_EQ(hex(image.getPixelAt(22, 151)), "ff777777");
    const auto lit = image.getPixelAt(22, 152);
    EXPECT_GT(lit.getRed(), 0xd0) << hex(lit);
    EXPECT_GT(image.getPixelAt(22, 300).getRed(), 0xd0);
    // The lit background is not one known colour, so four samples around the text, left, right,
    // above and below, stand for it. Blending against it can move a glyph edge, hence the
    // tolerance of one column.
    const auto cols = inkColumns(image, {image.getPixelAt(2, 320), image.getPixelAt(22, 309), image.getPixelAt(42, 320),
                                         image.getPixelAt(22, 330)});
    const auto expected = expectedColumns("+0.0");
    EXPECT_NEAR(cols.getStart(), expected.getStart(), 1);
    EXPECT_NEAR(cols.getEnd(), expected.getEnd(), 1);
}

TEST(Fader, TopOfScaleIsLitOverTheWholeHeight)
{
    Fader fader(&faderScale);
    fader.setSize(45, 339);
    fader.setValue(1.0, juce::dontSendNotification);
    const auto image = uitest::paintToImage(fader);
    EXPECT_GT(image.getPixelAt(22, 12).getRed(), 0xd0);
    // The painted text is the fader's own; the slider's text stays juce::Slider's.
    juce::Slider plain;
    plain.setRange(fader.getRange(), fader.getInterval());
    EXPECT_EQ(fader.getTextFromValue(1.0), plain.getTextFromValue(1.0));
    const auto expected = expectedColumns("+50");
    const auto cols = inkColumns(image, {image.getPixelAt(2, 320), image.getPixelAt(22, 309), image.getPixelAt(42, 320),
                                         image.getPixelAt(22, 330)});
    EXPECT_NEAR(cols.getStart(), expected.getStart(), 1);
    EXPECT_NEAR(cols.getEnd(), expected.getEnd(), 1);
}

TEST(Fader, TextIsLightAboveTheLitPartAndDarkInside)
{
    Fader fader(&faderScale);
    fader.setSize(45, 339);
    // top = (int)((1 - p) x 339) = 320 cuts the text strip (rows 311..328).
    const double p = 1.0 - 320.5 / 339.0;
    // Aiming at 320.5 keeps the truncation to 320 clear of rounding errors in p, which is about
    // 0.055.
    fader.setValue(p, juce::dontSendNotification);
    const auto image = uitest::paintToImage(fader);
    uitest::snapshot(image, "fader-cut");
    int lightest = 0, darkestBelow = 255 * 3, darkestAbove = 255 * 3;
    for (int x = 11; x < 34; ++x) // clear of the rounded corners
    {
        for (int y = 311; y < 320; ++y)
        {
            const auto c = image.getPixelAt(x, y);
            const int sum = c.getRed() + c.getGreen() + c.getBlue();
            lightest = std::max(lightest, sum);
            darkestAbove = std::min(darkestAbove, sum);
        }
        for (int y = 320; y < 328; ++y)
        {
            const auto c = image.getPixelAt(x, y);
            darkestBelow = std::min(darkestBelow, c.getRed() + c.getGreen() + c.getBlue());
        }
    }
    // Exact equality needs at least one glyph pixel fully covered by ink on each side of the cut;
    // blended edges fall between ink and background.
    EXPECT_EQ(lightest, 3 * 0xcc) << "glyph pixels above the cut are ffcccccc";
    EXPECT_EQ(darkestAbove, 3 * 0x77) << "nothing darker than the bar above the cut";
    EXPECT_EQ(darkestBelow, 3 * 0x44) << "glyph pixels below the cut are ff444444";
}

TEST(Logo, PaintsTheWordmarkAndVersion)
{
    LogoComponent logo;
    ASSERT_NE(logo.drawable, nullptr);
    logo.logoWidth = 300;
    logo.fitToContent();
    ASSERT_EQ(logo.getBounds(), juce::Rectangle<int>(0, 0, 300, 67));
    juce::Image image(juce::Image::ARGB, 300, 67, true, juce::SoftwareImageType());
    {
        juce::Graphics g(image);
        g.fillAll(lf().frameColour);
        logo.paintEntireComponent(g, true);
    }
    uitest::snapshot(image, "logo");
    EXPECT_EQ(LogoComponent::getVersionText(), "0.9.1");
    // The dark block of the wordmark is in the middle; the version text at the lower right.
    const auto block = image.getPixelAt(150, 10);
    EXPECT_LT(block.getRed(), 0x40) << hex(block);
    int title = 0;
    for (int x = 240; x < 295; ++x)
        for (int y = 43; y < 62; ++y)
            title += distance(image.getPixelAt(x, y), lf().titleColour) <= 10;
    EXPECT_GT(title, 10);

    LogoComponent::setVersionText("0.9");
    EXPECT_EQ(LogoComponent::getVersionText(), "0.9");
    // The version text is static and shared by every LogoComponent, so it is put back; otherwise
    // the check for 0.9.1 above would fail on a repeated run.
    LogoComponent::setVersionText("0.9.1");
}
