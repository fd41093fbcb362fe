// The run over the inputs: printed lines, log lines, folder expansion and input indices.
#include <fcntl.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_support.h"

using namespace cli;
using nlohmann::json;

namespace {

// Points the run at loopback port 1, which no test serves, so reports have nowhere to go.
const std::string kNoServer = "--taskserver=tcp://127.0.0.1:1";
// Tail of stdout when postprocessing runs and fails: a begin line, the error JSON, then a finished
// line.
const std::string kPostTail = "begin postprocess\n" + errorJson("postProcess failed") + "finished postprocess\n";

// Counts log lines with the given severity letter first whose text after the first "] " equals
// text exactly.
size_t logCount(const std::string& log, char severity, const std::string& text) {
    std::istringstream lines(log);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        size_t bracket = line.find("] ");
        // Lines without "] " or with an empty first character never count, so a partial match such
        // as "finished x" for "finished" does not either.
        if (!line.empty() && line[0] == severity && bracket != std::string::npos && line.substr(bracket + 2) == text)
            ++count;
    }
    return count;
}

// Returns the rest of each line that starts with prefix, in output order.
std::vector<std::string> linesStartingWith(const std::string& out, const std::string& prefix) {
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> found;
    while (std::getline(lines, line))
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line.substr(prefix.size()));
    return found;
}

// Passing flags replaces the default, so kNoServer is present only when no flags are given.
Result runTask(const fs::path& dir, const json& task, std::vector<std::string> flags = {kNoServer}) {
    fs::path taskPath = dir / "task.json";
    writeFile(taskPath, task.dump(2));
    // The task flag always goes first, ahead of the given flags.
    flags.insert(flags.begin(), "--task=" + taskPath.string());
    return run(dir / "run", flags);
}

// The sample model and its material files, copied under another model file name.
void copySample(const fs::path& folder, const std::string& objName) {
    fs::path sample = fs::path(DAVEDUDO_SOURCE_DIR) / "samples" / "building";
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(sample)) {
        std::string name = entry.path().filename().string();
        // Only building.obj is renamed, so the material files keep the names the model refers to.
        fs::copy_file(entry.path(), folder / (name == "building.obj" ? objName : name));
    }
}

}  // namespace

TEST(TaskRunCli, OutputConfigFailureEndsTheRun) {
    fs::path dir = scratch("no-output");
    // A task without an output section.
    Result r = runTask(dir, {{"inputs", json::array({{{"file", "/x/a.obj"}}})}});
    EXPECT_EQ(r.exitCode, 0);
    // The run still exits 0 but prints only the error and never reaches postprocessing.
    EXPECT_EQ(r.out, errorJson("output config failed"));
    EXPECT_TRUE(logHas(r.log, 'E', "output config failed:" + (dir / "task.json").string())) << r.log;
    // No --taskname flag is passed, so the logged name is the one the run uses without it.
    EXPECT_TRUE(logHas(r.log, 'I', "task erver:tcp://127.0.0.1:1,taskname:task_vornix")) << r.log;
    EXPECT_EQ(logCount(r.log, 'I', "finished"), 0u);
}

TEST(TaskRunCli, EmptyInputsStillPostProcess) {
    fs::path dir = scratch("empty-inputs");
    Result r = runTask(dir, {{"inputs", json::array()}, {"output", {{"path", (dir / "out").string()}}}});
    EXPECT_EQ(r.exitCode, 0);
    // Zero inputs still go through postprocessing and its tail.
    EXPECT_EQ(r.out, kPostTail);
    EXPECT_TRUE(logHas(r.log, 'I', "finished")) << r.log;
}

TEST(TaskRunCli, BadEntriesFailAlone) {
    fs::path dir = scratch("bad-entries");
    const std::string missing = "/no such dir/模型 x.obj";
    // Seven entries of wrong kinds: a bare string, a number and an empty string for file, no file
    // key, a missing model, a missing folder, and an array.
    json inputs = json::array({"just text", {{"file", 3}}, {{"other", 1}}, {{"file", ""}}, {{"file", missing}},
                               {{"file", "/no such dir/模型 folder"}}, json::array({1})});
    Result r = runTask(dir, {{"inputs", inputs}, {"output", {{"path", (dir / "out").string()}}}});
    EXPECT_EQ(r.exitCode, 0);
    // Only the missing model path gets as far as a load line; every other entry prints nothing.
    EXPECT_EQ(r.out, "begin load file：" + missing + "\n" + kPostTail);
    EXPECT_EQ(logCount(r.log, 'E', "input.file config failed"), 5u) << r.log;
    // The bare string is the one entry logged as a warning; five of the remaining six log the file
    // error.
    EXPECT_EQ(logCount(r.log, 'W', "input config failed"), 1u) << r.log;
    EXPECT_TRUE(logHas(r.log, 'I', "finished"));
}

TEST(TaskRunCli, FolderEntriesExpandAtTheEndOfTheList) {
    fs::path dir = scratch("folders");
    fs::path models = dir / "模型 folder";
    copySample(models / "one", "a.obj");
    copySample(models / "two", "b.OBJ");
    copySample(models / "two" / "deeper", "deep.obj");   // two levels down: not taken
    copySample(models, "top.obj");                       // directly in the folder: not taken
    fs::create_directories(models / "empty");
    copySample(dir / "single", "single.obj");

    // The expected order of the found files is the file system's own.
    std::vector<std::string> found;
    // Mirrors the selection rule: immediate subfolders only, non-folder entries whose name
    // contains ".obj" or ".OBJ".
    for (const auto& sub : fs::directory_iterator(models)) {
        if (!sub.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(sub.path())) {
            std::string name = file.path().filename().string();
            if (!file.is_directory() && (name.find(".obj") != std::string::npos || name.find(".OBJ") != std::string::npos))
                found.push_back(models.string() + "/" + sub.path().filename().string() + "/" + name);
        }
    }
    // The material files copied alongside never match, so only a.obj and b.OBJ are found.
    ASSERT_EQ(found.size(), 2u);

    json settings = {{"srs", "ENU:39.90691,116.39123"}, {"splitUnit", "octree"}};
    json folderEntry = settings, singleEntry = settings, emptyFolder = settings;
    // The trailing "/" marks this entry as a folder.
    folderEntry["file"] = models.string() + "/";
    singleEntry["file"] = (dir / "single" / "single.obj").string();
    emptyFolder["file"] = (models / "empty").string();
    // Expanded list: [single, "text", emptyFolder -> removed, a/b found...] = [single, "text", found0, found1]
    json inputs = json::array({folderEntry, singleEntry, "text", emptyFolder});
    fs::path out = dir / "out";
    Result r = runTask(dir, {{"inputs", inputs}, {"output", {{"path", out.string()}}}});
    EXPECT_EQ(r.exitCode, 0);

    std::vector<std::string> expected = {singleEntry["file"].get<std::string>(), found[0], found[1]};
    EXPECT_EQ(linesStartingWith(r.out, "begin load file："), expected) << r.out;
    EXPECT_EQ(linesStartingWith(r.out, "finsihed process,file:"), expected) << r.out;
    // No error text at all, so postprocessing succeeded here as well.
    EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;

    // Input indices are positions in the expanded list: the tile folders of inputs 0, 2 and 3.
    EXPECT_TRUE(fs::is_directory(out / "0"));
    EXPECT_FALSE(fs::exists(out / "1"));
    EXPECT_TRUE(fs::is_directory(out / "2"));
    EXPECT_TRUE(fs::is_directory(out / "3"));
    EXPECT_FALSE(fs::exists(out / "4"));
    EXPECT_TRUE(fs::exists(out / "tileset.json"));
    // Exactly one file error is logged in this run.
    EXPECT_EQ(logCount(r.log, 'E', "input.file config failed"), 1u) << r.log;
}

TEST(TaskRunCli, DeletedTaskWithNonAsciiPathStillRuns) {
    fs::path dir = scratch("delete-run");
    fs::path taskPath = dir / "任务 一" / "task 1.json";
    // Both the task folder and the output folder have non-ASCII names with spaces.
    writeFile(taskPath, json({{"delete", true}, {"inputs", json::array()}, {"output", {{"path", (dir / "输出 out").string()}}}}).dump());
    Result r = run(dir / "run", {"--task=" + taskPath.string(), kNoServer});
    EXPECT_EQ(r.exitCode, 0);
    // With delete set, the task file is removed by the run.
    EXPECT_FALSE(fs::exists(taskPath));
    EXPECT_EQ(r.out, kPostTail);
}
