#pragma once
// The circular map of the directions from which sound arrives, coloured by frequency (low red,
// middle green, high blue) with a short afterglow. The owner feeds it one first-order AmbiX
// block per 33 ms tick; the picture is 256 pixels square, scaled (bilinear) to the view's size
// and masked to a disc. Message thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/FlexComponent.h"
#include "ui/SoundFieldPicture.h"

class ViewComponent : public juce::Component, public FlexComponent
{
public:
    // ticksPerSecond is not used (blocks are 2 (int)(sampleRate / 30) frames); size 0 means 256.
    ViewComponent(int ticksPerSecond, float sampleRate, int size);
    ~ViewComponent() override;

    // N frames of (W, Y, Z, X); repaints the view.
    void analyse(const float* block);
    // Black inside the disc from the next render on.
    void reset();
    // Renders the picture into the inner component's graphics context (its paint calls this).
    void render(juce::Graphics& g);

    juce::FlexItem getFlexItem() override;
    void resized() override;

    int getViewSize() const { return size; }
    SoundFieldPicture& getPicture() { return picture; }

private:
    class InnerComp : public juce::DrawableComposite
    {
    public:
        explicit InnerComp(ViewComponent& view) : view(view) {}
        void paint(juce::Graphics& g) override { view.render(g); }

    private:
        ViewComponent& view;
    };

    // Bilinear weights of one output row or column: source pixels i0, i1, weight of i1 in 1/256.
    struct Tap
    {
        int i0, i1, w;
    };
    void scalePicture(const juce::Image& picture);

    int size;
    SoundFieldPicture picture;
    juce::Image scaled;
    std::vector<Tap> taps;
    std::vector<uint32_t> rows;
    InnerComp inner;
    juce::DrawablePath mask;
};
