#include "fft/FFT.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fft/FftPlan.h"

namespace dorvik
{

namespace
{

void checkDimensions(int size, int numChannels)
{
    if (size < 0 || numChannels < 0)
        throw std::invalid_argument("FFT: negative size or channel count");
    if (static_cast<std::int64_t>(size) * numChannels >= (std::int64_t{1} << 31))
        throw std::invalid_argument("FFT: size x channels must stay below 2^31");
}

// The all-channel kind for objects of at most one channel, else a plan of dimensions only.
int allPlanLanes(int numChannels)
{
    return numChannels <= 1 ? FftPlan::allChannels : 0;
}

} // namespace

FFT::FFT(int size, int numChannels)
{
    checkDimensions(size, numChannels);
    // The all-channel plan serves objects of at most one channel; otherwise it only
    // holds the dimensions.
    plans1.push_back(std::make_unique<FftPlan>(size, numChannels, 1));
    plans4.push_back(std::make_unique<FftPlan>(size, numChannels, 4));
    plans8.push_back(std::make_unique<FftPlan>(size, numChannels, 8));
    plans16.push_back(std::make_unique<FftPlan>(size, numChannels, 0));
    allPlan = std::make_unique<FftPlan>(size, numChannels, allPlanLanes(numChannels));
}

FFT::~FFT()
{
    plans16.clear();
    plans8.clear();
    plans4.clear();
    plans1.clear();
    allPlan.reset();
}

FFT::FFT(const FFT& other) : FFT(other.getSize(), other.getNumChannels()) {}

FFT& FFT::operator=(const FFT& other)
{
    if (this != &other)
    {
        FFT copy(other);
        *this = std::move(copy);
    }
    return *this;
}

FFT::FFT(FFT&&) noexcept = default;
FFT& FFT::operator=(FFT&&) noexcept = default;

int FFT::getSize() const
{
    return allPlan ? allPlan->getSize() : 0;
}
int FFT::getNumChannels() const
{
    return allPlan ? allPlan->getNumChannels() : 0;
}

void FFT::resize(int size, int numChannels)
{
    if (!allPlan)
        *this = FFT(0, 1); // a moved-from object
    checkDimensions(size, numChannels);
    const int c = numChannels == 0 ? getNumChannels() : numChannels;
    if (size == getSize() && c == getNumChannels())
        return;
    checkDimensions(size, c);
    try
    {
        // A plan of a different kind is needed when the channel count crosses 1.
        const int allLanes = allPlanLanes(c);
        if (allLanes != allPlan->getLanes())
            allPlan = std::make_unique<FftPlan>(size, c, allLanes);
        else
            allPlan->resize(size, c);
        for (size_t i = 0; i < plans1.size(); ++i)
        {
            plans1[i]->resize(size, c);
            plans4[i]->resize(size, c);
            plans8[i]->resize(size, c);
            plans16[i]->resize(size, c);
        }
    }
    catch (...)
    {
        // Never keep plans of different dimensions: fall back to an empty object of the
        // requested channel count, which a later resize re-plans.
        allPlan->resize(0, c);
        for (size_t i = 0; i < plans1.size(); ++i)
        {
            plans1[i]->resize(0, c);
            plans4[i]->resize(0, c);
            plans8[i]->resize(0, c);
            plans16[i]->resize(0, c);
        }
        throw;
    }
}

void FFT::setNumChannels(int numChannels)
{
    resize(getSize(), numChannels);
}

void FFT::reservePlans(int numThreads)
{
    if (allPlan && !plans1.empty())
    {
        growPlans(numThreads);
        makeWidePlans();
    }
    fixedPlans = true;
}

// The 16-lane plans get their buffers with the first transform (or reservePlans), where the
// kernels have 16-lane groups and the channels fill at least two 8-lane groups.
void FFT::makeWidePlans()
{
    const int C = getNumChannels();
    if (!fftk::kernels().forwardPadded16 || C % 8 != 0 || C < 16 || plans16.front()->getLanes() == 16)
        return;
    for (auto& p : plans16)
        p = std::make_unique<FftPlan>(getSize(), C, 16);
}

void FFT::growPlans(int numThreads)
{
    while (static_cast<int>(plans1.size()) < numThreads)
    {
        // Copies of the first plans: same dimensions, fresh buffers.
        auto p1 = std::make_unique<FftPlan>(*plans1.front());
        auto p4 = std::make_unique<FftPlan>(*plans4.front());
        auto p8 = std::make_unique<FftPlan>(*plans8.front());
        auto p16 = std::make_unique<FftPlan>(*plans16.front());
        plans1.push_back(std::move(p1));
        plans4.push_back(std::move(p4));
        plans8.push_back(std::move(p8));
        plans16.push_back(std::move(p16));
    }
}

// Runs task(group, plan) for groups 0 .. count - 1 on the pool, plan the running thread's.
// A pool of more threads than plans (one made after reservePlans) runs them on one item per
// plan instead, item p taking every P-th group from p with plan p, so that nothing is
// allocated.
template <class Task>
void FFT::runGroups(ParallelPool& pool, int count, Task&& task)
{
    const int P = static_cast<int>(plans1.size());
    if (pool.getNumThreads() <= P)
    {
        pool.run([&](int t, int thread) { task(t, thread); }, count);
        return;
    }
    pool.run(
        [&](int p, int) {
            for (int t = p; t < count; t += P)
                task(t, p);
        },
        std::min(P, count));
}

// Runs job(plan, first channel, width) on the pool for every lane group: groups of 8
// channels while the buffers are 32-byte aligned, then of 4 while 16-byte aligned, then
// single channels. address is the buffers' addresses or-ed together.
template <class Job>
void FFT::forLaneGroups(std::uintptr_t address, ParallelPool& pool, Job&& job)
{
    const int C = getNumChannels();
    const int d = (address % 32 == 0 && C % 8 == 0) ? C / 8 : 0;
    const int e = (address % 16 == 0 && C % 4 == 0) ? (C - 8 * d) / 4 : 0;
    const int f = C - 8 * d - 4 * e;
    runGroups(pool, d + e + f, [&](int t, int plan) {
        if (t < d)
            job(*plans8[size_t(plan)], 8 * t, 8);
        else if (t < d + e)
            job(*plans4[size_t(plan)], 8 * d + 4 * (t - d), 4);
        else
            job(*plans1[size_t(plan)], 8 * d + 4 * e + (t - d - e), 1);
    });
}

template <bool inv, bool complex, class In, class Out>
void FFT::fn(const In* in, Out* out, ParallelPool& pool)
{
    if (!allPlan || getSize() == 0)
        return;
    const auto run = [](const FftPlan& plan, const In* i, Out* o) {
        if constexpr (!inv && complex)
            plan.forwardToComplex(i, o);
        else if constexpr (inv && complex)
            plan.inverseFromComplex(i, o);
        else if constexpr (!inv)
            plan.forwardPacked(i, o);
        else
            plan.inversePacked(i, o);
    };
    const int C = getNumChannels();
    if (C <= 1)
    {
        run(*allPlan, in, out);
        return;
    }
    const int threads = pool.getNumThreads();
    if (static_cast<int>(plans1.size()) < threads && !fixedPlans)
        growPlans(threads);
    makeWidePlans();

    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(in) | reinterpret_cast<std::uintptr_t>(out);
    const auto job = [&](const FftPlan& plan, int c0, int) { run(plan, in + c0, out + c0); };
    if constexpr (inv && complex)
        if (fftk::kernels().inverseComplex16 && wideGroups(address, pool, job))
            return;
    forLaneGroups(address, pool, job);
}

void FFT::forwardPadded(const float* in, int inStride, int channels, int first, int rows, std::complex<float>* out,
                        ParallelPool& pool)
{
    if (!allPlan || getSize() == 0)
        return;
    const int n = getSize();
    if (first < 0)
    {
        rows += first;
        if (rows > 0)
            in += static_cast<std::ptrdiff_t>(-first) * inStride;
        first = 0;
    }
    first = std::min(first, n);
    rows = std::max(0, std::min(rows, n - first));
    const int C = getNumChannels();
    channels = std::max(0, std::min(channels, C));
    const auto validOf = [&](int c0, int w) { return std::max(0, std::min(w, channels - c0)); };
    // Never offset the pointer of an empty block (it may be null).
    const auto srcOf = [&](int c0) { return rows > 0 ? in + std::min(c0, channels) : in; };
    if (C <= 1)
    {
        allPlan->forwardPadded(in, inStride, validOf(0, 1), first, rows, out);
        return;
    }
    const int threads = pool.getNumThreads();
    if (static_cast<int>(plans1.size()) < threads && !fixedPlans)
        growPlans(threads);
    makeWidePlans();

    // Every lane group reads a strip of each row, a strided walk that memory serves
    // slowly: bring the block into the cache with one sequential sweep of loads first.
    if (rows > 1 && channels > 8)
    {
        const char* p = reinterpret_cast<const char*>(in);
        const char* end =
            reinterpret_cast<const char*>(in + static_cast<std::ptrdiff_t>(rows - 1) * inStride + channels);
        // Four streams at once, a quarter of the block apart, keep more lines in flight.
        const std::ptrdiff_t quarter = (end - p) / 4 / 64 * 64;
        unsigned char t0 = 0, t1 = 0, t2 = 0, t3 = 0;
        for (const char* q = p; q < p + quarter; q += 64)
        {
            t0 ^= static_cast<unsigned char>(q[0]);
            t1 ^= static_cast<unsigned char>(q[quarter]);
            t2 ^= static_cast<unsigned char>(q[2 * quarter]);
            t3 ^= static_cast<unsigned char>(q[3 * quarter]);
        }
        unsigned char touch = static_cast<unsigned char>(t0 ^ t1 ^ t2 ^ t3);
        for (p += 4 * quarter; p < end; p += 64)
            touch ^= static_cast<unsigned char>(*p);
        asm volatile("" : : "r"(touch)); // keeps the loads
    }
    const auto job = [&](const FftPlan& plan, int c0, int width) {
        plan.forwardPadded(srcOf(c0), inStride, validOf(c0, width), first, rows, out + c0);
    };
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(out);
    if (fftk::kernels().forwardPadded16 && wideGroups(address, pool, job))
        return;
    forLaneGroups(address, pool, job);
}

// Runs job(plan, first channel, width) on groups of 16 lanes, and one of 8 for an odd count
// of 8-lane groups, where the buffers (address) are 32-byte aligned and the channels come in
// 8-lane groups, at least two; false (nothing run) otherwise.
template <class Job>
bool FFT::wideGroups(std::uintptr_t address, ParallelPool& pool, Job&& job)
{
    const int C = getNumChannels();
    if (address % 32 != 0 || C % 8 != 0 || C < 16 || plans16.front()->getLanes() != 16)
        return false;
    const int wide = C / 16;
    runGroups(pool, wide + (C % 16 != 0 ? 1 : 0), [&](int t, int plan) {
        if (t < wide)
            job(*plans16[size_t(plan)], 16 * t, 16);
        else
            job(*plans8[size_t(plan)], 16 * wide, 8);
    });
    return true;
}

void FFT::forward(const float* in, std::complex<float>* out, ParallelPool& pool)
{
    fn<false, true>(in, out, pool);
}
void FFT::inverse(const std::complex<float>* in, float* out, ParallelPool& pool)
{
    fn<true, true>(in, out, pool);
}
void FFT::forwardPacked(const float* in, float* out, ParallelPool& pool)
{
    fn<false, false>(in, out, pool);
}
void FFT::inversePacked(const float* in, float* out, ParallelPool& pool)
{
    fn<true, false>(in, out, pool);
}

int nextFftSize(int n)
{
    if (n < 2)
        return n;
    if (n > 2066242608)
        throw std::invalid_argument("nextFftSize: no 2-3-smooth int this large");
    for (std::int64_t m = n;; ++m)
    {
        std::int64_t r = m;
        while (r % 2 == 0)
            r /= 2;
        while (r % 3 == 0)
            r /= 3;
        if (r == 1)
            return static_cast<int>(m);
    }
}

} // namespace dorvik
