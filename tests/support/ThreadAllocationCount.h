// Counts the allocations and frees that chosen threads make: every operator new and delete
// and, outside the sanitizer builds (which replace the allocator themselves), every call of
// the malloc family, made while the calling thread has counting on. The replacement
// operators are in ThreadAllocationCount.cpp: a test program that uses this header lists it
// among its sources.
#pragma once

namespace testsupport
{
// Counting on or off for the calling thread (off at the start of every thread).
void setCountingAllocations(bool on) noexcept;
// Allocations and frees counted on all threads since the last reset.
long countedAllocations() noexcept;
void resetCountedAllocations() noexcept;

// Counting on for the calling thread while it lives.
struct ScopedAllocationCount
{
    ScopedAllocationCount() noexcept { setCountingAllocations(true); }
    ~ScopedAllocationCount() { setCountingAllocations(false); }
    ScopedAllocationCount(const ScopedAllocationCount&) = delete;
    ScopedAllocationCount& operator=(const ScopedAllocationCount&) = delete;
};
} // namespace testsupport
