#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "driver/FolderInputs.h"

using namespace QUVA;
namespace fs = std::filesystem;

TEST(IsFolderPath, Table) {
    struct Case {
        std::string path;
        bool folder;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"/data/model", true},
        {"/data.b/model", true},
        {"/data/model.b", false},
        {"C:\\data\\model", true},
        {"C:\\data.b\\model", true},
        {"C:\\data\\model.b", false},
        {"model.obj", false},
        {"model", true},
        {"/data/模型/", true},
        {"/data/x.obj/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isFolderPath(c.path), c.folder);
    }
}

TEST(FindObjFiles, OnlyImmediateSubfoldersWithObjNames) {
    const fs::path root = fs::path(DAVEDUDO_TEST_TMP) / ("driver-find-" + std::to_string(getpid())) / "模型 dir";
    fs::remove_all(root);
    fs::create_directories(root / "a" / "deeper");
    fs::create_directories(root / "b");
    fs::create_directories(root / "c.obj");   // a folder, even with such a name
    auto touch = [](const fs::path& p) { std::ofstream(p) << "v 0 0 0\n"; };
    touch(root / "top.obj");                   // directly in the folder: not taken
    touch(root / "a" / "a.obj");
    touch(root / "a" / "x.obj.bak");           // byte substring test
    touch(root / "a" / "x.Obj");               // neither ".obj" nor ".OBJ"
    touch(root / "a" / "deeper" / "d.obj");    // two levels down: not taken
    touch(root / "b" / "B.OBJ");
    fs::create_directories(root / "b" / "sub.obj");   // a folder inside: not a file

    std::vector<std::string> found = findObjFiles(root.string());
    std::vector<std::string> sorted = found;
    std::sort(sorted.begin(), sorted.end());
    const std::string r = root.string();
    EXPECT_EQ(sorted, (std::vector<std::string>{r + "/a/a.obj", r + "/a/x.obj.bak", r + "/b/B.OBJ"}));

    // One trailing separator is dropped; the order is the file system's.
    EXPECT_EQ(findObjFiles(r + "/"), found);
    EXPECT_TRUE(findObjFiles(r + "/missing").empty());
    EXPECT_TRUE(findObjFiles((root / "top.obj").string()).empty());
}

// Reading a FIFO or a device would wait for a writer or never end: only regular files are models.
TEST(FindObjFiles, RegularFilesOnly) {
    const fs::path root = fs::path(DAVEDUDO_TEST_TMP) / ("driver-regular-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "m");
    std::ofstream(root / "m" / "a.obj") << "v 0 0 0\n";
    ASSERT_EQ(mkfifo((root / "m" / "fifo.obj").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", root / "m" / "device.obj");
    fs::create_symlink(root / "m" / "a.obj", root / "m" / "link.obj");     // a link to a model: taken
    fs::create_symlink(root / "m" / "gone", root / "m" / "dangling.obj");  // names nothing

    std::vector<std::string> found = findObjFiles(root.string());
    std::sort(found.begin(), found.end());
    const std::string m = (root / "m").string();
    EXPECT_EQ(found, (std::vector<std::string>{m + "/a.obj", m + "/link.obj"}));
    fs::remove_all(root);
}
