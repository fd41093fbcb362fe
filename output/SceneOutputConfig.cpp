#include "output/SceneOutputConfig.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <thread>

#include <glog/logging.h>
#include <osg/Matrixd>

#include "driver/ProgressHelper.h"
#include "driver/StringUtils.h"
#include "driver/WholeFile.h"
#include "encoding/GltfWriter.h"
#include "input/AssimpInput.h"
#include "input/MyMesh.h"
#include "input/PropertyFile.h"
#include "input/PropertyPlacement.h"
#include "output/PostProcess.h"
#include "output/SceneOutput.h"
#include "output/TaskPool.h"
#include "output/TilesetFiles.h"
#include "tiling/SubScene.h"
#include "tiling/SubScenePacker.h"

namespace QUVA {

namespace {

// A number key inside an open range of its own; false leaves the field untouched.
template <typename Accept>
void readNumber(const nlohmann::json& task, const char* key, double& field, Accept accept) {
    auto it = task.find(key);
    if (it == task.end() || !it->is_number()) return;
    double v = it->get<double>();
    if (accept(v)) field = v;
}

// Only a JSON number written without sign, fraction or exponent counts; taken modulo 2^32.
bool readUnsigned32(const nlohmann::json& task, const char* key, uint32_t& out) {
    auto it = task.find(key);
    if (it == task.end() || !it->is_number_unsigned()) return false;
    out = static_cast<uint32_t>(it->get<uint64_t>());
    return true;
}

void readBool(const nlohmann::json& task, const char* key, bool& field) {
    auto it = task.find(key);
    if (it != task.end() && it->is_boolean()) field = it->get<bool>();
}

// More workers than hardware threads only cost memory and thread slots (one per tile at 32767).
void capThreadnum(int16_t& threadnum) {
    const unsigned hardware = std::thread::hardware_concurrency();
    if (hardware == 0 || threadnum <= 0 || static_cast<unsigned>(threadnum) <= hardware) return;
    LOG(WARNING) << "threadnum " << threadnum << " is above the " << hardware << " hardware threads: "
                 << hardware << " are used";
    threadnum = static_cast<int16_t>(hardware);
}

}  // namespace

bool SceneOutputConfig::init(const nlohmann::json& task) {
    // 1. The output folder.
    if (!task.is_object()) {
        LOG(ERROR) << "output config failed";
        return false;
    }
    auto out = task.find("output");
    if (out == task.end() || out->is_null()) {
        LOG(ERROR) << "output config failed";
        return false;
    }
    if (!out->is_object()) {
        LOG(ERROR) << "output config failed: \"output\" is not an object";
        return false;
    }
    auto p = out->find("path");
    if (p == out->end() || !p->is_string()) {
        LOG(ERROR) << "output.path config failed";
        return false;
    }
    // An empty path would put the tileset into the root folder.
    if (p->get_ref<const std::string&>().empty()) {
        LOG(ERROR) << "output.path config failed";
        return false;
    }
    path = utf8ToAnsi(p->get<std::string>());

    // 2. Tiling keys from the top level, in their fixed order.
    readNumber(task, "boxRadius2GeometricError", boxRadius2GeometricError,
               [](double v) { return v > 0.001 && v < 100; });
    readNumber(task, "minGeometricError", minGeometricError, [](double v) { return v > 0.000001; });
    readNumber(task, "nextGeometricErrorFactor", nextGeometricErrorFactor,
               [](double v) { return v > 0 && v < 0.6; });
    uint32_t u = 0;
    if (readUnsigned32(task, "tileMaxDataSize", u) && u >= 2000) tileMaxDataSize = u;
    if (readUnsigned32(task, "threadnum", u)) threadnum = static_cast<int16_t>(static_cast<uint16_t>(u));
    capThreadnum(threadnum);
    readNumber(task, "simplifyFactor", simplifyFactor, [](double v) { return v > 0; });
    readBool(task, "dracoCompression", dracoCompression);
    readBool(task, "crnCompression", crnCompression);
    auto prop = task.find("property");
    if (prop != task.end() && prop->is_object()) property = PropertyFile::create(*prop);
    readNumber(task, "filterFactor", filterFactor, [](double v) { return v >= 0; });
    return true;
}

bool SceneOutputConfig::transformByProperty(const std::string& name, osg::Vec3d& point) const {
    return QUVA::transformByProperty(property.get(), name, point);
}

bool SceneOutputConfig::writeTileset(std::shared_ptr<AssimpInput> input, size_t inputIndex) {
    // One pool of threadnum threads for the input: its level-1 pieces, then the tree of each
    // level-1 tile.
    std::unique_ptr<TaskPool> pool;
    if (threadnum != 1) pool = std::make_unique<TaskPool>(poolThreadsFor(threadnum));

    // 1. The level-1 sub-scenes; from then on only the input's pieces carry the geometry.
    SubSceneSplitor splitor;
    splitor.parallelFor = parallelForOf(pool.get());
    {
        ProgressHelper stage("split input", 1, 0.2);
        if (!input || !input->mesh) return false;
        // The split takes the loaded model and frees it, also when it fails.
        const bool split = splitor.inputMesh(input.get());
        if (!split) {
            LOG(WARNING) << "splitor input failed";
            return false;
        }
    }

    // 2. One tile tree per level-1 sub-scene, under a root that only names the input's folder.
    const size_t tilesBefore = tiles.size();
    const uint64_t refusedBefore = refusedSplits;
    auto root = std::make_shared<SceneOutput>(this, nullptr, static_cast<uint64_t>(inputIndex));
    ProgressHelper stage("process input", static_cast<double>(splitor.scenes.size()), 0.8);
    // A tile that fails takes its input with it, whichever thread it ran on: when an exception
    // leaves this loop, the input's tiles are dropped again.
    struct DropOnFailure {
        SceneOutputConfig& config;
        size_t tilesBefore;
        uint64_t failedBefore;
        size_t inputIndex;
        int exceptionsBefore = std::uncaught_exceptions();
        ~DropOnFailure() {
            if (std::uncaught_exceptions() == exceptionsBefore) return;
            config.tiles.erase(config.tiles.begin() + static_cast<std::ptrdiff_t>(tilesBefore), config.tiles.end());
            try {
                LOG(ERROR) << "input " << inputIndex << ": " << config.failedTiles - failedBefore
                           << " tile(s) failed, the input is left out";
            } catch (...) {
            }
        }
    } dropOnFailure{*this, tilesBefore, failedTiles, inputIndex};
    for (size_t n = 0; n < splitor.scenes.size(); ++n) {
        std::shared_ptr<SubScene> scene = std::move(splitor.scenes[n]);
        if (minGeometricError > scene->maxFaceRadius) {
            // Nothing of it would be written: say why, with its size.
            if (!scene->meshes.empty())
                LOG(WARNING) << "input " << inputIndex << " skipped: the model is "
                             << scene->box.xMax() - scene->box.xMin() << " x " << scene->box.yMax() - scene->box.yMin()
                             << " x " << scene->box.zMax() - scene->box.zMin() << " units, its largest triangle radius "
                             << scene->maxFaceRadius << " is below minGeometricError " << minGeometricError;
            continue;
        }
        auto tile = std::make_shared<SceneOutput>(
            this, root.get(), static_cast<uint64_t>(static_cast<int64_t>(static_cast<int>(n))));
        tile->pool = pool.get();
        nlohmann::json tileJson;
        if (!tile->_process1(tileJson, scene, 0)) {
            LOG(ERROR) << "sceneout failed";
            continue;
        }
        auto record = std::make_shared<PostProcessTile>();
        record->tileJson = std::move(tileJson);
        record->box = tile->_packer->globleBox;
        tiles.push_back(std::move(record));
        if (g_taskReporter) g_taskReporter->skip(static_cast<double>(n + 1));
    }

    // A tile that could not be split lost its finer levels: the input failed, and the tiles it did
    // write are left out of the tileset.
    if (refusedSplits != refusedBefore) {
        LOG(ERROR) << "input " << inputIndex << ": a cell split was refused, the input is left out";
        tiles.resize(tilesBefore);
        return false;
    }

    // 3. The input's scene-tree entry.
    nlohmann::json entry = input->getSceneTree(*this);
    if (!entry.is_null()) scenes.push_back(std::move(entry));
    return true;
}

bool SceneOutputConfig::postProcess() {
    // 1. The octree over all level-1 tiles.
    PostProcess stage;
    nlohmann::json root = stage.process(tiles, path);
    if (root.is_null()) return false;
    root["refine"] = "REPLACE";

    // 2. tileset.json.
    if (!writeTilesetFile(path + "/tileset.json", root)) {
        LOG(ERROR) << "保存tileset失败";
        return false;
    }

    // 3. scenetree.json; a failure here does not fail the task.
    nlohmann::json tree;
    tree["scenes"] = nlohmann::json::array();
    for (const auto& entry : scenes) tree["scenes"].push_back(entry);
    const std::string treePath = path + "/scenetree.json";
    const WholeFile result = writeWholeFile(treePath, false, [&](std::ostream& out) {
        try {
            const std::string text = gltfJsonText(tree) + "\n";
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        } catch (const nlohmann::json::exception&) {
            out.setstate(std::ios::failbit);  // removes the file
        }
    });
    if (result == WholeFile::Failed) LOG(ERROR) << "write " << treePath << " failed";
    return true;
}

}  // namespace QUVA
