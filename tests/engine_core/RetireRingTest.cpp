/*
 * Checks that shared objects replaced on one thread are destroyed on another. hold puts a new
 * object in a slot and parks the replaced one in the ring, where it takes up a free slot until
 * release drops it. The threaded case relies on one producer calling hold and one consumer calling
 * release.
 */
#include "engine/RetireRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using dorvik::RetireRing;

namespace
{
// Notes the thread that destroys it.
struct Tracked
{
    explicit Tracked(std::atomic<int>* wrongThreadCount, std::thread::id consumer)
        : wrong(wrongThreadCount),
          consumer(consumer)
    {}
    ~Tracked()
    {
        if (std::this_thread::get_id() != consumer)
            wrong->fetch_add(1);
    }
    std::atomic<int>* wrong;
    std::thread::id consumer;
};
} // namespace

TEST(RetireRing, HoldKeepsTheCurrentObjectAndRetiresTheReplacedOne)
{
    RetireRing<4> ring;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    std::weak_ptr<int> wa = a, wb = b;
    std::shared_ptr<int> slot;

    ring.hold(slot, a);
    EXPECT_EQ(ring.getFreeSlots(), 4u) << "an empty slot retires nothing";
    ring.hold(slot, a);
    EXPECT_EQ(ring.getFreeSlots(), 4u) << "the same object again retires nothing";
    ring.hold(slot, std::move(b));
    EXPECT_EQ(ring.getFreeSlots(), 3u);
    EXPECT_EQ(slot.get(), wb.lock().get());

    // Drops the test's own reference, so that the ring's is the last one and release decides when
    // the object dies.
    a.reset();
    EXPECT_FALSE(wa.expired()) << "the replaced object waits in the ring";
    EXPECT_EQ(ring.release(), 1u);
    EXPECT_TRUE(wa.expired());
    EXPECT_EQ(ring.getFreeSlots(), 4u);
}

TEST(RetireRing, AFullRingTakesNothingAndLeavesTheObject)
{
    RetireRing<2> ring;
    std::vector<std::shared_ptr<int>> objects;
    for (int i = 0; i < 3; ++i)
        objects.push_back(std::make_shared<int>(i));
    EXPECT_TRUE(ring.retire(objects[0]));
    EXPECT_TRUE(ring.retire(objects[1]));
    EXPECT_EQ(ring.getFreeSlots(), 0u);
    EXPECT_FALSE(ring.retire(objects[2]));
    ASSERT_NE(objects[2], nullptr) << "a refused object stays with its owner";
    EXPECT_EQ(*objects[2], 2);
    EXPECT_EQ(ring.release(), 2u);
    EXPECT_TRUE(ring.retire(objects[2])) << "room again after a release";
    EXPECT_EQ(objects[2], nullptr);
}

// A producer thread holds a new object per step while the consumer (this thread) releases:
// every replaced object is destroyed on the consumer, none on the producer.
TEST(RetireRing, ConcurrencyObjectsDieOnTheConsumerThread)
{
    RetireRing<8> ring;
    // Declared before the objects that point to it, so it is destroyed after them.
    std::atomic<int> wrong{0};
    const auto consumer = std::this_thread::get_id();
    constexpr int kSteps = 20000;
    // Made ahead on this thread, so that the producer neither allocates nor frees.
    std::vector<std::shared_ptr<Tracked>> fresh;
    for (int i = 0; i < kSteps; ++i)
        fresh.push_back(std::make_shared<Tracked>(&wrong, consumer));
    std::atomic<bool> done{false};
    std::shared_ptr<Tracked> slot;
    std::thread producer([&] {
        for (int i = 0; i < kSteps;)
        {
            // Only this thread fills the ring, so a free slot seen here is still free when hold
            // runs.
            if (ring.getFreeSlots() == 0)
            {
                std::this_thread::yield();
                continue;
            }
            // Moving leaves no reference in the vector; otherwise release would not be what
            // destroys the object.
            ring.hold(slot, std::move(fresh[size_t(i)]));
            ++i;
        }
        done = true;
    });
    size_t released = 0;
    while (!done.load())
        released += ring.release();
    producer.join();
    // The loop can see done before it has collected the last retired objects, so one more release
    // after the join takes the rest.
    released += ring.release();
    // The first hold meets an empty slot and retires nothing: 20000 steps give 19999 releases.
    EXPECT_EQ(released, size_t(kSteps - 1));
    EXPECT_EQ(wrong.load(), 0);
    // The last object was never replaced, so it dies here, on the consumer thread.
    slot.reset();
    EXPECT_EQ(wrong.load(), 0);
}
