// The record step of the document timer against a double of output 2's ring.
#include "app/document/RecordTick.h"
#include "../files/TestDir.h"
#include "DocFixtures.h"

#include "data/files/RecordingFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace dorvik;
using docfix::mic;

// Output 2's ring holds docfix::ramp, a line that the interpolator reproduces exactly.

namespace
{
// A 96 kHz take of output 2's ring in a scratch folder: the ring, the recording file and the
// record step with its position bar.
struct Take
{
    // The ring holds `ringFrames` when the step is armed.
    explicit Take(int ringFrames)
    {
        out2.advance(ringFrames);
        step.arm();
    }

    // One tick of the document timer at the given ratio of ring frames to recording frames.
    int64_t tick(double ratio = 1.0) { return step.tick(out2.ring, ratio, rec, mic(), bar); }

    // Every frame of the recording, from its start.
    std::vector<float> readBack()
    {
        const int64_t n = rec.lengthFrames();
        rec.seekFrames(0);
        std::vector<float> back(size_t(n) * 84);
        EXPECT_EQ(rec.readFrames(back.data(), int(n)), n);
        return back;
    }

    TestDir dir; // before the file: the recording's temporary folder
    docfix::Output2Ring out2{docfix::ramp};
    RecordingFile rec{96000, 84};
    RecordTick step;
    RecordTick::Bar bar;
};
} // namespace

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
        Take take(5000);
        EXPECT_EQ(take.tick(row.ratio), 0);
        EXPECT_FALSE(take.step.isArmed());
        const int64_t start = int64_t((5000 - 6) / row.ratio);
        EXPECT_EQ(take.step.getLastFrame(), start);
        EXPECT_EQ(take.bar.length, 0.0);

        take.out2.advance(3200);
        const int64_t newest = int64_t((8200 - 6) / row.ratio);
        EXPECT_EQ(take.tick(row.ratio), newest - start);
        EXPECT_EQ(take.rec.positionFrames(), newest - start);
        EXPECT_DOUBLE_EQ(take.bar.position, double(newest - start) / 96000.0);
        EXPECT_DOUBLE_EQ(take.bar.length, take.bar.position);

        // No new frame, then a ring rebuilt behind us: nothing written, the tick resyncs.
        EXPECT_EQ(take.tick(row.ratio), 0);
        take.out2.ring.setPosition(100);
        EXPECT_EQ(take.tick(row.ratio), 0);
        EXPECT_EQ(take.step.getLastFrame(), int64_t((100 - 6) / row.ratio));
        EXPECT_EQ(take.rec.positionFrames(), newest - start);
        // A jump far beyond any stall (a realignment): skipped as well, nothing counted lost.
        take.out2.ring.setPosition(40'000'000);
        EXPECT_EQ(take.tick(row.ratio), 0);
        EXPECT_EQ(take.rec.positionFrames(), newest - start);
        EXPECT_EQ(take.step.getLoss().frames, 0);
    }
}

// A tick that comes after the ring has overwritten frames (the record step stalled): silence
// in their place, so the take keeps real time, the frames the ring still holds after it, and
// the loss counted from where it begins. Before, the take lost the span and ran short. While
// the document is held (a long save), the steps keep up to 5 s, which join the take in place.
TEST(RecordTick, FramesOverwrittenBeforeATickBecomeSilenceAndAreCounted)
{
    struct Row
    {
        const char* name;
        double ratio;
        int64_t stall; // ring frames between two ticks
        bool kept;     // the document held meanwhile: the steps keep what they can
        bool lost;
    };
    for (const Row row :
         {Row{"0.3 s, ratio 1", 1.0, 28800, false, false}, Row{"3 s, ratio 1", 1.0, 288000, false, true},
          Row{"5.5 s, ratio 1", 1.0, 528000, false, true}, Row{"2 s, ratio 2", 2.0, 192000, false, true},
          Row{"document held 3 s, ratio 1", 1.0, 288000, true, false},
          Row{"document held 4.5 s, ratio 2", 2.0, 432000, true, false},
          Row{"document held 6 s, ratio 1", 1.0, 576000, true, true}})
    {
        SCOPED_TRACE(row.name);
        Take take(4000);
        take.tick(row.ratio);
        const int64_t start = take.step.getLastFrame();
        take.out2.advance(3200);
        take.tick(row.ratio);
        const int64_t before = take.rec.positionFrames();
        int64_t kept = 0;
        for (int64_t left = row.stall; left > 0; left -= 3200)
        {
            take.out2.advance(int(std::min<int64_t>(left, 3200)));
            if (row.kept)
                kept += take.step.keep(take.out2.ring, row.ratio, 96000.0);
        }
        EXPECT_EQ(take.step.keptFrames(), kept);
        EXPECT_LE(kept, int64_t(RecordTick::kMaxKeptSeconds * 96000.0));
        take.tick(row.ratio);
        EXPECT_EQ(take.step.keptFrames(), 0);
        take.out2.advance(3200);
        take.tick(row.ratio);

        // Real time: every recording frame from the first tick to the newest one.
        const int64_t newest = take.step.getLastFrame();
        ASSERT_EQ(take.rec.positionFrames(), newest - start);
        const RecordTick::Loss loss = take.step.getLoss();
        const int64_t held = int64_t(double(take.out2.ring.getCapacity() - 64) / row.ratio);
        const int64_t gap = int64_t(double(row.stall) / row.ratio) - kept - held;
        if (!row.lost)
        {
            EXPECT_EQ(loss.frames, 0);
        }
        else
        {
            EXPECT_NEAR(double(loss.frames), double(gap), 2.0);
            EXPECT_EQ(loss.atFrame, before + kept);
        }
        const int64_t n = take.rec.lengthFrames();
        const std::vector<float> back = take.readBack();
        // Channel 83 (no metadata bits) is the ramp at its ring frame (the interpolator's fixed
        // delay taken from the first frame), or silence in the gap.
        const double full = 63.24555, step = full / double(1 << 23);
        const double origin = back[83];
        int wrong = 0;
        for (int64_t f = 0; f < n; ++f)
        {
            const bool silent = loss.frames > 0 && f >= loss.atFrame && f < loss.atFrame + loss.frames;
            const double want = silent ? 0.0 : origin + 1e-4 * double(f) * row.ratio;
            if (std::abs(back[size_t(f) * 84 + 83] - want) > 2.0 * step + 5e-4 * std::abs(want))
                ++wrong;
        }
        EXPECT_EQ(wrong, 0);
        // The next take has lost nothing, also while it waits to start.
        take.step.arm();
        EXPECT_EQ(take.step.getLoss().frames, 0);
    }
}

// Right after the microphone starts, output 2's first frames still carry, through the filters'
// history, audio from before it stopped: a take waits until its first frame is past them.
// Before, a take armed then began with audio from the end of the previous one.
TEST(RecordTick, ATakeStartsWhereTheOutputHoldsOnlyAudioSinceTheMicrophoneStarted)
{
    for (const double ratio : {1.0, 2.0})
    {
        SCOPED_TRACE(ratio);
        TestDir dir;
        docfix::Output2Ring out2(docfix::ramp);
        RecordingFile rec(96000, 84);
        RecordTick tick;
        RecordTick::Bar bar{1.5, 0.5};
        out2.advance(5000);
        const int64_t settledFrom = 5200;
        tick.arm();
        EXPECT_EQ(tick.tick(out2.ring, ratio, rec, mic(), bar, settledFrom), 0);
        EXPECT_TRUE(tick.isArmed());
        EXPECT_EQ(bar.length, 1.5);
        EXPECT_EQ(bar.position, 0.5);
        out2.advance(200); // the newest frame (5194) still within the interpolator's reach
        EXPECT_EQ(tick.tick(out2.ring, ratio, rec, mic(), bar, settledFrom), 0);
        EXPECT_TRUE(tick.isArmed());
        out2.advance(20);
        EXPECT_EQ(tick.tick(out2.ring, ratio, rec, mic(), bar, settledFrom), 0);
        EXPECT_FALSE(tick.isArmed());
        EXPECT_GE(double(tick.getLastFrame()) * ratio - 6.0, double(settledFrom));
        const int64_t start = tick.getLastFrame();
        out2.advance(3200);
        const int64_t written = tick.tick(out2.ring, ratio, rec, mic(), bar, settledFrom);
        EXPECT_EQ(written, tick.getLastFrame() - start);
        EXPECT_EQ(rec.positionFrames(), written);
    }
}

TEST(RecordTick, ConsecutiveTicksJoinWithoutGapOrRepeat)
{
    Take take(4000);
    take.tick();
    for (int i = 0; i < 6; ++i)
    {
        take.out2.advance(3000 + 100 * i);
        take.tick();
    }
    const int64_t n = take.rec.lengthFrames();
    ASSERT_GT(n, 18000);
    const std::vector<float> back = take.readBack();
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
