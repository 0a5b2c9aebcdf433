// The processing calls of the stages allocate nothing once set up.
#include "tests/engine_dsp/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "engine/dsp/OutputFilter.h"
#include "engine/dsp/ToneCanceller.h"
#include "fft/ParallelPool.h"

namespace
{
// Atomics because allocations arrive from any thread. Both are constant-initialised, so they are
// valid for the allocations made before main(), and updating them never allocates, which matters
// as count() runs inside malloc itself.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void count()
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

namespace alloccount
{
void start()
{
    // Reset before the flag goes up: the other way round, an allocation counted on another thread
    // in between would be wiped.
    allocations = 0;
    counting = true;
}
long stop()
{
    counting = false;
    return allocations.load();
}
} // namespace alloccount

// The malloc family, passed on to glibc's own entry points.
extern "C"
{
    // The replacements below must call these and not the public names, which would lead back into
    // the replacements without end.
    void* __libc_malloc(std::size_t);
    void* __libc_calloc(std::size_t, std::size_t);
    void* __libc_realloc(void*, std::size_t);
    void* __libc_memalign(std::size_t, std::size_t);
    void __libc_free(void*);

    void* malloc(std::size_t n)
    {
        count();
        return __libc_malloc(n);
    }
    void* calloc(std::size_t n, std::size_t size)
    {
        count();
        return __libc_calloc(n, size);
    }
    void* realloc(void* p, std::size_t n)
    {
        // One count per call, whether the block grows in place or moves.
        count();
        return __libc_realloc(p, n);
    }
    void* memalign(std::size_t alignment, std::size_t n)
    {
        count();
        return __libc_memalign(alignment, n);
    }
    void* aligned_alloc(std::size_t alignment, std::size_t n)
    {
        count();
        // Goes past the memalign above, which would count the same request a second time.
        return __libc_memalign(alignment, n);
    }
    int posix_memalign(void** p, std::size_t alignment, std::size_t n)
    {
        count();
        *p = __libc_memalign(alignment, n);
        return *p != nullptr ? 0 : 12; // ENOMEM
    }
    void free(void* p)
    {
        __libc_free(p);
    }
}

// operator new: counted here, its memory from the (counted) malloc family uncounted.
void* operator new(std::size_t n)
{
    // new[] needs no replacement: the library's default form calls this one, so an array counts
    // once too.
    count();
    // Zero bytes become one, since operator new must return a non-null pointer for an empty
    // request as well.
    if (void* p = __libc_malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a)
{
    count();
    const std::size_t al = std::size_t(a);
    // Rounds the size up to a multiple of the alignment: 100 bytes at alignment 64 give (100 + 63)
    // / 64 * 64 = 128.
    if (void* p = __libc_memalign(al, (n + al - 1) / al * al))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    count();
    return __libc_malloc(n ? n : 1);
}
// Each delete form goes to glibc's free, matching the __libc_ calls that the memory came from.
void operator delete(void* p, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    __libc_free(p);
}
void operator delete(void* p) noexcept
{
    __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    __libc_free(p);
}

// The counter sees what it must: operator new, new[], malloc, calloc, realloc, the aligned forms.
TEST(Allocation, TheCounterSeesEveryKindOfAllocation)
{
    alloccount::start();
    auto a = std::make_unique<int>(1);
    std::vector<float> b(10);
    void* c = std::malloc(16);
    void* d = std::calloc(4, 4);
    c = std::realloc(c, 4096);
    void* e = std::aligned_alloc(32, 64);
    void* f = nullptr;
    EXPECT_EQ(posix_memalign(&f, 64, 64), 0);
    // Taken before the frees and the final check, so that only the seven requests above are in it.
    const long n = alloccount::stop();
    std::free(c);
    std::free(d);
    std::free(e);
    std::free(f);
    EXPECT_EQ(n, 7);
}

using namespace dorvik;

// On the one-thread process pool and on pools of more threads than the machine has cores,
// made before the stages or only after them (a thread count changed while running).
TEST(Allocation, ProcessingAllocatesNothing)
{
    const int C = 84, T = 199;
    const float rs = float(40202.0 * 2 * M_PI / 346.12921);
    // hardware_concurrency() may return 0 when the count is unknown; the max() then still gives 4
    // threads. With 8 cores the rows use 11, 13 and 15.
    const int many = int(std::max(1u, std::thread::hardware_concurrency())) + 3;
    struct Row
    {
        int os, threads;
        bool poolAfter;
    };
    for (Row row : {Row{1, 1, false}, Row{2, 1, false}, Row{1, many, false}, Row{2, many, false},
                    Row{1, many + 2, true}, Row{2, many + 4, true}})
    {
        const int os = row.os;
        std::unique_ptr<ParallelPool> workers;
        if (!row.poolAfter)
            workers = std::make_unique<ParallelPool>(row.threads);
        // Laid out by tap, then beam, then capsule. Each beam has a single non-zero tap, the same
        // on all capsules: tap 99 for beam 0, 98 for beam 1, 97 for beam 2.
        std::vector<float> coeffs(size_t(T) * 3 * C, 0.0f);
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < C; ++c)
                coeffs[(size_t(99 - b) * 3 + size_t(b)) * C + size_t(c)] = 0.01f;
        float temperature = 25;
        auto in = std::make_shared<MetaFilterIn>(96000.0f, 1045, 8, C, &temperature, T, rs);
        MicFilterOut f(in);
        f.setupFromTaps(T, 3, C, coeffs.data(), rs, {true, false, false}, 80, 120, 4, 8000, 2, 1, os);
        ToneCanceller tc(3, 96000 * os);
        if (row.poolAfter)
            workers = std::make_unique<ParallelPool>(row.threads);
        ParallelPool& pool = row.threads > 1 ? *workers : processPool;
        // A 1 kHz tone on every capsule, a different phase on each.
        std::vector<float> x(size_t(1045) * C), out(size_t(1061) * 3 * 2 * size_t(os));
        for (size_t t = 0; t < 1045; ++t)
            for (size_t c = 0; c < size_t(C); ++c)
                x[t * size_t(C) + c] = 0.1f * std::sin(0.0654f * float(t) + 0.1f * float(c));
        double energy = 0;
        int frames = 0;
        // Stages, pool and buffers all exist by now; anything built after this line would count.
        alloccount::start();
        for (int step = 0; step < 200; ++step)
        {
            // The input stage holds a pointer to this variable, so the steps from 25 to 31 and
            // back happen under the count.
            temperature = 25 + float(step % 7);
            // Lengths run from 1024 to 1044 frames, within the 1045 that x holds.
            in->proc(x.data(), 1024 + step % 21, pool);
            f.setSpeedFactor(f.currentSpeedFactor());
            int n = f.getNframes();
            f.proc(out.data(), n, pool);
            tc.process(out.data(), n * os);
            frames += n;
            for (int i = 0; i < n * os * 3; ++i)
                energy += double(out[size_t(i)]) * out[size_t(i)];
        }
        // stop() is evaluated before a failure message is put together, so the message's own
        // strings stay out of the count.
        EXPECT_EQ(alloccount::stop(), 0) << "oversample " << os << ", threads " << row.threads
                                         << (row.poolAfter ? ", pool made after the stages" : "");
        // Guards against a pass with no work done: 206745 frames go in over the 200 steps, which
        // leaves 6745 for what the stages may still hold back. Frames are counted before
        // oversampling, so the bound is the same for both factors.
        EXPECT_GT(frames, 200 * 1000) << os;
        EXPECT_GT(energy, 0.0) << os;
    }
}
