#pragma once

// Single-writer rings of interleaved frames addressed by absolute 64-bit positions.
// Frames that a ring does not hold (too old, not yet written, negative positions) are
// handed to the caller as null pieces. Write and read never lock or allocate.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

namespace dorvik
{

template <typename T>
class CyclicalBufferWriter
{
public:
    CyclicalBufferWriter() = default;
    CyclicalBufferWriter(const CyclicalBufferWriter&) = delete;
    CyclicalBufferWriter& operator=(const CyclicalBufferWriter&) = delete;

    int64_t getPosition() const noexcept { return position.load(std::memory_order_acquire); }
    void setPosition(int64_t p) noexcept { position.exchange(p, std::memory_order_acq_rel); }
    int64_t getNumChannels() const noexcept { return channels; }
    int64_t getCapacity() const noexcept { return capacity; }
    T* data() noexcept { return storage.get(); }
    const T* data() const noexcept { return storage.get(); }

    // Changes the channel count; the storage is rebuilt zero-filled at the same capacity.
    void setNumChannels(int64_t ch)
    {
        ch = std::max<int64_t>(ch, 1);
        if (ch == channels)
            return;
        channels = ch;
        storage.reset(capacity > 0 ? new T[size_t(capacity * channels)]() : nullptr);
    }

    // New zero-filled storage; the first min(old, new) slots are kept. Position unchanged.
    void resize(int64_t newCapacity)
    {
        newCapacity = std::max<int64_t>(newCapacity, 0);
        std::unique_ptr<T[]> s(newCapacity > 0 ? new T[size_t(newCapacity * channels)]() : nullptr);
        const int64_t keep = std::min(capacity, newCapacity);
        if (keep > 0)
            std::copy(storage.get(), storage.get() + keep * channels, s.get());
        storage = std::move(s);
        capacity = newCapacity;
    }

    // Floored modulo: also correct for positions below 0.
    int64_t slotOf(int64_t p) const noexcept
    {
        const int64_t m = p % capacity;
        return m < 0 ? m + capacity : m;
    }

    // fn(count, T* destination): destination null for frames that are not stored.
    template <typename F>
    void write(int n, F&& fn)
    {
        if (n <= 0)
            return;
        int64_t w = position.load(std::memory_order_relaxed);
        int64_t remaining = n;
        if (remaining > capacity)
        {
            fn(int(remaining - capacity), static_cast<T*>(nullptr));
            w += remaining - capacity;
            remaining = capacity;
        }
        while (remaining > 0)
        {
            const int64_t slot = slotOf(w);
            const int64_t count = std::min(capacity - slot, remaining);
            fn(int(count), storage.get() + slot * channels);
            w += count;
            remaining -= count;
        }
        position.exchange(w, std::memory_order_acq_rel);
    }

    // Copies n frames from src (null: zero frames). A negative n with a null src clears
    // the ring and moves the write position back by -n.
    void insert(int n, const T* src)
    {
        if (n < 0)
        {
            if (src == nullptr)
            {
                if (capacity > 0)
                    std::fill(storage.get(), storage.get() + capacity * channels, T());
                position.exchange(position.load(std::memory_order_relaxed) + n, std::memory_order_acq_rel);
            }
            return;
        }
        const int64_t ch = channels;
        write(n, [&](int count, T* dst) {
            if (dst != nullptr)
            {
                if (src != nullptr)
                    std::copy(src, src + count * ch, dst);
                else
                    std::fill(dst, dst + count * ch, T());
            }
            if (src != nullptr)
                src += count * ch;
        });
    }

    // Writes zero frames until the write position is p.
    void advanceTo(int64_t p)
    {
        int64_t w = getPosition();
        while (p > w)
        {
            const int64_t step = std::min<int64_t>(p - w, 1 << 30);
            insert(int(step), nullptr);
            w += step;
        }
    }

    // fn(count, const T* source): hands n frames from pos in pieces (null for absent
    // frames) in the order too old, present, not yet written; advances pos by n.
    template <typename F>
    void readAt(int n, F&& fn, int64_t& pos) const
    {
        if (n < 0)
        {
            fn(n, static_cast<const T*>(nullptr));
            pos += n;
            return;
        }
        const int64_t w = getPosition();
        int64_t remaining = n;
        const int64_t oldest = std::max<int64_t>(w - capacity, 0);
        if (oldest - pos > 0 && remaining > 0)
        {
            const int64_t k = std::min(oldest - pos, remaining);
            fn(int(k), static_cast<const T*>(nullptr));
            pos += k;
            remaining -= k;
        }
        const int64_t a = w - pos;
        int64_t present = capacity > 0 ? std::min(remaining, std::max<int64_t>(a, 0)) : 0;
        remaining -= present;
        while (present > 0)
        {
            const int64_t slot = slotOf(pos);
            const int64_t count = std::min(capacity - slot, present);
            fn(int(count), static_cast<const T*>(storage.get() + slot * channels));
            pos += count;
            present -= count;
        }
        if (remaining > 0)
        {
            fn(int(remaining), static_cast<const T*>(nullptr));
            pos += remaining;
        }
    }

private:
    std::atomic<int64_t> position{0};
    int64_t alignment = 1;
    int64_t channels = 1;
    int64_t capacity = 0;
    std::unique_ptr<T[]> storage;
};

template <typename T>
class CyclicalBufferReader
{
public:
    CyclicalBufferReader() = default;
    explicit CyclicalBufferReader(const CyclicalBufferWriter<T>* r, int64_t pos = 0) : ring(r), position(pos) {}
    CyclicalBufferReader(const CyclicalBufferReader& o) : ring(o.ring), position(o.getPosition()) {}

    int64_t getPosition() const noexcept { return position.load(std::memory_order_acquire); }
    void setPosition(int64_t p) noexcept { position.store(p, std::memory_order_release); }
    const CyclicalBufferWriter<T>* getRing() const noexcept { return ring; }
    void setRing(const CyclicalBufferWriter<T>* r) noexcept { ring = r; }

    template <typename F>
    void extract(int n, F&& fn)
    {
        int64_t p = getPosition();
        if (ring != nullptr)
            ring->readAt(n, fn, p);
        else
        {
            fn(n, static_cast<const T*>(nullptr));
            p += n;
        }
        setPosition(p);
    }

    // Present frames copied, absent frames as zeros; dst may be null (position only).
    void extractZero(int n, T* dst)
    {
        const int64_t ch = ring != nullptr ? ring->getNumChannels() : 1;
        extract(n, [&](int count, const T* src) {
            if (dst == nullptr || count <= 0)
                return;
            if (src != nullptr)
                std::copy(src, src + count * ch, dst);
            else
                std::fill(dst, dst + count * ch, T());
            dst += count * ch;
        });
    }

    // Present frames copied; the parts of dst for absent frames left untouched.
    void extractRaw(int n, T* dst)
    {
        const int64_t ch = ring != nullptr ? ring->getNumChannels() : 1;
        extract(n, [&](int count, const T* src) {
            if (dst == nullptr || count <= 0)
                return;
            if (src != nullptr)
                std::copy(src, src + count * ch, dst);
            dst += count * ch;
        });
    }

private:
    const CyclicalBufferWriter<T>* ring = nullptr;
    std::atomic<int64_t> position{0};
};

} // namespace dorvik
