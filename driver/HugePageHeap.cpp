#include "driver/HugePageHeap.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace QUVA {

namespace {

constexpr const char* kTunable = "glibc.malloc.hugetlb";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif
#else
constexpr bool kSanitizerHeap = false;
#endif

}  // namespace

std::string hugePageTunables(const char* current, const std::string& thpMode) {
    if (thpMode.find("[madvise]") == std::string::npos) return {};
    const std::string now = current ? current : "";
    if (now.find(kTunable) != std::string::npos) return {};
    return now.empty() ? std::string(kTunable) + "=1" : now + ":" + kTunable + "=1";
}

void restartWithHugePageHeap(char* argv[]) {
#ifdef __GLIBC__
    if (kSanitizerHeap || argv == nullptr || argv[0] == nullptr) return;
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && *preload != '\0') return;
    std::ifstream modeFile("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string mode((std::istreambuf_iterator<char>(modeFile)), std::istreambuf_iterator<char>());
    const char* current = std::getenv("GLIBC_TUNABLES");
    const std::string before = current ? current : "";
    const bool wasSet = current != nullptr;
    const std::string tunables = hugePageTunables(current, mode);
    if (tunables.empty()) return;
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Not started again: go on as before.
    if (wasSet)
        ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
#else
    (void)argv;
#endif
}

}  // namespace QUVA
