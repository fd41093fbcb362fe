// "threadnum" above the hardware threads is taken as that many, with a WARNING; the tiles are the
// same as with one thread.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output/SceneOutputConfig.h"
#include "output_test_support.h"
#include "terrain_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 0 means the standard library could not tell the hardware thread count.
int hardwareThreads() { return static_cast<int>(std::thread::hardware_concurrency()); }

}  // namespace

TEST(ThreadCap, ThreadnumAboveTheHardwareThreadsIsTheHardwareThreads) {
    const int hw = hardwareThreads();
    // Every expected value and warning below is built from hw, so nothing can be checked without
    // it.
    if (hw <= 0) GTEST_SKIP() << "the hardware threads are unknown here";
    struct Case {
        long long value;
        int expected;
        bool warned;
    };
    // Values above hw are cut to hw with a warning; 0 and the value stored as -1 are left for the
    // pool to resolve and are not warned about.
    const std::vector<Case> cases = {
        {32767, hw, true},
        {hw + 1, hw, true},
        {hw, hw, false},
        {1, 1, false},
        {0, 0, false},       // the hardware threads, chosen by the pool
        {65535, -1, false},  // stored as -1: likewise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        QUVA::SceneOutputConfig config;
        // The warning goes to stderr, so it is captured around init and searched for its exact
        // text.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(config.init(json::parse(R"({"output": {"path": "o"}, "threadnum": )" + std::to_string(c.value) + "}")));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(config.threadnum, c.expected);
        const std::string warning = "threadnum " + std::to_string(c.value) + " is above the " + std::to_string(hw) +
                                    " hardware threads: " + std::to_string(hw) + " are used";
        EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << log;
    }
}

class ThreadCapRun : public outtest::ProgramTest {};

TEST_F(ThreadCapRun, LargestThreadnumGivesTheTilesOfOneThread) {
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 20;
    spec.cell = 5;
    spec.materials = 3;
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", spec);
    std::map<int, std::map<std::string, std::string>> files;
    std::map<int, std::string> logs;
    // The same terrain is converted with 1 and with 32767 threads, each run in its own folder, so
    // the two output trees can be compared file by file.
    for (int threadnum : {1, 32767}) {
        const fs::path runDir = dir / std::to_string(threadnum);
        fs::create_directories(runDir / "log");
        const json task = {{"inputs", json::array({{{"file", obj.string()}, {"srs", "ENU:39.9,116.4"}, {"splitUnit", "octree"}}})},
                           {"output", {{"path", (runDir / "out").string()}}},
                           {"threadnum", threadnum}};
        std::ofstream(runDir / "task.json") << task.dump();
        int status = -1;
        const std::string out = outtest::capture(outtest::quote(DAVEDUDO_BINARY) + " --task=" +
                                                     outtest::quote((runDir / "task.json").string()) +
                                                     " --taskserver=tcp://127.0.0.1:1 --log_dir=" +
                                                     outtest::quote((runDir / "log").string()) + " 2>/dev/null",
                                                 &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(out.find("\"error\""), std::string::npos) << out;
        // Each output file is keyed by its path relative to the output folder, with forward
        // slashes, so the two runs' maps compare equal only when they hold the same files with the
        // same bytes.
        for (const auto& e : fs::recursive_directory_iterator(runDir / "out"))
            if (e.is_regular_file())
                files[threadnum][fs::relative(e.path(), runDir / "out").generic_string()] = outtest::readFile(e.path());
        // Only the INFO logs are read, since the cap warning is looked for there.
        for (const auto& e : fs::directory_iterator(runDir / "log"))
            if (e.path().filename().string().find(".INFO.") != std::string::npos) logs[threadnum] += outtest::readFile(e.path());
    }
    // More than 5 files shows the terrain was split into tiles, so the threads had tiles to share.
    EXPECT_GT(files[1].size(), 5u) << "the terrain was not divided";
    EXPECT_TRUE(files[1] == files[32767]);
    const int hw = hardwareThreads();
    if (hw > 0) {
        EXPECT_NE(logs[32767].find("threadnum 32767 is above the " + std::to_string(hw) + " hardware threads"),
                  std::string::npos);
    }
}
