/*
 * Turns blocks of samples into a level bar and a held-peak line over a scale drawn in advance. A
 * call to process shifts out the slot shown last time, folds the new samples into slots of
 * sampleRate / rate samples, and then sends slot 0 through the peak hold, the smoothing and the
 * decibel scale to pixel heights. Only strips that changed are repainted, and paint draws from the
 * stored image and heights. The multichannel class owns one meter per channel, hands its settings
 * on to them and feeds them from interleaved data.
 */
#include "ui/VUMeter.h"

#include <algorithm>
#include <cmath>

#include "ui/LookAndFeel.h"

namespace
{
const juce::Colour kOrange{0xffffa500};
const juce::Colour kRed{0xffff0000};

// 5 x 8 glyphs of the scale labels, bit 7 = column 0.
struct Label
{
    float db;
    uint8_t rows[5];
};
constexpr Label kLabels[] = {
    {-30.0f, {0x6E, 0x2A, 0x6A, 0x2A, 0x6E}}, {-24.0f, {0x6A, 0x2A, 0x6E, 0x42, 0x62}},
    {-18.0f, {0x2E, 0x2A, 0x2E, 0x2A, 0x2E}}, {-12.0f, {0x2E, 0x22, 0x2E, 0x28, 0x2E}},
    {-6.0f, {0x1C, 0x10, 0x1C, 0x14, 0x1C}},
};
} // namespace

VUMeter::VUMeter(const VU& scale) : VU(scale)
{
    clear();
    // JUCE draws nothing behind an opaque component, so paint has to cover the whole area; the
    // full-size scale image does that.
    setOpaque(true);
}

VUMeter::VUMeter(float maxDb_, float minDb_, float kneeDb_, float kneePos_)
    : VUMeter(VU(maxDb_, minDb_, kneeDb_, kneePos_))
{}

// The smoothed level is kept as well, so the next update fades from it rather than from 0.
void VUMeter::clear()
{
    std::fill(std::begin(slots), std::end(slots), 0.0f);
    consumed = 0;
    barHeight = 0;
    sampleOffset = 0;
    filled = 0;
    repaint();
}

void VUMeter::setSampleRate(int s)
{
    sampleRate = s;
    if (s == 0)
        clear();
}

float VUMeter::gain() const
{
    return gainSource != nullptr ? gainSource->get() : 1.0f;
}

void VUMeter::dropConsumedSlots()
{
    for (int j = consumed; j < filled && j < kSlots; ++j)
        slots[j - consumed] = slots[j];
    filled -= consumed;
    consumed = 0;
    // Freed slots must be zeroed because process only ever raises a slot; an old maximum would
    // otherwise stick.
    for (int j = std::max(filled, 0); j < kSlots; ++j)
        slots[j] = 0.0f;
}

void VUMeter::process(const float* samples, int n, int stride, int offset)
{
    // Without both rates there are no slots to fill.
    if (sampleRate <= 0 || rate <= 0)
        return;
    const int spS = sampleRate / rate;
    if (spS <= 0)
        return;
    // std::clamp below needs its upper bound to be no less than 0.
    n = std::max(n, 0);
    dropConsumedSlots();

    // Every slot holds the largest squared deviation from the block's mean. The offset moves
    // this block's samples only; the next block continues from sampleOffset.
    const int start = std::max(sampleOffset + offset, 0);
    const int fit = int(std::clamp<int64_t>(int64_t(kSlots) * spS - start, 0, n));
    double sum = 0.0;
    for (int k = 0; k < fit; ++k)
        sum += double(samples[int64_t(k) * stride]);
    // The sum of floats in double cannot overflow, so it is non-finite only when a sample is. Such
    // a block leaves its slots untouched, while subtracting the mean keeps a constant offset from
    // showing as level.
    if (std::isfinite(sum) && fit > 0)
    {
        const float mean = float(sum / fit);
        for (int k = 0; k < fit; ++k)
        {
            const float d = samples[int64_t(k) * stride] - mean;
            const float d2 = d * d;
            float& slot = slots[(start + k) / spS];
            if (std::isfinite(d2))
                slot = std::max(slot, d2);
        }
    }
    // c is the last slot reached, and sampleOffset becomes the position relative to its start.
    // With 800 samples a slot, 1000 samples from position 0 give c = 1 and carry 200, so the next
    // block continues 200 samples into that slot once it has moved down to slot 0. A first block
    // of exactly 800 carries 800 instead, so later blocks of 800 land in slot 1 and are shown one
    // call later. Samples beyond the last slot are dropped.
    const int c = fit < n ? kSlots : (n == 0 ? 0 : (start + fit - 1) / spS);
    sampleOffset = sampleOffset + fit - c * spS;
    filled = c + 1;

    const float g = gain();
    // The hold lasts 60 updates, 2 seconds at 30 a second. Clearing the peak before the comparison
    // below lets the current level take over in the same update.
    if (++holdCounter > kSlots)
        setPeak(0.0f);
    const float v = std::sqrt(slots[0]);
    if (v * g > peakHold)
        setPeak(v * g);
    // A steady input of 1 gives 0.6, 0.84, 0.936 and so on. The gain is applied after smoothing,
    // so a gain change moves the bar at once.
    smoothed = 0.6f * v + 0.39999998f * smoothed;
    const float level = smoothed * g;
    const float p = level < 1e-12f ? 0.0f : dbToPosition(gainToDb(level));
    const int old = barHeight;
    barHeight = int(float(getHeight()) * p);
    // Only the rows between the two heights change: at height 200, going from 50 to 80 repaints 30
    // rows from y = 120.
    if (barHeight != old)
        repaint(0, getHeight() - std::max(old, barHeight), getWidth(), std::abs(barHeight - old));
    if (filled > 0)
        consumed = 1;
}

void VUMeter::setPeak(float x)
{
    // Only a higher peak restarts the hold; an equal or lower one lets it run on.
    if (x > peakHold)
        holdCounter = 0;
    peakHold = x;
    const float p = x < 1e-12f ? 0.0f : dbToPosition(gainToDb(x));
    const float y = float(int(float(getHeight()) * p));
    peakColour = x >= 1.0f ? kRed : kOrange;
    if (y != peakY)
    {
        const float hi = std::max(y, peakY), lo = std::min(y, peakY);
        // The strip spans the old and the new line with a margin for rounding in paint. At height
        // 200, moving from 150 to 100 repaints rows 49 to 100, and the lines lie at 49 and 99.
        repaint(0, int(float(getHeight()) - hi - 1.0f), getWidth(), int(hi - lo + 2.0f));
        peakY = y;
    }
}

void VUMeter::setLevel(float level)
{
    const int old = barHeight;
    barHeight = int(float(getHeight()) * gainToPosition(level));
    if (barHeight != old)
        repaint(0, getHeight() - std::max(old, barHeight), getWidth(), std::abs(barHeight - old));
}

void VUMeter::resized()
{
    const int w = getWidth(), h = getHeight();
    if (h <= 1 || w <= 0)
        return;
    scaleImage = juce::Image(juce::Image::RGB, w, h, true);
    juce::Graphics g(scaleImage);
    g.fillAll(juce::Colour(0xff000000));
    g.setColour(juce::Colour(0xff555555));
    auto rowOf = [&](float db) { return h - int(float(h) * dbToPosition(db)); };
    for (int d = -54; d <= -6; d += 6)
        g.fillRect(1, int(float(rowOf(float(d))) - 0.5f), w - 2, 1);
    for (const auto& label : kLabels)
    {
        // The glyph fills rows y - 7 to y - 3, which leaves one blank row above the scale line at
        // y - 1.
        const int y = rowOf(label.db);
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 8; ++k)
                if (label.rows[j] & (0x80 >> k))
                    g.fillRect(k, y + j - 7, 1, 1);
    }
    // 0 dB is marked by two lines, one on each side of the row where a single line would lie.
    const int y0 = rowOf(0.0f);
    g.fillRect(1, int(float(y0) - 1.5f), w - 2, 1);
    g.fillRect(1, int(float(y0) + 0.5f), w - 2, 1);
}

void VUMeter::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    if (scaleImage.isValid() && !g.getClipBounds().isEmpty())
        g.drawImageAt(scaleImage, 0, 0);
    g.setColour(kOrange);
    g.fillRect(1, h - barHeight, w - 2, barHeight);
    if (peakY != 0.0f)
    {
        g.setColour(peakColour);
        g.fillRect(1, int(float(h) - peakY - 0.5f), w - 2, 1);
    }
}

void VUMeter::mouseDown(const juce::MouseEvent& e)
{
    // The event is passed on unconverted, so its coordinates stay relative to this meter.
    if (auto* parent = getParentComponent())
        parent->mouseDown(e);
}

juce::String VUMeter::getTooltip()
{
    return juce::String::fromUTF8(formatDb(gainToDb(peakHold)).c_str());
}

juce::FlexItem VUMeter::getFlexItem()
{
    const auto& lf = dorvik::LookAndFeel::getInstance();
    const float w = float(lf.meterWidth), h = float(lf.meterHeight);
    juce::FlexItem item(w, h, *this);
    item.minWidth = w;
    item.minHeight = h;
    item.currentBounds = {0.0f, 0.0f, w, h};
    item.margin = juce::FlexItem::Margin(float(lf.spacing / 2));
    return item;
}

VUMeter_multichannel::VUMeter_multichannel(float maxDb_, float minDb_, float kneeDb_, float kneePos_)
    : VU(maxDb_, minDb_, kneeDb_, kneePos_)
{}

void VUMeter_multichannel::setNumChannels(int n)
{
    n = std::max(n, 0);
    if (n == int(meters.size()))
        return;
    while (int(meters.size()) < n)
    {
        // A new meter copies this scale and takes the stored settings, so the setters may be
        // called before any channels exist.
        auto meter = std::make_shared<VUMeter>(static_cast<const VU&>(*this));
        meter->setRate(rate);
        meter->setSampleRate(sampleRate);
        meter->setGainSource(gainSource);
        addAndMakeVisible(*meter);
        meters.push_back(std::move(meter));
    }
    while (int(meters.size()) > n)
    {
        removeChildComponent(meters.back().get());
        meters.pop_back();
    }
    fitToContent();
}

void VUMeter_multichannel::reset()
{
    for (auto& m : meters)
        m->clear();
}

void VUMeter_multichannel::setRate(int updatesPerSecond)
{
    rate = updatesPerSecond;
    for (auto& m : meters)
        m->setRate(updatesPerSecond);
}

void VUMeter_multichannel::setSampleRate(int s)
{
    sampleRate = s;
    for (auto& m : meters)
        m->setSampleRate(s);
}

void VUMeter_multichannel::setGainSource(juce::AudioParameterFloat* source)
{
    gainSource = source;
    for (auto& m : meters)
        m->setGainSource(source);
}

void VUMeter_multichannel::process(const float* interleaved, int frames, int offset)
{
    // The meter count doubles as the stride, so the data must have exactly one channel per meter.
    const int stride = int(meters.size());
    for (int i = 0; i < stride; ++i)
        meters[size_t(i)]->process(interleaved + i, frames, stride, offset);
}

void VUMeter_multichannel::update(dorvik::CyclicalBufferReader<float>& reader)
{
    if (rate <= 0 || sampleRate / rate <= 0)
        return;
    const auto* ring = reader.getRing();
    const int stride = ring != nullptr ? int(ring->getNumChannels()) : 1;
    // The ring may have more or fewer channels than there are meters. With 4 channels and 2
    // meters, the meters read channels 0 and 1 in steps of 4; meters without a channel get no
    // update.
    const int count = std::min(stride, int(meters.size()));
    reader.extract(sampleRate / rate, [&](int n, const float* piece) {
        if (piece == nullptr || n <= 0)
            return;
        for (int i = 0; i < count; ++i)
            meters[size_t(i)]->process(piece + i, n, stride);
    });
}

void VUMeter_multichannel::resized()
{
    relayout();
}
