// Input stage of the beamforming engine: the zero-padded multichannel FFT of
// the capsule frames, shared by every Output of one input.
#pragma once

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "fft/FFT.h"

namespace dorvik
{

class ConfigFile;
class ParallelPool;

namespace dsp
{

// Storage for a table of at least `bytes` that is streamed whole, on 2 MiB pages where the
// system grants them: the start of the table, with `mapping` and `mapped` set for
// unmapLargePages; null where the system maps none (the caller then allocates as usual).
void* mapLargePages(size_t bytes, void*& mapping, size_t& mapped);
void unmapLargePages(void* mapping, size_t mapped);

// Zero-filled array aligned to cache lines (64 bytes); sized off the audio thread only.
template <class T>
class AlignedArray
{
public:
    AlignedArray() = default;
    explicit AlignedArray(size_t n) { resize(n); }
    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;
    ~AlignedArray() { release(); }

    // New zero-filled storage of n values (old contents are dropped). largePages: from 2 MiB
    // on, on 2 MiB pages where the system grants them, for an array streamed whole (on small
    // pages every 4 KiB of it costs a TLB miss and stops the hardware prefetcher).
    void resize(size_t n, bool largePages = false)
    {
        release();
        if (n > 0)
        {
            size_t bytes = (n * sizeof(T) + 63) & ~size_t(63);
            void* p = largePages ? mapLargePages(bytes, map_, mapped_) : nullptr;
            data_ = static_cast<T*>(p != nullptr ? p : ::operator new(bytes, std::align_val_t(64)));
            // Also touches mapped pages, so that the audio thread takes no faults.
            std::memset(static_cast<void*>(data_), 0, bytes);
        }
        size_ = n;
    }
    void zero()
    {
        if (size_ > 0)
            std::memset(static_cast<void*>(data_), 0, size_ * sizeof(T));
    }
    void swap(AlignedArray& o) noexcept
    {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(map_, o.map_);
        std::swap(mapped_, o.mapped_);
    }
    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    void release()
    {
        if (map_ != nullptr)
            unmapLargePages(map_, mapped_);
        else if (data_)
            ::operator delete(static_cast<void*>(data_), std::align_val_t(64));
        data_ = nullptr;
        size_ = 0;
        map_ = nullptr;
        mapped_ = 0;
    }
    T* data_ = nullptr;
    size_t size_ = 0;
    void* map_ = nullptr; // the mapping of large pages holding data_, if any
    size_t mapped_ = 0;
};

} // namespace dsp

// Lane count of a multichannel buffer: 0 -> 0, 1 -> 1, 2..4 -> 4, else the next
// multiple of 8 (84 capsules -> 88 lanes). Padded lanes are always zero.
int laneCount(int channels);

// Threads the stages reserve per-thread plans for: the machine's core count, or more when a
// pool of more threads has been made before.
int reservedThreads();

// Cost per input frame of a block length for filters of g samples.
float blockCost(int block, int g);

// Ring of spectral frames. One frame is 8 header slots (slot 0: real part =
// input frames carried; slot 1: the input frames all earlier frames carried, as the bits of
// an int64) followed by nfft/2 + 1 bins x lanes complex values,
// bin-major: the transform of an nfft-row window of lanes floats per row that is
// zero except for the block, right-aligned against row hop - 1. The window is
// never written out: the transform reads the block's rows from the input.
// Single writer (proc). Readers on any thread hold the frame they read (hold); the
// writer never reuses the storage of a held frame: it transforms into a free slot and
// then swaps it in for the oldest frame, whose storage stays untouched until released.
class ConvMtxIn
{
public:
    static constexpr int headerSlots = 8;
    // Frames one reader holds at once (a batch of the beam matrix stage).
    static constexpr int maxHeld = 3;
    // Storage slots beyond the capacity: one for the frame being written, the others for
    // retired frames that readers on up to two other threads still hold.
    static constexpr int spareSlots = 1 + 2 * maxHeld;

    // A spectral frame held for reading; empty when the ring does not hold the frame.
    class Hold
    {
    public:
        Hold() = default;
        Hold(Hold&& o) noexcept : ring_(o.ring_), slot_(o.slot_), frame_(o.frame_) { o.ring_ = nullptr; }
        Hold& operator=(Hold&& o) noexcept
        {
            if (this != &o)
            {
                release();
                ring_ = o.ring_, slot_ = o.slot_, frame_ = o.frame_;
                o.ring_ = nullptr;
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

        explicit operator bool() const { return ring_ != nullptr; }
        // Header slot 0, then the spectrum from headerSlots on.
        const std::complex<float>* get() const { return frame_; }
        // Input frames the spectral frame carries.
        int carried() const { return int(frame_[0].real()); }
        // Input frames carried by all frames before this one.
        int64_t carriedBefore() const
        {
            int64_t v = 0;
            std::memcpy(&v, frame_ + 1, sizeof v);
            return v;
        }
        void release()
        {
            if (ring_ != nullptr)
                ring_->pins_[size_t(slot_)].fetch_sub(1, std::memory_order_release);
            ring_ = nullptr;
        }

    private:
        friend class ConvMtxIn;
        Hold(const ConvMtxIn* ring, int slot, const std::complex<float>* frame)
            : ring_(ring),
              slot_(slot),
              frame_(frame)
        {}
        const ConvMtxIn* ring_ = nullptr;
        int slot_ = -1;
        const std::complex<float>* frame_ = nullptr;
    };

    ConvMtxIn();

    void configure(int block, int g, int channels, int ringFrames);

    // Appends the spectral frames of n interleaved frames of `channels` floats.
    void proc(const float* in, int n, ParallelPool& pool);

    // Write position in spectral frames (frames written since the ring was made).
    int64_t getPosition() const { return position_.load(std::memory_order_acquire); }
    // The frame at absolute position p, held until the Hold ends.
    Hold hold(int64_t p) const;
    // The frame at absolute position p, or null when the ring does not hold it; for
    // readers on the writing thread only (the pointer is not held).
    const std::complex<float>* frameAt(int64_t p) const;
    // Frames the ring holds.
    int64_t capacity() const { return capacity_; }
    // Complex values per spectral frame: (nfft/2 + 1) * lanes + 8.
    int64_t frameWidth() const { return width_; }

    int getHop() const { return hop_; }
    int getBlock() const { return block_; }
    int getG() const { return g_; }
    int getNfft() const { return nfft_; }
    int getChannels() const { return channels_; }
    int getLanes() const { return lanes_; }
    int getBins() const { return nfft_ / 2 + 1; }

private:
    void writeFrame(const float* in, int count, ParallelPool& pool);
    std::complex<float>* slotData(int slot) { return ring_.data() + int64_t(slot) * width_; }

    FFT fft_;
    dsp::AlignedArray<std::complex<float>> ring_; // (capacity + spareSlots) x width
    // Storage slot of the frame at position p: slotOf_[p % capacity].
    std::unique_ptr<std::atomic<int>[]> slotOf_;
    // Readers holding each storage slot.
    mutable std::unique_ptr<std::atomic<int>[]> pins_;
    // The slots no position maps (the writer's own); target_ is the next one written.
    int free_[spareSlots] = {};
    int target_ = 0;
    int64_t carriedTotal_ = 0; // input frames carried by all frames written
    std::atomic<int64_t> position_{0};
    int64_t capacity_ = 0;
    int64_t width_ = 0;
    int channels_ = 0;
    int lanes_ = 0;
    int hop_ = 0;
    int block_ = 0;
    int g_ = 0;
    int nfft_ = 0;
};

// The input stage of one input: geometry from the catalogue, spectra ring.
class MetaFilterIn
{
public:
    // rate: input rate; block: longest block per step; ringFrames: spectral
    // frames of the ring; channels: capsule channels per frame (84);
    // temperature: the input's metadata temperature in degrees Celsius (may be
    // null: 25 degrees). The filter length comes from the first beamformer of
    // the catalogue with taps in orientation 0; throws "beamDims" (const char*)
    // when there is none. Catalogue errors pass through.
    MetaFilterIn(float rate, int block, int ringFrames, int channels, const float* temperature, ConfigFile* catalogue);

    // The same geometry from a known filter set (taps at design rate
    // rateScale * c25 / 2 pi), without a catalogue.
    MetaFilterIn(float rate, int block, int ringFrames, int channels, const float* temperature, int taps,
                 float rateScale);

    void proc(const float* in, int n, ParallelPool& pool) { input_->proc(in, n, pool); }

    int getHop() const { return input_->getHop(); }
    int64_t getSpan() const { return int64_t(input_->getHop()) * input_->capacity(); }
    int getG() const { return g_; }
    int getNfft() const { return input_->getNfft(); }
    float getRate() const { return rate_; }
    int getChannels() const { return channels_; }
    ConfigFile* getCatalogue() const { return catalogue_; }
    const float* getTemperatureSource() const { return temperature_; }
    // Current temperature in degrees Celsius (25 without a source). The pulling thread writes
    // the source through an atomic reference while a commit may read it here.
    float temperature() const
    {
        return temperature_ ?
                   std::atomic_ref<float>(*const_cast<float*>(temperature_)).load(std::memory_order_relaxed) :
                   25.0f;
    }

    const std::shared_ptr<ConvMtxIn>& getInput() const { return input_; }

private:
    void init(int block, int ringFrames, int taps, float rateScale);

    int g_ = 0;
    float rate_ = 0;
    int channels_ = 0;
    std::shared_ptr<ConvMtxIn> input_;
    ConfigFile* catalogue_ = nullptr;
    const float* temperature_ = nullptr;
};

} // namespace dorvik
