#pragma once
// Allocator for the large arrays that a decimation reads in random order (vertex and face records,
// quadrics, face lists). On a mesh of a million triangles nearly every access to them misses the
// TLB with 4 KiB pages; 2 MiB pages (transparent huge pages, asked for with madvise) cut those
// misses and page faults. Small arrays, where a huge page would be mostly empty, come from the
// ordinary heap. Where the system has no huge pages the advice is ignored.

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace QUVA {

template <class T>
class HugePageAllocator {
public:
    using value_type = T;

    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > (std::size_t(-1) - kPageBytes) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        // Small arrays as the standard allocator makes them, over-aligned types included.
        if (bytes < kMinBytes) return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
        const std::size_t rounded = roundUp(bytes);
        void* p = std::aligned_alloc(kPageBytes, rounded);
        if (!p) throw std::bad_alloc();
        madvise(p, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kMinBytes)
            ::operator delete(p, std::align_val_t(alignof(T)));
        else
            std::free(p);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept {
        return false;
    }

private:
    static constexpr std::size_t kPageBytes = std::size_t(2) << 20;
    // Below this an array would waste too much of its last huge page.
    static constexpr std::size_t kMinBytes = std::size_t(4) << 20;
    static std::size_t roundUp(std::size_t bytes) { return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes; }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace QUVA
