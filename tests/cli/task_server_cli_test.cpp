// A run reporting to a real task server (ZeroMQ REP on an ephemeral loopback port).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
#include "cli/task_server.h"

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
