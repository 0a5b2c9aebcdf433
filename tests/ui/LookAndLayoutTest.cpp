// The look-and-feel's values and tooltips, the content-driven layout and the decibel scale.
#include "tests/ui/UiTestSupport.h"

#include "ui/FlexComponent.h"
#include "ui/IlluButton.h"
#include "ui/LogoComponent.h"
#include "ui/VU.h"

#include <cmath>
#include <limits>
#include <vector>

using uitest::hex;

namespace
{
// The shared instance the other tests read from; a test that changes a colour builds its own
// object instead, because a change here would carry over to later tests.
dorvik::LookAndFeel& lf()
{
    return dorvik::LookAndFeel::getInstance();
}

// In the layout tests each of these takes a cell of 49 by 49: the button is 45 square and has a
// margin of 2 on every side. The expected sizes below are built from that number.
std::unique_ptr<IlluButton> button()
{
    return std::make_unique<IlluButton>("b", "");
}

juce::Point<int> topLeft(juce::Component& c)
{
    return c.getPosition();
}
} // namespace

TEST(LookAndFeel, ColoursAndProgressBar)
{
    // Truncation shows in two channels: 192 x 0.86956525 is 166.96 and gives a6, 187 gives 162.6
    // and a2. Rounding would end in a7 and a3.
    EXPECT_EQ(hex(lf().highlightDark), "ffb1a6a2"); // 204, 192, 187 x 0.86956525, truncated
    EXPECT_EQ(hex(lf().findColour(juce::ProgressBar::backgroundColourId)), "ff444444");
    EXPECT_EQ(hex(lf().findColour(juce::ProgressBar::foregroundColourId)), "ffccc0bb");
    // The bar keeps a reference to this variable, so it has to be declared first and outlive the
    // bar.
    double progress = 0.5;
    juce::ProgressBar bar(progress);
    EXPECT_FALSE(lf().isProgressBarOpaque(bar));
    EXPECT_EQ(lf().getPopupMenuFont().getHeight(), 16.0f);
}

TEST(LookAndFeel, TooltipOpensAwayFromTheNearerEdges)
{
    const juce::Rectangle<int> area(0, 0, 1000, 800);
    const juce::String tip("Beamformer");
    // Measured once, because the size depends on the font; the rows below state their positions in
    // terms of this width and height.
    const auto box = lf().getTooltipBounds(tip, {100, 100}, area);
    struct Row
    {
        const char* name;
        juce::Point<int> pointer;
        int left, top; // expected position
        juce::Rectangle<int> parent;
    };
    const int w = box.getWidth();
    const int h = box.getHeight();
    // Left of the centre the box starts 24 right of the pointer, otherwise it ends 12 left of it;
    // above the centre it starts 6 below, otherwise it ends 6 above. The comparison is strict: the
    // last area has its centre at (1500, 900), so a pointer at x 1501 opens to the left while y
    // 900 still opens downwards to 906. In the area 40 high the box would start at 16 and run over
    // the bottom, so it is moved up to end at 40.
    const Row rows[] = {
        {"upper left", {100, 100}, 124, 106, area},
        {"upper right", {900, 100}, 900 - 12 - w, 106, area},
        {"lower left", {100, 700}, 124, 700 - 6 - h, area},
        {"lower right", {900, 700}, 900 - 12 - w, 700 - 6 - h, area},
        {"centre counts as left and upper", {500, 400}, 524, 406, area},
        {"moved inside, not shrunk", {10, 10}, 34, 40 - h, {0, 0, 300, 40}},
        {"parent area offset", {1501, 900}, 1501 - 12 - w, 906, {1000, 500, 1000, 800}},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        const auto b = lf().getTooltipBounds(tip, r.pointer, r.parent);
        EXPECT_EQ(b.getX(), r.left);
        EXPECT_EQ(b.getY(), r.top);
        // The size must not depend on the pointer or on the parent area, even where the box had to
        // be moved.
        EXPECT_EQ(b.getWidth(), w);
        EXPECT_EQ(b.getHeight(), h);
    }
}

TEST(LookAndFeel, TooltipBoxIsTextPlus14AndWrapsAt400)
{
    // Large enough that the area's edges have no influence on the box.
    const juce::Rectangle<int> area(0, 0, 4000, 4000);
    const auto font = dorvik::makeFont(14.0f, true);
    const juce::String shortTip("Cardioid");
    const auto one = lf().getTooltipBounds(shortTip, {10, 10}, area);
    // The box has whole pixels but the text width has a fraction, hence the tolerance of one
    // pixel.
    EXPECT_NEAR(one.getWidth(), font.getStringWidthFloat(shortTip) + 14.0f, 1.0f);
    EXPECT_NEAR(one.getHeight(), font.getHeight() + 14.0f, 1.0f);

    juce::String longTip;
    // Twenty words of 9 or 10 characters with their spaces, 190 characters in all, far too long
    // for one line of 400.
    for (int i = 0; i < 20; ++i)
        longTip << "capsule" << i << " ";
    const auto wrapped = lf().getTooltipBounds(longTip, {10, 10}, area);
    // 400 for the text plus 14 around it. It is an upper bound because lines break between words
    // and may end earlier.
    EXPECT_LE(wrapped.getWidth(), 414);
    EXPECT_GE(wrapped.getHeight(), static_cast<int>(2 * font.getHeight()) + 14);
}

TEST(LookAndFeel, TooltipPaintsRoundedOutlinedText)
{
    dorvik::LookAndFeel local; // the dark scheme's outline is transparent: make it visible
    local.setColour(juce::TooltipWindow::outlineColourId, juce::Colour(0xffff0000));
    const juce::String tip("Hypercardioid");
    const auto b = local.getTooltipBounds(tip, {10, 10}, {0, 0, 1000, 1000});
    // Cleared to transparent, so that a pixel the tooltip never touches reads as alpha 0 in the
    // corner check.
    juce::Image image(juce::Image::ARGB, b.getWidth(), b.getHeight(), true, juce::SoftwareImageType());
    {
        // The inner block ends the drawing context before any pixel is read.
        juce::Graphics g(image);
        local.drawTooltip(g, tip, b.getWidth(), b.getHeight());
    }
    uitest::snapshot(image, "tooltip");
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0) << "corner 5 is cut";
    EXPECT_EQ(hex(image.getPixelAt(b.getWidth() / 2, 0)), "ffff0000");
    EXPECT_EQ(hex(image.getPixelAt(0, b.getHeight() / 2)), "ffff0000");
    const auto fill = local.findColour(juce::TooltipWindow::backgroundColourId);
    // Pixel (3, 3) lies inside the outline and also inside the rounded corner: its middle is about
    // 2.1 from the arc's centre at (5, 5), well under the radius of 5.
    EXPECT_EQ(hex(image.getPixelAt(3, 3)), hex(fill));
    // The text is drawn in the text colour somewhere on the middle row.
    const auto text = local.findColour(juce::TooltipWindow::textColourId);
    // Antialiased glyphs blend with the fill, so no pixel needs to have the exact text colour; the
    // closest one on the row is compared instead.
    int nearest = 255;
    for (int x = 0; x < b.getWidth(); ++x)
        nearest = std::min(nearest, uitest::distance(image.getPixelAt(x, b.getHeight() / 2), text));
    EXPECT_LE(nearest, 40);
}

//==============================================================================
TEST(Layout, GroupSizesAndPositions)
{
    // The arguments are the direction, whether there is a frame, and the item alignment, as the
    // integer values of JUCE's FlexBox enums: 0 is row, 2 is column, and alignment 3 is center.
    FlexGroup plain(0, false, 3);
    std::vector<std::unique_ptr<IlluButton>> kids;
    for (int i = 0; i < 3; ++i)
    {
        kids.push_back(button());
        plain.addAndMakeVisible(*kids.back());
    }
    EXPECT_EQ(plain.getNaturalSize(), juce::Rectangle<int>(0, 0, 147, 49));
    EXPECT_EQ(plain.getFlexItem().margin.left, 0.0f);

    FlexGroup framed(0, true, 3);
    framed.setText("Orientation");
    // A component has one parent at a time, so this takes the buttons out of the first group,
    // which was measured before.
    for (auto& k : kids)
        framed.addAndMakeVisible(*k);
    // The frame adds 10 on each side and the title 18 on top: 147 + 20 = 167 and 49 + 20 + 18 =
    // 87.
    EXPECT_EQ(framed.getNaturalSize(), juce::Rectangle<int>(0, 0, 167, 87));
    const auto item = framed.getFlexItem();
    // A framed group asks its parent for a margin of 2 on its sides; the plain group above has
    // none.
    EXPECT_EQ(item.margin.left, 2.0f);
    EXPECT_EQ(item.margin.bottom, 2.0f);
    framed.fitToContent();
    EXPECT_EQ(framed.getBounds(), juce::Rectangle<int>(0, 0, 167, 87));
    // x is 10 of frame plus the button's margin of 2; y has the title's 18 as well, 10 + 18 + 2 =
    // 30. The next button follows one cell later, at 12 + 49 = 61.
    EXPECT_EQ(topLeft(*kids[0]), juce::Point<int>(12, 30));
    EXPECT_EQ(topLeft(*kids[1]), juce::Point<int>(61, 30));

    // Made larger than natural, the children stay packed at the top left.
    framed.setBounds(0, 0, 400, 300);
    EXPECT_EQ(topLeft(*kids[0]), juce::Point<int>(12, 30));
    // The same inset applied to a bare item: 10 + 20 + 18 = 48.
    EXPECT_EQ(framed.padItem(juce::FlexItem(10, 10).withMinWidth(10).withMinHeight(10)).minHeight, 48.0f);
}

// Without content the 20 pixels of frame inset are dropped, so an empty group takes no width. A
// title still keeps its 18 rows, and the outer margin of 2 stays in both cases.
TEST(Layout, EmptyFramedGroupsGetNoInset)
{
    FlexGroup untitled(0, true, 3);
    auto a = untitled.getFlexItem();
    EXPECT_EQ(a.minWidth, 0.0f);
    EXPECT_EQ(a.minHeight, 0.0f);
    EXPECT_EQ(a.margin.top, 2.0f);
    FlexGroup titled(0, true, 3);
    titled.setText("Presence");
    auto b = titled.getFlexItem();
    EXPECT_EQ(b.minWidth, 0.0f);
    EXPECT_EQ(b.minHeight, 18.0f);
}

TEST(Layout, Grids)
{
    struct Row
    {
        const char* name;
        int columns, rows, children, width, height;
    };
    // The missing dimension is rounded up: 5 children in 2 columns need 3 rows, 3 x 49 = 147, and
    // 33 children in 5 rows need 7 columns, 7 x 49 = 343. With both set the column count is
    // ignored; 2 columns would have given a width of 98. With neither set the children form a
    // single row.
    const Row table[] = {
        {"2 columns, 5 children", 2, 0, 5, 98, 147},
        {"5 rows, 33 children", 0, 5, 33, 343, 245},
        {"rows win over columns", 2, 5, 33, 343, 245},
        {"one row of 4", 0, 0, 4, 196, 49},
    };
    for (const auto& r : table)
    {
        SCOPED_TRACE(r.name);
        FlexGroup grid(0, false, 3);
        grid.columns = r.columns;
        grid.rows = r.rows;
        std::vector<std::unique_ptr<IlluButton>> kids;
        for (int i = 0; i < r.children; ++i)
        {
            kids.push_back(button());
            grid.addAndMakeVisible(*kids.back());
        }
        EXPECT_EQ(grid.getNaturalSize(), juce::Rectangle<int>(0, 0, r.width, r.height));
    }
}

// A component that is not a flex component takes part with its current size, but the layout never
// moves it: space is kept for it while its own bounds stay as they were.
TEST(Layout, PlainChildReservesItsSizeAndStays)
{
    FlexGroup column(2, false, 3);
    juce::Component plain;
    plain.setBounds(300, 300, 60, 20);
    auto b = button();
    column.addAndMakeVisible(plain);
    column.addAndMakeVisible(*b);
    // The width is that of the widest child, 60 against 49, and the height is the sum, 20 + 49.
    EXPECT_EQ(column.getNaturalSize(), juce::Rectangle<int>(0, 0, 60, 69));
    column.fitToContent();
    EXPECT_EQ(plain.getBounds(), juce::Rectangle<int>(300, 300, 60, 20));
    // The 49 wide cell is centred in 60, which gives 5.5 + 2 = 7.5 and ends up as 7; y is 20 + 2.
    EXPECT_EQ(b->getBounds(), juce::Rectangle<int>(7, 22, 45, 45)); // below the reserved 20 rows
}

TEST(Layout, ChangeDeepInTheTreeGrowsEveryAncestor)
{
    FlexGroup outer(2, true, 3);
    FlexGroup middle(0, true, 3);
    FlexGroup inner(0, false, 3);
    outer.setText("Outer");
    outer.addAndMakeVisible(middle);
    middle.addAndMakeVisible(inner);
    std::vector<std::unique_ptr<IlluButton>> kids;
    kids.push_back(button());
    inner.addAndMakeVisible(*kids.back());
    outer.fitToContent();
    // From the inside out: one button cell of 49, the middle frame's 20, the middle group's
    // margins of 2 + 2, and the outer frame's 20.
    EXPECT_EQ(outer.getBounds().getWidth(), 49 + 20 + 4 + 20);
    const int before = outer.getHeight();

    for (int i = 0; i < 2; ++i)
    {
        kids.push_back(button());
        inner.addAndMakeVisible(*kids.back());
    }
    // Called on the innermost group alone; the new size has to travel up through both ancestors
    // without a further call on them.
    inner.fitToContent();
    EXPECT_EQ(inner.getWidth(), 147);
    EXPECT_EQ(middle.getWidth(), 167);
    EXPECT_EQ(outer.getWidth(), 167 + 4 + 20);
    // The buttons sit side by side, so two more of them widen the groups and leave the height
    // alone.
    EXPECT_EQ(outer.getHeight(), before);
    // Two cells of 49 plus the margin of 2.
    EXPECT_EQ(kids[2]->getPosition(), juce::Point<int>(100, 2));
}

TEST(Layout, ConstrainerKeepsNaturalSizeAsMinimum)
{
    FlexGroup group(0, false, 3);
    auto b = button();
    group.addAndMakeVisible(*b);
    struct Row
    {
        const char* name;
        juce::Rectangle<int> in, out;
    };
    const Row rows[] = {
        {"smaller is raised", {10, 20, 5, 5}, {10, 20, 49, 49}},
        {"larger stays", {10, 20, 500, 400}, {10, 20, 500, 400}},
        {"one side only", {0, 0, 100, 10}, {0, 0, 100, 49}},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto bounds = r.in;
        // The group acts as a JUCE bounds constrainer and changes the rectangle in place. Width
        // and height are raised separately to the natural 49, the position stays, and the 1 by 1
        // limits passed here do not shrink a larger rectangle.
        group.checkBounds(bounds, {}, {0, 0, 1, 1}, false, false, false, false);
        EXPECT_EQ(bounds, r.out);
    }
}

TEST(Layout, LabelIsItsTextInTheInterfaceFont)
{
    FlexLabel empty("");
    // Empty text gives no size at all, not even the 10 of padding or the 18 of height.
    EXPECT_EQ(empty.getNaturalSize(), juce::Rectangle<int>());
    FlexLabel label("Gain [Pa/FS]");
    EXPECT_EQ(label.getFont().getTypefacePtr()->getName(), "Comfortaa");
    const float expected =
        dorvik::getInterfaceTypeface() != nullptr ?
            juce::Font(dorvik::getInterfaceTypeface()).withHeight(14.0f).getStringWidthFloat("Gain [Pa/FS]") :
            0.0f;
    const auto item = label.getFlexItem();
    // The text's width plus 10, rounded up to whole pixels so that the label never gets less room
    // than its text needs.
    EXPECT_EQ(item.minWidth, std::ceil(expected + 10.0f)) << "rounded up from " << expected + 10.0f;
    EXPECT_EQ(item.minHeight, 18.0f);
    EXPECT_EQ(item.associatedComponent, &label);
}

// A label beside a button in a wrapping row: the row's natural width holds both on one line.
TEST(Layout, LabelBesideAButtonStaysOnTheButtonsLine)
{
    FlexGroup row(0, false, 3);
    FlexLabel label("Gain [Pa/FS]");
    IlluButton b("b", "");
    row.addAndMakeVisible(label);
    row.addAndMakeVisible(b);
    const float text = label.getFont().getStringWidthFloat(label.getText()) + 10.0f;
    // Guards the test itself: if the width were already whole, the checks below would pass without
    // any rounding. With 90.4, for example, a row cut down to 139 could not hold 90.4 + 49 and the
    // button would wrap.
    ASSERT_NE(text, std::floor(text)) << "the text's width has a fraction to round";
    row.fitToContent();
    EXPECT_EQ(row.getWidth(), int(std::ceil(text)) + 49);
    EXPECT_EQ(row.getHeight(), 49);
    // The label has no margin, so it starts at 0. Centred in the button's 49 rows its y is (49 -
    // 18) / 2 = 15.5, which ends up as 15.
    EXPECT_EQ(label.getBounds(), juce::Rectangle<int>(0, 15, int(std::ceil(text)), 18));
    EXPECT_EQ(b.getBounds(), juce::Rectangle<int>(int(std::ceil(text)) + 2, 2, 45, 45));
}

TEST(Layout, LabelPaintsInTheCompiledInTypeface)
{
    const juce::String text("Gain [Pa/FS]");
    FlexLabel label(text);
    label.fitToContent();
    const auto painted = uitest::paintToImage(label);
    uitest::snapshot(painted, "label");

    // The same text drawn the way a label draws it, once in the compiled-in typeface and once
    // in a system font: only the first matches.
    const auto draw = [&](juce::Font font) {
        juce::Image image(juce::Image::ARGB, label.getWidth(), label.getHeight(), true, juce::SoftwareImageType());
        juce::Graphics g(image);
        g.setColour(label.findColour(juce::Label::textColourId));
        g.setFont(font);
        const auto area = label.getBorderSize().subtractedFrom(label.getLocalBounds());
        // The line count is at least 1, because an area lower than the font would otherwise give 0
        // lines. The arguments have to match the label's own drawing, since the comparison below
        // is pixel by pixel.
        g.drawFittedText(text, area, label.getJustificationType(),
                         std::max(1, static_cast<int>(static_cast<float>(area.getHeight()) / font.getHeight())),
                         label.getMinimumHorizontalScale());
        return image;
    };
    // Counts the pixels that differ; both images have the label's size, so the same coordinates
    // are valid in each.
    const auto differing = [&](const juce::Image& other) {
        int n = 0;
        for (int y = 0; y < painted.getHeight(); ++y)
            for (int x = 0; x < painted.getWidth(); ++x)
                n += painted.getPixelAt(x, y) != other.getPixelAt(x, y);
        return n;
    };
    EXPECT_EQ(differing(draw(juce::Font(dorvik::getInterfaceTypeface()).withHeight(14.0f))), 0);
    // Shows that the comparison can tell fonts apart: two blank images would also differ in 0
    // pixels.
    EXPECT_GT(differing(draw(juce::Font("DejaVu Sans", 14.0f, juce::Font::plain))), 20);
    EXPECT_EQ(label.getWidth(),
              static_cast<int>(std::ceil(
                  juce::Font(dorvik::getInterfaceTypeface()).withHeight(14.0f).getStringWidthFloat(text) + 10.0f)));
}

TEST(Layout, LogoWidthIsClampedAtZero)
{
    LogoComponent logo;
    struct Row
    {
        int logoWidth, width;
    };
    // A negative width counts as 0, so -49 cannot take room away from neighbours. The height of 67
    // does not depend on the width.
    for (const auto& r : {Row{300, 300}, Row{0, 0}, Row{-49, 0}})
    {
        SCOPED_TRACE(r.logoWidth);
        logo.logoWidth = r.logoWidth;
        const auto item = logo.getFlexItem();
        EXPECT_EQ(item.minWidth, static_cast<float>(r.width));
        EXPECT_EQ(item.minHeight, 67.0f);
        EXPECT_EQ(item.margin.left, 0.0f);
    }
}

//==============================================================================
namespace
{
// Top, bottom and knee in decibels, then the knee's position. The scale is two straight pieces:
// here 0 to 0.1 covers -90 to -50 dB, and 0.1 to 1 covers -50 to 50 dB.
const VU faderScale(50.0f, -90.0f, -50.0f, 0.1f);
// 0 dB lies 30 of the 36 dB above the knee, so its position is 0.2 + 0.8 x 30 / 36 = 0.86667.
const VU meterScale(6.0f, -60.0f, -30.0f, 0.2f);
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
} // namespace

TEST(DecibelScale, Positions)
{
    struct Row
    {
        const char* name;
        const VU& scale;
        float in, db;
    };
    // Position 0 means silence and gives -9999, not the scale's bottom of -90. Halfway to the
    // knee, 0.05, gives -70; 0.55 gives -50 + 0.45 x 100 / 0.9 = 0. Positions above 1 continue the
    // upper piece: 0.1 more adds 11.111 dB.
    const Row toDb[] = {
        {"0 is silence", faderScale, 0.0f, -9999.0f},
        {"knee", faderScale, 0.1f, -50.0f},
        {"top", faderScale, 1.0f, 50.0f},
        {"lower segment", faderScale, 0.05f, -70.0f},
        {"0 dB", faderScale, 0.55f, 0.0f},
        {"extrapolated", faderScale, 1.1f, 61.111f},
        {"meter knee", meterScale, 0.2f, -30.0f},
    };
    for (const auto& r : toDb)
    {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(r.scale.positionToDb(r.in), r.db, 1e-3f);
    }
    struct PosRow
    {
        const char* name;
        const VU& scale;
        float in, position;
    };
    // Unlike the other direction this one is clamped to 0 to 1, and NaN gives 0.
    const PosRow toPos[] = {
        {"silence", faderScale, -9999.0f, 0.0f}, {"clamped above", faderScale, 100.0f, 1.0f},
        {"0 dB fader", faderScale, 0.0f, 0.55f}, {"0 dB meter", meterScale, 0.0f, 0.86667f},
        {"-inf", faderScale, -infinity, 0.0f},   {"NaN", faderScale, notANumber, 0.0f},
    };
    for (const auto& r : toPos)
    {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(r.scale.dbToPosition(r.in), r.position, 1e-4f);
    }
    // Gains go through decibels: 1e-13 is -260 dB, below the bottom of the scale, so it lands on
    // 0. Zero, negative and NaN gains land there too.
    const PosRow gains[] = {
        {"zero", faderScale, 0.0f, 0.0f},         {"negative", faderScale, -1.0f, 0.0f},
        {"1e-13", faderScale, 1e-13f, 0.0f},      {"NaN", faderScale, notANumber, 0.0f},
        {"unity fader", faderScale, 1.0f, 0.55f}, {"unity meter", meterScale, 1.0f, 0.86667f},
    };
    for (const auto& r : gains)
    {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(r.scale.gainToPosition(r.in), r.position, 1e-4f);
    }
    EXPECT_EQ(faderScale.positionToGain(0.0f), 0.0f);
    EXPECT_NEAR(faderScale.positionToGain(0.55f), 1.0f, 1e-5f);
    EXPECT_NEAR(VU::dbToGain(-6.0f), 0.50119f, 1e-5f);
    // A gain of 0 is minus infinity here, whereas position 0 reads as -9999 dB; both lead back to
    // position 0.
    EXPECT_EQ(VU::gainToDb(0.0f), -infinity);
}

TEST(DecibelScale, TextBytes)
{
    struct Row
    {
        float db;
        const char* text;
    };
    // Zero and positive values carry a plus, negative ones an en dash (E2 80 93) in place of the
    // ASCII minus. Below 10 there is one decimal, from 10 on none. The choice is made before
    // rounding, so -9.96 becomes 10.0 with a decimal and not 10. The literals are split because a
    // hex escape would swallow the digits that follow it.
    const Row rows[] = {
        {0.0f, "+0.0"},
        {3.0f, "+3.0"},
        {-6.0f, "\xE2\x80\x93"
                "6.0"},
        {-12.0f, "\xE2\x80\x93"
                 "12"},
        {12.4f, "+12"},
        {-9.96f, "\xE2\x80\x93"
                 "10.0"},
        {-9999.0f, "\xE2\x80\x93"
                   "9999"},
        {-infinity, "\xE2\x80\x93\xE2\x88\x9E"},
        {infinity, "+inf"},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.db);
        EXPECT_EQ(VU::formatDb(r.db), r.text);
    }
    EXPECT_EQ(VU::gainToText(0.0f), "\xE2\x80\x93\xE2\x88\x9E");
    EXPECT_EQ(VU::gainToText(1.0f), "+0.0");
    // A gain of 0.5 is -6.02 dB, rounded to one decimal.
    EXPECT_EQ(VU::gainToText(0.5f), "\xE2\x80\x93"
                                    "6.0");
    // Position 0 is written as 9999, not with the infinity sign that a gain of 0 gets above.
    EXPECT_EQ(faderScale.positionToText(0.0f), "\xE2\x80\x93"
                                               "9999");
    EXPECT_EQ(faderScale.positionToText(0.1f), "\xE2\x80\x93"
                                               "50");
    EXPECT_EQ(faderScale.positionToText(1.0f), "+50");
}

TEST(DecibelScale, ParsingReadsWhatFormatWrites)
{
    struct Row
    {
        const char* name;
        std::string text;
        float gain;
    };
    // Text without a readable number gives gain 1, that is 0 dB. The words inf and nan fall under
    // this as well, although C's number parsing accepts them; a leading minus or dash before
    // infinity means gain 0. The en dash and the minus sign (E2 88 92) count as a minus only in
    // front, so a 6 with a dash behind it is +6 dB, gain 1.99526.
    const Row rows[] = {
        {"ascii minus", "-6", 0.50119f},
        {"plus with unit", "+12 dB", 3.98107f},
        {"not a number", "abc", 1.0f},
        {"empty", "", 1.0f},
        {"en dash",
         "\xE2\x80\x93"
         "6.0",
         0.50119f},
        {"minus sign after white space",
         "  \xE2\x88\x92"
         "20",
         0.1f},
        {"en dash infinity", "\xE2\x80\x93\xE2\x88\x9E", 0.0f},
        {"ascii -inf", "-inf", 0.0f},
        {"inf is no number", "inf", 1.0f},
        {"nan is no number", "nan", 1.0f},
        {"dash not leading", "6\xE2\x80\x93", 1.99526f},
        {"formatted -9999", VU::formatDb(-9999.0f), 0.0f},
        {"formatted -12", VU::formatDb(-12.0f), 0.25119f},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(VU::parseDecibels(r.text), r.gain, 1e-4f);
    }
    EXPECT_NEAR(faderScale.positionFromText(VU::formatDb(-50.0f)), 0.1f, 1e-5f);
    EXPECT_EQ(faderScale.positionFromText("\xE2\x80\x93\xE2\x88\x9E"), 0.0f);
    // Unreadable text means 0 dB, so the fader goes to 0.55 and not to the bottom.
    EXPECT_NEAR(faderScale.positionFromText("abc"), 0.55f, 1e-5f);
}

TEST(DecibelScale, NormalisableRange)
{
    // The range is in gain, not decibels: its ends are 10^(-90/20) and 10^(50/20).
    const auto range = faderScale.normalisableRange();
    EXPECT_NEAR(range.start, 3.1623e-5f, 1e-8f);
    EXPECT_NEAR(range.end, 316.23f, 0.01f);
    // Position 0 gives true silence, which lies below the range's own start of 3.1623e-5.
    EXPECT_EQ(range.convertFrom0to1(0.0f), 0.0f);
    // The knee at 0.1 is -50 dB, and -50 / 20 = -2.5 is the exponent.
    EXPECT_NEAR(range.convertFrom0to1(0.1f), std::pow(10.0f, -2.5f), 1e-7f);
    EXPECT_NEAR(range.convertFrom0to1(1.0f), 316.23f, 0.01f);
    EXPECT_EQ(range.convertTo0to1(1e-13f), 0.0f);
    EXPECT_NEAR(range.convertTo0to1(1.0f), 0.55f, 1e-5f);
    // Exact equality: a value inside the range is not moved to any step.
    EXPECT_EQ(range.snapToLegalValue(0.123f), 0.123f);
}
