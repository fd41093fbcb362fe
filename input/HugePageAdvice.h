#pragma once
// Huge pages for the large arrays a model is read into.

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace QUVA {

// Asks for huge pages behind `bytes` of fresh storage at `p`, before anything touches it: the first
// touch of hundreds of megabytes in 4 KiB pages otherwise costs more than the parsing itself.
// Arrays under 8 MiB are left alone; where the system has no huge pages the advice is ignored.
inline void adviseHugePages(const void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (!p || bytes < (std::size_t(8) << 20)) return;
    const std::uintptr_t page = 4096;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace QUVA
