// The thread of a take's record step, against programs that keep the processor busy.
#include "app/document/RecordThread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <utility>
#include <vector>

using dorvik::RecordThread;

namespace
{
int64_t threadCpuNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs the calling thread, and the threads it starts, on one processor of its set while it lives.
class OneProcessor
{
public:
    OneProcessor()
    {
        if (sched_getaffinity(0, sizeof saved, &saved) != 0)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved))
            {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                pinned = sched_setaffinity(0, sizeof one, &one) == 0;
                return;
            }
    }
    ~OneProcessor()
    {
        if (pinned)
            sched_setaffinity(0, sizeof saved, &saved);
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;
    bool pinned = false;

private:
    cpu_set_t saved{};
};
} // namespace

// A take's step needs a share of a core every period (here 8 ms of processor time per 20 ms, as
// a step that beams and writes output 2 needs on a slow machine). Three busy threads at the
// normal priority on the same processor leave a thread of normal priority a quarter of it: the
// step falls behind without end, as takes on a loaded machine lost audio once the rings were
// overrun. The record thread keeps the beat. What this cannot tell apart: real-time threads of
// other programs that take over half of the processor it runs on.
TEST(RecordThread, BusyProgramsAtTheNormalPriorityDoNotHoldTheStepBack)
{
    OneProcessor one;
    ASSERT_TRUE(one.pinned);
    std::atomic<bool> busy{true};
    std::vector<std::thread> hogs;
    for (int i = 0; i < 3; ++i)
        hogs.emplace_back([&] {
            while (busy.load(std::memory_order_relaxed))
            {}
        });

    constexpr auto period = std::chrono::milliseconds(20);
    constexpr int64_t work = 8000000; // ns of processor time per step
    std::atomic<int> steps{0};
    RecordThread thread;
    thread.start(
        [&] {
            const int64_t until = threadCpuNanoseconds() + work;
            while (threadCpuNanoseconds() < until)
            {}
            steps.fetch_add(1);
            return true;
        },
        period);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int done = steps.load();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    thread.stop();
    busy.store(false);
    for (auto& h : hogs)
        h.join();

    const RecordThread::Scheduling got = thread.getScheduling();
    if (got == RecordThread::Scheduling::normal)
        GTEST_SKIP() << "this user may not raise a thread's priority";
    const double periods = elapsed / std::chrono::duration<double>(period).count();
    std::printf("%d steps in %.0f periods\n", done, periods);
    // At the normal priority about 62 of 100; kept: all but a few.
    EXPECT_GE(double(done), 0.85 * periods);
}

// The step's thread ranks below the audio thread it is given: real-time below a real-time one,
// the normal priority beside one that is not real-time (a server run without real-time
// scheduling), real-time when none is known.
TEST(RecordThread, NeverRanksAboveTheAudioThread)
{
    struct Row
    {
        const char* name;
        int audioPolicy; // -1: no audio thread known
        RecordThread::Scheduling expected;
    };
    // Whether this user may use real-time scheduling at all.
    bool mayRealtime = false;
    std::thread([&] {
        sched_param p{};
        p.sched_priority = sched_get_priority_min(SCHED_FIFO);
        mayRealtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }).join();
    for (const Row& row : {Row{"no audio thread", -1, RecordThread::Scheduling::realtime},
                           Row{"a normal audio thread", SCHED_OTHER, RecordThread::Scheduling::normal},
                           Row{"a real-time audio thread", SCHED_FIFO, RecordThread::Scheduling::realtime}})
    {
        SCOPED_TRACE(row.name);
        // The audio thread stands by while the record thread starts.
        std::promise<int> id;
        std::promise<void> done;
        std::thread audio;
        int audioId = 0;
        if (row.audioPolicy >= 0)
        {
            audio = std::thread([&, policy = row.audioPolicy] {
                sched_param p{};
                p.sched_priority = policy == SCHED_FIFO ? 5 : 0;
                const bool set = pthread_setschedparam(pthread_self(), policy, &p) == 0;
                id.set_value(set ? int(syscall(SYS_gettid)) : 0);
                done.get_future().wait();
            });
            audioId = id.get_future().get();
        }
        RecordThread thread;
        std::promise<void> stepped;
        bool first = true;
        thread.start(
            [&] {
                if (std::exchange(first, false))
                    stepped.set_value();
                return true;
            },
            std::chrono::milliseconds(5), audioId);
        stepped.get_future().wait();
        const RecordThread::Scheduling got = thread.getScheduling();
        thread.stop();
        if (audio.joinable())
        {
            done.set_value();
            audio.join();
        }
        if (row.expected == RecordThread::Scheduling::realtime && !mayRealtime)
            EXPECT_NE(got, RecordThread::Scheduling::realtime) << "without the right to real-time scheduling";
        else
            EXPECT_EQ(got, row.expected);
    }
}
