#include "engine/dsp/InputStage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "data/catalogue/ConfigFile.h"
#include "fft/ParallelPool.h"

namespace dorvik
{

void* dsp::mapLargePages(size_t bytes, void*& mapping, size_t& mapped)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t page = size_t(2) << 20;
    if (bytes < page)
        return nullptr;
    // One page more than the table, so that the table can start on a page.
    const size_t rounded = (bytes + page - 1) / page * page;
    void* m = mmap(nullptr, rounded + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    mapping = m;
    mapped = rounded + page;
    char* base = static_cast<char*>(m);
    char* start = base + (page - reinterpret_cast<uintptr_t>(base) % page) % page;
    madvise(start, rounded, MADV_HUGEPAGE);
    return start;
#else
    (void)bytes, (void)mapping, (void)mapped;
    return nullptr;
#endif
}

void dsp::unmapLargePages(void* mapping, size_t mapped)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    munmap(mapping, mapped);
#else
    (void)mapping, (void)mapped;
#endif
}

int laneCount(int channels)
{
    if (channels <= 0)
        return 0;
    if (channels == 1)
        return 1;
    if (channels <= 4)
        return 4;
    return (channels + 7) / 8 * 8;
}

int reservedThreads()
{
    return std::max(int(std::max(1u, std::thread::hardware_concurrency())), ParallelPool::largestNumThreads());
}

float blockCost(int block, int g)
{
    float N = float(nextFftSize(block + g - 1));
    return (2 * N * std::log(N) + float(g) - 1) / float(block);
}

ConvMtxIn::ConvMtxIn() : fft_(0, 1) {}

void ConvMtxIn::configure(int block, int g, int channels, int ringFrames)
{
    nfft_ = nextFftSize(block + g - 1);
    hop_ = nfft_ - g + 1;
    block_ = block;
    g_ = g;
    channels_ = channels;
    lanes_ = laneCount(channels);
    fft_.resize(nfft_);
    fft_.resize(nfft_, std::max(lanes_, 1));
    width_ = int64_t(nfft_ / 2 + 1) * lanes_ + headerSlots;
    capacity_ = std::max(ringFrames, 0);
    const int64_t slots = capacity_ > 0 ? capacity_ + spareSlots : 0;
    ring_.resize(size_t(slots * width_), true); // streamed: a frame is written and read whole
    slotOf_.reset(capacity_ > 0 ? new std::atomic<int>[size_t(capacity_)] : nullptr);
    pins_.reset(slots > 0 ? new std::atomic<int>[size_t(slots)] : nullptr);
    for (int64_t i = 0; i < capacity_; ++i)
        slotOf_[size_t(i)].store(int(i));
    for (int64_t i = 0; i < slots; ++i)
        pins_[size_t(i)].store(0);
    for (int i = 0; i < spareSlots; ++i)
        free_[i] = int(capacity_) + i;
    target_ = 0;
    // Plans for every thread of any pool made so far (reservedThreads; a pool of more threads
    // made later shares them) and a first transform, so that proc allocates nothing.
    fft_.reservePlans(reservedThreads());
    if (capacity_ > 0 && lanes_ > 0)
        fft_.forwardPadded(nullptr, channels_, channels_, 0, 0, ring_.data() + headerSlots);
}

const std::complex<float>* ConvMtxIn::frameAt(int64_t p) const
{
    const int64_t w = getPosition();
    if (p < 0 || p >= w || p < w - capacity_ || capacity_ == 0)
        return nullptr;
    return ring_.data() + int64_t(slotOf_[size_t(p % capacity_)].load(std::memory_order_acquire)) * width_;
}

ConvMtxIn::Hold ConvMtxIn::hold(int64_t p) const
{
    for (;;)
    {
        const int64_t w = getPosition();
        if (p < 0 || p >= w || p < w - capacity_ || capacity_ == 0 || lanes_ == 0)
            return {};
        std::atomic<int>& entry = slotOf_[size_t(p % capacity_)];
        const int slot = entry.load();
        pins_[size_t(slot)].fetch_add(1);
        // Still the slot of position p after the pin: the writer has not retired it (it
        // swaps a slot out before it checks the slot's pins), so it stays as it is.
        if (entry.load() == slot && p >= getPosition() - capacity_)
            return Hold(this, slot, ring_.data() + int64_t(slot) * width_);
        pins_[size_t(slot)].fetch_sub(1, std::memory_order_release);
    }
}

void ConvMtxIn::writeFrame(const float* in, int count, ParallelPool& pool)
{
    if (count > hop_)
    {
        std::printf("n < n_: %d < %d\n", hop_, count);
        count = hop_; // never write outside the window
    }
    const int64_t w = position_.load(std::memory_order_relaxed);
    if (capacity_ > 0 && lanes_ > 0)
    {
        // The target slot is mapped to no position and was held by no reader when chosen.
        std::complex<float>* frame = slotData(free_[target_]);
        frame[0] = {float(count), 0.0f};
        std::memcpy(static_cast<void*>(frame + 1), &carriedTotal_, sizeof carriedTotal_);
        carriedTotal_ += count;
        // The block is right-aligned against row hop - 1 of an otherwise zero window.
        fft_.forwardPadded(in, channels_, channels_, hop_ - count, count, frame + headerSlots, pool);
        // The new frame takes the place of the oldest; the oldest's slot becomes free.
        free_[target_] = slotOf_[size_t(w % capacity_)].exchange(free_[target_]);
        position_.store(w + 1, std::memory_order_seq_cst);
        // The next target: a free slot no reader holds. Readers hold at most maxHeld frames
        // each for one beam step, so with up to two reading threads one is free.
        for (int i = 0;; i = (i + 1) % spareSlots)
        {
            if (pins_[size_t(free_[i])].load() == 0)
            {
                target_ = i;
                break;
            }
            if (i == spareSlots - 1)
                std::this_thread::yield();
        }
    }
    else
        position_.store(w + 1, std::memory_order_release);
}

void ConvMtxIn::proc(const float* in, int n, ParallelPool& pool)
{
    while (n > 0)
    {
        int count = std::min(hop_, n);
        if (count <= 0)
            return;
        writeFrame(in, count, pool);
        in += size_t(count) * size_t(channels_);
        n -= count;
    }
}

MetaFilterIn::MetaFilterIn(float rate, int block, int ringFrames, int channels, const float* temperature,
                           ConfigFile* catalogue)
    : rate_(rate),
      channels_(channels),
      input_(std::make_shared<ConvMtxIn>()),
      catalogue_(catalogue),
      temperature_(temperature)
{
    int count = catalogue ? catalogue->numBeamformers() : 0;
    for (int i = 0; i < count; ++i)
    {
        int taps = 0, capsules = 0, beams = 0;
        float rateScale = 0;
        catalogue->filterInfo(i, 0, &taps, &capsules, &beams, &rateScale);
        if (taps != 0)
        {
            init(block, ringFrames, taps, rateScale);
            return;
        }
    }
    throw "beamDims";
}

MetaFilterIn::MetaFilterIn(float rate, int block, int ringFrames, int channels, const float* temperature, int taps,
                           float rateScale)
    : rate_(rate),
      channels_(channels),
      input_(std::make_shared<ConvMtxIn>()),
      temperature_(temperature)
{
    if (taps <= 0)
        throw "beamDims";
    init(block, ringFrames, taps, rateScale);
}

void MetaFilterIn::init(int block, int ringFrames, int taps, float rateScale)
{
    const float c = 331.3f * std::sqrt(1.0f + 25.0f / 273.15f) * rateScale / (2.0f * float(M_PI));
    g_ = int(std::ceil(rate_ / c * float(taps)));
    input_->configure(block, g_, channels_, ringFrames);
}

} // namespace dorvik
