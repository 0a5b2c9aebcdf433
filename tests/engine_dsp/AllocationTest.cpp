// The processing calls of the stages allocate nothing once set up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/OutputFilter.h"
#include "engine/ToneCanceller.h"
#include "fft/ParallelPool.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
} // namespace

void* operator new(std::size_t n)
{
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a)
{
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t al = std::size_t(a);
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace dorvik;

TEST(Allocation, ProcessingAllocatesNothing)
{
    const int C = 84, T = 199;
    const float rs = float(40202.0 * 2 * M_PI / 346.12921);
    for (int os : {1, 2}) {
        std::vector<float> coeffs(size_t(T) * 3 * C, 0.0f);
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < C; ++c) coeffs[(size_t(99 - b) * 3 + size_t(b)) * C + size_t(c)] = 0.01f;
        float temperature = 25;
        auto in = std::make_shared<MetaFilterIn>(96000.0f, 1045, 8, C, &temperature, T, rs);
        MicFilterOut f(in);
        f.setupFromTaps(T, 3, C, coeffs.data(), rs, {true, false, false}, 80, 120, 4, 8000, 2, 1, os);
        ToneCanceller tc(3, 96000 * os);
        std::vector<float> x(size_t(1045) * C, 0.01f), out(size_t(1061) * 3 * 2 * size_t(os));
        counting = true;
        for (int step = 0; step < 200; ++step) {
            temperature = 25 + float(step % 7);
            in->proc(x.data(), 1024 + step % 21, processPool);
            f.setSpeedFactor(f.currentSpeedFactor());
            int n = f.getNframes();
            f.proc(out.data(), n, processPool);
            tc.process(out.data(), n * os);
        }
        counting = false;
        EXPECT_EQ(allocations.load(), 0) << os;
        allocations = 0;
    }
}
