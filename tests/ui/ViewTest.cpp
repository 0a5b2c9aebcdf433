// The sound-field direction view: its tables, where plane waves land, the afterglow, reset,
// recovery from a non-finite block, the painted disc, and a recorded plane wave played
// through the engine.
#include "ui/SoundFieldPicture.h"
#include "ui/ViewComponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
constexpr float kRate = 24000.0f;
constexpr int kN = 1600;
constexpr float kQuiet = 1e-4f; // below the energy floor, no colour saturates

struct JuceFixture : ::testing::Test
{
    static void SetUpTestSuite() { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { juce.reset(); }
    static std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};
std::unique_ptr<juce::ScopedJuceInitialiser_GUI> JuceFixture::juce;

// A plane wave written literally: (W, Y, Z, X) = s (1, y, z, x), s a tone of frequency f.
std::vector<float> planeWave(float x, float y, float z, float f, float amplitude = 0.1f, int start = 0)
{
    std::vector<float> b(size_t(kN) * 4);
    for (int i = 0; i < kN; ++i)
    {
        const float s = amplitude * float(std::sin(2.0 * M_PI * double(f) * double(start + i) / double(kRate)));
        b[size_t(i) * 4 + 0] = s;
        b[size_t(i) * 4 + 1] = s * y;
        b[size_t(i) * 4 + 2] = s * z;
        b[size_t(i) * 4 + 3] = s * x;
    }
    return b;
}

struct Peak
{
    int row = -1, column = -1, value = 0; // value: brightest r + g + b
    double row0 = 0, column0 = 0;         // centroid of the pixels above half the peak
    int r = 0, g = 0, b = 0;              // colour of the brightest pixel
};

int brightness(juce::Colour c)
{
    return c.getRed() + c.getGreen() + c.getBlue();
}

bool insideDisc(int x, int y, int side, int margin);

// The brightest pixel inside the disc (margin 3) and the centroid around it.
Peak findPeak(const juce::Image& img)
{
    Peak p;
    for (int y = 0; y < img.getHeight(); ++y)
        for (int x = 0; x < img.getWidth(); ++x)
        {
            const auto c = img.getPixelAt(x, y);
            if (insideDisc(x, y, img.getWidth(), 3) && brightness(c) > p.value)
            {
                p.value = brightness(c);
                p.row = y;
                p.column = x;
                p.r = c.getRed();
                p.g = c.getGreen();
                p.b = c.getBlue();
            }
        }
    double w = 0;
    for (int y = 0; y < img.getHeight(); ++y)
        for (int x = 0; x < img.getWidth(); ++x)
        {
            const int v = brightness(img.getPixelAt(x, y));
            if (insideDisc(x, y, img.getWidth(), 3) && 2 * v >= p.value && p.value > 0)
            {
                w += v;
                p.row0 += double(v) * y;
                p.column0 += double(v) * x;
            }
        }
    if (w > 0)
    {
        p.row0 /= w;
        p.column0 /= w;
    }
    return p;
}

bool insideDisc(int x, int y, int side, int margin)
{
    const double c = side / 2.0, dx = x + 0.5 - c, dy = y + 0.5 - c;
    return std::sqrt(dx * dx + dy * dy) < c - margin;
}
} // namespace

TEST(SoundFieldTables, SizesWindowEncodingMasksAndColours)
{
    SoundFieldPicture p(kRate);
    EXPECT_EQ(p.getNumFrames(), 1600);
    EXPECT_EQ(p.getMinBin(), 6);
    EXPECT_EQ(p.getEnergy(), 0.0f);
    for (float bad : {0.0f, -24000.0f, std::numeric_limits<float>::quiet_NaN()})
    {
        SoundFieldPicture empty(bad);
        EXPECT_EQ(empty.getNumFrames(), 0) << bad;
        empty.analyse(nullptr);
        EXPECT_EQ(empty.render().getPixelAt(128, 128).getARGB(), 0xff000000u) << bad;
    }

    EXPECT_FLOAT_EQ(SoundFieldPicture::hannWindow(0, 3), 0.5f);
    EXPECT_FLOAT_EQ(SoundFieldPicture::hannWindow(1, 3), 1.0f);
    EXPECT_NEAR(SoundFieldPicture::hannWindow(799, 1600), 1.0f, 1e-5f);

    struct Enc
    {
        const char* name;
        float e;
        int v;
    } enc[] = {{"zero", 0.0f, 0},
               {"NaN", std::numeric_limits<float>::quiet_NaN(), 0},
               {"negative", -1.0f, 0},
               {"unit", 1.0f, 234},
               {"e^0.7", std::exp(0.7f), 253},
               {"huge", 1e30f, 255},
               {"infinity", std::numeric_limits<float>::infinity(), 255},
               {"tiny", 1e-30f, 0}};
    for (const auto& c : enc)
        EXPECT_EQ(SoundFieldPicture::energyToPixel(c.e), c.v) << c.name;

    EXPECT_EQ(p.getLogAdd(234, 234), 253);
    for (int b : {0, 1, 64, 255})
    {
        EXPECT_EQ(p.getLogAdd(0, b), b);
        EXPECT_EQ(p.getLogAdd(b, 0), b);
    }

    struct Mask
    {
        const char* name;
        int x, y, solid, grid;
    } masks[] = {{"centre", 128, 128, 255, 0},
                 {"rim left", 0, 128, 127, 127},
                 {"rim top", 128, 0, 127, 127},
                 {"near centre off grid", 129, 129, 254, 254},
                 {"grid row y = 3 mod 4", 129, 127, 253, 1}};
    for (const auto& m : masks)
    {
        EXPECT_NEAR(p.getSolidMask(m.x, m.y), m.solid, 1) << m.name;
        EXPECT_NEAR(p.getGridMask(m.x, m.y), m.grid, 1) << m.name;
    }

    struct Col
    {
        const char* name;
        float hz;
        int strongest; // 0 red, 1 green, 2 blue
        float weight;
    } cols[] = {{"90 Hz", 90, 0, 1.0f},
                {"200 Hz", 200, 0, 0.99f},
                {"992 Hz", 992, 1, 0.99f},
                {"5 kHz", 5000, 2, 0.99f},
                {"11 kHz", 11000, 2, 1.0f}};
    for (const auto& c : cols)
    {
        const auto& w = p.getBinColour(int(c.hz / 15.0f));
        EXPECT_GE(w[size_t(c.strongest)], c.weight - 0.02f) << c.name;
        EXPECT_NEAR(w[0] + w[1] + w[2], 1.0f, 1e-5f) << c.name;
    }
}

TEST(SoundFieldTables, SilentBlockDecaysEnergyAndLeavesOneSilentWavePerBin)
{
    SoundFieldPicture p(kRate);
    auto loud = planeWave(1, 0, 0, 1000);
    p.analyse(loud.data());
    const float e = p.getEnergy();
    ASSERT_GT(e, 0.0f);
    std::vector<float> silence(size_t(kN) * 4, 0.0f);
    p.analyse(silence.data());
    EXPECT_FLOAT_EQ(p.getEnergy(), float(0.85 * double(e)));
    for (int k : {6, 100, 798})
    {
        ASSERT_EQ(p.getDirections(k).size(), 1u) << k;
        EXPECT_EQ(p.getDirections(k)[0], (SoundFieldPicture::Direction{0, 1, 0})) << k;
        EXPECT_EQ(p.getAmplitudes(k)[0], 0.0f) << k;
    }
    EXPECT_TRUE(p.getDirections(5).empty());
    EXPECT_TRUE(p.getDirections(799).empty());
    EXPECT_TRUE(p.getDirections(800).empty());
}

// Plane waves from above, the front and the left land at the centre, the top and the left of
// the disc; 200 Hz draws red, 1 kHz green, 5 kHz blue. The tones are quiet: the pixels encode
// energy logarithmically, so a loud tone saturates every colour of its spot to white.
TEST(SoundFieldRender, PlaneWavesLandWhereTheyComeFromInTheirColour)
{
    struct Case
    {
        const char* name;
        float x, y, z, hz;
        int row, column, colour;
    } cases[] = {
        {"above, 1 kHz", 0, 0, 1, 1000, 128, 128, 1}, {"front, 1 kHz", 1, 0, 0, 1000, 8, 128, 1},
        {"left, 1 kHz", 0, 1, 0, 1000, 128, 8, 1},    {"above, 200 Hz", 0, 0, 1, 200, 128, 128, 0},
        {"above, 5 kHz", 0, 0, 1, 5000, 128, 128, 2}, {"right, 5 kHz", 0, -1, 0, 5000, 128, 248, 2},
    };
    for (const auto& c : cases)
    {
        SoundFieldPicture p(kRate);
        auto b = planeWave(c.x, c.y, c.z, c.hz, kQuiet);
        p.analyse(b.data());
        const auto peak = findPeak(p.render());
        // The collapse's halos lean half a pixel towards higher rows and columns per level.
        EXPECT_NEAR(peak.row0, c.row + 1.0, 1.5) << c.name;
        EXPECT_NEAR(peak.column0, c.column + 1.0, 1.5) << c.name;
        EXPECT_NEAR(peak.row, c.row, 1) << c.name;
        EXPECT_NEAR(peak.column, c.column, 1) << c.name;
        const int rgb[3] = {peak.r, peak.g, peak.b};
        for (int k = 0; k < 3; ++k)
            if (k != c.colour)
            {
                EXPECT_LT(rgb[k] + 60, rgb[c.colour]) << c.name << " channel " << k;
            }
        EXPECT_GT(rgb[c.colour], 100) << c.name;
    }
}

// Waves set by hand in bins 66 and 67: a steady direction is drawn as a point on level 0, a
// jump of 1.0 between the bins (spread 120 px) as a broad glow from level 6, and a wave that
// the lower bin lacks is not drawn.
TEST(SoundFieldRender, SpreadBetweenNeighbouringBinsChoosesTheLevel)
{
    using D = SoundFieldPicture::Direction;
    struct Case
    {
        const char* name;
        std::vector<D> lower, upper;
        float amplitude;    // stored; the render scales it by 0.1 (the energy floor)
        int minLit, maxLit; // pixels with any light
        bool centre;        // brightest at (128, 128)
    } cases[] = {
        {"steady", {D{0, 0, 1}}, {D{0, 0, 1}}, 10.0f, 1, 100, true},
        {"moved by 0.01", {D{0.01f, 0, 0.99995f}}, {D{0, 0, 1}}, 10.0f, 1, 100, true},
        // Level 6: 4 x 4 pixels of 64 x 64, each upsampled six times.
        {"jumped by 1.0", {D{1, 0, 0}}, {D{0, 0, 1}}, 1e4f, 3000, 65536, false},
        {"absent below", {}, {D{0, 0, 1}}, 1e4f, 0, 0, false},
        {"second wave absent below", {D{0, 0, 1}}, {D{0, 0, 1}, D{1, 0, 0}}, 10.0f, 1, 100, true},
    };
    for (const auto& c : cases)
    {
        SoundFieldPicture p(kRate);
        std::vector<float> silence(size_t(kN) * 4, 0.0f);
        p.analyse(silence.data());
        for (int k = p.getMinBin(); k <= kN / 2; ++k)
            p.setWaves(k, {}, {});
        p.setWaves(66, c.lower, std::vector<float>(c.lower.size(), c.amplitude));
        p.setWaves(67, c.upper, std::vector<float>(c.upper.size(), c.amplitude));
        const auto& img = p.render();
        int lit = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                lit += brightness(img.getPixelAt(x, y)) > 0;
        EXPECT_GE(lit, c.minLit) << c.name;
        EXPECT_LE(lit, c.maxLit) << c.name;
        if (c.centre)
        {
            const auto peak = findPeak(img);
            EXPECT_EQ(peak.row, 128) << c.name;
            EXPECT_EQ(peak.column, 128) << c.name;
        }
    }
}

// After one lit frame, silent blocks fade the pixel over several renders. Both hemisphere
// passes of a render read the shared afterglow, so the first silent render (both passes
// decayed: 0.7 + 0.49 of it) is still a little brighter than the lit one (0 + 1).
TEST(SoundFieldRender, AfterglowFadesOverSeveralRenders)
{
    SoundFieldPicture p(kRate);
    auto b = planeWave(0, 0, 1, 1000, kQuiet);
    p.analyse(b.data());
    int last = brightness(p.render().getPixelAt(128, 128));
    ASSERT_GT(last, 100);
    std::vector<float> silence(size_t(kN) * 4, 0.0f);
    int renders = 0;
    for (; renders < 20 && last > 0; ++renders)
    {
        p.analyse(silence.data());
        const int v = brightness(p.render().getPixelAt(128, 128));
        if (renders == 0)
        {
            EXPECT_GT(v, last * 3 / 4) << "the first silent render keeps the glow";
        }
        else
        {
            EXPECT_LT(v, last) << "render " << renders;
        }
        last = v;
    }
    EXPECT_GE(renders, 3);
    EXPECT_EQ(last, 0) << "the glow dies out";
}

TEST(SoundFieldRender, ResetGivesBlackAndANonFiniteBlockRecovers)
{
    SoundFieldPicture p(kRate);
    auto lit = planeWave(0, 0, 1, 1000);
    p.analyse(lit.data());
    p.render();
    p.reset();
    const auto& black = p.render();
    for (int y = 0; y < 256; y += 3)
        for (int x = 0; x < 256; x += 3)
            ASSERT_EQ(black.getPixelAt(x, y).getARGB(), 0xff000000u) << x << "," << y;

    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        SoundFieldPicture q(kRate);
        auto block = planeWave(0, 0, 1, 1000);
        block[size_t(400) * 4 + 2] = bad;
        q.analyse(block.data());
        EXPECT_TRUE(std::isfinite(q.getEnergy()));
        for (int k = q.getMinBin(); k < kN / 2 - 1; ++k)
            ASSERT_TRUE(q.getDirections(k).empty()) << k;
        EXPECT_EQ(findPeak(q.render()).value, 0) << "a non-finite block shows nothing";
        auto good = planeWave(1, 0, 0, 1000);
        q.analyse(good.data());
        const auto peak = findPeak(q.render());
        EXPECT_GT(peak.value, 100) << "the next normal block shows";
        EXPECT_NEAR(peak.row, 8, 2);
        EXPECT_NEAR(peak.column, 128, 2);
    }
}

// Noise from above so loud that every bin's energy is finite but their sum overflows single
// precision: the energy stays finite, and after a reset the next blocks show as usual.
TEST(SoundFieldRender, AnOverflowingBlockLeavesTheEnergyFinite)
{
    SoundFieldPicture p(kRate);
    std::vector<float> loud(size_t(kN) * 4, 0.0f);
    juce::Random random(7);
    for (int i = 0; i < kN; ++i)
        loud[size_t(i) * 4 + 0] = loud[size_t(i) * 4 + 2] = 1e15f * (2.0f * random.nextFloat() - 1.0f);
    p.analyse(loud.data());
    EXPECT_TRUE(std::isfinite(p.getEnergy())) << p.getEnergy();
    p.render();
    p.reset();
    auto good = planeWave(1, 0, 0, 1000, kQuiet);
    Peak peak;
    for (int tick = 0; tick < 20; ++tick)
    {
        p.analyse(good.data());
        peak = findPeak(p.render());
    }
    EXPECT_TRUE(std::isfinite(p.getEnergy())) << p.getEnergy();
    EXPECT_GT(peak.value, 100) << "the view is not left black";
    EXPECT_NEAR(peak.row, 8, 2);
    EXPECT_NEAR(peak.column, 128, 2);
}

using ViewPaint = JuceFixture;

// The component: the mask outside the disc, the 256-pixel picture scaled to the view.
TEST_F(ViewPaint, MaskOutsideTheDiscAndThePictureScaledInside)
{
    for (int size : {0, 318})
    {
        ViewComponent view(30, kRate, size);
        const int side = size == 0 ? 256 : size;
        EXPECT_EQ(view.getViewSize(), side);
        const auto item = view.getFlexItem();
        EXPECT_EQ(item.minWidth, float(side));
        EXPECT_EQ(item.minHeight, float(side));
        view.setBounds(0, 0, side, side);

        auto front = planeWave(1, 0, 0, 1000, kQuiet);
        view.analyse(front.data());
        juce::Image img(juce::Image::ARGB, side, side, true);
        {
            juce::Graphics g(img);
            view.paintEntireComponent(g, true);
        }
        for (auto [x, y] : {std::pair{1, 1}, {side - 2, 1}, {1, side - 2}, {side - 2, side - 2}, {3, 20}})
            EXPECT_EQ(img.getPixelAt(x, y).getARGB(), 0xff888888u) << side << ": " << x << "," << y;
        // The front wave at picture row 8 shows at row 8 x side / 256 of the view.
        const auto peak = findPeak(img);
        EXPECT_NEAR(peak.row, (8.5 * side) / 256.0, 2.0) << side;
        EXPECT_NEAR(peak.column, side / 2.0, 2.0) << side;

        view.reset();
        {
            juce::Graphics g(img);
            view.paintEntireComponent(g, true);
        }
        for (int y = 0; y < side; y += 2)
            for (int x = 0; x < side; x += 2)
            {
                if (insideDisc(x, y, side, 2))
                {
                    ASSERT_EQ(img.getPixelAt(x, y).getARGB(), 0xff000000u) << side << ": " << x << "," << y;
                }
            }
    }
}
