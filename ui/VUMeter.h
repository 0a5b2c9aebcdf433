#pragma once
// Level meters: one vertical meter (a pre-rendered scale, an orange bar for the smoothed peak
// level, a line for the held peak, red from full scale on) and a row of them for the channels
// of an interleaved signal. Fed once per display update (30 a second, 800 samples at 24 kHz);
// the bar runs one update behind its input. Message thread only; process allocates nothing.
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/Rings.h"
#include "ui/FlexComponent.h"
#include "ui/VU.h"

class VUMeter : public juce::Component, public juce::TooltipClient, public FlexComponent, public VU
{
public:
    static constexpr int kSlots = 60;

    explicit VUMeter(const VU& scale);
    VUMeter(float maxDb, float minDb, float kneeDb, float kneePos);

    // One display update from n samples at samples[0], samples[stride], ...; offset is added to
    // the position of every sample of this block (0 from every caller), not kept for the next.
    // Does nothing while the sample rate or the rate is not set. A block with a non-finite
    // sample counts as silence.
    void process(const float* samples, int n, int stride, int offset = 0);
    void setPeak(float x);
    void setLevel(float level);
    // Empties the slots and the bar; the held peak stays until the hold expires.
    void clear();
    void setRate(int updatesPerSecond) { rate = updatesPerSecond; }
    // 0 switches the meter off and clears it.
    void setSampleRate(int s);
    // Not owned; its value (linear gain) multiplies everything shown. Null means 1.
    void setGainSource(juce::AudioParameterFloat* source) { gainSource = source; }

    void resized() override;
    void paint(juce::Graphics& g) override;
    // Hands the event to the parent; nothing without one.
    void mouseDown(const juce::MouseEvent& e) override;
    juce::String getTooltip() override;
    juce::FlexItem getFlexItem() override;

    float getPeakHold() const { return peakHold; }
    float getPeakY() const { return peakY; }
    int getBarHeight() const { return barHeight; }
    juce::Colour getPeakColour() const { return peakColour; }
    float getSmoothed() const { return smoothed; }
    const juce::Image& getScaleImage() const { return scaleImage; }

private:
    void dropConsumedSlots();
    float gain() const;

    juce::AudioParameterFloat* gainSource = nullptr;
    int rate = 0;
    float peakHold = 0.0f;
    int holdCounter = 0;
    float slots[kSlots] = {};
    int barHeight = 0;
    int sampleRate = 0;
    int consumed = 0;
    juce::Colour peakColour{0xffffa500};
    int sampleOffset = 0;
    int filled = 0;
    float peakY = 0.0f;
    float smoothed = 0.0f;
    juce::Image scaleImage;
};

class VUMeter_multichannel : public juce::Component, public FlexComponent, public VU
{
public:
    VUMeter_multichannel(float maxDb, float minDb, float kneeDb, float kneePos);

    // Adds or drops meters at the end; a changed count refits the enclosing groups.
    void setNumChannels(int n);
    int getNumChannels() const { return int(meters.size()); }
    VUMeter& getMeter(int i) { return *meters[size_t(i)]; }
    void reset();
    void setRate(int updatesPerSecond);
    void setSampleRate(int s);
    void setGainSource(juce::AudioParameterFloat* source);

    // Meter i gets process(interleaved + i, frames, number of meters, offset).
    void process(const float* interleaved, int frames, int offset = 0);
    // Reads sampleRate / rate frames from the reader (which advances) and feeds every present
    // piece to the meters, one update per piece; absent pieces are skipped.
    void update(dorvik::CyclicalBufferReader<float>& reader);

    void resized() override;

private:
    std::vector<std::shared_ptr<VUMeter>> meters;
    int rate = 0;
    int sampleRate = 0;
    juce::AudioParameterFloat* gainSource = nullptr;
};
