#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace dorvik
{

// A pool of a fixed number of threads that runs an indexed job: run(job, count) calls
// job(item, thread) once for every item 0 .. count - 1 and returns when all calls have
// returned. The caller takes part as thread 0; workers are threads 1 .. numThreads - 1.
// With one thread every item runs on the caller, in item order, and the pool is not
// touched, so any number of threads may run on a one-thread pool at the same time.
// With workers, runs are serialised: a second run or post waits for the previous one.
class ParallelPool
{
public:
    // Non-owning reference to a callable taking (int item, int thread). Binding it does
    // not allocate; the callable must outlive the call that receives the reference.
    class JobRef
    {
    public:
        template <class F, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, JobRef> &&
                                                !std::is_function_v<std::remove_reference_t<F>> &&
                                                std::is_invocable_v<F&, int, int>,
                                            int> = 0>
        JobRef(F&& f) noexcept
            : object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
              call([](void* o, int item, int thread) { (*static_cast<std::remove_reference_t<F>*>(o))(item, thread); })
        {}
        JobRef(void (*f)(int, int)) noexcept
            : object(reinterpret_cast<void*>(f)),
              call([](void* o, int item, int thread) { reinterpret_cast<void (*)(int, int)>(o)(item, thread); })
        {}

        void operator()(int item, int thread) const { call(object, item, thread); }

    private:
        void* object;
        void (*call)(void*, int, int);
    };

    explicit ParallelPool(int numThreads = 1, std::function<void(int)> threadInit = {},
                          std::function<void(int, int)> afterItem = {});
    ~ParallelPool();
    ParallelPool(const ParallelPool&) = delete;
    ParallelPool& operator=(const ParallelPool&) = delete;

    // n = 0 takes std::thread::hardware_concurrency() (at least 1); n < 0 throws
    // std::invalid_argument. Waits for a run in progress, joins surplus workers and
    // starts missing ones (each calls threadInit(its thread number) first).
    void setNumThreads(int n, std::function<void(int)> threadInit = {});
    int getNumThreads() const { return numThreads.load(std::memory_order_relaxed); }
    // The most threads any pool of the process has had so far (at least 1): what objects
    // sized for every pool reserve per-thread state for.
    static int largestNumThreads() { return largest.load(std::memory_order_relaxed); }

    // Calls job(item, thread) for items 0 .. count - 1; returns when all have returned.
    // Allocates nothing. On a one-thread pool an exception from the job propagates at
    // once; jobs run on a pool with workers must not throw.
    void run(JobRef job, int count);

    // Publishes a run for the workers alone and returns at once; the thread finishing the
    // last item then calls completion. On a one-thread pool the items and then the
    // completion run inline before post returns.
    void post(std::function<void(int, int)> job, int count, std::function<void()> completion);

private:
    void publish(JobRef job, int count, std::function<void()> completion);
    void workLoop(int thread, std::uint32_t generation, JobRef job, int count);
    void workerMain(int index, std::uint32_t seen, std::function<void(int)> threadInit);

    static std::atomic<int> largest;
    std::atomic<int> numThreads{0};
    std::atomic<int> done{0};
    std::condition_variable workCv;
    std::mutex workMutex;
    std::condition_variable finishCv;
    int count = 0;
    // Claim ticket: generation in the high 32 bits, next unclaimed item in the low 32.
    std::atomic<std::uint64_t> next{0};
    std::uint32_t generation = 0;
    std::uint32_t completedGeneration = 0;
    bool busy = false;
    JobRef job{[](int, int) {}};
    std::function<void(int, int)> postedJob;
    std::function<void(int, int)> afterItem;
    std::function<void()> completion;
    std::vector<std::thread> workers;
};

// The process-wide pool (one thread) on which every transform runs by default.
extern ParallelPool processPool;

} // namespace dorvik
