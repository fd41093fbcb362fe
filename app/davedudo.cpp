// Entry point: flags, log, mode choice and the task file.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "app/InfoModes.h"
#include "driver/HugePageHeap.h"
#include "driver/ProgressHelper.h"
#include "app/ReportError.h"
#include "driver/StringUtils.h"
#include "app/TaskRun.h"

DEFINE_string(task, "", "任务文件");
DEFINE_string(taskname, "task_vornix", "任务报告名称");
DEFINE_string(taskserver, "tcp://127.0.0.1:5555", "任务报告服务器");
DEFINE_bool(info, false, "输出属性文件的信息");
DEFINE_string(inputinfo, "", "获取输入文件的信息");
DECLARE_bool(help);

namespace QUVA {

void reportError(std::string message) {
    LOG(ERROR) << message << ":" << FLAGS_task;
    nlohmann::json error;
    error["error"] = ansiToUtf8(message);
    std::cout << error.dump(4) << std::endl;
}

}  // namespace QUVA

namespace {

using QUVA::reportError;
using QUVA::utf8ToAnsi;

// --help: the usage and the program's own flags only. The libraries' flags (glog's among them) would
// bury them under a hundred lines; --helpfull still lists everything.
[[noreturn]] void showOwnHelp() {
    std::cout << google::ProgramInvocationShortName() << ": " << google::ProgramUsage() << "\n\n";
    for (const char* name : {"task", "taskname", "taskserver", "info", "inputinfo"})
        std::cout << google::DescribeOneFlag(google::GetCommandLineFlagInfoOrDie(name));
    std::cout << "\n--helpfull lists every flag, the log's (--log_dir and others) included.\n";
    std::cout.flush();
    // The exit code of gflags' own help flags.
    std::exit(1);
}

// Log folder: glog's own setting when given, else the program's folder.
void startLogging(const char* program) {
    // Each log line asks for the local time zone. Without TZ the C library looks at its zone file
    // again for every line, under a lock every thread shares; naming the same file it reads by
    // default keeps the times as they are and makes the lookups cheap.
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
    std::string folder = QUVA::getDirectory(program);
    if (folder.empty()) folder = ".";
    google::InitGoogleLogging(program);
    if (FLAGS_log_dir.empty()) FLAGS_log_dir = folder;
}

// A task that is not a JSON object counts as one without keys.
const nlohmann::json* taskKey(const nlohmann::json& task, const char* key) {
    if (!task.is_object()) return nullptr;
    auto it = task.find(key);
    return it == task.end() ? nullptr : &*it;
}

// Reads the task file; false after reporting why it could not be read.
bool readTask(nlohmann::json& task) {
    struct stat info;
    bool isFolder = ::stat(FLAGS_task.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    std::ifstream file;
    try {
        if (!isFolder) file.open(FLAGS_task);
    } catch (const std::exception&) {
        // No memory for the stream's buffer: the file could not be opened all the same.
    }
    if (!file.is_open()) {
        reportError(utf8ToAnsi("任务文件打开失败"));
        return false;
    }
    try {
        // Skips a byte-order mark; text after the first value is not examined.
        file >> task;
    } catch (const std::exception&) {
        // Malformed JSON, or no memory left while parsing.
        reportError(utf8ToAnsi("任务文件解析失败"));
        return false;
    }
    return true;
}

void deleteTaskFileWhenAsked(const nlohmann::json& task) {
    const nlohmann::json* remove = taskKey(task, "delete");
    if (remove == nullptr || !remove->is_boolean() || !remove->get<bool>()) return;
    if (::unlink(FLAGS_task.c_str()) != 0) LOG(WARNING) << "DeleteFile failed";
}

void runMode() {
    if (!FLAGS_inputinfo.empty()) {
        QUVA::printInputInfo(FLAGS_inputinfo);
        return;
    }
    if (FLAGS_task.empty()) {
        reportError(utf8ToAnsi("task 文件为空"));
        return;
    }
    nlohmann::json task;
    if (!readTask(task)) return;
    deleteTaskFileWhenAsked(task);
    if (FLAGS_info) {
        const nlohmann::json* property = taskKey(task, "property");
        QUVA::printTaskPropertyInfo(property ? *property : nlohmann::json());
        return;
    }
    const nlohmann::json* inputs = taskKey(task, "inputs");
    if (inputs == nullptr || !inputs->is_array()) {
        LOG(ERROR) << "input config failed";
        return;
    }
    QUVA::runTask(task, FLAGS_taskserver, FLAGS_taskname);
}

// The restart for huge pages on the heap runs before the start-up code of every library the
// program loads (the pre-initialisation functions of an executable run first), so that only their
// loading is done twice.
void restartEarly(int, char** argv, char** envp) {
    QUVA::restartWithHugePageHeap(argv, envp);
}
__attribute__((section(".preinit_array"), used)) void (*const kRestartEarly)(int, char**, char**) = &restartEarly;

}  // namespace

int main(int argc, char* argv[]) {
    startLogging(argv[0]);
    google::SetVersionString("1.0.1");
    google::SetUsageMessage(utf8ToAnsi("usage：davedudo.exe --task=c:\\work\\task.json"));
    // gflags' handling of its help flags runs after --help has been taken over.
    google::ParseCommandLineNonHelpFlags(&argc, &argv, false);
    if (FLAGS_help) showOwnHelp();
    google::HandleCommandLineHelpFlags();
    try {
        runMode();
    } catch (const std::exception& e) {
        // The exit code stays 0 whatever happens; the log keeps the cause.
        LOG(ERROR) << e.what();
        QUVA::g_taskReporter.reset();
    }
    return 0;
}
