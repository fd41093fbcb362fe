// A run reporting to a real task server (ZeroMQ REP on an ephemeral loopback port).
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
#include "cli/task_server.h"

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
