#include "app/document/RecordThread.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace dorvik
{

namespace
{
// Raises the calling thread's priority as far as the system lets it, below audioThread (see
// Scheduling).
RecordThread::Scheduling raiseCurrentThread([[maybe_unused]] int audioThread)
{
#if defined(_WIN32)
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST) ? RecordThread::Scheduling::raised :
                                                                            RecordThread::Scheduling::normal;
#else
    sched_param rt{};
    rt.sched_priority = sched_get_priority_min(SCHED_FIFO);
    bool below = true;
#if defined(__linux__)
    // A thread that has ended since answers nothing: no rank to keep.
    sched_param audio{};
    if (audioThread > 0 && sched_getparam(audioThread, &audio) == 0)
    {
        const int policy = sched_getscheduler(audioThread);
        below = (policy == SCHED_FIFO || policy == SCHED_RR) && audio.sched_priority > rt.sched_priority;
    }
#endif
    if (!below)
        return RecordThread::Scheduling::normal;
    if (rt.sched_priority >= 0 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0)
        return RecordThread::Scheduling::realtime;
#if defined(__linux__)
    // Linux keeps a nice level per thread.
    if (setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), -10) == 0)
        return RecordThread::Scheduling::raised;
#endif
    return RecordThread::Scheduling::normal;
#endif
}
} // namespace

void RecordThread::start(std::function<bool()> step, std::chrono::milliseconds period, int audioThread)
{
    if (thread.joinable())
        return;
    stopping = false;
    scheduling.store(Scheduling::unknown);
    thread = std::thread([this, step = std::move(step), period, audioThread] {
        scheduling.store(raiseCurrentThread(audioThread));
        auto next = std::chrono::steady_clock::now();
        for (;;)
        {
            if (!step())
                return;
            next += period;
            const auto now = std::chrono::steady_clock::now();
            // After a late step the next one follows at once, then the beat resumes from now.
            if (next < now)
                next = now;
            std::unique_lock<std::mutex> lock(mutex);
            if (wake.wait_until(lock, next, [this] { return stopping; }))
                return;
        }
    });
}

void RecordThread::stop()
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

} // namespace dorvik
