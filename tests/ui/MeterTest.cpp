// Level meters: the pre-rendered scale, the smoothed bar with its one-update lag, the held
// peak with its 60-update hold and colour, gain sources, guards against rates that are not
// set, non-finite blocks, and the block of meters with its layout.
#include "ui/VUMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
constexpr int kSpS = 800; // 24000 / 30
const VU kMeterScale(6.0f, -60.0f, -30.0f, 0.2f);

struct JuceFixture : ::testing::Test
{
    static void SetUpTestSuite() { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { juce.reset(); }
    static std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};
std::unique_ptr<juce::ScopedJuceInitialiser_GUI> JuceFixture::juce;
using Meter = JuceFixture;
using MeterBlock = JuceFixture;

// Alternating +a / -a around dc: the largest deviation from the block mean is a.
std::vector<float> block(float a, float dc = 0.0f, int n = kSpS)
{
    std::vector<float> b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        b[size_t(i)] = dc + (i % 2 == 0 ? a : -a);
    return b;
}

std::unique_ptr<VUMeter> liveMeter()
{
    auto m = std::make_unique<VUMeter>(kMeterScale);
    m->setBounds(0, 0, 12, 339);
    m->setRate(30);
    m->setSampleRate(24000);
    return m;
}

void feed(VUMeter& m, const std::vector<float>& b)
{
    m.process(b.data(), int(b.size()), 1);
}

const std::string kMinusInfinity = "\xE2\x80\x93\xE2\x88\x9E";
} // namespace

TEST_F(Meter, ScaleRowsOnA339PixelMeter)
{
    VUMeter m(kMeterScale);
    m.setBounds(0, 0, 12, 339);
    const auto& img = m.getScaleImage();
    ASSERT_TRUE(img.isValid());
    const juce::Colour grey(0xff555555), black(0xff000000);
    struct Row
    {
        const char* name;
        int row;
        bool lit;
    } rows[] = {{"-54", 325, true},        {"-48", 311, true},       {"-42", 298, true},
                {"-36", 284, true},        {"-30", 271, true},       {"-24", 225, true},
                {"-18", 180, true},        {"-12", 135, true},       {"-6", 90, true},
                {"0 dB upper", 44, true},  {"0 dB lower", 46, true}, {"between the 0 dB lines", 45, false},
                {"below -54", 330, false}, {"top", 0, false}};
    for (const auto& r : rows)
    {
        EXPECT_EQ(img.getPixelAt(10, r.row), r.lit ? grey : black) << r.name;
        EXPECT_EQ(img.getPixelAt(0, r.row), black) << r.name << ": ticks leave the edge columns";
        EXPECT_EQ(img.getPixelAt(11, r.row), black) << r.name;
    }
    // The label "30" stands in rows 265 to 269 at the left edge: row 0 of its glyph is 0x6E.
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(img.getPixelAt(k, 265), (0x6E & (0x80 >> k)) ? grey : black) << "column " << k;
    EXPECT_EQ(img.getPixelAt(1, 264), black);
    EXPECT_EQ(img.getPixelAt(1, 269), grey);
    EXPECT_EQ(img.getPixelAt(1, 270), black);
}

// Painted: the scale, the bar in orange from the bottom between the edge columns, and the held
// peak's line in its colour.
TEST_F(Meter, PaintShowsTheBarOverTheScaleAndThePeakLine)
{
    VUMeter m(kMeterScale);
    m.setBounds(0, 0, 12, 339);
    m.setLevel(0.7f); // -3 dB: the bar reaches over the -6 dB tick at row 90
    m.setPeak(1.0f);
    const int bar = m.getBarHeight();
    ASSERT_GT(bar, 339 - 90);
    const int line = int(339.0f - m.getPeakY() - 0.5f);
    ASSERT_GE(line, 0);
    ASSERT_LT(line, 339 - bar);
    juce::Image out(juce::Image::RGB, 12, 339, true);
    {
        juce::Graphics g(out);
        m.paintEntireComponent(g, true);
    }
    const juce::Colour orange(0xffffa500), red(0xffff0000), grey(0xff555555);
    for (int y = 339 - bar; y < 339; ++y)
    {
        for (int x = 1; x < 11; ++x)
            ASSERT_EQ(out.getPixelAt(x, y), orange) << x << "," << y;
        ASSERT_NE(out.getPixelAt(0, y), orange) << y;
        ASSERT_NE(out.getPixelAt(11, y), orange) << y;
    }
    for (int x = 1; x < 11; ++x)
        EXPECT_EQ(out.getPixelAt(x, line), red) << "peak line, column " << x;
    // Above the bar and off the line, the scale as rendered (its 0 dB lines included).
    int greyAbove = 0;
    for (int y = 0; y < 339 - bar; ++y)
        for (int x = 0; x < 12; ++x)
            if (y != line || x == 0 || x == 11)
            {
                ASSERT_EQ(out.getPixelAt(x, y), m.getScaleImage().getPixelAt(x, y)) << x << "," << y;
                greyAbove += out.getPixelAt(x, y) == grey;
            }
    EXPECT_GE(greyAbove, 10);
}

TEST_F(Meter, DcShowsNothingAndFullScaleDeviationIsRed)
{
    struct Case
    {
        const char* name;
        float deviation, dc;
        bool red;
        float hold;
    } cases[] = {{"DC", 0.0f, 0.7f, false, 0.0f},
                 {"deviation 1.0", 1.0f, 0.0f, true, 1.0f},
                 {"deviation 1.0 on DC", 1.0f, 0.5f, true, 1.0f},
                 {"deviation 0.5", 0.5f, 0.0f, false, 0.5f}};
    for (const auto& c : cases)
    {
        auto m = liveMeter();
        for (int u = 0; u < 4; ++u)
            feed(*m, block(c.deviation, c.dc));
        EXPECT_FLOAT_EQ(m->getPeakHold(), c.hold) << c.name;
        EXPECT_EQ(m->getPeakColour(), juce::Colour(c.red ? 0xffff0000 : 0xffffa500)) << c.name;
        if (c.deviation == 0.0f)
        {
            EXPECT_EQ(m->getBarHeight(), 0) << c.name;
            EXPECT_EQ(m->getPeakY(), 0.0f) << c.name;
        }
        else
        {
            EXPECT_GT(m->getBarHeight(), 0) << c.name;
            EXPECT_GT(m->getPeakY(), 0.0f) << c.name;
        }
    }
}

// The first update shows its own block, the second an empty slot, every later one the block
// of the update before.
TEST_F(Meter, TheBarRunsOneUpdateBehind)
{
    struct Step
    {
        float input;
        float shown;
    } steps[] = {{0.5f, 0.5f}, {0.25f, 0.0f}, {0.0f, 0.25f}, {0.8f, 0.0f}, {0.0f, 0.8f}, {0.0f, 0.0f}};
    auto m = liveMeter();
    float smoothed = 0.0f;
    int i = 0;
    for (const auto& s : steps)
    {
        feed(*m, block(s.input));
        smoothed = 0.6f * s.shown + 0.39999998f * smoothed;
        EXPECT_FLOAT_EQ(m->getSmoothed(), smoothed) << "update " << i++;
    }
}

// An update's offset moves only that update's samples: the next update starts where it would
// have without it.
TEST_F(Meter, OffsetMovesOneUpdateOnly)
{
    auto m = liveMeter();
    const auto silence = block(0.0f);
    m->process(silence.data(), kSpS, 1, kSpS / 2); // slots 0 and 1, half each
    // Silent first half, a deviation of 0.5 in the second: all in the shown slot 0 again.
    auto b = block(0.5f);
    std::fill(b.begin(), b.begin() + kSpS / 2, 0.0f);
    feed(*m, b);
    EXPECT_FLOAT_EQ(m->getPeakHold(), 0.5f);
}

TEST_F(Meter, PeakHoldsFor60Updates)
{
    auto m = liveMeter();
    feed(*m, block(0.5f));
    ASSERT_FLOAT_EQ(m->getPeakHold(), 0.5f);
    for (int u = 1; u <= 60; ++u)
    {
        feed(*m, block(0.0f));
        ASSERT_FLOAT_EQ(m->getPeakHold(), 0.5f) << "update " << u;
    }
    feed(*m, block(0.0f));
    EXPECT_EQ(m->getPeakHold(), 0.0f) << "the 61st update drops the hold";
    EXPECT_EQ(m->getPeakY(), 0.0f);

    // A clear empties the bar but the held line stays until the hold expires.
    auto n = liveMeter();
    for (int u = 0; u < 3; ++u)
        feed(*n, block(0.5f));
    n->clear();
    EXPECT_EQ(n->getBarHeight(), 0);
    EXPECT_GT(n->getPeakY(), 0.0f);
}

TEST_F(Meter, GainSourceScalesWhatIsShown)
{
    juce::AudioParameterFloat gain("gain", "gain", 0.0f, 10.0f, 2.0f);
    auto m = liveMeter();
    m->setGainSource(&gain);
    feed(*m, block(0.6f));
    EXPECT_FLOAT_EQ(m->getPeakHold(), 1.2f);
    EXPECT_EQ(m->getPeakColour(), juce::Colour(0xffff0000));
    feed(*m, block(0.8f));
    feed(*m, block(0.0f)); // shows the 0.8 block
    EXPECT_FLOAT_EQ(m->getPeakHold(), 1.6f);
}

// Rates that are not set (or give no samples per slot) make process do nothing.
TEST_F(Meter, ProcessDoesNothingWithoutRates)
{
    struct Case
    {
        const char* name;
        int rate, sampleRate;
    } cases[] = {{"rate 0", 0, 24000},
                 {"negative rate", -30, 24000},
                 {"sample rate 0", 30, 0},
                 {"rate above the sample rate", 48000, 24000},
                 {"nothing set", 0, 0}};
    for (const auto& c : cases)
    {
        VUMeter m(kMeterScale);
        m.setBounds(0, 0, 12, 339);
        m.setRate(c.rate);
        m.setSampleRate(c.sampleRate);
        auto b = block(1.0f);
        m.process(b.data(), int(b.size()), 1);
        EXPECT_EQ(m.getPeakHold(), 0.0f) << c.name;
        EXPECT_EQ(m.getBarHeight(), 0) << c.name;
    }
    auto m = liveMeter();
    feed(*m, block(1.0f));
    m->setSampleRate(0);
    EXPECT_EQ(m->getBarHeight(), 0);
    feed(*m, block(0.0f));
    EXPECT_FLOAT_EQ(m->getPeakHold(), 1.0f) << "switched off: nothing more happens";
}

// A block with a NaN or infinite sample shows silence for its update; the next normal block
// shows its level again.
TEST_F(Meter, NonFiniteBlocksShowSilenceAndTheMeterRecovers)
{
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        auto m = liveMeter();
        for (int u = 0; u < 20; ++u)
            feed(*m, block(0.5f));
        const int bar = m->getBarHeight();
        auto b = block(0.5f);
        b[100] = bad;
        feed(*m, b);
        feed(*m, block(0.5f));
        EXPECT_TRUE(std::isfinite(m->getSmoothed()));
        EXPECT_LT(m->getSmoothed(), 0.5f * 0.45f) << "the bad block's slot is silent";
        for (int u = 0; u < 20; ++u)
            feed(*m, block(0.5f));
        EXPECT_NEAR(m->getSmoothed(), 0.5f, 1e-4f);
        EXPECT_EQ(m->getBarHeight(), bar);
        EXPECT_FLOAT_EQ(m->getPeakHold(), 0.5f);
    }
}

TEST_F(Meter, TooltipsAndMouseDown)
{
    auto m = liveMeter();
    EXPECT_EQ(m->getTooltip().toStdString(), kMinusInfinity);
    m->setPeak(1.0f);
    EXPECT_EQ(m->getTooltip().toStdString(), "+0.0");
    m->setPeak(0.5f);
    EXPECT_EQ(m->getTooltip().toStdString(), "\xE2\x80\x93"
                                             "6.0");

    // Without a parent a click does nothing; with one the parent hears it.
    const auto e = juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                    0.0f, m.get(), m.get(), juce::Time(), {}, juce::Time(), 1, false);
    m->mouseDown(e);
    struct Parent : juce::Component
    {
        int downs = 0;
        void mouseDown(const juce::MouseEvent&) override { ++downs; }
    } parent;
    parent.addAndMakeVisible(*m);
    m->mouseDown(e);
    EXPECT_EQ(parent.downs, 1);
    parent.removeChildComponent(m.get());
}

TEST_F(MeterBlock, ChannelCountSizesAndGrowsTheEnclosingGroups)
{
    FlexGroup outer(int(juce::FlexBox::Direction::row), true, int(juce::FlexBox::AlignItems::center));
    FlexGroup inner(int(juce::FlexBox::Direction::row), false, int(juce::FlexBox::AlignItems::center));
    VUMeter_multichannel meters(6.0f, -60.0f, -30.0f, 0.2f);
    outer.addAndMakeVisible(inner);
    inner.addAndMakeVisible(meters);

    meters.setNumChannels(2);
    EXPECT_EQ(meters.getNaturalSize(), juce::Rectangle<int>(0, 0, 32, 343));
    EXPECT_EQ(meters.getBounds().getWidth(), 32);
    EXPECT_EQ(meters.getMeter(1).getBounds(), juce::Rectangle<int>(18, 2, 12, 339));
    EXPECT_EQ(outer.getWidth(), 32 + 20);

    // The same count does not lay out again.
    meters.setBounds(0, 0, 5, 5);
    meters.setNumChannels(2);
    EXPECT_EQ(meters.getBounds(), juce::Rectangle<int>(0, 0, 5, 5));

    meters.setNumChannels(6);
    EXPECT_EQ(meters.getWidth(), 96);
    EXPECT_EQ(inner.getWidth(), 96);
    EXPECT_EQ(outer.getWidth(), 96 + 20);
    EXPECT_EQ(meters.getNumChildComponents(), 6);

    meters.setNumChannels(1);
    EXPECT_EQ(meters.getNumChildComponents(), 1);
    EXPECT_EQ(outer.getWidth(), 16 + 20);
}

TEST_F(MeterBlock, ProcessUpdateAndResetReachEveryMeter)
{
    VUMeter_multichannel meters(6.0f, -60.0f, -30.0f, 0.2f);
    meters.setRate(30);
    meters.setSampleRate(24000);
    meters.setNumChannels(3);
    // Channel c deviates by (c + 1) / 4.
    std::vector<float> frames(size_t(kSpS) * 3);
    for (int i = 0; i < kSpS; ++i)
        for (int c = 0; c < 3; ++c)
            frames[size_t(i * 3 + c)] = (i % 2 ? -1.0f : 1.0f) * float(c + 1) / 4.0f;
    meters.process(frames.data(), kSpS);
    for (int c = 0; c < 3; ++c)
        EXPECT_FLOAT_EQ(meters.getMeter(c).getPeakHold(), float(c + 1) / 4.0f) << c;
    meters.reset();
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(meters.getMeter(c).getBarHeight(), 0) << c;

    // From a ring: one update per present piece; absent frames are skipped.
    dorvik::CyclicalBufferWriter<float> ring;
    ring.setNumChannels(3);
    ring.resize(4096);
    for (auto& f : frames)
        f *= 2.0f;
    ring.insert(kSpS, frames.data());
    VUMeter_multichannel fromRing(6.0f, -60.0f, -30.0f, 0.2f);
    fromRing.setNumChannels(3);
    dorvik::CyclicalBufferReader<float> reader(&ring, 0);
    fromRing.update(reader);
    EXPECT_EQ(reader.getPosition(), 0) << "no rate: nothing read";
    fromRing.setRate(30);
    fromRing.setSampleRate(24000);
    fromRing.update(reader);
    EXPECT_EQ(reader.getPosition(), kSpS);
    for (int c = 0; c < 3; ++c)
        EXPECT_FLOAT_EQ(fromRing.getMeter(c).getPeakHold(), float(c + 1) / 2.0f) << c;
    fromRing.update(reader); // not yet written: absent, skipped
    EXPECT_EQ(reader.getPosition(), 2 * kSpS);
    EXPECT_FLOAT_EQ(fromRing.getMeter(2).getSmoothed(), 0.6f * 1.5f);
}
