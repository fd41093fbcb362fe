#pragma once
// Large heap blocks on transparent huge pages. A conversion allocates and frees blocks of tens of
// megabytes all the time (decoded textures, atlases, mesh copies); glibc maps each afresh, and with
// 4 KiB pages every first touch of every page faults. Where the system gives huge pages only to
// memory that asks for them (the "madvise" mode), glibc's malloc asks for them when its tunable
// glibc.malloc.hugetlb is 1, which it reads only when the process starts: the program then starts
// itself once more with the tunable set, before it does anything else.

#include <string>

namespace QUVA {

// The GLIBC_TUNABLES value to start again with, given the current one (null: unset) and the
// system's transparent huge page mode (the text of /sys/kernel/mm/transparent_hugepage/enabled);
// empty when nothing is to change: the mode is not "madvise" ("always" gives huge pages anyway,
// "never" none), or glibc.malloc.hugetlb is set already (by an earlier start or by the user, who
// can turn it off with glibc.malloc.hugetlb=0).
std::string hugePageTunables(const char* current, const std::string& thpMode);

// Starts the program again (same process, arguments and environment envp, the tunable added) when
// hugePageTunables asks for it; returns when it does not, or when the start failed. Not under a
// preloaded library (a memory checker or another allocator) nor a sanitizer's allocator, whose
// heap the tunable does not reach. Uses only the C library, so that a program can call it before
// the start-up code of the other libraries (see app/davedudo.cpp), which then runs only once.
void restartWithHugePageHeap(char* argv[], char* envp[]);

// Whether this build restarts at all (not in the sanitizer builds, and only with glibc).
bool heapRestartBuilt();

}  // namespace QUVA
