// The run over the inputs of a task.
#include "app/TaskRun.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "driver/FolderInputs.h"
#include "driver/OutputLock.h"
#include "driver/ProgressHelper.h"
#include "app/ReportError.h"
#include "driver/StringUtils.h"
#include "driver/WholeFile.h"
#include "input/AssimpInput.h"
#include "output/SceneOutputConfig.h"
#include "output/TilesetFiles.h"

namespace QUVA {

namespace {

// A printf line; flushed so the progress shows while the run goes on.
void printLine(const char* format, const std::string& path) {
    std::printf(format, path.c_str());
    std::fflush(stdout);
}

// The calls into loading and tiling count an escaping exception as a failure of that call.
template <typename Call>
bool succeeds(Call call) {
    try {
        return call();
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
        return false;
    }
}

// The tile tree's folders are named after indices.
bool isTileFolderName(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// Takes the output folder's lock; false when another run holds it. Where no lock can be taken at
// all (mostly a folder that cannot be made or written, so that no tile can be written there either)
// the run goes on with a warning, and its failed writes are reported as they would be.
bool holdOutputFolder(OutputLock& lock, const std::string& folder) {
    switch (lock.acquire(folder)) {
    case OutputLock::State::InUse:
        if (lock.holder() > 0)
            LOG(ERROR) << "output folder " << folder << " is in use by process " << lock.holder();
        else
            LOG(ERROR) << "output folder " << folder << " is in use by another run";
        return false;
    case OutputLock::State::Unavailable:
        LOG(WARNING) << "output folder " << folder << " cannot be locked: " << lock.reason();
        return true;
    case OutputLock::State::Held:
        // What writers killed in an earlier run left half written.
        removeWholeFileTemporaries(folder, isTileFolderName);
        return true;
    }
    return true;
}

class TaskRun {
public:
    TaskRun(const nlohmann::json& task) : inputs(task.at("inputs")), foundPaths(inputs.size()) {}

    // Entry i of the input list; false when it was a folder entry, removed from the list.
    bool processEntry(SceneOutputConfig& config, size_t i);

    nlohmann::json inputs;   // own copy, grows with folder expansions
    // Per entry of `inputs`: the model path as found on disk by a folder expansion, empty for the
    // task's own entries. Names found on disk keep their bytes: they need not be UTF-8.
    std::vector<std::string> foundPaths;

private:
    void expandFolder(size_t i, const std::string& folder);
    void processFile(SceneOutputConfig& config, size_t i, const std::string& path);
};

bool TaskRun::processEntry(SceneOutputConfig& config, size_t i) {
    ProgressHelper entryStage("process input:" + toString(i), 1);
    const nlohmann::json& entry = inputs[i];
    auto file = entry.is_object() ? entry.find("file") : entry.end();
    // An empty "file" names nothing: it fails alone instead of scanning the root folder.
    if (!entry.is_object() || file == entry.end() || !file->is_string() ||
        file->get_ref<const std::string&>().empty()) {
        LOG(ERROR) << "input.file config failed";
        return true;
    }
    if (!foundPaths[i].empty()) {
        processFile(config, i, foundPaths[i]);
        return true;
    }
    std::string path = utf8ToAnsi(file->get<std::string>());
    if (isFolderPath(path)) {
        expandFolder(i, path);
        return false;
    }
    processFile(config, i, path);
    return true;
}

// Found models inherit every setting of the folder entry; they join the end of the list.
void TaskRun::expandFolder(size_t i, const std::string& folder) {
    nlohmann::json folderEntry = inputs[i];
    for (const std::string& found : findObjFiles(folder)) {
        nlohmann::json copy = folderEntry;
        copy["file"] = ansiToUtf8(found);
        inputs.push_back(std::move(copy));
        foundPaths.push_back(found);
    }
    inputs.erase(i);
    foundPaths.erase(foundPaths.begin() + static_cast<std::ptrdiff_t>(i));
}

void TaskRun::processFile(SceneOutputConfig& config, size_t i, const std::string& path) {
    const std::string stageName = "process input:" + toString(i);
    printLine(utf8ToAnsi("begin load file：%s\n").c_str(), path);
    auto input = std::make_shared<AssimpInput>();
    input->loadThreads = config.threadnum;
    bool loaded;
    {
        ProgressHelper loadStage(stageName, 1, 0.2);
        loaded = succeeds([&] { return input->init(inputs[i], path); });
    }
    if (!loaded) {
        LOG(WARNING) << "input config failed";
        return;
    }
    printLine("finish load file:%s\n", path);
    printLine("begin process,file:%s\n", path);
    bool tiled;
    {
        ProgressHelper tileStage(stageName, 1, 0.8);
        tiled = succeeds([&] { return config.writeTileset(input, i); });
        input->release();
        if (!tiled) reportError("writeTileset failed");
    }
    if (tiled) printLine("finsihed process,file:%s\n", path);
}

}  // namespace

void runTask(const nlohmann::json& task, const std::string& server, const std::string& taskname) {
    initTaskReporter(server, taskname);
    ProgressHelper wholeTask("zendrel", 1);

    // Tiling settings of the whole task.
    auto config = std::make_shared<SceneOutputConfig>();
    if (!succeeds([&] { return config->init(task); })) {
        finishTaskReporter();
        reportError("output config failed");
        return;
    }
    // One run at a time in an output folder: a second one would mix its tiles into the first's.
    OutputLock outputLock;
    if (!holdOutputFolder(outputLock, config->path)) {
        finishTaskReporter();
        reportError("output folder in use");
        return;
    }
    // A tileset.json in the folder must belong to a finished run, never to an interrupted rerun.
    removeTilesetFiles(config->path);

    // Every entry in turn; the list length is read anew as folder entries expand.
    TaskRun run(task);
    {
        ProgressHelper inputsStage("process inputs", static_cast<double>(run.inputs.size()), 0.95);
        for (size_t i = 0; i < run.inputs.size();) {
            if (run.processEntry(*config, i)) ++i;
        }
    }

    // tileset.json and scenetree.json over all tiled inputs.
    std::printf("begin postprocess\n");
    std::fflush(stdout);
    {
        ProgressHelper postStage("postProcess", static_cast<double>(run.inputs.size()), 0.05);
        if (!succeeds([&] { return config->postProcess(); })) reportError("postProcess failed");
        std::printf("finished postprocess\n");
        std::fflush(stdout);
    }
    // Each such tile is in the tileset without content; a caller must not take it for complete.
    const uint64_t failedWrites = config->failedTileWrites;
    if (failedWrites > 0) reportError(toString(static_cast<size_t>(failedWrites)) + " tiles failed to write");

    LOG(INFO) << "finished";
    finishTaskReporter();
    config.reset();
}

}  // namespace QUVA
