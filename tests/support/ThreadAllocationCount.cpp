/*
 * Replaces the global allocation operators and, outside sanitizer builds, the C allocator's entry
 * points, so that calls can be counted on their way to the real allocator. The replacements lead
 * to note, which adds to one total shared by all threads when the calling thread's own flag is on.
 * The sized, aligned and nothrow deletes forward to the plain ones, which do the noting.
 */
#include "tests/support/ThreadAllocationCount.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace
{
thread_local bool counting = false;
std::atomic<long> allocations{0};

void note() noexcept
{
    // Relaxed order is enough for a bare sum. This must not allocate, as the replaced malloc calls
    // it and would recurse.
    if (counting)
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

namespace testsupport
{
void setCountingAllocations(bool on) noexcept
{
    counting = on;
}

long countedAllocations() noexcept
{
    return allocations.load();
}

void resetCountedAllocations() noexcept
{
    allocations = 0;
}
} // namespace testsupport

void* operator new(std::size_t n)
{
    note();
    // malloc may return null for zero bytes, which would look like a failure here, so at least one
    // byte is requested.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    note();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a)
{
    note();
    const std::size_t al = std::size_t(a);
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 128.
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    note();
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept
{
    if (p != nullptr)
        note();
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    if (p != nullptr)
        note();
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete[](p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    operator delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    operator delete(p);
}

#ifndef DORVIK_SANITIZED
// glibc's own allocator under the C entry points (the sanitizers intercept these themselves).
extern "C"
{
    // Called directly by the replacements, since calling malloc from within malloc would never
    // end.
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);
    void __libc_free(void*);

    void* malloc(size_t n)
    {
        note();
        return __libc_malloc(n);
    }
    void* calloc(size_t n, size_t size)
    {
        note();
        return __libc_calloc(n, size);
    }
    void* realloc(void* p, size_t n)
    {
        note();
        return __libc_realloc(p, n);
    }
    void* aligned_alloc(size_t alignment, size_t n)
    {
        note();
        return __libc_memalign(alignment, n);
    }
    void* memalign(size_t alignment, size_t n)
    {
        note();
        return __libc_memalign(alignment, n);
    }
    int posix_memalign(void** out, size_t alignment, size_t n)
    {
        note();
        void* p = __libc_memalign(alignment, n);
        // Failure is reported by the return value, and out stays untouched.
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
    void free(void* p)
    {
        if (p != nullptr)
            note();
        __libc_free(p);
    }
}
#endif
