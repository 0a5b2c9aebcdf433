#include "ui/ViewComponent.h"

#include "ui/LookAndFeel.h"

ViewComponent::ViewComponent(int, float sampleRate, int viewSize)
    : size(viewSize == 0 ? SoundFieldPicture::kSide : viewSize), picture(sampleRate), inner(*this)
{
    const float s = float(size);
    // The square with a circular hole traced the other way round: the disc shows through.
    juce::Path path;
    path.addRectangle(0.0f, 0.0f, s, s);
    path.addCentredArc(s / 2.0f, s / 2.0f, s / 2.0f, s / 2.0f, 0.0f, juce::MathConstants<float>::twoPi, 0.0f,
                       true);
    path.closeSubPath();
    path.setUsingNonZeroWinding(true);
    mask.setPath(path);
    mask.setFill(dorvik::LookAndFeel::getInstance().frameColour);

    addAndMakeVisible(inner);
    addAndMakeVisible(mask);
    inner.setInterceptsMouseClicks(false, false);
    mask.setInterceptsMouseClicks(false, false);
    inner.setBounds(0, 0, SoundFieldPicture::kSide, SoundFieldPicture::kSide);
    inner.setTransform(juce::AffineTransform::scale(s / float(SoundFieldPicture::kSide)));
    setOpaque(false);
}

ViewComponent::~ViewComponent() = default;

void ViewComponent::analyse(const float* block)
{
    picture.analyse(block);
    repaint();
}

void ViewComponent::reset()
{
    picture.reset();
    repaint();
}

void ViewComponent::render(juce::Graphics& g)
{
    const auto& image = picture.render();
    if (!g.getClipBounds().isEmpty())
        g.drawImageAt(image, 0, 0);
}

juce::FlexItem ViewComponent::getFlexItem()
{
    const float s = float(size);
    juce::FlexItem item(s, s, *this);
    item.minWidth = s;
    item.minHeight = s;
    item.currentBounds = {0.0f, 0.0f, s, s};
    return item;
}

void ViewComponent::resized() { relayout(); }
