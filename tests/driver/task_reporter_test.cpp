/*
 * Tests the task reporter, which sends JSON status frames for a named task to a server endpoint.
 * initTaskReporter installs the global g_taskReporter, and ProgressHelper stages give the frames a
 * stage name and percents. finishTaskReporter sends a final frame with status 3 and must return
 * within a time bound, whether or not a server is listening. TestTaskServer gathers the frames it
 * receives, and each test resets the global at its end so no reporter outlives it.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/task_server.h"
#include "driver/ProgressHelper.h"

using namespace QUVA;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Runs finishTaskReporter and returns how many milliseconds it took; the tests bound this at 1200,
// or at 50 when there is no reporter.
long long finishMs() {
    auto start = Clock::now();
    finishTaskReporter();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TEST(TaskReporter, ServerReceivesStatusAndFinalMessages) {
    TestTaskServer server;
    ASSERT_FALSE(server.endpoint().empty());
    initTaskReporter(server.endpoint(), "任务 one");
    {
        ProgressHelper whole("zendrel", 1);
        // Four steps with a weight of 0.95: after skip(1) the stage is at 0.25 and the whole task
        // at 0.25 × 0.95 = 0.2375.
        ProgressHelper inner("process inputs", 4, 0.95);
        g_taskReporter->skip(1);
        // The thread may report before the stage opens or before the step is taken (under load);
        // wait for a report that shows the step.
        auto end = Clock::now() + std::chrono::seconds(5);
        // Asks for one more frame each round until one shows status 1 at stage percent 0.25. A
        // shorter reply means waitFor ran out of time, and the loop also ends at the five-second
        // deadline.
        for (size_t count = 1; Clock::now() < end; ++count) {
            std::vector<std::string> sofar = server.waitFor(count, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (sofar.size() < count) break;
            json message = json::parse(sofar.back());
            if (message["status"] == 1 && message["stage"]["percent"] == 0.25) break;
        }
        // The reporter is finished while both stages are still open, and within the time bound.
        EXPECT_LT(finishMs(), 1200);
    }
    // Three frames are asked for, but two are enough: the step frame and the final one.
    std::vector<std::string> received = server.waitFor(3, std::chrono::seconds(2));
    ASSERT_GE(received.size(), 2u);

    // Reports from before the stage opened carry status 0 and no stage.
    auto firstStep = std::find_if(received.begin(), received.end(), [](const std::string& text) {
        json message = json::parse(text);
        return message["status"] == 1 && message["stage"]["percent"] == 0.25;
    });
    ASSERT_NE(firstStep, received.end());
    for (auto it = received.begin(); it != firstStep; ++it) {
        json early = json::parse(*it);
        EXPECT_TRUE(early["status"] == 0 || early["status"] == 1) << *it;
    }
    json first = json::parse(*firstStep);
    EXPECT_EQ(first["name"], "任务 one");
    EXPECT_EQ(first["status"], 1);
    EXPECT_EQ(first["stage"]["name"], "process inputs");
    EXPECT_DOUBLE_EQ(first["stage"]["percent"].get<double>(), 0.25);
    EXPECT_NEAR(first["progress"]["percent"].get<double>(), 0.25 * 0.95, 1e-12);
    EXPECT_TRUE(first["progress"]["duration"].is_number_integer());

    // The text of one frame, no NUL at the end.
    EXPECT_EQ(firstStep->find('\0'), std::string::npos);
    // The final frame holds only the name and status 3, with no stage or progress.
    EXPECT_EQ(json::parse(received.back()), json({{"name", "任务 one"}, {"status", 3}}));
    g_taskReporter.reset();
}

TEST(TaskReporter, FinishReturnsWithoutServer) {
    struct Case {
        const char* endpoint;
    };
    // Endpoints cover a closed port, malformed text, empty text and a scheme with no address. The
    // 700 ms sleep gives the reporting thread time to try to send before finish is timed.
    const std::vector<Case> cases = {{"tcp://127.0.0.1:1"}, {"not an endpoint"}, {""}, {"tcp://"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        initTaskReporter(c.endpoint, "t");
        ProgressHelper stage("s", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_LT(finishMs(), 1200);
        EXPECT_EQ(json::parse(g_taskReporter->finalJson())["status"], 3);
    }
    g_taskReporter.reset();
}

TEST(TaskReporter, SecondInitReplacesFirst) {
    TestTaskServer server;
    initTaskReporter("tcp://127.0.0.1:1", "first");
    // The weak pointer expiring shows that the second init dropped the first reporter.
    std::weak_ptr<TaskReporter> first = g_taskReporter;
    initTaskReporter(server.endpoint(), "second");
    EXPECT_TRUE(first.expired());
    server.waitFor(1, std::chrono::seconds(3));
    EXPECT_LT(finishMs(), 1200);
    std::vector<std::string> received = server.waitFor(2, std::chrono::seconds(2));
    ASSERT_FALSE(received.empty());
    // No frame from the first reporter reaches the server; every frame carries the name "second".
    for (const auto& text : received) EXPECT_EQ(json::parse(text)["name"], "second");
    EXPECT_EQ(json::parse(received.back())["status"], 3);
    g_taskReporter.reset();
}

TEST(TaskReporter, FinishWithoutReporterDoesNothing) {
    g_taskReporter.reset();
    EXPECT_LT(finishMs(), 50);
}

TEST(TaskReporter, DestructorStopsAThreadStillRunning) {
    TestTaskServer server;
    initTaskReporter(server.endpoint(), "dropped");
    auto start = Clock::now();
    // Destroying the reporter while its thread still runs must stop that thread within 1200 ms.
    g_taskReporter.reset();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1200);
}
