// The program as it runs after its restart for huge pages on the heap: the tunable in its
// environment once, where the system gives huge pages only on request; the environment untouched
// elsewhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cli_support.h"
#include "driver/HugePageHeap.h"

namespace {

// The NUL-separated entries of a process's environment that start with `key`.
std::string entriesOf(const std::string& environment, const std::string& key) {
    std::string found;
    for (size_t at = 0; at < environment.size();) {
        const size_t end = environment.find('\0', at);
        const std::string entry = environment.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (entry.compare(0, key.size(), key) == 0) found += entry + "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return found;
}

// The environment of the program while it waits at its task file (a pipe), after any restart.
std::string environmentOfRun(const cli::fs::path& dir) {
    const cli::fs::path task = dir / "task.json";
    if (mkfifo(task.c_str(), 0600) != 0) return "no pipe";
    cli::Process program(dir / "run", {"--task=" + task.string()});
    int writer = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((writer = open(task.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && program.running() &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (writer < 0) return "the program never opened its task file";
    const std::string environment = cli::readFile("/proc/" + std::to_string(program.id()) + "/environ");
    EXPECT_EQ(write(writer, "{}", 2), 2);
    close(writer);
    // No output folder: the run ends at once.
    EXPECT_EQ(program.wait().exitCode, 0);
    return environment;
}

// The user's own tunables kept in front of ours are the unit test's (glibc cuts the copy that
// /proc shows at each tunable it reads).
TEST(HeapRestartCli, TheRunningProgramHasTheTunableOnceWhereHugePagesAreOnRequest) {
    const char* preload = std::getenv("LD_PRELOAD");
    const bool restarts = QUVA::heapRestartBuilt() && !(preload && *preload) &&
                          cli::readFile("/sys/kernel/mm/transparent_hugepage/enabled").find("[madvise]") !=
                              std::string::npos;
    const char* own = std::getenv("GLIBC_TUNABLES");
    const std::string saved = own ? own : "";
    struct Case {
        const char* tunables;  // null: unset
        std::string expected;
    } cases[] = {
        {nullptr, restarts ? "GLIBC_TUNABLES=glibc.malloc.hugetlb=1\n" : ""},
        // Turned off by the user: no restart.
        {"glibc.malloc.hugetlb=0", "GLIBC_TUNABLES=glibc.malloc.hugetlb=0\n"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tunables ? c.tunables : "(unset)");
        if (c.tunables)
            setenv("GLIBC_TUNABLES", c.tunables, 1);
        else
            unsetenv("GLIBC_TUNABLES");
        const std::string environment = environmentOfRun(cli::scratch("heap-restart-" + std::to_string(k++)));
        EXPECT_EQ(entriesOf(environment, "GLIBC_TUNABLES="), c.expected);
    }
    if (own)
        setenv("GLIBC_TUNABLES", saved.c_str(), 1);
    else
        unsetenv("GLIBC_TUNABLES");
}

}  // namespace
