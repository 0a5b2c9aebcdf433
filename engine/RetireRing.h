#pragma once

// Hands the shared objects that a real-time thread lets go of to another thread, which
// releases them: one producer (the audio thread) and one consumer (the message thread).
//
// The producer side (getFreeSlots, retire, hold) never locks, allocates or frees: it only
// moves pointers into slots that the consumer has emptied. The consumer side (release) runs
// the destructors of everything retired so far. Counts only grow; slot i of a count lives in
// slots[i % Slots].

#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>

namespace dorvik
{

template <size_t Slots>
class RetireRing
{
public:
    static_assert(Slots > 0, "a ring of no slots retires nothing");

    RetireRing() = default;
    RetireRing(const RetireRing&) = delete;
    RetireRing& operator=(const RetireRing&) = delete;

    // Producer: slots free for retire and hold now (the consumer may free more meanwhile).
    size_t getFreeSlots() const noexcept
    {
        const size_t used = written.load(std::memory_order_relaxed) - released.load(std::memory_order_acquire);
        return Slots - used;
    }

    // Producer: moves object into the ring, to be destroyed by the next release. A full ring
    // takes nothing and returns false; object is then left as it was.
    template <typename T>
    bool retire(std::shared_ptr<T>& object) noexcept
    {
        if (object == nullptr)
            return true;
        if (getFreeSlots() == 0)
            return false;
        const size_t w = written.load(std::memory_order_relaxed);
        slots[w % Slots] = std::move(object);
        written.store(w + 1, std::memory_order_release);
        return true;
    }

    // Producer: slot keeps fresh; what it held before goes to the ring. The same object again
    // changes nothing (slot still owns it when fresh goes). The caller has checked that a slot
    // is free (getFreeSlots), so that nothing it let go of is destroyed here.
    template <typename T>
    void hold(std::shared_ptr<T>& slot, std::shared_ptr<T> fresh) noexcept
    {
        if (fresh == slot)
            return;
        [[maybe_unused]] const bool taken = retire(slot);
        assert(taken);
        slot = std::move(fresh);
    }

    // Consumer: destroys what the producer has retired so far (the last owner's destructors
    // run here). Returns the number of objects released.
    size_t release()
    {
        const size_t w = written.load(std::memory_order_acquire);
        size_t r = released.load(std::memory_order_relaxed);
        const size_t count = w - r;
        for (; r != w; ++r)
            slots[r % Slots].reset();
        released.store(r, std::memory_order_release);
        return count;
    }

private:
    std::array<std::shared_ptr<void>, Slots> slots;
    std::atomic<size_t> written{0}, released{0};
};

} // namespace dorvik
