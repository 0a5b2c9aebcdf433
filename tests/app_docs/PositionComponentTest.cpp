// The position bar: thumb and time, lengths of 0, no width, the release callback and its look.
#include "app/document/PositionComponent.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
class PositionBarTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { juce.reset(); }
    static std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;

    // A press and release on the bar at x.
    static juce::MouseEvent mouseAt(PositionComponent& bar, float x)
    {
        auto source = juce::Desktop::getInstance().getMainMouseSource();
        const juce::Point<float> p(x, 10.0f);
        return juce::MouseEvent(source, p, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &bar, &bar, juce::Time::getCurrentTime(),
                                p, juce::Time::getCurrentTime(), 1, false);
    }
};
std::unique_ptr<juce::ScopedJuceInitialiser_GUI> PositionBarTest::juce;
} // namespace

TEST_F(PositionBarTest, ThumbMapsTimeOverTheTravel)
{
    PositionComponent bar;
    bar.setBounds(0, 0, 290, 45);
    bar.setLength(60.0);
    bar.setCurrentRange(122.5, 45.0);
    EXPECT_DOUBLE_EQ(bar.getPosition(), 30.0);
    EXPECT_EQ(PositionComponent::formatTime(bar.getPosition()), "0:30");

    struct Row
    {
        double seconds;
        const char* text;
    };
    for (const Row row : {Row{125.9, "2:05"}, Row{3600.0, "60:00"}, Row{0.0, "0:00"}, Row{59.99, "0:59"}})
        EXPECT_EQ(PositionComponent::formatTime(row.seconds), row.text) << row.seconds;

    bar.setPosition(15.0);
    EXPECT_DOUBLE_EQ(bar.getCurrentRangeStart(), 61.25);
    EXPECT_DOUBLE_EQ(bar.getCurrentRangeSize(), 45.0);
    // Beyond the length: the right limit.
    bar.setPosition(600.0);
    EXPECT_DOUBLE_EQ(bar.getCurrentRangeStart(), 245.0);
    EXPECT_DOUBLE_EQ(bar.getPosition(), 60.0);
    // A new length keeps the pixel position.
    bar.setPosition(30.0);
    bar.setLength(120.0);
    EXPECT_DOUBLE_EQ(bar.getPosition(), 60.0);
}

TEST_F(PositionBarTest, ZeroLengthAndNoWidth)
{
    PositionComponent bar;
    bar.setBounds(0, 0, 290, 45);
    bar.setLength(60.0);
    bar.setPosition(30.0);
    bar.setLength(0.0);
    EXPECT_DOUBLE_EQ(bar.getCurrentRangeStart(), 0.0);
    bar.setPosition(0.5); // as if the length were 1 s
    EXPECT_DOUBLE_EQ(bar.getCurrentRangeStart(), 122.5);
    EXPECT_DOUBLE_EQ(bar.getPosition(), 0.0);

    PositionComponent unsized;
    unsized.setLength(10.0);
    EXPECT_DOUBLE_EQ(unsized.getLength(), 10.0);
    unsized.setPosition(5.0);
    EXPECT_DOUBLE_EQ(unsized.getCurrentRangeStart(), 0.0);
    EXPECT_DOUBLE_EQ(unsized.getPosition(), 0.0);
    // Sized later: the stored length takes effect.
    unsized.setBounds(0, 0, 290, 45);
    unsized.setPosition(5.0);
    EXPECT_DOUBLE_EQ(unsized.getPosition(), 5.0);

    // No wider than high: time 0, no division by zero.
    PositionComponent square;
    square.setBounds(0, 0, 45, 45);
    square.setLength(10.0);
    EXPECT_DOUBLE_EQ(square.getPosition(), 0.0);
}

TEST_F(PositionBarTest, ReleaseCallsSeekWhileStillDragging)
{
    PositionComponent bar;
    bar.setBounds(0, 0, 290, 45);
    bar.setLength(60.0);
    int seeks = 0;
    bool draggingDuringSeek = false;
    std::vector<bool> dragEvents;
    bar.seekCallback = [&] {
        ++seeks;
        draggingDuringSeek = bar.dragging;
    };
    bar.draggingChanged = [&](bool on) { dragEvents.push_back(on); };
    // A plain click beside the thumb.
    bar.mouseDown(mouseAt(bar, 200.0f));
    EXPECT_TRUE(bar.dragging);
    bar.mouseUp(mouseAt(bar, 200.0f));
    EXPECT_EQ(seeks, 1);
    EXPECT_TRUE(draggingDuringSeek);
    EXPECT_FALSE(bar.dragging);
    EXPECT_EQ(dragEvents, (std::vector<bool>{true, false}));
    EXPECT_GT(bar.getPosition(), 0.0); // the click moved the thumb towards it
}

TEST_F(PositionBarTest, SnapshotShowsTrackThumbAndTime)
{
    PositionComponent bar;
    bar.setBounds(0, 0, 290, 45);
    bar.setLength(200.0);
    bar.setPosition(125.9);
    juce::Image image(juce::Image::ARGB, 290, 45, true);
    {
        juce::Graphics g(image);
        bar.paintEntireComponent(g, false);
    }
    const juce::File png = juce::File::getCurrentWorkingDirectory().getChildFile("position_bar.png");
    png.deleteFile();
    {
        juce::FileOutputStream out(png);
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, out));
    }
    const int thumbStart = int(bar.getCurrentRangeStart());
    EXPECT_EQ(image.getPixelAt(20, 22).getARGB(), 0xff777777u);  // track, left of the thumb
    EXPECT_EQ(image.getPixelAt(280, 22).getARGB(), 0xff777777u); // track, right of the thumb
    EXPECT_EQ(image.getPixelAt(thumbStart + 3, 22).getARGB(), 0xffccccccu);
    // Dark text pixels inside the thumb only.
    int dark = 0;
    for (int y = 0; y < 45; ++y)
        for (int x = thumbStart; x < thumbStart + 45; ++x)
            if (image.getPixelAt(x, y).getBrightness() < 0.5f)
                ++dark;
    EXPECT_GT(dark, 20);
}
