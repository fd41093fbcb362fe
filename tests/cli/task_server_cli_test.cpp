// A run reporting to a real task server (ZeroMQ REP on an ephemeral loopback port).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
#include "cli/task_server.h"
#include "testsupport/TerrainFixture.h"

using namespace cli;
using nlohmann::json;

TEST(TaskServerCli, RunReportsStagesAndFinalStatus) {
    TestTaskServer server;
    ASSERT_FALSE(server.endpoint().empty());
    fs::path dir = scratch("server");
    // A grid of 180,000 triangles keeps the run busy (tiling it takes a second or more) long enough
    // for status messages.
    fs::path model = dir / "等待 model.obj";
    {
        std::ofstream obj(model);
        const int n = 300;
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i) obj << "v " << i << ' ' << j << ' ' << (i * j % 7) * 0.5 << '\n';
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const int a = 1 + j * (n + 1) + i;
                obj << "f " << a << ' ' << a + 1 << ' ' << a + n + 2 << "\nf " << a << ' ' << a + n + 2 << ' ' << a + n + 1
                    << '\n';
            }
    }
    json task = {{"inputs", json::array({{{"file", model.string()}, {"srs", "ENU:39.9,116.4"}, {"splitUnit", "octree"}}})},
                 {"output", {{"path", (dir / "out").string()}}}};
    writeFile(dir / "task.json", task.dump());
    const std::string name = "报告 task";
    Process p(dir / "run", {"--task=" + (dir / "task.json").string(), "--taskserver=" + server.endpoint(),
                            "--taskname=" + name});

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
    // 720 m across, 720,000 triangles: a few seconds of tiling even on eight idle cores, so that
    // several reports (one every half second) go out while the pool works.
    testsupport::TerrainSpec spec;
    spec.nx = spec.ny = 600;
    spec.cell = 1.2;
    spec.materials = 4;
    spec.amplitude = 12;
    const fs::path obj = testsupport::writeTerrain(dir / "in", "t", spec);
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
