// A file input over a recording written by the recording writer: ring set-up, refills,
// the end of the recording, seeks and pulls longer than the block buffer.
#include "data/files/RecordingFile.h"
#include "engine/EngineState.h"
#include "engine/Inputs.h"
#include "engine/Output.h"
#include "fft/ParallelPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <thread>
#include <vector>

using namespace dorvik;

namespace
{
constexpr int kFrames = 20000;

class FileInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rec = std::make_unique<RecordingFile>(96000, 84);
        Metadata m;
        m.deviceCode = 1;
        m.values[0] = 22.0f;
        std::vector<float> block(size_t(kFrames) * 84);
        for (int t = 0; t < kFrames; ++t)
            for (int c = 0; c < 84; ++c)
                block[size_t(t) * 84 + size_t(c)] = float(0.5 * std::sin(0.001 * double(t + 1) * double(c + 1)));
        ASSERT_EQ(rec->writeFrames(block.data(), kFrames, m), int64_t(kFrames) * 84);
        // What the recording reads back (decoded, in Pa).
        decoded.resize(block.size());
        rec->seekFrames(0);
        ASSERT_EQ(rec->readFrames(decoded.data(), kFrames), kFrames);
        rec->seekFrames(0);
        state.setFileSource(rec.get(), 0.05f); // 4800 frames
        state.procInterval = 512.0 / 48000.0;
        state.nIntervalBuffer = 3;
    }

    float sample(int64_t frame, int c) const
    {
        return frame >= 0 && frame < kFrames ? decoded[size_t(frame) * 84 + size_t(c)] : 0.0f;
    }

    // Reads n frames of the file ring at p with a reader of its own.
    std::vector<float> ringAt(FileInput& in, int64_t p, int n)
    {
        CyclicalBufferReader<float> r(&in.ring, p);
        std::vector<float> v(size_t(n) * 84, -1.0f);
        r.extractZero(n, v.data());
        return v;
    }

    std::unique_ptr<RecordingFile> rec;
    std::vector<float> decoded;
    InputState state{"", false};
};
} // namespace

TEST_F(FileInputTest, RingStartsAtTheRecordingsPositionAndRefills)
{
    rec->seekFrames(1000);
    FileInput in(state);
    EXPECT_EQ(in.ring.getPosition(), 1000);
    EXPECT_EQ(in.reader.getPosition(), 1000);
    EXPECT_EQ(in.ring.getNumChannels(), 84);
    EXPECT_EQ(in.ring.getCapacity(), 4800);
    EXPECT_EQ(in.blockBuffer.size(), size_t(84) * size_t(in.getHop()) * 3u);
    EXPECT_EQ(in.sampleRate(), 96000.0f);

    // 0 seconds: all free room.
    EXPECT_EQ(in.readFromFile(0.0f), 4800u);
    EXPECT_EQ(in.ring.getPosition(), 1000 + 4800);
    EXPECT_EQ(in.readFromFile(0.0f), 0u) << "full ring";
    auto v = ringAt(in, 1000, 4800);
    for (int64_t t : {0, 1, 4095, 4096, 4799})
        for (int c : {0, 41, 83})
            EXPECT_EQ(v[size_t(t) * 84 + size_t(c)], sample(1000 + t, c)) << t << " " << c;
    EXPECT_FLOAT_EQ(in.temperature(), 22.0f);
    EXPECT_EQ(in.deviceCode(), 1);

    // After 200 frames were consumed, a refill limited to 1 ms takes 96 frames.
    std::vector<float> sink(size_t(200) * 84);
    in.reader.extractZero(200, sink.data());
    EXPECT_EQ(in.readFromFile(0.001f), 96u);
    EXPECT_EQ(in.ring.getPosition(), 1000 + 4800 + 96);

    // Matching: nIntervalBuffer is not compared, the ring length is.
    InputState other(state);
    other.nIntervalBuffer = 7;
    EXPECT_TRUE(in.matches(other));
    other.fileRingSeconds = 0.1f;
    EXPECT_FALSE(in.matches(other));
    InputState slower(state);
    slower.procInterval = 0.02;
    EXPECT_FALSE(in.matches(slower));
}

TEST_F(FileInputTest, EndOfTheRecordingZeroFillsAndCountsOnlyFramesRead)
{
    FileInput in(state);
    const int64_t p = kFrames - 100;
    in.ring.setPosition(p);
    in.reader.setPosition(p);
    EXPECT_EQ(in.readFromFile(0.0f), 100u);
    EXPECT_EQ(in.ring.getPosition(), p + 4800);
    EXPECT_TRUE(rec->atEnd());
    auto v = ringAt(in, p, 4800);
    EXPECT_EQ(v[size_t(99) * 84 + 5], sample(kFrames - 1, 5));
    for (int t = 100; t < 4800; t += 97)
        EXPECT_EQ(v[size_t(t) * 84 + 5], 0.0f) << t;
    EXPECT_EQ(v[size_t(4799) * 84 + 83], 0.0f);
    // Past the end nothing more is read.
    std::vector<float> sink(size_t(4800) * 84);
    in.reader.extractZero(4800, sink.data());
    EXPECT_EQ(in.readFromFile(0.0f), 0u);
}

// After a seek the consumer pulls the whole stretch since its last read position in one
// call: far more frames than the block buffer holds. It goes through in chunks.
TEST_F(FileInputTest, PullAfterASeekLongerThanTheBlockBuffer)
{
    FileInput in(state);
    ASSERT_EQ(in.readFromFile(0.0f), 4800u);
    in.pull(300, processPool);
    const auto& stage = *in.inputStage->getInput();
    const int hop = in.getHop();
    EXPECT_EQ(stage.getPosition(), (300 + hop - 1) / hop);

    // Seek to frame 10000, refill, and pull a block buffer, a hop and 17 frames at once.
    const int64_t seek = 10000;
    in.ring.setPosition(seek);
    in.reader.setPosition(seek);
    ASSERT_EQ(in.readFromFile(0.0f), 4800u);
    const int bufferFrames = int(in.blockBuffer.size() / 84);
    ASSERT_EQ(bufferFrames, hop * 3);
    const int n = bufferFrames + hop + 17;
    ASSERT_LT(n, 4800);
    const int64_t before = stage.getPosition();
    in.pull(n, processPool);
    EXPECT_EQ(in.reader.getPosition(), seek + n);
    EXPECT_EQ(stage.getPosition(), before + 3 + 2);
    // The last spectral frame carries the 17 last frames; its DC bin is their sum per capsule.
    const std::complex<float>* last = stage.frameAt(stage.getPosition() - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last[0].real(), 17.0f);
    for (int c : {0, 40, 83})
    {
        double sum = 0;
        for (int t = n - 17; t < n; ++t)
            sum += sample(seek + t, c);
        EXPECT_NEAR(last[ConvMtxIn::headerSlots + c].real(), sum, 1e-4) << c;
    }
    EXPECT_FLOAT_EQ(in.stageTemperature, 22.0f);
    // A pull of 0 frames writes no spectral frame.
    const int64_t p = stage.getPosition();
    in.pull(0, processPool);
    EXPECT_EQ(stage.getPosition(), p);
}

// Outputs of a file input have no tone canceller and beam what the pulls bring, without a
// realignment by the input (the consumer positions the rings of a file input itself).
TEST_F(FileInputTest, OutputsBeamFromTheFirstPull)
{
    auto o = state.addOutput(0);
    o->bufferSize = 8192;
    o->setBeamformer("Omnidirectional");
    std::shared_ptr<InputBase> live;
    {
        auto t = state.lock(live);
    }
    auto in = std::dynamic_pointer_cast<FileInput>(loadInput(live));
    ASSERT_NE(in, nullptr);
    auto out = in->getOutput(0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->toneCanceller, nullptr);
    ASSERT_EQ(in->readFromFile(0.0f), 4800u);
    in->pull(1024, processPool);
    EXPECT_EQ(out->process(processPool), 1024);
    EXPECT_EQ(out->getPosition(), 1024);
}

// The document timer refills the ring while the audio thread pulls: every frame of the
// recording reaches the input stage once, in order.
TEST_F(FileInputTest, ConcurrencyRefillAgainstPulls)
{
    FileInput in(state);
    std::atomic<bool> done{false};
    std::thread timer([&] {
        while (!done.load())
        {
            in.readFromFile(0.0f);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    double sum = 0;
    int64_t r = 0;
    for (int64_t spins = 0; r < kFrames && spins < 50000000; ++spins)
    {
        const int64_t available = in.ring.getPosition() - in.reader.getPosition();
        const int n = int(std::min<int64_t>({512, kFrames - r, available}));
        if (n <= 0)
        {
            std::this_thread::yield();
            continue;
        }
        in.pull(n, processPool);
        for (int t = 0; t < n; ++t)
            sum += in.blockBuffer[size_t(t) * 84 + 7];
        r += n;
    }
    done.store(true);
    timer.join();
    ASSERT_EQ(r, kFrames);
    EXPECT_EQ(in.reader.getPosition(), kFrames);
    double want = 0;
    for (int64_t t = 0; t < kFrames; ++t)
        want += sample(t, 7);
    EXPECT_NEAR(sum, want, 1e-6);
    EXPECT_FLOAT_EQ(in.stageTemperature, 22.0f);
}
