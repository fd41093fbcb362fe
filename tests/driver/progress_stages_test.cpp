/*
 * Checks the stage stack of the global TaskReporter through ProgressHelper scopes: each helper
 * opens a stage with a name, a step count and a share of its parent, and its destructor closes it,
 * adding that share to the parent's steps. Helpers given a StagePlace hang under a chosen stage
 * instead of the stack top, as pool tiles do. The tests read the result through statusJson,
 * finalJson and totalPercent, and move a stage with skip. Each fixture test gets a fresh reporter
 * from SetUp, while the plain TESTs create and reset g_taskReporter themselves.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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
    // The reporter is global, so it is made here and dropped in TearDown to keep state from
    // leaking between tests.
    void SetUp() override { TaskReporter::create("", "task"); }
    void TearDown() override { g_taskReporter.reset(); }

    TaskReporter& reporter() { return *g_taskReporter; }
    json status() { return json::parse(reporter().statusJson()); }
    // The fraction of the stage status reports, which is always the innermost stage on the stack.
    double stagePercent() { return status()["stage"]["percent"].get<double>(); }
};

}  // namespace

TEST_F(Stages, ZeroStepStageOpensAndClosesNothing) {
    ProgressHelper outer("outer", 2);
    {
        ProgressHelper none("none", 0, 0.5);
        // A stage with zero steps is never opened, so status still names the enclosing stage.
        EXPECT_EQ(status()["stage"]["name"], "outer");
    }
    EXPECT_EQ(status()["stage"]["name"], "outer");
    // Closing it adds nothing either, despite its 0.5 share: outer stays at 0 of 2 steps.
    EXPECT_DOUBLE_EQ(stagePercent(), 0.0);
}

TEST_F(Stages, NestedShareOfOneStep) {
    ProgressHelper a("A", 2);
    {
        ProgressHelper b("B", 1, 0);   // one step of A
        reporter().skip(0.5);
        // A has 0 of 2 steps; B is half done and worth one of A's two steps (0.5), so the total is
        // 0 + 0.5 × 0.5 = 0.25.
        EXPECT_DOUBLE_EQ(reporter().totalPercent(), 0.25);
        EXPECT_EQ(status()["stage"]["name"], "B");
        EXPECT_DOUBLE_EQ(stagePercent(), 0.5);   // the stage's own fraction
        EXPECT_DOUBLE_EQ(status()["progress"]["percent"].get<double>(), 0.25);
    }
    // Closing B adds its whole share, one step of A: 1 of 2 gives 0.5, and the total follows.
    EXPECT_DOUBLE_EQ(stagePercent(), 0.5);
    EXPECT_DOUBLE_EQ(reporter().totalPercent(), 0.5);
}

TEST_F(Stages, ClosingSharesAreCappedAtParentSteps) {
    ProgressHelper a("A", 1);
    { ProgressHelper b("B", 1, 0.8); }
    EXPECT_DOUBLE_EQ(stagePercent(), 0.8);
    { ProgressHelper c("C", 3, 0.8); }   // a closing stage adds its share whatever its own steps
    // 0.8 + 0.8 would be 1.6 steps of 1, capped at the parent's step count.
    EXPECT_DOUBLE_EQ(stagePercent(), 1.0);
}

TEST_F(Stages, SkipIsAbsoluteUncappedAndIgnoresNonPositive) {
    ProgressHelper a("A", 2);
    struct Case {
        double value;
        double percent;
    };
    // skip sets the step count rather than adding to it: on 2 steps, 1 gives 0.5, 0 and -1 leave
    // 0.5, 3 gives 1.5 uncapped, and 0.5 moves back down to 0.25.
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
    // B has already filled A's one step, and b2 is one more step of A on top.
    ProgressHelper b2("B", 1);
    testing::internal::CaptureStdout();
    // 1 + 0 is exactly 1, which is not yet an overflow, so nothing is printed.
    EXPECT_DOUBLE_EQ(reporter().totalPercent(), 1.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    reporter().skip(0.5);
    testing::internal::CaptureStdout();
    // A's 1 plus half of b2's full share makes 1.5; the stack is written from the innermost stage
    // out, each line with its steps, step count and share.
    EXPECT_DOUBLE_EQ(reporter().totalPercent(), 1.5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "current:B  step:0.5 stepcount:1 percentInParent:1\n"
              "A  step:1 stepcount:1 percentInParent:1\n");
}

TEST_F(Stages, StatusThroughTheLifecycle) {
    // Before any stage opens, the status holds only the name and status 0.
    EXPECT_EQ(status(), json({{"name", "task"}, {"status", 0}}));
    EXPECT_DOUBLE_EQ(reporter().totalPercent(), 0.0);
    {
        ProgressHelper whole("zendrel", 1);
        json running = status();
        EXPECT_EQ(running["status"], 1);
        EXPECT_EQ(running["stage"]["name"], "zendrel");
        ASSERT_TRUE(running["progress"]["duration"].is_number_integer());
        EXPECT_GE(running["progress"]["duration"].get<int>(), 0);
        // The four keys are name, status, stage and progress.
        EXPECT_EQ(running.size(), 4u);
    }
    // Closing the last stage sets status 3 and drops stage and progress from the message.
    EXPECT_EQ(status(), json({{"name", "task"}, {"status", 3}}));
    EXPECT_EQ(json::parse(reporter().finalJson()), json({{"name", "task"}, {"status", 3}}));
    // Status messages are indented by four spaces, keys in byte order.
    EXPECT_EQ(reporter().finalJson(), "{\n    \"name\": \"task\",\n    \"status\": 3\n}");
}

TEST_F(Stages, NumbersHaveAtMostFifteenDigits) {
    ProgressHelper whole("zendrel", 3);
    reporter().skip(1);
    std::string text = reporter().statusJson();
    // One step of three is written with fifteen significant digits.
    EXPECT_NE(text.find("\"percent\": 0.333333333333333\n"), std::string::npos) << text;
    reporter().skip(3);
    text = reporter().statusJson();
    // skip(3) on three steps gives exactly 1, which the JSON writer prints as "1.0".
    EXPECT_NE(text.find("\"percent\": 1.0\n"), std::string::npos) << text;
}

TEST_F(Stages, StageAfterTheEndRunsAgain) {
    { ProgressHelper first("first", 1); }
    ProgressHelper second("second", 4);
    // Status 3 is not final: a new outermost stage sets it back to running.
    EXPECT_EQ(status()["status"], 1);
    EXPECT_EQ(status()["stage"]["name"], "second");
}

TEST(ProgressHelperWithoutReporter, OpensAndClosesNothing) {
    g_taskReporter.reset();
    auto alone = std::make_unique<ProgressHelper>("alone", 1, 0.5);
    // A null parent place also opens nothing.
    auto under = std::make_unique<ProgressHelper>(StagePlace(nullptr), "under nothing", 1);
    EXPECT_EQ(alone->stage(), nullptr);
    EXPECT_EQ(under->stage(), nullptr);
    // A reporter that appears while the scopes are open: leaving them must not close its stage.
    TaskReporter::create("", "t");
    ProgressHelper outer("outer", 2);
    // Helpers that opened nothing close nothing on destruction, so the reporter's outer stage
    // stays open with no share added.
    alone.reset();
    under.reset();
    json status = json::parse(g_taskReporter->statusJson());
    EXPECT_EQ(status["status"], 1);
    EXPECT_EQ(status["stage"]["name"], "outer");
    EXPECT_DOUBLE_EQ(status["stage"]["percent"].get<double>(), 0.0);
    g_taskReporter.reset();
}

TEST(ProgressHelperExceptions, ScopeLeftByThrowClosesStage) {
    TaskReporter::create("", "t");
    {
        ProgressHelper outer("outer", 1);
        try {
            ProgressHelper inner("inner", 1, 0.5);
            // Unwinding runs inner's destructor, which pops it off the stack before the catch body
            // runs.
            throw 1;
        } catch (int) {
        }
        EXPECT_EQ(json::parse(g_taskReporter->statusJson())["stage"]["name"], "outer");
    }
    g_taskReporter.reset();
}

// Stages opened under a given stage, as the tiles of a pool open theirs: they stay off the stack,
// close in any order, and count towards their parent by their shares while open.
TEST_F(Stages, StagesUnderAParentStayOffTheStack) {
    ProgressHelper process("process :0", 1);
    auto children = std::make_unique<ProgressHelper>("children :0", 2, 0.8);
    // Every tile stage below is placed under children rather than on the stack top, so status
    // keeps reporting children.
    const StagePlace under(children->stage());
    auto a = std::make_unique<ProgressHelper>(under, "process :a", 1);
    auto b = std::make_unique<ProgressHelper>(under, "process :b", 1);
    struct Case {
        const char* what;
        std::function<void()> step;
        double total;         // overall fraction afterwards
        double stagePercent;  // of "children :0", the stage still reported
    };
    // Each share multiplies down the tree: a's "simply" with 0.1 of a's step gives 0.1 × 0.5 (a in
    // children) × 0.8 (children in process) = 0.04, and b's adds the same; when a closes, children
    // has 1 of 2 steps, so (0.5 + 0.05) × 0.8 = 0.44.
    const std::vector<Case> cases = {
        {"nothing done", [] {}, 0.0, 0.0},
        {"a's first tenth", [&] { ProgressHelper s(StagePlace(a->stage()), "simply :a", 1, 0.1); }, 0.1 * 0.5 * 0.8, 0.0},
        {"b's first tenth", [&] { ProgressHelper s(StagePlace(b->stage()), "simply :b", 1, 0.1); }, 0.2 * 0.5 * 0.8, 0.0},
        {"a closes while b is open", [&] { a.reset(); }, (0.5 + 0.1 * 0.5) * 0.8, 0.5},
        {"b closes", [&] { b.reset(); }, 0.8, 1.0},
        {"children closes", [&] { children.reset(); }, 0.8, 0.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.step();
        EXPECT_NEAR(reporter().totalPercent(), c.total, 1e-12);
        const json s = status();
        // Once children is reset, the reported stage falls back to process, which holds children's
        // 0.8 share.
        EXPECT_EQ(s["stage"]["name"], children ? "children :0" : "process :0");
        EXPECT_NEAR(s["stage"]["percent"].get<double>(), c.stagePercent, 1e-12);
    }
}

TEST_F(Stages, ObserverSeesEveryStageWithItsStepsAndShare) {
    struct Seen {
        std::string name;
        double stepcount;
        double percentInParent;
        bool operator==(const Seen& o) const {
            return name == o.name && stepcount == o.stepcount && percentInParent == o.percentInParent;
        }
    };
    std::vector<Seen> seen;
    reporter().setStageObserver([&](const TaskReporter::Stage& s) { seen.push_back({s.name, s.stepcount, s.percentInParent}); });
    {
        ProgressHelper whole("zendrel", 1);
        ProgressHelper children("children :0", 4, 0.8);
        ProgressHelper tile(StagePlace(children.stage()), "process :1", 1);
        // The zero-step stage is never opened, so the observer never sees it.
        ProgressHelper none(StagePlace(tile.stage()), "children :1", 0, 0.8);
        ProgressHelper save(StagePlace(tile.stage()), "save :1", 1, 0.1);
    }
    reporter().setStageObserver(nullptr);
    const std::vector<Seen> expected = {
        {"zendrel", 1, 1.0}, {"children :0", 4, 0.8}, {"process :1", 1, 0.25}, {"save :1", 1, 0.1}};
    EXPECT_TRUE(seen == expected);
}

// Tiles of a pool on several threads, each with a small subtree, all under one stage: the total
// only grows and ends at the full share, whatever the order in which the threads open and close.
TEST_F(Stages, ManyThreadsUnderOneStageNeverGoBack) {
    constexpr int kThreads = 8, kTilesEach = 16;
    ProgressHelper whole("zendrel", 1);
    double last = 0;
    std::atomic<bool> working{true};
    bool fell = false, overflowed = false;
    // Samples totalPercent while the workers run, keeping the highest value seen; any drop beyond
    // 1e-12 or value above 1 marks a failure.
    std::thread sampler([&] {
        while (working) {
            const double p = reporter().totalPercent();
            if (p < last - 1e-12) fell = true;
            if (p > 1 + 1e-12) overflowed = true;
            last = std::max(last, p);
        }
    });
    {
        // 128 tiles, each one step of this stage, so all of them closing fills it exactly.
        ProgressHelper children("children :0", kThreads * kTilesEach, 0.8);
        const StagePlace under(children.stage());
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([&, t] {
                for (int k = 0; k < kTilesEach; ++k) {
                    const std::string u = std::to_string(t) + "/" + std::to_string(k);
                    // Each tile builds a small subtree (simply, save, and two grandchildren under
                    // children) and adds its full share when it closes, whatever its subtree
                    // reached.
                    ProgressHelper tile(under, "process :" + u, 1);
                    const StagePlace here(tile.stage());
                    { ProgressHelper s(here, "simply :" + u, 1, 0.1); }
                    { ProgressHelper s(here, "save :" + u, 1, 0.1); }
                    ProgressHelper grand(here, "children :" + u, 2, 0.8);
                    for (int g = 0; g < 2; ++g) {
                        ProgressHelper leaf(StagePlace(grand.stage()), "process :" + u + "/" + std::to_string(g), 1);
                        { ProgressHelper s(StagePlace(leaf.stage()), "simply", 1, 0.1); }
                    }
                }
            });
        for (auto& w : workers) w.join();
        EXPECT_EQ(status()["stage"]["name"], "children :0");
        // All 128 tiles closed, so children stands at 128 of 128 steps.
        EXPECT_DOUBLE_EQ(status()["stage"]["percent"].get<double>(), 1.0);
    }
    working = false;
    sampler.join();
    EXPECT_FALSE(fell);
    EXPECT_FALSE(overflowed);
    // With children still open the sampler saw up to 0.8; after it closes, whole holds its 0.8
    // share and the total is unchanged.
    EXPECT_NEAR(reporter().totalPercent(), 0.8, 1e-12);
}

// The overall percent sent stays within 0..1 and never goes back, also when the shares of a level
// add up to more than 1 (more inputs than counted): totalPercent still shows the sum, and writes
// the overflow lines.
TEST_F(Stages, SentPercentStaysInRangeAndNeverFalls) {
    auto sent = [&] { return status()["progress"]["percent"].get<double>(); };
    ProgressHelper whole("zendrel", 1);
    auto inputs = std::make_unique<ProgressHelper>("process inputs", 1, 0.95);
    { ProgressHelper first("process input:0", 1); }
    // The first input fills inputs' single step, worth 0.95 of the whole.
    EXPECT_DOUBLE_EQ(sent(), 0.95);
    {
        ProgressHelper extra("process input:1", 1);
        // A second input counted beyond the one step: 1 + 0.5 = 1.5 steps of inputs, so
        // totalPercent is 0.95 × 1.5 and the overflow lines are printed.
        reporter().skip(0.5);
        testing::internal::CaptureStdout();
        EXPECT_DOUBLE_EQ(reporter().totalPercent(), 0.95 * 1.5);
        EXPECT_NE(testing::internal::GetCapturedStdout(), "");
        testing::internal::CaptureStdout();
        // The sent percent is clamped to 1.
        EXPECT_DOUBLE_EQ(sent(), 1.0);
        testing::internal::GetCapturedStdout();
    }
    // Closing extra caps inputs at its one step, so the total drops back to 0.95, yet the sent
    // value does not fall from the 1 already sent.
    EXPECT_DOUBLE_EQ(reporter().totalPercent(), 0.95);
    EXPECT_DOUBLE_EQ(sent(), 1.0);
    inputs.reset();
    ProgressHelper post("postProcess", 1, 0.05);
    // postProcess starts at a total of 0.95, but the sent value stays at the highest it has been.
    EXPECT_DOUBLE_EQ(sent(), 1.0);
}
