// Files written in one go: the whole new file or the old one, never a part; links in the target's
// place replaced, never written through; folders opened without following links.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_files.h"

#include "driver/FolderHandle.h"
#include "driver/WholeFile.h"

namespace fs = std::filesystem;

namespace {

fs::path freshDir(const std::string& name) { return testfiles::freshDir("whole_file", name); }

using testfiles::readAll;

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

QUVA::WholeFileWriter text(const std::string& t) {
    return [t](std::ostream& out) { out << t; };
}

// The names in a folder (not recursive), so that a temporary file left behind shows.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Runs `body` in a child process with file sizes limited to `limit` bytes; the child's end as
// waitpid reports it. With `killed`, going past the limit ends the child (SIGXFSZ, as a kill in
// the middle of a write would); without, the write fails as on a full disk and the child exits
// with body's result (0 for true).
int inChildWithFileLimit(rlim_t limit, bool killed, const std::function<bool()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
        struct rlimit files = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &files);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(WholeFile, ReplacesAndKeepsTheOldFileOnFailure) {
    const fs::path dir = freshDir("cases");
    const std::string path = (dir / "a.txt").string();

    EXPECT_EQ(QUVA::writeWholeFile(path, false, text("first, longer")), QUVA::WholeFile::Written);
    EXPECT_EQ(QUVA::writeWholeFile(path, true, text("second")), QUVA::WholeFile::Written);
    EXPECT_EQ(readAll(path), "second");  // replaced, not overwritten in place

    // A writer that fails half way changes nothing and leaves no temporary file.
    const auto failing = [](std::ostream& out) {
        out << "half";
        out.setstate(std::ios::failbit);
    };
    EXPECT_EQ(QUVA::writeWholeFile(path, false, failing), QUVA::WholeFile::Failed);
    EXPECT_EQ(readAll(path), "second");
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"a.txt"});

    // A folder that does not exist: nothing is created.
    const std::string missing = (dir / "no" / "b.txt").string();
    EXPECT_EQ(QUVA::writeWholeFile(missing, false, text("x")), QUVA::WholeFile::NotOpened);
    EXPECT_FALSE(fs::exists(dir / "no"));

    // A folder in the target's place stays, with nothing written into it.
    fs::create_directories(dir / "c.txt");
    EXPECT_EQ(QUVA::writeWholeFile((dir / "c.txt").string(), false, text("x")), QUVA::WholeFile::Failed);
    EXPECT_TRUE(fs::is_empty(dir / "c.txt"));
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"a.txt", "c.txt"}));
}

// A writer that throws leaves the old file and no temporary.
TEST(WholeFile, ThrowingWriterLeavesNothing) {
    const fs::path dir = freshDir("throw");
    writeText(dir / "a.txt", "old");
    const auto throwing = [](std::ostream& out) {
        out << std::string(200000, 'x');
        throw std::runtime_error("encoder failed");
    };
    EXPECT_THROW(QUVA::writeWholeFile((dir / "a.txt").string(), true, throwing), std::runtime_error);
    EXPECT_EQ(readAll(dir / "a.txt"), "old");
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"a.txt"});
}

// The tile writer takes its size from tellp(): small pieces, buffered, and big blocks alike.
TEST(WholeFile, TellpCountsTheBytesWritten) {
    const fs::path dir = freshDir("tellp");
    std::vector<std::streamoff> positions;
    const auto pieces = [&](std::ostream& out) {
        positions.push_back(out.tellp());
        out << "abc";
        positions.push_back(out.tellp());
        out.write(std::string(300000, 'b').data(), 300000);
        positions.push_back(out.tellp());
        for (int i = 0; i < 70000; ++i) out.put('c');
        positions.push_back(out.tellp());
    };
    ASSERT_EQ(QUVA::writeWholeFile((dir / "t.bin").string(), true, pieces), QUVA::WholeFile::Written);
    EXPECT_EQ(positions, (std::vector<std::streamoff>{0, 3, 300003, 370003}));
    EXPECT_EQ(fs::file_size(dir / "t.bin"), 370003u);
}

// A link in the target's place is replaced by the file; what it pointed at is not touched.
TEST(WholeFile, LinkInTheTargetsPlaceIsReplaced) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& outside)> plant;  // the link's target
    };
    const std::vector<Case> cases = {
        {"link to a file", [](const fs::path& o) { writeText(o / "victim.txt", "precious"); return o / "victim.txt"; }},
        {"link to nothing", [](const fs::path& o) { return o / "absent.txt"; }},
        {"link to a folder", [](const fs::path& o) { fs::create_directories(o / "folder"); return o / "folder"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = freshDir("link");
        const fs::path outside = dir / "outside", out = dir / "out";
        fs::create_directories(outside);
        fs::create_directories(out);
        const fs::path target = c.plant(outside);
        const std::string before = fs::is_regular_file(target) ? readAll(target) : "";
        fs::create_symlink(target, out / "tileset.json");

        ASSERT_EQ(QUVA::writeWholeFile((out / "tileset.json").string(), false, text("{}\n")), QUVA::WholeFile::Written);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "tileset.json")));
        EXPECT_EQ(readAll(out / "tileset.json"), "{}\n");
        if (fs::is_regular_file(target)) {
            EXPECT_EQ(readAll(target), before);
        }
        if (fs::is_directory(target)) {
            EXPECT_TRUE(fs::is_empty(target));
        }
        EXPECT_FALSE(fs::exists(outside / "absent.txt"));
        EXPECT_EQ(namesIn(out), std::set<std::string>{"tileset.json"});
    }
}

// A writer killed half way (here by the file-size limit's signal) leaves the old file whole.
TEST(WholeFile, KilledWriterLeavesTheOldFileWhole) {
    const fs::path dir = freshDir("killed");
    const std::string old(5000, 'o');
    writeText(dir / "tileset.json", old);
    const int status = inChildWithFileLimit(100000, true, [&] {
        QUVA::writeWholeFile((dir / "tileset.json").string(), false, text(std::string(400000, 'n')));
        return true;
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_EQ(readAll(dir / "tileset.json"), old);
}

// A full disk: the write fails, the old file stays and the temporary file goes.
TEST(WholeFile, FullDiskFailsAndKeepsTheOldFile) {
    const fs::path dir = freshDir("full");
    writeText(dir / "0.b3dm", "old tile");
    const int status = inChildWithFileLimit(100000, false, [&] {
        return QUVA::writeWholeFile((dir / "0.b3dm").string(), true, text(std::string(400000, 'n'))) ==
               QUVA::WholeFile::Failed;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readAll(dir / "0.b3dm"), "old tile");
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"0.b3dm"});
}

// Threads writing one name at once: each write is whole, the last one wins, no temporary stays.
TEST(WholeFile, ConcurrentWritersOfOneNameLeaveOneWholeFile) {
    const fs::path dir = freshDir("concurrent");
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&dir, t] {
            for (int i = 0; i < 20; ++i)
                QUVA::writeWholeFile((dir / "t.json").string(), false,
                                     text(std::string(10000 + t, static_cast<char>('a' + t))));
        });
    for (auto& w : writers) w.join();
    const std::string result = readAll(dir / "t.json");
    ASSERT_GE(result.size(), 10000u);
    const int t = static_cast<int>(result.size()) - 10000;
    EXPECT_EQ(result, std::string(10000 + t, static_cast<char>('a' + t)));
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"t.json"});
}

TEST(WholeFile, TemporaryNames) {
    struct Case {
        const char* name;
        bool temporary;
    };
    const std::vector<Case> cases = {
        {".tileset.json.tmp-123-0", true}, {".0.b3dm.tmp-9-4711", true}, {".a.tmp-1-2", true},
        {"tileset.json.tmp-123-0", false}, {".tileset.json.tmp-12x-0", false}, {".tileset.json.tmp-1-", false},
        {".tileset.json.tmp--1", false},   {".tmp-1-2", false},               {".davedudo.lock", false},
        {".tileset.json.tmp-1-2.bak", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QUVA::isWholeFileTemporary(c.name), c.temporary);
    }
}

// Left-overs of killed writers go, in the folder and in the folders it is told to enter; links
// are not followed and other files stay.
TEST(WholeFile, RemovesTemporariesWhereToldOnly) {
    const fs::path dir = freshDir("sweep");
    const fs::path out = dir / "out", outside = dir / "outside";
    for (const fs::path& f : {out / "0" / "3", out / "log", outside}) fs::create_directories(f);
    const std::vector<fs::path> removed = {out / ".tileset.json.tmp-5-0", out / "0" / ".0.b3dm.tmp-5-1",
                                           out / "0" / "3" / ".2.b3dm.tmp-7-0"};
    const std::vector<fs::path> kept = {out / "tileset.json", out / ".hidden", out / "log" / ".x.tmp-5-2",
                                        outside / ".y.tmp-5-3", out / "0" / "0.b3dm"};
    for (const auto& f : removed) writeText(f, "half");
    for (const auto& f : kept) writeText(f, "keep");
    fs::create_directory_symlink(outside, out / "7");
    fs::create_symlink(outside / ".y.tmp-5-3", out / ".z.tmp-5-4");

    QUVA::removeWholeFileTemporaries(out.string(), [](const std::string& name) { return name != "log"; });
    for (const auto& f : removed) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::is_symlink(out / ".z.tmp-5-4"));
}

// The tile folders below the output folder: made when missing, never entered through a link.
TEST(FolderBelow, OpensOrMakesFoldersAndStopsAtLinks) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& out, const fs::path& outside)> plant;
        const char* relative;
        bool open;
        const char* link;  // below out, when the walk stops at one
    };
    const std::vector<Case> cases = {
        {"made from nothing", [](const fs::path&, const fs::path&) {}, "0/3/1", true, ""},
        {"existing chain", [](const fs::path& o, const fs::path&) { fs::create_directories(o / "0" / "3"); }, "0/3",
         true, ""},
        {"the root itself", [](const fs::path&, const fs::path&) {}, "", true, ""},
        {"first element a link",
         [](const fs::path& o, const fs::path& x) { fs::create_directory_symlink(x, o / "0"); }, "0/3", false, "0"},
        {"deeper element a link",
         [](const fs::path& o, const fs::path& x) {
             fs::create_directories(o / "0");
             fs::create_directory_symlink(x, o / "0" / "3");
         },
         "0/3/1", false, "0/3"},
        {"dangling link",
         [](const fs::path& o, const fs::path& x) { fs::create_directory_symlink(x / "gone", o / "0"); }, "0", false,
         "0"},
        {"a file in the way", [](const fs::path& o, const fs::path&) { writeText(o / "0", "x"); }, "0/3", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = freshDir("below");
        const fs::path out = dir / "out", outside = dir / "outside";
        fs::create_directories(out);
        fs::create_directories(outside);
        c.plant(out, outside);
        const QUVA::FolderBelow below = QUVA::openFolderBelow(out.string(), c.relative);
        EXPECT_EQ(below.folder.isOpen(), c.open);
        EXPECT_EQ(below.link, *c.link ? (out / c.link).string() : std::string());
        if (c.open) {
            EXPECT_TRUE(fs::is_directory(out / c.relative));
        }
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

// The output path itself may be a link: only the elements below it are refused as links. A
// missing root is made, with its chain.
TEST(FolderBelow, RootIsMadeAndMayBeALink) {
    const fs::path dir = freshDir("rootlink");
    EXPECT_TRUE(QUVA::openFolderBelow((dir / "fresh" / "out").string(), "0").folder.isOpen());
    EXPECT_TRUE(fs::is_directory(dir / "fresh" / "out" / "0"));
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "out");
    const QUVA::FolderBelow below = QUVA::openFolderBelow((dir / "out").string(), "2/0");
    ASSERT_TRUE(below.folder.isOpen());
    EXPECT_TRUE(below.link.empty());
    ASSERT_EQ(QUVA::writeWholeFileIn(below.folder, "1.b3dm", true, text("tile")), QUVA::WholeFile::Written);
    EXPECT_EQ(readAll(dir / "real" / "2" / "0" / "1.b3dm"), "tile");
}

// Tiles on worker threads make the same folders at once: every one of them opens.
TEST(FolderBelow, ThreadsMakingOneChainAllOpenIt) {
    const fs::path dir = freshDir("threads");
    std::vector<int> opened(8, 0);
    std::vector<std::thread> tiles;
    for (int t = 0; t < 8; ++t)
        tiles.emplace_back([&dir, &opened, t] {
            for (int i = 0; i < 20; ++i)
                opened[t] += QUVA::openFolderBelow((dir / "out").string(), "0/" + std::to_string(i % 3) + "/" +
                                                                             std::to_string(i))
                                 .folder.isOpen();
        });
    for (auto& t : tiles) t.join();
    EXPECT_EQ(opened, std::vector<int>(8, 20));
    EXPECT_EQ(namesIn(dir / "out" / "0"), (std::set<std::string>{"0", "1", "2"}));
}
