/*
 * Keeps the task's progress as a tree of stages and turns it into one overall fraction. The
 * orchestrating thread pushes and pops stages through openStage and endStage on a stack kept in
 * current and parents (innermost first). Other threads hang stages under a given stage through
 * beginStageUnder, which lists them in that stage's openUnder so fractionDone counts them. Every
 * change to the tree happens under the reporter's mutex. ProgressHelper ties one stage to a scope
 * and closes it the way it was opened.
 */
#include "driver/ProgressHelper.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

#include <glog/logging.h>

namespace QUVA {

std::shared_ptr<TaskReporter> g_taskReporter;

int64_t nowTicks() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

void writeStageLine(const TaskReporter::Stage& stage) {
    std::cout << stage.name << "  step:" << stage.step << " stepcount:" << stage.stepcount
              << " percentInParent:" << stage.percentInParent << std::endl;
}

}  // namespace

TaskReporter::TaskReporter(std::string server, std::string name)
    : startTime(nowTicks()), taskname(std::move(name)) {
    running = true;
    thread = std::make_shared<std::thread>(&TaskReporter::reportLoop, this, std::move(server));
}

TaskReporter::~TaskReporter() { stopThread(); }

void TaskReporter::stopThread() {
    if (!thread) return;
    {
        // running changes under wakeMutex so the reporting thread cannot test its wait predicate,
        // miss the change and then sleep through the notify.
        std::lock_guard<std::mutex> lock(wakeMutex);
        running = false;
    }
    wake.notify_all();
    if (thread->joinable()) thread->join();
    thread.reset();
}

void TaskReporter::create(std::string server, std::string taskname) {
    // The old reporter, if any, stops its thread in its destructor.
    g_taskReporter.reset();
    g_taskReporter = std::make_shared<TaskReporter>(std::move(server), std::move(taskname));
}

void TaskReporter::beginStage(std::string name, double stepcount, double percentInParent) {
    openStage(std::move(name), stepcount, percentInParent, false);
}

void TaskReporter::beginStage(std::string name, double stepcount) {
    openStage(std::move(name), stepcount, 0, true);
}

StageRef TaskReporter::openStage(std::string name, double stepcount, double percentInParent,
                                 bool oneStepOfParent) {
    if (!(stepcount > 0)) return nullptr;
    auto stage = std::make_shared<Stage>();
    stage->name = std::move(name);
    stage->stepcount = stepcount;
    stage->step = 0;
    std::lock_guard<std::mutex> lock(mutex);
    // One step of the enclosing stage: under a stage of 4 steps the share is 1.0 / 4 = 0.25.
    if (oneStepOfParent) percentInParent = current ? 1.0 / current->stepcount : 1.0;
    stage->percentInParent = percentInParent;
    // The first stage on an empty stack starts a run: status 1, and the clock and the highest sent
    // percent start again.
    if (!current) {
        status = 1;
        startTime = nowTicks();
        reportedPercent = 0;
    } else {
        parents.insert(parents.begin(), current);
    }
    current = stage;
    if (stageObserver) stageObserver(*stage);
    return stage;
}

StageRef TaskReporter::beginStageUnder(const StageRef& given, std::string name, double stepcount,
                                       double percentInParent) {
    if (!(stepcount > 0) || !given) return nullptr;
    auto stage = std::make_shared<Stage>();
    stage->name = std::move(name);
    stage->stepcount = stepcount;
    stage->step = 0;
    std::lock_guard<std::mutex> lock(mutex);
    // A detached stage that was adopted passes new stages on to the stage that took it over, so
    // handles kept from before adoptStages still work.
    const StageRef& parent = given->adoptedBy ? given->adoptedBy : given;
    stage->percentInParent = percentInParent > 0 ? percentInParent : 1.0 / parent->stepcount;
    parent->openUnder.push_back(stage.get());
    stage->parent = parent;
    // Only the top of the chain tells whether the new stage lies in a detached subtree; there a
    // copy waits in held instead of going to the observer.
    Stage* root = parent.get();
    while (root->parent) root = root->parent.get();
    if (root->detached) {
        Stage record;
        record.name = stage->name;
        record.stepcount = stage->stepcount;
        record.percentInParent = stage->percentInParent;
        root->held.push_back(std::move(record));
    } else if (stageObserver) {
        stageObserver(*stage);
    }
    return stage;
}

StageRef TaskReporter::beginDetached(double stepcount) {
    if (!(stepcount > 0)) return nullptr;
    auto stage = std::make_shared<Stage>();
    stage->name = "detached";
    stage->stepcount = stepcount;
    stage->detached = true;
    return stage;
}

void TaskReporter::adoptStages(const StageRef& detached, const StageRef& into) {
    if (!detached || !into) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (stageObserver)
        for (const Stage& s : detached->held) stageObserver(s);
    detached->held.clear();
    // The open stages get `into` as parent, so endStageUnder later adds their shares there;
    // detached step 2 into a stage at 3 of 4 gives 4, not 5.
    for (Stage* s : detached->openUnder) {
        s->parent = into;
        into->openUnder.push_back(s);
    }
    detached->openUnder.clear();
    into->step = std::min(into->stepcount, into->step + detached->step);
    detached->step = 0;
    detached->detached = false;
    detached->adoptedBy = into;
}

void TaskReporter::endStageUnder(const StageRef& stage) noexcept {
    if (!stage) return;
    std::lock_guard<std::mutex> lock(mutex);
    // A null parent marks a closed stage, so a second close adds nothing.
    if (!stage->parent) return;   // closed already
    Stage& parent = *stage->parent;
    auto& open = parent.openUnder;
    for (auto it = open.begin(); it != open.end(); ++it) {
        if (*it == stage.get()) {
            open.erase(it);
            break;
        }
    }
    // A stage worth 0.25 under a parent of 8 steps adds 2 steps.
    parent.step += stage->percentInParent * parent.stepcount;
    if (parent.step > parent.stepcount) parent.step = parent.stepcount;
    stage->parent.reset();
}

void TaskReporter::setStageObserver(std::function<void(const Stage&)> observer) {
    std::lock_guard<std::mutex> lock(mutex);
    stageObserver = std::move(observer);
}

void TaskReporter::skip(double value) {
    std::lock_guard<std::mutex> lock(mutex);
    if (current && value > 0) current->step = value;
}

void TaskReporter::endStage() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!current) return;
    if (parents.empty()) {
        current.reset();
        status = 3;
        return;
    }
    std::shared_ptr<Stage> parent = parents.front();
    parent->step += current->percentInParent * parent->stepcount;
    if (parent->step > parent->stepcount) parent->step = parent->stepcount;
    current = std::move(parent);
    parents.erase(parents.begin());
}

double TaskReporter::totalPercent() {
    std::lock_guard<std::mutex> lock(mutex);
    return totalPercentLocked();
}

namespace {

// A stage's own fraction done, with the stages open under it off the stack counted by their shares.
double fractionDone(const TaskReporter::Stage& stage) {
    double f = stage.step / stage.stepcount;
    // Each stage open under this one adds its fraction times its share: step 1 of 4 plus an open
    // stage half done worth 0.5 gives 0.25 + 0.25 = 0.5.
    for (const TaskReporter::Stage* under : stage.openUnder) f += fractionDone(*under) * under->percentInParent;
    return f;
}

}  // namespace

double TaskReporter::totalPercentLocked() {
    if (!current) return 0;
    // Walks outwards, each level adding the inner result to its own fraction and scaling by its
    // share: current half done worth 0.2 gives 0.1; a parent at 2 of 4 worth 1 gives (0.1 + 0.5) *
    // 1 = 0.6.
    double p = fractionDone(*current) * current->percentInParent;
    bool overflow = false;
    for (const auto& stage : parents) {
        double g = p + fractionDone(*stage);
        if (g > 1.0) overflow = true;
        p = g * stage->percentInParent;
    }
    if (overflow) {
        std::cout << "current:";
        writeStageLine(*current);
        for (const auto& stage : parents) writeStageLine(*stage);
    }
    return p;
}

void initTaskReporter(std::string server, std::string taskname) {
    LOG(INFO) << "task erver:" << server << ",taskname:" << taskname;
    TaskReporter::create(std::move(server), std::move(taskname));
}

void finishTaskReporter() {
    // The local copy keeps the reporter alive through the call even if create replaces the global.
    std::shared_ptr<TaskReporter> reporter = g_taskReporter;
    if (!reporter) return;
    {
        std::lock_guard<std::mutex> lock(reporter->mutex);
        // Set before the thread stops so the final message sent after its loop carries status 3.
        reporter->status = 3;
    }
    reporter->stopThread();
}

ProgressHelper::ProgressHelper(std::string name, double stepcount, double percentInParent)
    : ProgressHelper(StagePlace(), std::move(name), stepcount, percentInParent) {}

ProgressHelper::ProgressHelper(const StagePlace& place, std::string name, double stepcount,
                               double percentInParent) {
    std::shared_ptr<TaskReporter> target = g_taskReporter;
    if (!target || !(stepcount > 0)) return;
    // A stack stage given no positive share becomes one step of the enclosing stage.
    onStack = place.isStack();
    if (!onStack)
        opened = target->beginStageUnder(place.parent(), std::move(name), stepcount, percentInParent);
    else
        opened = target->openStage(std::move(name), stepcount, percentInParent, !(percentInParent > 0));
    // The reporter is kept only with an opened stage, so the destructor closes on the reporter
    // that opened it, even after create has replaced the global.
    if (opened) reporter = std::move(target);
}

ProgressHelper::~ProgressHelper() {
    if (!reporter) return;
    if (onStack)
        reporter->endStage();
    else
        reporter->endStageUnder(opened);
}

}  // namespace QUVA
