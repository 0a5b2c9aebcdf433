/*
 * Runs the numbered items of one job at a time on a set of threads that sleep between runs.
 * publish() records a job under the mutex and gives it a new generation number; threads then claim
 * items without the lock from a counter tagged with that generation. The thread that finishes the
 * last item marks the pool idle, wakes the waiters and calls the completion callback. run() works
 * along as thread 0 and waits, while post() leaves the items to the workers.
 */
#include "fft/ParallelPool.h"

#include <stdexcept>

namespace dorvik
{

std::atomic<int> ParallelPool::largest{1};
ParallelPool processPool;

ParallelPool::ParallelPool(int n, std::function<void(int)> threadInit, std::function<void(int, int)> after)
    : afterItem(std::move(after))
{
    numThreads.store(1, std::memory_order_relaxed);
    // Index 0 stands for the calling thread, which gets its init here; worker i runs its own as i
    // + 1.
    if (threadInit)
        threadInit(0);
    setNumThreads(n, std::move(threadInit));
}

ParallelPool::~ParallelPool()
{
    setNumThreads(1, {});
}

void ParallelPool::setNumThreads(int n, std::function<void(int)> threadInit)
{
    if (n < 0)
        throw std::invalid_argument("ParallelPool: negative thread count");
    if (n == 0)
        n = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // the stored value is at least n.
    for (int seen = largest.load(std::memory_order_relaxed);
         seen < n && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed);)
    {}
    std::uint32_t current;
    {
        std::unique_lock<std::mutex> lock(workMutex);
        // The count changes only between runs, so no worker is told to leave while items are
        // outstanding.
        finishCv.wait(lock, [this] { return !busy; });
        numThreads.store(n, std::memory_order_relaxed);
        current = generation;
    }
    workCv.notify_all();
    const size_t keep = static_cast<size_t>(n - 1);
    // Going from 4 threads to 2 gives keep = 1: workers 1 and 2 see the new count, return and are
    // joined. Destroying a thread that was not joined would terminate the program.
    for (size_t i = keep; i < workers.size(); ++i)
        workers[i].join();
    if (workers.size() > keep)
        workers.resize(keep);
    while (workers.size() < keep)
    {
        const int index = static_cast<int>(workers.size());
        workers.emplace_back(&ParallelPool::workerMain, this, index, current, threadInit);
    }
}

void ParallelPool::publish(JobRef j, int c, std::function<void()> onDone)
{
    std::unique_lock<std::mutex> lock(workMutex);
    finishCv.wait(lock, [this] { return !busy; });
    busy = true;
    job = j;
    count = c;
    completion = std::move(onDone);
    done.store(0);
    ++generation;
    // Stored last, since this opens the run to claims. The high half holds the generation and the
    // low half the next item.
    next.store(static_cast<std::uint64_t>(generation) << 32);
}

void ParallelPool::run(JobRef j, int c)
{
    if (numThreads.load(std::memory_order_relaxed) <= 1)
    {
        for (int item = 0; item < c; ++item)
            j(item, 0);
        return;
    }
    if (c <= 0)
        return;
    publish(j, c, {});
    std::uint32_t mine;
    {
        std::lock_guard<std::mutex> lock(workMutex);
        mine = generation;
    }
    workCv.notify_all();
    workLoop(0, mine, j, c);
    std::unique_lock<std::mutex> lock(workMutex);
    // The caller's loop can end while workers still run claimed items, so it waits for the
    // generation. The signed difference survives wraparound: completed 0 and mine 0xffffffff
    // differ by 1, which counts as done.
    finishCv.wait(lock, [&] { return static_cast<std::int32_t>(completedGeneration - mine) >= 0; });
}

void ParallelPool::post(std::function<void(int, int)> j, int c, std::function<void()> onDone)
{
    if (numThreads.load(std::memory_order_relaxed) <= 1)
    {
        for (int item = 0; item < c; ++item)
            j(item, 0);
        if (onDone)
            onDone();
        return;
    }
    // Without items no thread would ever finish a last one, so the callback is made here.
    if (c <= 0)
    {
        if (onDone)
            onDone();
        return;
    }
    {
        // The posted job is owned by the pool until the run has completed.
        std::unique_lock<std::mutex> lock(workMutex);
        finishCv.wait(lock, [this] { return !busy; });
        postedJob = std::move(j);
    }
    publish(JobRef(postedJob), c, std::move(onDone));
    workCv.notify_all();
}

void ParallelPool::workLoop(int thread, std::uint32_t gen, JobRef j, int c)
{
    const std::uint64_t genBits = static_cast<std::uint64_t>(gen) << 32;
    for (;;)
    {
        // Claim an item of this run only: a ticket of another generation is left alone,
        // so a late worker never takes (or consumes) an item of the next run.
        std::uint64_t ticket = next.load();
        int item;
        do
        {
            if ((ticket & ~0xffffffffull) != genBits)
                return;
            item = static_cast<int>(ticket & 0xffffffffu);
            // Returning before the increment keeps the low half from passing c, so it cannot carry
            // into the generation.
            if (item >= c)
                return;
        } while (!next.compare_exchange_weak(ticket, ticket + 1));
        j(item, thread);
        if (afterItem)
            afterItem(item, thread);
        // Exactly one thread sees the count reach c, and it alone closes the run.
        if (done.fetch_add(1) + 1 == c)
        {
            std::function<void()> onDone;
            {
                std::lock_guard<std::mutex> lock(workMutex);
                // Moved out under the lock because the next publish may overwrite it as soon as
                // busy is false. Calling it after unlocking lets it start another run, and it may
                // overlap that run.
                onDone = std::move(completion);
                completion = nullptr;
                completedGeneration = gen;
                busy = false;
            }
            finishCv.notify_all();
            if (onDone)
                onDone();
            return;
        }
    }
}

// seen: the last generation published before the worker was started; every later one
// (possibly published before the thread gets going) is joined.
void ParallelPool::workerMain(int index, std::uint32_t seen, std::function<void(int)> threadInit)
{
    if (threadInit)
        threadInit(index + 1);
    std::unique_lock<std::mutex> lock(workMutex);
    for (;;)
    {
        workCv.wait(lock, [&] {
            // busy is tested too, so a worker that wakes after the run has ended does not pick up
            // a finished job.
            return index >= numThreads.load(std::memory_order_relaxed) - 1 || (busy && generation != seen);
        });
        if (index >= numThreads.load(std::memory_order_relaxed) - 1)
            return;
        seen = generation;
        // Copied under the lock, because a late worker may still be using them when the next run
        // is published.
        const JobRef j = job;
        const int c = count;
        lock.unlock();
        workLoop(index + 1, seen, j, c);
        lock.lock();
    }
}

} // namespace dorvik
