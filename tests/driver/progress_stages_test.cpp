#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/ProgressHelper.h"

using namespace QUVA;
using nlohmann::json;

namespace {

// A reporter whose thread ends at once (ZeroMQ refuses the empty endpoint), so only the stage
// stack is exercised.
class Stages : public ::testing::Test {
protected:
    void SetUp() override { TaskReporter::create("", "task"); }
    void TearDown() override { g_taskReporter.reset(); }

    TaskReporter& reporter() { return *g_taskReporter; }
    json status() { return json::parse(reporter().statusJson()); }
    double stagePercent() { return status()["stage"]["percent"].get<double>(); }
};

}  // namespace

TEST_F(Stages, ZeroStepStageOpensAndClosesNothing) {
    ProgressHelper outer("outer", 2);
    {
        ProgressHelper none("none", 0, 0.5);
        EXPECT_EQ(status()["stage"]["name"], "outer");
    }
    EXPECT_EQ(status()["stage"]["name"], "outer");
    EXPECT_DOUBLE_EQ(stagePercent(), 0.0);
}

TEST_F(Stages, NestedShareOfOneStep) {
    ProgressHelper a("A", 2);
    {
        ProgressHelper b("B", 1, 0);   // one step of A
        reporter().skip(0.5);
        EXPECT_DOUBLE_EQ(reporter().totalPercent(), 0.25);
        EXPECT_EQ(status()["stage"]["name"], "B");
        EXPECT_DOUBLE_EQ(stagePercent(), 0.5);   // the stage's own fraction
        EXPECT_DOUBLE_EQ(status()["progress"]["percent"].get<double>(), 0.25);
    }
    EXPECT_DOUBLE_EQ(stagePercent(), 0.5);
    EXPECT_DOUBLE_EQ(reporter().totalPercent(), 0.5);
}

TEST_F(Stages, ClosingSharesAreCappedAtParentSteps) {
    ProgressHelper a("A", 1);
    { ProgressHelper b("B", 1, 0.8); }
    EXPECT_DOUBLE_EQ(stagePercent(), 0.8);
    { ProgressHelper c("C", 3, 0.8); }   // a closing stage adds its share whatever its own steps
    EXPECT_DOUBLE_EQ(stagePercent(), 1.0);
}

TEST_F(Stages, SkipIsAbsoluteUncappedAndIgnoresNonPositive) {
    ProgressHelper a("A", 2);
    struct Case {
        double value;
        double percent;
    };
    const std::vector<Case> cases = {{1, 0.5}, {0, 0.5}, {-1, 0.5}, {3, 1.5}, {0.5, 0.25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        reporter().skip(c.value);
        EXPECT_DOUBLE_EQ(stagePercent(), c.percent);
    }
    // Only the outermost stage: its own fraction, no overflow test at its level.
    testing::internal::CaptureStdout();
    reporter().skip(3);
    EXPECT_DOUBLE_EQ(reporter().totalPercent(), 1.5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Stages, OverflowWritesTheStack) {
    ProgressHelper a("A", 1);
    { ProgressHelper b("B", 1); }
    ProgressHelper b2("B", 1);
    testing::internal::CaptureStdout();
    EXPECT_DOUBLE_EQ(reporter().totalPercent(), 1.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    reporter().skip(0.5);
    testing::internal::CaptureStdout();
    EXPECT_DOUBLE_EQ(reporter().totalPercent(), 1.5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "current:B  step:0.5 stepcount:1 percentInParent:1\n"
              "A  step:1 stepcount:1 percentInParent:1\n");
}

TEST_F(Stages, StatusThroughTheLifecycle) {
    EXPECT_EQ(status(), json({{"name", "task"}, {"status", 0}}));
    EXPECT_DOUBLE_EQ(reporter().totalPercent(), 0.0);
    {
        ProgressHelper whole("zendrel", 1);
        json running = status();
        EXPECT_EQ(running["status"], 1);
        EXPECT_EQ(running["stage"]["name"], "zendrel");
        ASSERT_TRUE(running["progress"]["duration"].is_number_integer());
        EXPECT_GE(running["progress"]["duration"].get<int>(), 0);
        EXPECT_EQ(running.size(), 4u);
    }
    EXPECT_EQ(status(), json({{"name", "task"}, {"status", 3}}));
    EXPECT_EQ(json::parse(reporter().finalJson()), json({{"name", "task"}, {"status", 3}}));
    // Status messages are indented by four spaces, keys in byte order.
    EXPECT_EQ(reporter().finalJson(), "{\n    \"name\": \"task\",\n    \"status\": 3\n}");
}

TEST_F(Stages, NumbersHaveAtMostFifteenDigits) {
    ProgressHelper whole("zendrel", 3);
    reporter().skip(1);
    std::string text = reporter().statusJson();
    EXPECT_NE(text.find("\"percent\": 0.333333333333333\n"), std::string::npos) << text;
    reporter().skip(3);
    text = reporter().statusJson();
    EXPECT_NE(text.find("\"percent\": 1.0\n"), std::string::npos) << text;
}

TEST_F(Stages, StageAfterTheEndRunsAgain) {
    { ProgressHelper first("first", 1); }
    ProgressHelper second("second", 4);
    EXPECT_EQ(status()["status"], 1);
    EXPECT_EQ(status()["stage"]["name"], "second");
}

TEST(ProgressHelperWithoutReporter, DoesNothing) {
    g_taskReporter.reset();
    ProgressHelper stage("alone", 1, 0.5);
    SUCCEED();
}

TEST(ProgressHelperExceptions, ScopeLeftByThrowClosesStage) {
    TaskReporter::create("", "t");
    {
        ProgressHelper outer("outer", 1);
        try {
            ProgressHelper inner("inner", 1, 0.5);
            throw 1;
        } catch (int) {
        }
        EXPECT_EQ(json::parse(g_taskReporter->statusJson())["stage"]["name"], "outer");
    }
    g_taskReporter.reset();
}
