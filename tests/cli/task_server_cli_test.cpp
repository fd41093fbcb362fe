// A run reporting to a real task server (ZeroMQ REP on an ephemeral loopback port).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
#include "cli/task_server.h"
#include "output/terrain_fixture.h"

using namespace cli;
using nlohmann::json;

namespace {

bool anyRunningStatus(const std::vector<std::string>& messages) {
    for (const auto& text : messages)
        if (json::parse(text)["status"] == 1) return true;
    return false;
}

}  // namespace

TEST(TaskServerCli, RunReportsStagesAndFinalStatus) {
    TestTaskServer server;
    ASSERT_FALSE(server.endpoint().empty());
    fs::path dir = scratch("server");
    // The model is a FIFO: loading it waits until the test opens the other end, which keeps the run
    // inside its input stage long enough for status messages.
    fs::path fifo = dir / "等待 model.obj";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    json task = {{"inputs", json::array({{{"file", fifo.string()}, {"srs", "ENU:39.9,116.4"}}})},
                 {"output", {{"path", (dir / "out").string()}}}};
    writeFile(dir / "task.json", task.dump());
    const std::string name = "报告 task";
    Process p(dir / "run", {"--task=" + (dir / "task.json").string(), "--taskserver=" + server.endpoint(),
                            "--taskname=" + name});

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p.running() && !anyRunningStatus(server.messages()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Let the load go on: open the writing end until the program has ended.
    while (p.running()) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Result r = p.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(logHas(r.log, 'I', "task erver:" + server.endpoint() + ",taskname:" + name)) << r.log;

    std::vector<std::string> messages = server.waitFor(2, std::chrono::seconds(2));
    ASSERT_GE(messages.size(), 2u);
    bool sawRunning = false;
    for (const auto& text : messages) {
        SCOPED_TRACE(text);
        json m = json::parse(text);
        EXPECT_EQ(m["name"], name);
        if (m["status"] != 1) continue;
        sawRunning = true;
        ASSERT_TRUE(m.contains("stage"));
        EXPECT_TRUE(m["stage"]["name"].is_string());
        EXPECT_TRUE(m["stage"]["percent"].is_number());
        ASSERT_TRUE(m.contains("progress"));
        EXPECT_GE(m["progress"]["percent"].get<double>(), 0.0);
        EXPECT_LE(m["progress"]["percent"].get<double>(), 1.0);
        EXPECT_TRUE(m["progress"]["duration"].is_number_integer());
        // Indented by four spaces.
        EXPECT_EQ(text.compare(0, 6, "{\n    "), 0);
    }
    EXPECT_TRUE(sawRunning);
    EXPECT_EQ(json::parse(messages.back()), json({{"name", name}, {"status", 3}}));
}

// A real conversion reporting to a task server while the tiles of the pool run on eight threads:
// the overall percent of the running messages stays within 0..1 and never falls, and each
// message's stage has its own percent within 0..1.
TEST(TaskServerCli, PercentNeverFallsWhileThePoolWorks) {
    fs::path dir = scratch("progress");
    // 720 m across, 260,000 triangles: several seconds of tiling, so that several reports go out
    // while the pool works.
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 360;
    spec.cell = 2;
    spec.materials = 4;
    spec.amplitude = 12;
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", spec);
    TestTaskServer server;
    ASSERT_FALSE(server.endpoint().empty());
    json task = {{"inputs", json::array({{{"file", obj.string()}, {"srs", "ENU:39.9,116.4"}, {"splitUnit", "octree"}}})},
                 {"output", {{"path", (dir / "out").string()}}},
                 {"threadnum", 8}};
    writeFile(dir / "task.json", task.dump());
    Result r = run(dir / "run", {"--task=" + (dir / "task.json").string(), "--taskserver=" + server.endpoint(),
                                 "--taskname=progress"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;

    std::vector<std::string> messages = server.waitFor(2, std::chrono::seconds(2));
    double highest = 0;
    size_t running = 0;
    for (const auto& text : messages) {
        const json m = json::parse(text);
        if (m["status"] != 1) continue;
        ++running;
        SCOPED_TRACE(text);
        const double percent = m["progress"]["percent"].get<double>();
        EXPECT_GE(percent, 0.0);
        EXPECT_LE(percent, 1.0);
        EXPECT_GE(percent, highest) << "the overall percent fell";
        highest = std::max(highest, percent);
        EXPECT_GE(m["stage"]["percent"].get<double>(), 0.0);
        EXPECT_LE(m["stage"]["percent"].get<double>(), 1.0);
    }
    EXPECT_GE(running, 3u) << "too few reports to compare";
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(json::parse(messages.back())["status"], 3);
}
