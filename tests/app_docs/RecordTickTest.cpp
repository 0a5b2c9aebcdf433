// The record step of the document timer against a double of output 2's ring.
#include "app/document/RecordTick.h"
#include "../files/TestDir.h"
#include "DocFixtures.h"

#include "data/files/RecordingFile.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace dorvik;
using docfix::mic;

// Output 2's ring holds docfix::ramp, a line that the interpolator reproduces exactly.

TEST(RecordTick, FirstTickPreparesThenNewFramesAreWrittenAndNothingWhenTheRingMovesBack)
{
    struct Row
    {
        const char* name;
        double ratio;
    };
    for (const Row row : {Row{"ratio 1", 1.0}, Row{"ratio 2", 2.0}})
    {
        SCOPED_TRACE(row.name);
        TestDir dir;
        docfix::Output2Ring out2(docfix::ramp);
        RecordingFile rec(96000, 84);
        RecordTick tick;
        RecordTick::Bar bar;
        out2.advance(5000);
        tick.arm();
        EXPECT_EQ(tick.tick(out2.ring, row.ratio, rec, mic(), bar), 0);
        EXPECT_FALSE(tick.isArmed());
        const int64_t start = int64_t((5000 - 6) / row.ratio);
        EXPECT_EQ(tick.getLastFrame(), start);
        EXPECT_EQ(bar.length, 0.0);

        out2.advance(3200);
        const int64_t newest = int64_t((8200 - 6) / row.ratio);
        EXPECT_EQ(tick.tick(out2.ring, row.ratio, rec, mic(), bar), newest - start);
        EXPECT_EQ(rec.positionFrames(), newest - start);
        EXPECT_DOUBLE_EQ(bar.position, double(newest - start) / 96000.0);
        EXPECT_DOUBLE_EQ(bar.length, bar.position);

        // No new frame, then a ring rebuilt behind us: nothing written, the tick resyncs.
        EXPECT_EQ(tick.tick(out2.ring, row.ratio, rec, mic(), bar), 0);
        out2.ring.setPosition(100);
        EXPECT_EQ(tick.tick(out2.ring, row.ratio, rec, mic(), bar), 0);
        EXPECT_EQ(tick.getLastFrame(), int64_t((100 - 6) / row.ratio));
        EXPECT_EQ(rec.positionFrames(), newest - start);
        // A jump beyond what the ring holds: skipped as well.
        out2.ring.setPosition(10'000'000);
        EXPECT_EQ(tick.tick(out2.ring, row.ratio, rec, mic(), bar), 0);
        EXPECT_EQ(rec.positionFrames(), newest - start);
    }
}

TEST(RecordTick, ConsecutiveTicksJoinWithoutGapOrRepeat)
{
    TestDir dir;
    docfix::Output2Ring out2(docfix::ramp);
    RecordingFile rec(96000, 84);
    RecordTick tick;
    RecordTick::Bar bar;
    out2.advance(4000);
    tick.arm();
    tick.tick(out2.ring, 1.0, rec, mic(), bar);
    for (int i = 0; i < 6; ++i)
    {
        out2.advance(3000 + 100 * i);
        tick.tick(out2.ring, 1.0, rec, mic(), bar);
    }
    const int64_t n = rec.lengthFrames();
    ASSERT_GT(n, 18000);
    rec.seekFrames(0);
    std::vector<float> back(size_t(n) * 84);
    ASSERT_EQ(rec.readFrames(back.data(), int(n)), n);
    // Channel 83 carries no metadata bits: a line of slope 1e-4 per frame throughout.
    for (int64_t t = 1; t < n; ++t)
        ASSERT_NEAR(back[size_t(t) * 84 + 83] - back[size_t(t - 1) * 84 + 83], 1e-4, 2e-5) << "frame " << t;
}

TEST(RecordTick, ReRecordingFromOneSecondKeepsTheStartAndExtendsTheEnd)
{
    TestDir dir;
    docfix::Tone tone;
    tone.rate = 48000.0;
    docfix::writeRecording(dir.file("take.dorvik"), tone);
    RecordingFile original(48000, 84);
    original.openFile(dir.file("take.dorvik"));
    std::vector<float> before(48000 * 84);
    ASSERT_EQ(original.readFrames(before.data(), 48000), 48000);

    RecordingFile rec(48000, 84);
    rec.openFile(dir.file("take.dorvik"));
    rec.seekFrames(48000); // the position bar at 1 s
    docfix::Output2Ring out2(docfix::ramp, 200000);
    RecordTick tick;
    RecordTick::Bar bar;
    out2.advance(1000);
    tick.arm();
    tick.tick(out2.ring, 2.0, rec, mic(), bar); // output 2 at 96 kHz, recording at 48 kHz
    EXPECT_DOUBLE_EQ(bar.length, 2.0);
    EXPECT_DOUBLE_EQ(bar.position, 1.0);
    for (int i = 0; i < 10; ++i)
    {
        out2.advance(14400); // 0.15 s
        tick.tick(out2.ring, 2.0, rec, mic(), bar);
    }
    EXPECT_NEAR(bar.length, 2.5, 0.01);
    EXPECT_DOUBLE_EQ(bar.length, bar.position);
    EXPECT_TRUE(rec.isModified());
    rec.seekFrames(0);
    std::vector<float> after(48000 * 84);
    ASSERT_EQ(rec.readFrames(after.data(), 48000), 48000);
    EXPECT_TRUE(after == before);
    EXPECT_NEAR(double(rec.lengthFrames()), 2.5 * 48000.0, 500.0);
}
