#pragma once
// Progress of the task: one process-wide stack of named stages, each worth a share of the stage
// around it, and a thread that sends the state to the task server (ZeroMQ REQ).
//
// Usage: { QUVA::ProgressHelper stage("split input", 1, 0.2); ... }  // closes at scope end
//        QUVA::g_taskReporter->skip(i + 1);                           // when a reporter exists

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
    };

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
    double totalPercent();

    // The status and final messages, as sent to the task server (UTF-8, 4-space indented JSON).
    std::string statusJson();
    std::string finalJson();

    // Reporting thread body.
    void reportLoop(std::string endpoint);

private:
    friend void finishTaskReporter();

    void openStage(std::string name, double stepcount, double percentInParent, bool oneStepOfParent);
    double totalPercentLocked();   // needs `mutex` held
    void stopThread();
    void waitBetweenReports();

    int32_t status = 0;   // 0 created, 1 running, 3 finished
    std::shared_ptr<Stage> current;
    std::vector<std::shared_ptr<Stage>> parents;   // innermost first
    std::mutex mutex;   // guards status, current, parents, startTime and every stage field
    std::shared_ptr<std::thread> thread;
    std::atomic<bool> running{false};
    int64_t startTime = 0;   // 100 ns ticks of the steady clock
    std::string taskname;

    // Wakes the reporting thread out of its pause when reporting stops.
    std::mutex wakeMutex;
    std::condition_variable wake;
};

// 100 ns ticks of the steady clock, the unit of the reporter's times.
int64_t nowTicks();

// The reporter of the run; empty until initTaskReporter.
extern std::shared_ptr<TaskReporter> g_taskReporter;

// Logs the server and task name, then TaskReporter::create.
void initTaskReporter(std::string server, std::string taskname);
// Sets status 3, stops the reporting thread after its final message and waits for it (about 1 s at
// most, whether or not a server answers). Nothing happens without a reporter.
void finishTaskReporter();

// Scope of one stage. percentInParent above 0 gives that share, otherwise one step of the enclosing
// stage. Opens nothing without a reporter or with stepcount <= 0, and then closes nothing.
class ProgressHelper {
public:
    ProgressHelper(std::string name, double stepcount, double percentInParent = 0);
    ~ProgressHelper();
    ProgressHelper(const ProgressHelper&) = delete;
    ProgressHelper& operator=(const ProgressHelper&) = delete;

private:
    std::shared_ptr<TaskReporter> reporter;   // set only when a stage was opened
};

}  // namespace QUVA
