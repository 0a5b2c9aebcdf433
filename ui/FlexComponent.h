#pragma once
// Content-driven layout. Every widget knows its natural size; containers add up their
// children's sizes with a juce::FlexBox, and a change of content grows or shrinks every
// enclosing FlexComponent up to the window. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

// Mix-in beside a juce::Component base (reached by dynamic_cast). As a window's constrainer
// it keeps the window from becoming smaller than its natural size.
class FlexComponent : public juce::ComponentBoundsConstrainer
{
public:
    FlexComponent();
    ~FlexComponent() override = default;

    // Raises bounds to the item's minimum width and height; nothing else is changed.
    void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                     const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                     bool isStretchingBottom, bool isStretchingRight) override;

    // Makes the component its natural size, lays it out and climbs to the parent FlexComponent.
    virtual void fitToContent();
    // Lays the children out in (0, 0, natural width, natural height).
    virtual void relayout();
    // This component's item in its parent's flexBox; the base adds up the children.
    virtual juce::FlexItem getFlexItem();
    // Builds the item list from the children and lays them out in area.
    virtual void layoutChildren(juce::Rectangle<int> area);

    // The natural size: checkBounds applied to an empty rectangle.
    juce::Rectangle<int> getNaturalSize();

    juce::FlexBox flexBox;
    int columns = 0; // non-zero: a grid of this many columns
    int rows = 0;    // non-zero: a grid of this many rows (wins over columns)

protected:
    juce::Component* asComponent();
};

// A container: an invisible row or column, or a grey rounded panel with an optional title.
class FlexGroup : public juce::GroupComponent, public FlexComponent
{
public:
    // direction: juce::FlexBox::Direction (row 0, rowReverse 1, column 2, columnReverse 3);
    // alignItems: juce::FlexBox::AlignItems (stretch 0, flexStart 1, flexEnd 2, centre 3).
    FlexGroup(int direction, bool framed, int alignItems);

    // The framing rule alone: a title adds titleHeight, a non-empty item grows by frameInset.
    juce::FlexItem padItem(juce::FlexItem item);

    void paint(juce::Graphics& g) override;
    void resized() override;
    void relayout() override;
    juce::FlexItem getFlexItem() override;

    bool framed;
    // A framed group with a title and content is made at least as wide as the title plus the
    // frame inset, so that the title is never cut (off: the content alone decides).
    bool fitsTitle = false;
};

// A text that sizes itself: 18 high and as wide as its text plus the label's border, rounded
// up to a whole pixel.
class FlexLabel : public juce::Label, public FlexComponent
{
public:
    explicit FlexLabel(juce::String text);

    void resized() override;
    juce::FlexItem getFlexItem() override;
};
