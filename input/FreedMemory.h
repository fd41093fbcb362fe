#pragma once
// Giving memory the program freed back to the system.

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace QUVA {

// Returns the free pages of every heap arena to the system. glibc keeps freed blocks that lie
// between live ones, so a phase that built and dropped hundreds of megabytes of small records (the
// decimation of a whole model) would otherwise hold them for the rest of the run.
inline void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace QUVA
