// The command line and the task file: modes, error JSON, deletion, log lines, exit code.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_support.h"

using namespace cli;

namespace {

// The same single line that a failed property read prints in infomodes_test.cpp.
const std::string kPropertyFailure = "{\"error\":\"load or parse prp file failed\"}\n";
// The UTF-8 byte order mark; a task starting with it still parses.
const std::string kBom = "\xEF\xBB\xBF";

struct Case {
    std::string name;
    // With no content, no file is written at all, so the open itself fails.
    std::optional<std::string> task;   // content of the task file; none: the file is missing
    std::vector<std::string> flags;    // besides --task
    std::string out;                   // exact standard output
    // Zero skips the log check; otherwise a line of this severity letter must end in logLine.
    char severity;                     // expected log line, 0 for none
    std::string logLine;               // "%TASK%" stands for the task path
    // Whether the task file still exists after the run: it goes away only when it parses with
    // delete:true, or when it never existed.
    bool taskFileKept;
};

// Replaces only the first "%TASK%"; each logLine holds at most one.
std::string expand(std::string text, const std::string& taskPath) {
    size_t at = text.find("%TASK%");
    if (at != std::string::npos) text.replace(at, 6, taskPath);
    return text;
}

}  // namespace

// No flags at all, with the log folder passed through GLOG_log_dir instead of --log_dir; the
// logged message ends in the colon, with nothing after it.
TEST(TaskFileCli, NoFlagsAtAll) {
    fs::path dir = scratch("no-flags");
    Result r = run(dir, {}, LogDir::Env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, errorJson("task 文件为空"));
    EXPECT_TRUE(logHas(r.log, 'E', "task 文件为空:")) << r.log;
}

TEST(TaskFileCli, TaskFileOutcomes) {
    // Trailing text after the object still reaches input config, and its delete:true removes the
    // file. A "delete" given as a string, a number or false keeps it, and --info honours
    // delete:true even with no property.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, {}, errorJson("任务文件打开失败"), 'E', "任务文件打开失败:%TASK%", false},
        {"brace-only", "{", {}, errorJson("任务文件解析失败"), 'E', "任务文件解析失败:%TASK%", true},
        {"empty", "", {}, errorJson("任务文件解析失败"), 'E', "任务文件解析失败:%TASK%", true},
        {"bad-utf8", "{\"inputs\": \"\xFF\"}", {}, errorJson("任务文件解析失败"), 'E', "任务文件解析失败:%TASK%", true},
        {"bom-and-trailing-text", kBom + "{\"inputs\": {}, \"delete\": true} trailing {[ text", {}, "", 'E',
         "input config failed", false},
        {"no-inputs", "{}", {}, "", 'E', "input config failed", true},
        {"inputs-object", "{\"inputs\": {\"file\": \"a.obj\"}}", {}, "", 'E', "input config failed", true},
        {"task-array", "[{\"delete\": true, \"inputs\": []}]", {}, "", 'E', "input config failed", true},
        {"task-number", "42", {}, "", 'E', "input config failed", true},
        {"task-text", "\"inputs\"", {}, "", 'E', "input config failed", true},
        {"delete-string", "{\"delete\": \"true\"}", {}, "", 'E', "input config failed", true},
        {"delete-number", "{\"delete\": 1}", {}, "", 'E', "input config failed", true},
        {"delete-false", "{\"delete\": false}", {}, "", 'E', "input config failed", true},
        {"info-delete", "{\"delete\": true}", {"--info"}, kPropertyFailure, 0, "", false},
        {"info-property-string", "{\"property\": \"p.csv\"}", {"--info"}, kPropertyFailure, 0, "", true},
        {"info-not-object-task", "[1]", {"--info"}, kPropertyFailure, 0, "", true},
        {"inputinfo-wins", "{\"delete\": true}", {"--inputinfo=/no such/p.csv"}, kPropertyFailure, 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = scratch("task-" + c.name);
        // A folder with a space and Chinese characters and a file name with a space; writeFile
        // creates the folder, which does not exist at all in the missing case.
        fs::path task = dir / "任务 目录" / "task file.json";
        if (c.task) writeFile(task, *c.task);
        std::vector<std::string> args = {"--task=" + task.string()};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        // Always exit code 0, whatever the outcome of the task.
        Result r = run(dir, args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.out);
        if (c.severity) {
            // expand puts in the real task path, since the open and parse messages end with it.
            EXPECT_TRUE(logHas(r.log, c.severity, expand(c.logLine, task.string()))) << r.log;
        }
        EXPECT_EQ(fs::exists(task), c.taskFileKept);
        // No run was started: nothing reports to a task server.
        EXPECT_EQ(r.log.find("task erver:"), std::string::npos);
    }
}

TEST(TaskFileCli, FolderAsTaskFileCannotBeOpened) {
    fs::path dir = scratch("task-folder");
    // A folder at the task path cannot be opened as a file, and it is left in place.
    fs::create_directories(dir / "task.json");
    Result r = run(dir, {"--task=" + (dir / "task.json").string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, errorJson("任务文件打开失败"));
    EXPECT_TRUE(fs::is_directory(dir / "task.json"));
}

TEST(TaskFileCli, ReadablePropertyFileInBothModes) {
    fs::path dir = scratch("property");
    fs::path csv = dir / "属性 表.csv";
    writeFile(csv, "name,height,kind\nb1,12.5,tower\nb2,3,hall\n");

    Result direct = run(dir / "inputinfo", {"--inputinfo=" + csv.string()});
    EXPECT_EQ(direct.exitCode, 0);
    // Checked before back(), which needs a non-empty string.
    ASSERT_FALSE(direct.out.empty());
    EXPECT_EQ(direct.out.back(), '\n');
    // The only newline is the last character: the whole answer is one line.
    EXPECT_EQ(direct.out.find('\n'), direct.out.size() - 1);
    nlohmann::json info = nlohmann::json::parse(direct.out);
    EXPECT_EQ(info["status"], "ok");
    EXPECT_EQ(info["featurecount"], 2);
    EXPECT_EQ(info["fields"].size(), 3u);
    // The keys must come in this order: featurecount, fields, status.
    EXPECT_LT(direct.out.find("\"featurecount\""), direct.out.find("\"fields\""));
    EXPECT_LT(direct.out.find("\"fields\""), direct.out.find("\"status\""));

    nlohmann::json task = {{"delete", true},
                           {"property", {{"file", csv.string()}, {"namefield", "name"}, {"encodeGBK", false}}}};
    fs::path taskPath = dir / "task.json";
    writeFile(taskPath, task.dump());
    Result fromTask = run(dir / "info", {"--task=" + taskPath.string(), "--info"});
    EXPECT_EQ(fromTask.exitCode, 0);
    nlohmann::json taskInfo = nlohmann::json::parse(fromTask.out);
    // --info leaves out "status" but reports the same count as --inputinfo, and delete:true
    // removes the task.
    EXPECT_FALSE(taskInfo.contains("status"));
    EXPECT_EQ(taskInfo["featurecount"], 2);
    EXPECT_FALSE(fs::exists(taskPath));
}

TEST(TaskFileCli, VersionAndHelpComeFromGflags) {
    fs::path dir = scratch("version");
    Result version = run(dir / "v", {"--version"});
    EXPECT_NE(version.out.find("1.0.1"), std::string::npos) << version.out;
    Result help = run(dir / "h", {"--helpshort"});
    // Help and version text may go to either stream, so both are searched.
    std::string both = help.out + help.err;
    // The usage line holds a full-width colon after "usage".
    EXPECT_NE(both.find("usage：davedudo.exe --task=c:\\work\\task.json"), std::string::npos) << both;
    EXPECT_NE(both.find("任务报告服务器"), std::string::npos);
    EXPECT_NE(both.find("default: \"tcp://127.0.0.1:5555\""), std::string::npos);
    EXPECT_NE(both.find("default: \"task_vornix\""), std::string::npos);
}

TEST(TaskFileCli, HelpShowsTheProgramsOwnFlagsAndHelpfullEverything) {
    struct HelpCase {
        std::string flag;
        bool libraryFlags;  // glog's flags listed too
    };
    // --help and -help list only the program's own flags; --helpfull adds glog's, such as
    // -logtostderr.
    const std::vector<HelpCase> cases = {{"--help", false}, {"-help", false}, {"--helpfull", true}};
    const std::vector<std::string> ownFlags = {
        "-task (任务文件) type: string default: \"\"",
        "-taskname (任务报告名称) type: string default: \"task_vornix\"",
        "-taskserver (任务报告服务器) type: string",
        "-info (输出属性文件的信息) type: bool default: false",
        "-inputinfo (获取输入文件的信息) type: string default: \"\"",
    };
    fs::path dir = scratch("help");
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.flag);
        Result r = run(dir / c.flag, {c.flag});
        // The help flags end the process with exit code 1 before any task is run.
        EXPECT_EQ(r.exitCode, 1);
        // rfind at position 0 tests that the output begins with this usage line.
        EXPECT_EQ(r.out.rfind("davedudo: usage：davedudo.exe --task=c:\\work\\task.json\n", 0), 0u) << r.out;
        for (const std::string& flag : ownFlags) EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
        EXPECT_EQ(r.out.find("-logtostderr") != std::string::npos, c.libraryFlags) << r.out;
        // Nothing is run: no error JSON for the missing task.
        EXPECT_EQ(r.out.find("\"error\""), std::string::npos);
    }
    Result help = run(dir / "order", {"--help"});
    // The program's own flags are listed in order, task before inputinfo.
    EXPECT_LT(help.out.find("-task ("), help.out.find("-inputinfo ("));
    EXPECT_NE(help.out.find("--helpfull"), std::string::npos);
}

TEST(TaskFileCli, LogFolderDefaultsToProgramFolder) {
    // A copy of the program in a folder of its own, started without any glog setting.
    fs::path dir = scratch("logdir");
    // A copy in a folder with a space, so its logs land in the scratch folder and not beside the
    // built program.
    fs::path program = dir / "bin dir" / "davedudo";
    fs::create_directories(program.parent_path());
    fs::copy_file(DAVEDUDO_BINARY, program);
    // LogDir::None passes no flag and clears glog's variables in the child, so wait reads the INFO
    // log from the copy's folder.
    Result r = Process(dir, {"--task=" + (dir / "missing.json").string()}, LogDir::None, program.string()).wait();
    EXPECT_EQ(r.out, errorJson("任务文件打开失败"));
    EXPECT_TRUE(logHas(r.log, 'E', "任务文件打开失败:" + (dir / "missing.json").string())) << r.log;
}
