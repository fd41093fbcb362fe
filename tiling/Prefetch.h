#pragma once
// A hint to start loading the cache line that holds p; it changes no data and no result, and p need
// not be read afterwards. Written as an asm statement rather than __builtin_prefetch: GCC counts the
// builtin as free of effects, so it drops loops that only prefetch (loops are assumed to end) and
// calls of functions that only prefetch (they look pure).

namespace QUVA {

inline void prefetch(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

}  // namespace QUVA
