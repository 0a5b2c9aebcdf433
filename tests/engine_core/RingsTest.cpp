#include "engine/Rings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using dorvik::CyclicalBufferReader;
using dorvik::CyclicalBufferWriter;

#ifdef DORVIK_TSAN
// The writer never waits for readers: a slot that a reader read is later overwritten with no
// order between the two, by design (a reader a capacity behind sees a later frame, which the
// concurrency case checks). Only this program's frame stamping is exempted.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:writeCounter\n";
}
#endif

namespace
{
struct Piece
{
    int count;
    bool present;
    float first;
};

std::vector<Piece> piecesAt(const CyclicalBufferWriter<float>& ring, int64_t pos, int n)
{
    std::vector<Piece> pieces;
    ring.readAt(
        n,
        [&](int count, const float* src) {
            pieces.push_back({count, src != nullptr, src ? src[0] : -1.0f});
        },
        pos);
    return pieces;
}

// Ring whose frame at position p holds the value p in every channel.
void writeCounter(CyclicalBufferWriter<float>& ring, int n)
{
    const int64_t ch = ring.getNumChannels();
    int64_t p = ring.getPosition();
    ring.write(n, [&](int count, float* dst) {
        for (int f = 0; f < count; ++f, ++p)
            if (dst != nullptr)
                for (int64_t c = 0; c < ch; ++c)
                    dst[f * ch + c] = float(p);
    });
}
} // namespace

TEST(Rings, WriteLongerThanCapacityKeepsNewestFrames)
{
    CyclicalBufferWriter<float> ring;
    ring.resize(4);
    std::vector<float> src(10);
    for (int i = 0; i < 10; ++i)
        src[size_t(i)] = float(i);
    std::vector<std::pair<int, bool>> calls;
    int consumed = 0;
    ring.write(10, [&](int count, float* dst) {
        calls.push_back({count, dst != nullptr});
        if (dst)
            std::copy(src.begin() + consumed, src.begin() + consumed + count, dst);
        consumed += count;
    });
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], std::make_pair(6, false));
    EXPECT_EQ(ring.getPosition(), 10);
    CyclicalBufferReader<float> reader(&ring, 6);
    std::vector<float> out(4);
    reader.extractZero(4, out.data());
    EXPECT_EQ(out, (std::vector<float>{6, 7, 8, 9}));
}

TEST(Rings, ReadPiecesComeTooOldPresentNotYetWritten)
{
    CyclicalBufferWriter<float> ring;
    ring.resize(8);
    writeCounter(ring, 20); // present: 12..19
    auto a = piecesAt(ring, 10, 6);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].count, 2);
    EXPECT_FALSE(a[0].present);
    EXPECT_EQ(a[1].count, 4);
    EXPECT_EQ(a[1].first, 12.0f);

    auto b = piecesAt(ring, 16, 6);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].count, 4);
    EXPECT_TRUE(b[0].present);
    EXPECT_EQ(b[1].count, 2);
    EXPECT_FALSE(b[1].present);

    // 14..17 straddles the end of storage (slots 6, 7, 0, 1): two present chunks.
    auto c = piecesAt(ring, 14, 4);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].count + c[1].count, 4);
    EXPECT_EQ(c[1].first, 16.0f);

    // Negative positions are absent.
    CyclicalBufferWriter<float> young;
    young.resize(8);
    writeCounter(young, 3);
    auto d = piecesAt(young, -2, 4);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].count, 2);
    EXPECT_FALSE(d[0].present);
    EXPECT_EQ(d[1].first, 0.0f);
}

TEST(Rings, ReaderExtractForms)
{
    CyclicalBufferWriter<float> ring;
    ring.setNumChannels(2);
    ring.resize(4);
    writeCounter(ring, 6);
    CyclicalBufferReader<float> reader(&ring, 100);
    std::vector<float> out(6, 7.0f);
    reader.extractZero(3, out.data());
    EXPECT_EQ(out, std::vector<float>(6, 0.0f));
    EXPECT_EQ(reader.getPosition(), 103);

    reader.setPosition(4);
    std::vector<float> raw(8, -1.0f);
    reader.extractRaw(4, raw.data()); // 4, 5 present, 6, 7 not yet written
    EXPECT_EQ(raw, (std::vector<float>{4, 4, 5, 5, -1, -1, -1, -1}));
    reader.extractRaw(-3, raw.data());
    EXPECT_EQ(reader.getPosition(), 5);
    EXPECT_EQ(raw, (std::vector<float>{4, 4, 5, 5, -1, -1, -1, -1}));
}

TEST(Rings, MovingBackClearsAndStaysConsistentBelowZero)
{
    CyclicalBufferWriter<float> ring;
    ring.resize(5);
    writeCounter(ring, 3);
    ring.insert(-5, nullptr);
    EXPECT_EQ(ring.getPosition(), -2);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ring.data()[i], 0.0f);
    // Writes below 0 land in the floored slot; frames at negative positions stay absent.
    std::vector<float> src{10, 11, 12, 13};
    ring.insert(4, src.data());
    EXPECT_EQ(ring.getPosition(), 2);
    CyclicalBufferReader<float> reader(&ring, -2);
    std::vector<float> out(4, 9.0f);
    reader.extractZero(4, out.data());
    EXPECT_EQ(out, (std::vector<float>{0, 0, 12, 13}));
    ring.advanceTo(7);
    EXPECT_EQ(ring.getPosition(), 7);
}

TEST(Rings, ResizeKeepsSlotsAndPosition)
{
    CyclicalBufferWriter<float> ring;
    ring.resize(4);
    writeCounter(ring, 4);
    ring.resize(6);
    EXPECT_EQ(ring.getPosition(), 4);
    EXPECT_EQ(ring.getCapacity(), 6);
    EXPECT_EQ(ring.data()[3], 3.0f);
    EXPECT_EQ(ring.data()[5], 0.0f);
}

// One writer stamping each frame with its position; a reader checks every frame it sees.
TEST(RingsConcurrency, SingleWriterFrameCounter)
{
    CyclicalBufferWriter<float> ring;
    ring.setNumChannels(3);
    ring.resize(4096);
    std::atomic<bool> done{false};
    std::atomic<int64_t> bad{0}, seen{0};
    std::thread reader([&] {
        CyclicalBufferReader<float> r(&ring);
        std::vector<float> buf(64 * 3);
        while (!done.load())
        {
            const int64_t w = ring.getPosition();
            int64_t pos = w - 48;
            r.setPosition(pos);
            r.extract(32, [&](int count, const float* src) {
                for (int f = 0; f < count; ++f, ++pos)
                {
                    if (src == nullptr)
                        continue;
                    for (int c = 0; c < 3; ++c)
                    {
                        const int64_t v = int64_t(src[f * 3 + c]);
                        // A frame is its own position, or a later frame of the same slot.
                        if (v < pos || (v - pos) % 4096 != 0)
                            bad.fetch_add(1);
                    }
                    seen.fetch_add(1);
                }
            });
        }
    });
    std::mt19937 rng(7);
    int64_t total = 0;
    while (total < 2000000)
    {
        const int n = int(rng() % 300) + 1;
        writeCounter(ring, n);
        total += n;
        if (total > 1000000 && seen.load() == 0)
            std::this_thread::yield();
    }
    // Float stamps are exact up to 2^24; stay below.
    // On a loaded machine the reader may first run once the writing is over: the ring still
    // holds the last frames, so it is let check some before it stops.
    for (int i = 0; i < 1000 && seen.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done.store(true);
    reader.join();
    EXPECT_GT(seen.load(), 0) << "the reader checked no frame";
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(ring.getPosition(), total);
}
