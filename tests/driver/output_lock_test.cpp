// The output folder's lock: one holder at a time, gone with its process, never taken through a link.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "scratch_files.h"

#include "driver/OutputLock.h"

namespace fs = std::filesystem;
using QUVA::OutputLock;

namespace {

fs::path freshDir(const std::string& name) { return testfiles::freshDir("output_lock", name); }

using testfiles::readAll;

}  // namespace

TEST(OutputLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    const fs::path out = freshDir("two") / "out";  // made by the first holder
    auto first = std::make_unique<OutputLock>();
    ASSERT_EQ(first->acquire(out.string()), OutputLock::State::Held);
    EXPECT_EQ(readAll(out / QUVA::kOutputLockName), std::to_string(getpid()) + "\n");

    OutputLock second;
    EXPECT_EQ(second.acquire(out.string()), OutputLock::State::InUse);
    EXPECT_EQ(second.holder(), getpid());
    EXPECT_TRUE(fs::exists(out / QUVA::kOutputLockName));  // the refused one removes nothing

    first.reset();
    EXPECT_FALSE(fs::exists(out / QUVA::kOutputLockName));
    EXPECT_EQ(second.acquire(out.string()), OutputLock::State::Held);
}

// The lock file of a run that was killed stays behind, but its lock went with the process.
TEST(OutputLock, LockFileOfAKilledHolderBlocksNobody) {
    const fs::path out = freshDir("killed");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        OutputLock lock;
        const char state = lock.acquire(out.string()) == OutputLock::State::Held ? 'h' : 'x';
        if (write(ready[1], &state, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'h');
    {
        OutputLock refused;
        EXPECT_EQ(refused.acquire(out.string()), OutputLock::State::InUse);
        EXPECT_EQ(refused.holder(), pid);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(fs::exists(out / QUVA::kOutputLockName));

    OutputLock next;
    EXPECT_EQ(next.acquire(out.string()), OutputLock::State::Held);
    EXPECT_EQ(readAll(out / QUVA::kOutputLockName), std::to_string(getpid()) + "\n");
}

TEST(OutputLock, LinkInTheLockFilesPlaceIsReplaced) {
    const fs::path dir = freshDir("link");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    std::ofstream(dir / "victim.txt") << "precious";
    fs::create_symlink(dir / "victim.txt", out / QUVA::kOutputLockName);
    {
        OutputLock lock;
        ASSERT_EQ(lock.acquire(out.string()), OutputLock::State::Held);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / QUVA::kOutputLockName)));
    }
    EXPECT_EQ(readAll(dir / "victim.txt"), "precious");
}

// The output path itself may be a link; a folder that cannot be made gives no lock, and says why.
TEST(OutputLock, FolderCases) {
    const fs::path dir = freshDir("folders");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    std::ofstream(dir / "plainfile") << "x";
    {
        OutputLock lock;
        EXPECT_EQ(lock.acquire((dir / "linked").string()), OutputLock::State::Held);
        EXPECT_TRUE(fs::exists(dir / "real" / QUVA::kOutputLockName));
    }
    OutputLock lock;
    EXPECT_EQ(lock.acquire((dir / "plainfile" / "out").string()), OutputLock::State::Unavailable);
    EXPECT_FALSE(lock.reason().empty());
    EXPECT_EQ(readAll(dir / "plainfile"), "x");
}
