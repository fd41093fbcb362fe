#pragma once
// Progress of the task: named stages, each worth a share of the stage around it, and a thread that
// sends the state to the task server (ZeroMQ REQ).
//
// The orchestrating thread opens its stages on the reporter's stack: the innermost one is the
// stage that is reported. Work that runs on other threads (the tiles of a pool) opens its stages
// under a stage it is given, off the stack; they count towards the total through that parent.
//
// Usage: { QUVA::ProgressHelper stage("split input", 1, 0.2); ... }  // closes at scope end
//        QUVA::g_taskReporter->skip(i + 1);                           // when a reporter exists
//        QUVA::ProgressHelper tile(QUVA::StagePlace(stage.stage()), "process :u", 1);  // any thread

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QUVA {

class TaskReporter {
public:
    struct Stage {
        std::string name;             // system code page
        double stepcount = 1;         // above 0
        double step = 0;              // steps done
        double percentInParent = 1;   // share of the enclosing stage's whole
        // Only for a stage opened under a given parent, off the stack: that parent. Every stage
        // lists the stages open under it in that way.
        std::shared_ptr<Stage> parent;
        std::vector<Stage*> openUnder;
        // Only for a detached stage (beginDetached): the stages opened in its subtree so far, kept
        // from the observer, and the stage of the tree that took its subtree over.
        bool detached = false;
        std::vector<Stage> held;
        std::shared_ptr<Stage> adoptedBy;
    };
    using StageRef = std::shared_ptr<Stage>;

    // Sets status 0, no stage open, startTime now, and starts the reporting thread on `server`.
    TaskReporter(std::string server, std::string taskname);
    // Stops and joins the reporting thread when it still runs.
    ~TaskReporter();
    TaskReporter(const TaskReporter&) = delete;
    TaskReporter& operator=(const TaskReporter&) = delete;

    // Replaces g_taskReporter with a new reporter (the old one stops its thread).
    static void create(std::string server, std::string taskname);

    // Opens a stage inside the current one; a stepcount of 0 or below opens nothing.
    void beginStage(std::string name, double stepcount, double percentInParent);
    // Same, worth one step of the enclosing stage (1.0 when none is open).
    void beginStage(std::string name, double stepcount);
    // Sets the current stage's steps done (absolute, uncapped); values <= 0 are ignored.
    void skip(double value);
    // Closes the current stage, adding its full share to the parent (capped at the parent's steps).
    void endStage();
    // Fraction of the whole task done; writes the stage stack to stdout when a level overflows 1.
    // A stage's own fraction counts the stages open under it by their shares.
    double totalPercent();

    // A stage under `parent`, off the stack, from any thread; percentInParent 0 or below gives one
    // step of the parent. Null, opening nothing, for a stepcount of 0 or below or a null parent.
    StageRef beginStageUnder(const StageRef& parent, std::string name, double stepcount, double percentInParent);
    // Closes such a stage: its full share goes to its parent (capped at the parent's steps).
    void endStageUnder(const StageRef& stage) noexcept;

    // A stage outside the task's tree, for work that may be thrown away: stages opened under it
    // count towards nothing and are not shown to the observer until adoptStages.
    StageRef beginDetached(double stepcount);
    // Hands the detached stage's subtree to `into` (of the tree): its finished steps, its open
    // stages and every stage that opens under it later; the observer then sees the stages it held.
    void adoptStages(const StageRef& detached, const StageRef& into);

    // Called, under the reporter's lock, for every stage that opens (on the stack or under a
    // parent), before any other thread sees it. The observer must not call the reporter.
    void setStageObserver(std::function<void(const Stage&)> observer);

    // The status and final messages, as sent to the task server (UTF-8, 4-space indented JSON).
    // A status message's overall percent lies within 0..1 and never falls below an earlier one.
    std::string statusJson();
    std::string finalJson();

    // Reporting thread body.
    void reportLoop(std::string endpoint);

private:
    friend void finishTaskReporter();
    friend class ProgressHelper;

    StageRef openStage(std::string name, double stepcount, double percentInParent, bool oneStepOfParent);
    double totalPercentLocked();   // needs `mutex` held
    void stopThread();
    void waitBetweenReports();

    int32_t status = 0;   // 0 created, 1 running, 3 finished
    std::shared_ptr<Stage> current;
    std::vector<std::shared_ptr<Stage>> parents;   // innermost first
    std::mutex mutex;   // guards status, current, parents, startTime, every stage field, the rest below
    std::shared_ptr<std::thread> thread;
    std::atomic<bool> running{false};
    int64_t startTime = 0;   // 100 ns ticks of the steady clock
    std::string taskname;
    double reportedPercent = 0;   // the highest overall percent sent in this run
    std::function<void(const Stage&)> stageObserver;

    // Wakes the reporting thread out of its pause when reporting stops.
    std::mutex wakeMutex;
    std::condition_variable wake;
};

using StageRef = TaskReporter::StageRef;

// 100 ns ticks of the steady clock, the unit of the reporter's times.
int64_t nowTicks();

// The reporter of the run; empty until initTaskReporter.
extern std::shared_ptr<TaskReporter> g_taskReporter;

// Logs the server and task name, then TaskReporter::create.
void initTaskReporter(std::string server, std::string taskname);
// Sets status 3, stops the reporting thread after its final message and waits for it (about 1 s at
// most, whether or not a server answers). Nothing happens without a reporter.
void finishTaskReporter();

// Where a scope's stage opens: on the reporter's stack (the default; only the orchestrating thread
// opens stages there) or under a given stage (any thread; nothing opens when that stage is null).
class StagePlace {
public:
    StagePlace() = default;
    explicit StagePlace(StageRef parent) : under(std::move(parent)), onStack(false) {}
    bool isStack() const { return onStack; }
    const StageRef& parent() const { return under; }

private:
    StageRef under;
    bool onStack = true;
};

// Scope of one stage. percentInParent above 0 gives that share, otherwise one step of the enclosing
// stage. Opens nothing without a reporter or with stepcount <= 0, and then closes nothing.
class ProgressHelper {
public:
    ProgressHelper(std::string name, double stepcount, double percentInParent = 0);
    ProgressHelper(const StagePlace& place, std::string name, double stepcount, double percentInParent = 0);
    ~ProgressHelper();
    ProgressHelper(const ProgressHelper&) = delete;
    ProgressHelper& operator=(const ProgressHelper&) = delete;

    // The opened stage, for stages to open under; null when none was opened.
    const StageRef& stage() const { return opened; }

private:
    std::shared_ptr<TaskReporter> reporter;   // set only when a stage was opened
    StageRef opened;
    bool onStack = true;
};

}  // namespace QUVA
