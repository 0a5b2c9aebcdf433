/*
 * Checks a thread pool that hands out item numbers 0 to count - 1 together with the number of the
 * thread doing the work. Two ways in are covered: run blocks its caller until the items are
 * finished, while post takes a completion callback and, with several threads, leaves the work to
 * the workers. With one thread both execute inline, so those tests use plain variables. The
 * multi-threaded tests share state through atomics or a mutex, apart from one deliberately plain
 * vector.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fft/ParallelPool.h"

using dorvik::ParallelPool;

TEST(ParallelPool, OneThreadRunsInlineInOrder)
{
    std::vector<std::pair<int, int>> seen;
    int after = 0, inits = 0;
    // The thread init has already run for thread 0 when the constructor returns, which is why
    // inits is checked before the first run.
    ParallelPool pool(
        1,
        [&](int t) {
            EXPECT_EQ(t, 0);
            ++inits;
        },
        [&](int, int) { ++after; });
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(pool.getNumThreads(), 1);
    const auto caller = std::this_thread::get_id();
    pool.run(
        [&](int item, int thread) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            seen.emplace_back(item, thread);
        },
        5);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}));
    // With a single thread the inline path does not call the afterItem callback, unlike the
    // four-thread test below.
    EXPECT_EQ(after, 0);
    // A zero or negative count returns without calling the job.
    pool.run([&](int, int) { FAIL(); }, 0);
    pool.run([&](int, int) { FAIL(); }, -3);
}

TEST(ParallelPool, OneThreadPropagatesExceptions)
{
    int calls = 0;
    EXPECT_THROW(dorvik::processPool.run(
                     [&](int item, int) {
                         ++calls;
                         if (item == 1)
                             throw std::runtime_error("x");
                     },
                     5),
                 std::runtime_error);
    // Items 0 and 1 were entered and the throw from item 1 stopped the loop, so items 2 to 4 never
    // started.
    EXPECT_EQ(calls, 2);
}

TEST(ParallelPool, PostOnOneThreadRunsInlineThenCompletes)
{
    ParallelPool pool(1);
    std::vector<int> order;
    // The -1 marks the completion callback. It has to come last, and it is there as soon as post
    // returns because nothing was handed to another thread.
    pool.post([&](int item, int) { order.push_back(item); }, 3, [&] { order.push_back(-1); });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, -1}));
}

TEST(ParallelPool, ThreadCounts)
{
    ParallelPool pool(1);
    pool.setNumThreads(0);
    // hardware_concurrency may return 0 when the count is unknown, so the expected value is held
    // to at least 1.
    const int hw = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(pool.getNumThreads(), hw);
    pool.setNumThreads(2);
    EXPECT_EQ(pool.getNumThreads(), 2);
    EXPECT_THROW(pool.setNumThreads(-1), std::invalid_argument);
}

// Many short runs back to back, with afterItem and thread inits: every item exactly once
// per run, thread numbers in range, and run returns only after the last job returned.
// Meaningful under ThreadSanitizer (DORVIK_TSAN).
TEST(ParallelPool, WorkersRunEveryItemOnceAndRunWaitsForAll)
{
    // Inits can run on several workers at once, and std::set does not allow concurrent inserts.
    std::mutex initMutex;
    std::set<int> inits;
    std::atomic<int> afterCalls{0};
    {
        ParallelPool pool(
            4,
            [&](int t) {
                std::lock_guard<std::mutex> l(initMutex);
                inits.insert(t);
            },
            [&](int, int) { ++afterCalls; });
        EXPECT_EQ(pool.getNumThreads(), 4);
        std::vector<int> hits(100);
        std::atomic<int> running{0};
        long total = 0;
        for (int rep = 0; rep < 300; ++rep)
        {
            // Counts cycle through 1 to 100 three times in 300 reps, so runs with fewer items than
            // threads are covered too.
            const int count = 1 + rep % 100;
            std::vector<std::atomic<int>> counts(count);
            pool.run(
                [&](int item, int thread) {
                    ++running;
                    EXPECT_GE(thread, 0);
                    EXPECT_LT(thread, 4);
                    ++hits[item]; // a plain write, read by the caller after run: races show up under TSan
                    counts[item].fetch_add(1);
                    // Yielding on items 0, 17, 34 and so on varies how the threads interleave.
                    if (item % 17 == 0)
                        std::this_thread::yield();
                    --running;
                },
                count);
            EXPECT_EQ(running.load(), 0) << "run returned while a job still ran";
            for (auto& c : counts)
                ASSERT_EQ(c.load(), 1) << "rep " << rep;
            total += count;
        }
        // Read while the pool is still alive: run must have waited for the afterItem calls as well
        // as the jobs. The total is 3 * 5050 = 15150.
        EXPECT_EQ(afterCalls.load(), total);
        // Item i ran in the reps whose count exceeds i: 100 - i of every 100.
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(hits[size_t(i)], 3 * (100 - i)) << "item " << i;
    }
    std::lock_guard<std::mutex> l(initMutex);
    EXPECT_EQ(inits, (std::set<int>{0, 1, 2, 3}));
}

TEST(ParallelPool, PostRunsOnWorkersAndCompletesOnce)
{
    ParallelPool pool(3);
    for (int rep = 0; rep < 50; ++rep)
    {
        std::atomic<int> items{0}, completions{0};
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        const auto caller = std::this_thread::get_id();
        pool.post(
            [&](int, int thread) {
                // Number 0 stands for the calling thread, which takes no part in posted work, so
                // items see thread 1 or 2.
                EXPECT_NE(thread, 0);
                EXPECT_NE(std::this_thread::get_id(), caller);
                ++items;
            },
            20,
            [&] {
                ++completions;
                // Notifying with the lock held keeps the waiter from leaving this iteration and
                // destroying cv while notify_all is still using it.
                std::lock_guard<std::mutex> l(m);
                done = true;
                cv.notify_all();
            });
        std::unique_lock<std::mutex> l(m);
        // The time limit turns a lost completion into a failure instead of a hang.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return done; }));
        EXPECT_EQ(items.load(), 20);
        EXPECT_EQ(completions.load(), 1);
    }
    // A run right after a post waits for it and then runs on its own.
    std::atomic<int> n{0};
    // An empty completion callback is accepted.
    pool.post([&](int, int) { ++n; }, 10, {});
    pool.run([&](int, int) { ++n; }, 10);
    EXPECT_EQ(n.load(), 20);
}

TEST(ParallelPool, ShrinkAndDestroyJoinWorkers)
{
    auto pool = std::make_unique<ParallelPool>(6);
    std::atomic<int> n{0};
    pool->run([&](int, int) { ++n; }, 50);
    pool->setNumThreads(2);
    std::set<int> threads;
    std::mutex m;
    pool->run(
        [&](int, int t) {
            std::lock_guard<std::mutex> l(m);
            threads.insert(t);
            ++n;
        },
        200);
    for (int t : threads)
        EXPECT_LT(t, 2);
    // Destroying the pool here, before n and the mutex go out of scope, must join the remaining
    // workers. The total is 50 + 200 items.
    pool.reset();
    EXPECT_EQ(n.load(), 250);
}
