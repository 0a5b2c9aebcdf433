/*
 * Computes sizes from the leaves upwards and positions from the container downwards. getFlexItem
 * asks each child for its item and adds them up, getNaturalSize turns the result into a rectangle,
 * and layoutChildren gives the same items to the FlexBox, which places the child components. After
 * a change of content, fitToContent on the changed component resizes it and then its enclosing
 * FlexComponents in turn. Groups add a frame, a title and a margin to the sum, while labels
 * measure their text.
 */
#include "ui/FlexComponent.h"

#include "ui/Fonts.h"
#include "ui/LookAndFeel.h"

#include <algorithm>
#include <cmath>

namespace
{
// An item of a fixed natural size: width, height, minimum and current bounds all (w, h).
juce::FlexItem sizedItem(float w, float h)
{
    juce::FlexItem item(w, h);
    item.minWidth = w;
    item.minHeight = h;
    item.currentBounds = {0.0f, 0.0f, w, h};
    return item;
}

juce::FlexItem sizedItem(float w, float h, juce::Component& component)
{
    auto item = sizedItem(w, h);
    // The link to the component is what lets performLayout move it; an item without one only
    // reserves room.
    item.associatedComponent = &component;
    return item;
}

// The room an item takes in its parent, margins included: a 45 pixel button with margins of 2
// counts as 49.
int outerWidth(const juce::FlexItem& item)
{
    return static_cast<int>(item.margin.left + item.minWidth + item.margin.right);
}

int outerHeight(const juce::FlexItem& item)
{
    return static_cast<int>(item.margin.top + item.minHeight + item.margin.bottom);
}

// A non-flex child reserves its current size and is not moved.
juce::FlexItem childItem(juce::Component& child)
{
    if (auto* flex = dynamic_cast<FlexComponent*>(&child))
        return flex->getFlexItem();
    return sizedItem(static_cast<float>(child.getWidth()), static_cast<float>(child.getHeight()));
}

// Integer division rounded up, for n >= 0 and d > 0: 5 children in 2 columns need (5 + 1) / 2 = 3
// rows.
int ceilDiv(int n, int d)
{
    return (n + d - 1) / d;
}
} // namespace

FlexComponent::FlexComponent()
{
    flexBox.flexDirection = juce::FlexBox::Direction::row;
    // Wrapping is what forms a grid: the container is made just wide enough for its columns, so
    // the next child starts a new line.
    flexBox.flexWrap = juce::FlexBox::Wrap::wrap;
    flexBox.alignContent = juce::FlexBox::AlignContent::center;
    flexBox.alignItems = juce::FlexBox::AlignItems::center;
    flexBox.justifyContent = juce::FlexBox::JustifyContent::center;
}

juce::Component* FlexComponent::asComponent()
{
    // A cross-cast, as this class does not derive from juce::Component itself. It gives null when
    // the concrete class has no such base.
    return dynamic_cast<juce::Component*>(this);
}

void FlexComponent::checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>&, const juce::Rectangle<int>&,
                                bool, bool, bool, bool)
{
    // The call is virtual, so a group's frame and title count towards the minimum. The item's
    // margin does not: it belongs to the parent's space.
    const auto item = getFlexItem();
    if (item.minHeight > static_cast<float>(bounds.getHeight()))
        bounds.setHeight(static_cast<int>(item.minHeight));
    if (item.minWidth > static_cast<float>(bounds.getWidth()))
        bounds.setWidth(static_cast<int>(item.minWidth));
}

juce::Rectangle<int> FlexComponent::getNaturalSize()
{
    // Starts at 0 by 0, so the minimum alone decides; an empty container yields 0 by 0.
    juce::Rectangle<int> r;
    checkBounds(r, r, r, false, false, false, false);
    return r;
}

juce::FlexItem FlexComponent::getFlexItem()
{
    auto* self = asComponent();
    jassert(self != nullptr);
    const bool column = flexBox.flexDirection == juce::FlexBox::Direction::column ||
                        flexBox.flexDirection == juce::FlexBox::Direction::columnReverse;
    int width = 0;
    int height = 0;
    int cellWidth = 0;
    int cellHeight = 0;
    const int n = self->getNumChildComponents();
    for (auto* child : self->getChildren())
    {
        const auto item = childItem(*child);
        cellWidth = outerWidth(item);
        cellHeight = outerHeight(item);
        if (column)
        {
            // Sizes add up along the main axis and the largest child decides the other one: two 49
            // by 49 cells make 98 by 49 in a row and 49 by 98 in a column.
            width = std::max(width, cellWidth);
            height += cellHeight;
        }
        else
        {
            width += cellWidth;
            height = std::max(height, cellHeight);
        }
    }
    // Grids take the last child's cell for every child.
    if (columns != 0)
    {
        // Ten 49 by 49 cells in 2 columns give 98 by 5 * 49 = 245. Without children the cell is 0
        // by 0 and the container counts as empty.
        width = cellWidth * columns;
        height = cellHeight * ceilDiv(n, columns);
    }
    // Tested after columns, so that its result replaces the other when both are set.
    if (rows != 0)
    {
        width = cellWidth * ceilDiv(n, rows);
        height = cellHeight * rows;
    }
    if (width != 0 && height != 0)
        return sizedItem(static_cast<float>(width), static_cast<float>(height), *self);

    // With either dimension zero the item keeps its component but asks for no room, so an empty
    // container adds nothing to its parent's sums.
    juce::FlexItem empty(*self);
    empty.minWidth = 0.0f;
    empty.minHeight = 0.0f;
    empty.maxWidth = 65535.0f;
    empty.maxHeight = 65535.0f;
    return empty;
}

void FlexComponent::layoutChildren(juce::Rectangle<int> area)
{
    auto* self = asComponent();
    // Rebuilt on each layout, since children and their sizes may have changed since the last one.
    // A nested container that performLayout resizes lays out its own children from its resized().
    flexBox.items.clear();
    for (auto* child : self->getChildren())
        flexBox.items.add(childItem(*child));
    flexBox.performLayout(area.toFloat());
}

void FlexComponent::relayout()
{
    const auto natural = getNaturalSize();
    layoutChildren({0, 0, natural.getWidth(), natural.getHeight()});
}

void FlexComponent::fitToContent()
{
    auto* self = asComponent();
    const auto natural = getNaturalSize();
    // setBounds with an unchanged size would not call resized(), so the children are laid out
    // directly. Otherwise the resize triggers the layout in classes whose resized() calls
    // relayout().
    if (natural.getWidth() == self->getWidth() && natural.getHeight() == self->getHeight())
        relayout();
    else
        self->setBounds(self->getX(), self->getY(), natural.getWidth(), natural.getHeight());
    // The parent adds up its children only after this one has its new size. The climb ends at the
    // first parent that is not a FlexComponent.
    if (auto* parent = dynamic_cast<FlexComponent*>(self->getParentComponent()))
        parent->fitToContent();
}

//==============================================================================
FlexGroup::FlexGroup(int direction, bool framedGroup, int alignItems)
    : juce::GroupComponent({}, {}),
      framed(framedGroup)
{
    // The group lets clicks pass through its own area while its children still receive them.
    setInterceptsMouseClicks(false, true);
    flexBox.flexDirection = static_cast<juce::FlexBox::Direction>(direction);
    flexBox.alignItems = static_cast<juce::FlexBox::AlignItems>(alignItems);
}

juce::FlexItem FlexGroup::padItem(juce::FlexItem item)
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    // The title is added before the test for content, so a titled group without children has a
    // minimum of 0 by 18 and gets no inset. Content of 98 by 49 with a title becomes 118 by 49 +
    // 18 + 20 = 87.
    if (getText().isNotEmpty())
        item.minHeight += static_cast<float>(lf.titleHeight);
    if (item.minWidth != 0.0f && item.minHeight != 0.0f)
    {
        item.minWidth += static_cast<float>(lf.frameInset);
        item.minHeight += static_cast<float>(lf.frameInset);
    }
    return item;
}

juce::FlexItem FlexGroup::getFlexItem()
{
    auto item = FlexComponent::getFlexItem();
    if (!framed)
        return item;
    item = padItem(item);
    const auto& lf = dorvik::LookAndFeel::getInstance();
    if (fitsTitle && item.minWidth != 0.0f && getText().isNotEmpty())
    {
        const float title =
            std::ceil(dorvik::makeFont(static_cast<float>(lf.fontHeight)).getStringWidthFloat(getText())) +
            static_cast<float>(lf.frameInset);
        // Both values are raised, so that the preferred width does not fall below the title's.
        item.minWidth = std::max(item.minWidth, title);
        item.width = std::max(item.width, title);
    }
    const float m = static_cast<float>(lf.spacing / 2);
    item.margin = juce::FlexItem::Margin(m);
    return item;
}

void FlexGroup::relayout()
{
    const auto natural = getNaturalSize();
    juce::Rectangle<int> area(0, 0, natural.getWidth(), natural.getHeight());
    if (getText().isNotEmpty())
        area.removeFromTop(dorvik::LookAndFeel::getInstance().titleHeight);
    // The inset is not removed here: the FlexBox centres the content in the larger area, which
    // leaves half of the 20 pixels on either side.
    layoutChildren(area);
}

void FlexGroup::resized()
{
    relayout();
}

void FlexGroup::paint(juce::Graphics& g)
{
    if (!framed)
        return;
    const auto& lf = dorvik::LookAndFeel::getInstance();
    g.setColour(lf.frameColour);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), static_cast<float>(lf.frameInset / 2));
    g.setColour(lf.titleColour);
    g.setFont(dorvik::makeFont(static_cast<float>(lf.fontHeight)));
    g.drawText(getText(), 0, 5, getWidth(), lf.titleHeight, juce::Justification::centred, false);
}

//==============================================================================
FlexLabel::FlexLabel(juce::String text) : juce::Label({}, text)
{
    setFont(dorvik::makeFont(static_cast<float>(dorvik::LookAndFeel::getInstance().fontHeight)));
}

void FlexLabel::resized()
{
    juce::Label::resized(); // places the text editor while the label is being edited
    relayout();
}

juce::FlexItem FlexLabel::getFlexItem()
{
    // An empty label asks for 0 by 0 and so closes the gap it would leave.
    if (getText().isEmpty())
        return sizedItem(0.0f, 0.0f, *this);
    const auto border = getBorderSize();
    // Rounded up: the natural sizes of the groups are whole pixels, and a label a fraction
    // wider than its share would wrap the row it stands in.
    const float width =
        std::ceil(getFont().getStringWidthFloat(getText()) + static_cast<float>(border.getLeftAndRight()));
    const float height = static_cast<float>(dorvik::LookAndFeel::getInstance().titleHeight);
    return sizedItem(width, height, *this);
}
