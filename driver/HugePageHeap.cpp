#include "driver/HugePageHeap.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// The text of a small system file, or empty. Plain system calls: this may run before the C++
// library's own start-up code.
std::string smallFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

}  // namespace

std::string hugePageTunables(const char* current, const std::string& thpMode) {
    if (thpMode.find("[madvise]") == std::string::npos) return {};
    const std::string now = current ? current : "";
    if (now.find(kTunable) != std::string::npos) return {};
    return now.empty() ? std::string(kTunable) + "=1" : now + ":" + kTunable + "=1";
}

void restartWithHugePageHeap(char* argv[], char* envp[]) {
#ifdef __GLIBC__
    if (kSanitizerHeap || argv == nullptr || argv[0] == nullptr || envp == nullptr) return;
    // From envp, not getenv: before the C library's own start-up code, environ is not set yet.
    const std::string tunablesKey = "GLIBC_TUNABLES=", preloadKey = "LD_PRELOAD=";
    const char* current = nullptr;
    size_t at = 0, count = 0;
    for (; envp[count] != nullptr; ++count) {
        const std::string entry = envp[count];
        if (entry.compare(0, preloadKey.size(), preloadKey) == 0 && entry.size() > preloadKey.size()) return;
        if (entry.compare(0, tunablesKey.size(), tunablesKey) == 0) {
            current = envp[count] + tunablesKey.size();
            at = count;
        }
    }
    const std::string tunables =
        hugePageTunables(current, smallFile("/sys/kernel/mm/transparent_hugepage/enabled"));
    if (tunables.empty()) return;
    // The environment as it is, the tunables in their place or added at the end.
    std::string entry = tunablesKey + tunables;
    std::vector<char*> environment(envp, envp + count);
    if (current != nullptr)
        environment[at] = &entry[0];
    else
        environment.push_back(&entry[0]);
    environment.push_back(nullptr);
    ::execve("/proc/self/exe", argv, environment.data());
    // Not started again: go on as before.
#else
    (void)argv;
    (void)envp;
#endif
}

bool heapRestartBuilt() {
#ifdef __GLIBC__
    return !kSanitizerHeap;
#else
    return false;
#endif
}

}  // namespace QUVA
