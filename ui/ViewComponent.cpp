#include "ui/ViewComponent.h"

#include <algorithm>

#include "ui/LookAndFeel.h"

// The scaling pass runs 30 times a second over 318 x 318 pixels: let the vectoriser at it.
#pragma GCC optimize("O3")

ViewComponent::ViewComponent(int, float sampleRate, int viewSize)
    : size(viewSize == 0 ? SoundFieldPicture::kSide : viewSize),
      picture(sampleRate),
      inner(*this)
{
    const float s = float(size);
    // The square with a circular hole traced the other way round: the disc shows through.
    juce::Path path;
    path.addRectangle(0.0f, 0.0f, s, s);
    path.addCentredArc(s / 2.0f, s / 2.0f, s / 2.0f, s / 2.0f, 0.0f, juce::MathConstants<float>::twoPi, 0.0f, true);
    path.closeSubPath();
    path.setUsingNonZeroWinding(true);
    mask.setPath(path);
    mask.setFill(dorvik::LookAndFeel::getInstance().frameColour);

    addAndMakeVisible(inner);
    addAndMakeVisible(mask);
    inner.setInterceptsMouseClicks(false, false);
    mask.setInterceptsMouseClicks(false, false);
    // The picture is scaled to the view's size by our own bilinear pass, not by a transformed
    // draw: JUCE's software renderer takes about 1.5 ms for a 256 -> 318 transformed image.
    inner.setBounds(0, 0, size, size);
    if (size != SoundFieldPicture::kSide)
    {
        scaled = juce::Image(juce::Image::ARGB, size, size, true);
        taps.resize(size_t(size));
        const float step = float(SoundFieldPicture::kSide) / s;
        for (int o = 0; o < size; ++o)
        {
            const float p = std::max(0.0f, (float(o) + 0.5f) * step - 0.5f);
            const int i0 = std::min(int(p), SoundFieldPicture::kSide - 1);
            const int i1 = std::min(i0 + 1, SoundFieldPicture::kSide - 1);
            taps[size_t(o)] = {i0, i1, int((p - float(i0)) * 256.0f)};
        }
        rows.resize(size_t(SoundFieldPicture::kSide) * size_t(size));
    }
    setOpaque(false);
}

namespace
{
// Blends two ARGB pixels, weight w (0..256) on b, two 8-bit channels per 16-bit lane.
inline uint32_t blend(uint32_t a, uint32_t b, uint32_t w)
{
    const uint32_t v = 256u - w;
    const uint32_t rb = (((a & 0xff00ffu) * v + (b & 0xff00ffu) * w + 0x800080u) >> 8) & 0xff00ffu;
    const uint32_t ag = ((((a >> 8) & 0xff00ffu) * v + ((b >> 8) & 0xff00ffu) * w + 0x800080u) >> 8) & 0xff00ffu;
    return rb | (ag << 8);
}
} // namespace

void ViewComponent::scalePicture(const juce::Image& picture)
{
    const int side = SoundFieldPicture::kSide;
    const juce::Image::BitmapData src(picture, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData dst(scaled, juce::Image::BitmapData::writeOnly);
    // Along the rows into a side x size buffer, then down the columns into the view's image.
    for (int y = 0; y < side; ++y)
    {
        const auto* line = reinterpret_cast<const uint32_t*>(src.getLinePointer(y));
        uint32_t* out = rows.data() + size_t(y) * size_t(size);
        for (int x = 0; x < size; ++x)
        {
            const auto& t = taps[size_t(x)];
            out[x] = blend(line[t.i0], line[t.i1], uint32_t(t.w));
        }
    }
    for (int y = 0; y < size; ++y)
    {
        const auto& t = taps[size_t(y)];
        const uint32_t* a = rows.data() + size_t(t.i0) * size_t(size);
        const uint32_t* b = rows.data() + size_t(t.i1) * size_t(size);
        auto* out = reinterpret_cast<uint32_t*>(dst.getLinePointer(y));
        const uint32_t w = uint32_t(t.w);
        for (int x = 0; x < size; ++x)
            out[x] = blend(a[x], b[x], w);
    }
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
    if (g.getClipBounds().isEmpty())
        return;
    if (size == SoundFieldPicture::kSide)
        g.drawImageAt(image, 0, 0);
    else
    {
        scalePicture(image);
        g.drawImageAt(scaled, 0, 0);
    }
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

void ViewComponent::resized()
{
    relayout();
}
