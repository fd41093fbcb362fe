/* An allocator that fails once, for fault-injection runs of the program (LD_PRELOAD): the N-th
 * allocation of at least FAIL_ALLOC_MIN bytes returns NULL, as a system out of memory would, so
 * that operator new throws std::bad_alloc and C callers see their NULL there. Everything else is
 * glibc's own allocator.
 *
 *   FAIL_ALLOC_AT=N       the counted allocation that fails (1 = the first); 0 or unset: none
 *   FAIL_ALLOC_MIN=B      only allocations of at least B bytes count (65536 when unset)
 *   FAIL_ALLOC_WORKERS=1  only allocations on threads other than the main thread count
 *   FAIL_ALLOC_SPARE=P,Q  allocations on threads whose names start with P or Q never count (for
 *                         libraries that end the process when memory runs out)
 *   FAIL_ALLOC_REPORT=F   at a normal exit, "<counted> <failed>\n" is written to the file F
 *
 * Counting starts once the library's constructor has read these, before main. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_int configured;
static long failAt;
static size_t minSize = 65536;
static int workersOnly;
static const char* reportPath;
static const char* spared;
static atomic_long counted;
static atomic_int failed;

__attribute__((constructor)) static void configure(void) {
    const char* at = getenv("FAIL_ALLOC_AT");
    const char* min = getenv("FAIL_ALLOC_MIN");
    const char* workers = getenv("FAIL_ALLOC_WORKERS");
    if (at) failAt = strtol(at, NULL, 10);
    if (min) minSize = (size_t)strtoull(min, NULL, 10);
    workersOnly = workers && strcmp(workers, "1") == 0;
    reportPath = getenv("FAIL_ALLOC_REPORT");
    spared = getenv("FAIL_ALLOC_SPARE");
    atomic_store(&configured, 1);
}

__attribute__((destructor)) static void report(void) {
    if (!reportPath) return;
    char text[64];
    const int length = snprintf(text, sizeof text, "%ld %d\n", atomic_load(&counted), atomic_load(&failed));
    const int fd = open(reportPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    if (length > 0 && write(fd, text, (size_t)length) < 0) {
        /* nothing to do: the test sees no report */
    }
    close(fd);
}

/* Whether the calling thread's name starts with one of the spared prefixes. */
static int threadSpared(void) {
    if (!spared || !*spared) return 0;
    char name[32] = {0};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return 0;
    for (const char* p = spared; *p;) {
        const char* end = strchr(p, ',');
        const size_t length = end ? (size_t)(end - p) : strlen(p);
        if (length > 0 && strncmp(name, p, length) == 0) return 1;
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

/* Whether this allocation is the one that fails. */
static int failsNow(size_t size) {
    if (!atomic_load(&configured) || size < minSize) return 0;
    if (workersOnly && syscall(SYS_gettid) == getpid()) return 0;
    if (threadSpared()) return 0;
    const long n = atomic_fetch_add(&counted, 1) + 1;
    if (failAt <= 0 || n != failAt) return 0;
    atomic_store(&failed, 1);
    return 1;
}

void* malloc(size_t size) {
    if (failsNow(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (size != 0 && count > (size_t)-1 / size) return __libc_calloc(count, size);
    if (failsNow(count * size)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
    if (failsNow(size)) {
        errno = ENOMEM;
        return NULL; /* the old block stays valid, as realloc leaves it */
    }
    return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) {
    if (failsNow(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }
