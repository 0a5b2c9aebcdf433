// One direction-view frame as the owners run it (24 kHz, N = 1600, the 256-pixel picture drawn
// at 318 pixels): analyse, render and a full paint of the component into an image; and one
// update of an 84-meter block (800 frames). Every transform runs on the one-thread process
// pool, so all of it is one core. Signals: silence, three tones from three directions, and
// uncorrelated noise in all four channels (every bin two waves: the most splat work).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "ui/LookAndFeel.h"
#include "ui/VUMeter.h"
#include "ui/ViewComponent.h"

namespace
{
constexpr float kRate = 24000.0f;
constexpr int kN = 1600;

enum Signal
{
    Silence,
    Tones,
    Noise
};

std::vector<float> ambixBlock(int signal, int start = 0)
{
    std::vector<float> b(size_t(kN) * 4, 0.0f);
    if (signal == Tones)
    {
        const float dirs[3][3] = {{1, 0, 0}, {0, 0.7071f, 0.7071f}, {-0.6f, -0.8f, 0}};
        const float hz[3] = {250, 1000, 5000};
        for (int i = 0; i < kN; ++i)
            for (int t = 0; t < 3; ++t)
            {
                const float s = 0.2f * float(std::sin(2 * M_PI * hz[t] * (start + i) / kRate));
                b[size_t(i) * 4 + 0] += s;
                b[size_t(i) * 4 + 1] += s * dirs[t][1];
                b[size_t(i) * 4 + 2] += s * dirs[t][2];
                b[size_t(i) * 4 + 3] += s * dirs[t][0];
            }
    }
    else if (signal == Noise)
    {
        std::mt19937 rng(7 + start);
        std::normal_distribution<float> n(0.0f, 0.1f);
        for (auto& v : b)
            v = n(rng);
    }
    return b;
}

const char* name(int signal)
{
    return signal == Silence ? "silence" : signal == Tones ? "tones" : "noise";
}

void Analyse(benchmark::State& state)
{
    SoundFieldPicture p(kRate);
    const auto a = ambixBlock(int(state.range(0)), 0), b = ambixBlock(int(state.range(0)), 800);
    int i = 0;
    for (auto _ : state)
    {
        p.analyse((i++ & 1) ? a.data() : b.data());
        benchmark::DoNotOptimize(p.getEnergy());
    }
    state.SetLabel(name(int(state.range(0))));
}

// The render alone; each iteration first analyses a block outside the timing (a render scales
// the stored amplitudes in place, so it must not run on its own output).
void Render(benchmark::State& state)
{
    SoundFieldPicture p(kRate);
    const auto a = ambixBlock(int(state.range(0)));
    for (auto _ : state)
    {
        state.PauseTiming();
        p.analyse(a.data());
        state.ResumeTiming();
        benchmark::DoNotOptimize(p.render().getPixelAt(128, 128));
    }
    state.SetLabel(name(int(state.range(0))));
}

// A tick and a paint: analyse, then the whole component (picture, 256 -> 318 scaling, mask)
// painted into an image.
void AnalyseAndPaint(benchmark::State& state)
{
    const int size = dorvik::LookAndFeel::getInstance().viewSize;
    ViewComponent view(30, kRate, size);
    view.setBounds(0, 0, size, size);
    juce::Image image(juce::Image::ARGB, size, size, true);
    const auto a = ambixBlock(int(state.range(0)), 0), b = ambixBlock(int(state.range(0)), 800);
    int i = 0;
    for (auto _ : state)
    {
        view.analyse((i++ & 1) ? a.data() : b.data());
        juce::Graphics g(image);
        view.paintEntireComponent(g, true);
        benchmark::DoNotOptimize(image.getPixelAt(size / 2, size / 2));
    }
    state.SetLabel(name(int(state.range(0))));
}

void Meters84(benchmark::State& state)
{
    VUMeter_multichannel meters(6.0f, -60.0f, -30.0f, 0.2f);
    meters.setRate(30);
    meters.setSampleRate(24000);
    meters.setNumChannels(84);
    std::vector<float> frames(size_t(800) * 84);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, state.range(0) == 0 ? 0.0f : 0.3f);
    for (auto& v : frames)
        v = n(rng);
    for (auto _ : state)
    {
        meters.process(frames.data(), 800);
        benchmark::DoNotOptimize(meters.getMeter(83).getSmoothed());
    }
    state.SetLabel(state.range(0) == 0 ? "silence" : "noise");
}
} // namespace

BENCHMARK(Analyse)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Render)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(AnalyseAndPaint)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Meters84)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

namespace
{
// Where a paint's time goes: the 256 -> 318 scaled image draw and the mask fill, each alone.
void PaintParts(benchmark::State& state)
{
    const int size = dorvik::LookAndFeel::getInstance().viewSize;
    juce::Image picture(juce::Image::ARGB, 256, 256, true);
    picture.clear(picture.getBounds(), juce::Colours::darkred);
    juce::Image image(juce::Image::ARGB, size, size, true);
    juce::Path mask;
    mask.addRectangle(0.0f, 0.0f, float(size), float(size));
    mask.addCentredArc(size / 2.0f, size / 2.0f, size / 2.0f, size / 2.0f, 0.0f, juce::MathConstants<float>::twoPi,
                       0.0f, true);
    mask.closeSubPath();
    for (auto _ : state)
    {
        juce::Graphics g(image);
        if (state.range(0) == 0)
            g.drawImageTransformed(picture, juce::AffineTransform::scale(float(size) / 256.0f));
        else
        {
            g.setColour(juce::Colour(0xff888888));
            g.fillPath(mask);
        }
        benchmark::DoNotOptimize(image.getPixelAt(size / 2, size / 2));
    }
    state.SetLabel(state.range(0) == 0 ? "scaled picture" : "mask");
}
} // namespace
BENCHMARK(PaintParts)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
