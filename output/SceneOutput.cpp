#include "output/SceneOutput.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#include <glog/logging.h>

#include "driver/FolderHandle.h"
#include "driver/ProgressHelper.h"
#include "driver/StringUtils.h"
#include "driver/WholeFile.h"
#include "encoding/B3dm.h"
#include "encoding/GltfWriter.h"
#include "encoding/Scene2Gltf.h"
#include "input/AssimpInput.h"
#include "input/FreedMemory.h"
#include "input/GeoHelpers.h"
#include "input/PropertyFile.h"
#include "output/SceneOutputConfig.h"
#include "output/TaskPool.h"
#include "output/TilesetFiles.h"
#include "tiling/SubScene.h"
#include "tiling/SubScenePacker.h"

namespace QUVA {

namespace {

// A subtree stays inline up to this many tile nodes; above it goes to a "kiv_a_" sub-tileset.
constexpr int kMaxInlineTileNodes = 100;

// Half-extent given to a flat axis of a tile's local box.
constexpr double kFlatAxisPad = 0.005;

void skipTo(double steps) {
    if (g_taskReporter) g_taskReporter->skip(steps);
}

// A finite box that holds at least one point.
bool isFiniteBox(const osg::BoundingBoxd& box) {
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(box._min[i]) || !std::isfinite(box._max[i]) || box._min[i] > box._max[i]) return false;
    return true;
}

bool isFiniteMatrix(const osg::Matrixd& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(m(r, c))) return false;
    return true;
}

// Whether a viewer can place the packed tile: a point the georeferencing could not convert leaves
// infinities or NaNs in the frame, the boxes or the positions.
bool isPlaceable(const SubScenePacker& packer) {
    if (!isFiniteBox(packer.globleBox) || !isFiniteBox(packer.localBox) ||
        !isFiniteMatrix(packer.globleBoxCenterENU) || !isFiniteMatrix(packer.globleBoxCenterENUInverse))
        return false;
    for (const auto& mesh : packer.packedMeshes)
        for (const auto& p : mesh->positions)
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
    return true;
}

}  // namespace

double geometricErrorOfBox(const osg::BoundingBoxd& box) {
    if (box.xMax() < box.xMin() || box.yMax() < box.yMin() || box.zMax() < box.zMin()) return 0;
    const double r = box.radius();
    return 2 * r / (std::sqrt(20736.0) * 0.5);
}

SceneOutput::SceneOutput(SceneOutputConfig* outputConfig, SceneOutput* parentOutput, uint64_t childIndex)
    : config(outputConfig), index(childIndex), parent(parentOutput) {}

SceneOutput::~SceneOutput() {
    _packer.reset();
    _scene.reset();
}

bool SceneOutput::_process1(nlohmann::json& content, std::shared_ptr<SubScene> scene,
                            double levelError) {
    try {
        setUp(std::move(scene), levelError);
    } catch (...) {
        noteFailure(std::current_exception());
        throw;
    }
    return process(content);
}

void SceneOutput::setUp(std::shared_ptr<SubScene> scene, double levelError) {
    LOG(WARNING) << "SceneOutput::process(json & content, shared_ptr<SubScene> scene, double gerror) :"
                 << scene->name;
    _scene = std::move(scene);
    _scene->cutPendingClips();
    _packer = std::make_shared<SubScenePacker>(config, _scene, parallelForOf(pool));
    // A level-1 tile derives its error level from its ECEF box.
    if (levelError == 0) levelError = _packer->globleBox.radius() * config->boxRadius2GeometricError;
    gerror = levelError;
}

bool SceneOutput::process(nlohmann::json& content) {
    const std::string u = uri();
    // The tree of a level-1 tile runs on a pool of threadnum threads, this one included.
    std::unique_ptr<TaskPool> ownPool;
    if (pool == nullptr && _scene->level == 0 && config->threadnum != 1) {
        ownPool = std::make_unique<TaskPool>(poolThreadsFor(config->threadnum));
        pool = ownPool.get();
    }
    struct PoolReset {
        SceneOutput* tile;
        bool own;
        ~PoolReset() {
            if (own) tile->pool = nullptr;
        }
    } poolReset{this, ownPool != nullptr};
    // Whatever ends this call, a speculation not taken over is let go before the pool.
    struct SpeculationReset {
        SceneOutput* tile;
        ~SpeculationReset() { tile->discardSpeculation(); }
    } speculationReset{this};

    ProgressHelper processStage("process :" + u, 1);
    nlohmann::json tile;
    std::vector<std::shared_ptr<SubScene>> children;
    Step step = Step::Failed;
    try {
        step = processOwn(tile, children);
    } catch (...) {
        noteFailure(std::current_exception());
        throw;
    }
    if (step == Step::Failed) return false;
    if (step == Step::Split) {
        ProgressHelper childrenStage("children :" + u, static_cast<double>(children.size()), 0.8);
        std::vector<nlohmann::json> finished = speculationKept()
                                                   ? finishSpeculation(childrenStage.stage())
                                                   : processChildren(children, nextGeometricError(), childrenStage.stage());
        try {
            finishTile(tile, std::move(finished));
        } catch (...) {
            noteFailure(std::current_exception());
            throw;
        }
    }
    content = std::move(tile);
    return true;
}

void SceneOutput::noteFailure(const std::exception_ptr& error) const noexcept {
    ++config->failedTiles;
    try {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        LOG(ERROR) << "tile " << uri() << " failed: " << what;
    } catch (...) {
        // No memory left even for the message: the count and the caller's report remain.
    }
}

void SceneOutput::noteComparedError(double e) {
    double seen = largestComparedError.load();
    while (e > seen && !largestComparedError.compare_exchange_weak(seen, e)) {
    }
}

void SceneOutput::prepareClipIndexesOnPool() const {
    TaskPool* p = pool;
    _scene->prepareClipIndexes([p](std::function<void()> make) {
        p->submit([make = std::move(make)] {
            try {
                make();
            } catch (const std::exception& e) {
                LOG(WARNING) << "face index not made ahead: " << e.what();  // the clip makes it
            }
        });
    });
}

double SceneOutput::nextGeometricError() const { return gerror * config->nextGeometricErrorFactor; }

SceneOutput::Step SceneOutput::processOwn(nlohmann::json& content,
                                          std::vector<std::shared_ptr<SubScene>>& children,
                                          const StagePlace& stages) {
    const std::string u = uri();
    const bool lod = _scene->input ? _scene->input->LOD : true;
    LOG(WARNING) << "SceneOutput::process(json & content)  " << _scene->name;
    const double next = nextGeometricError();

    // The pool runs the independent parts of the tile's packing and of the encoding of its images.
    struct PackerThreads {
        SubScenePacker& packer;
        ~PackerThreads() {
            packer.parallelFor = nullptr;
            packer.afterDecimation = nullptr;
        }
    } packerThreads{*_packer};
    // The level-1 tile's deviation measurement and texture packing leave threads of the pool
    // free; they make the face indexes that the clips of its split will read, unless the children
    // that started early (below) have had them made already.
    if (pool && _scene->level == 0 && lod && !_scene->fullResolution)
        _packer->afterDecimation = [this] { prepareClipIndexesOnPool(); };
    _packer->parallelFor = parallelForOf(pool);

    // The children of a level-1 tile that will most likely split start once its copy is made.
    struct AfterCopyReset {
        SubScenePacker& packer;
        ~AfterCopyReset() { packer.afterCopy = nullptr; }
    } afterCopyReset{*_packer};
    if (pool && _scene->level == 0 && lod && !_scene->fullResolution && config->speculateChildren &&
        !(config->minGeometricError > next) && !_scene->cannotSplit && _scene->interact_vcgmeshes.empty() &&
        _scene->canSplit())
        _packer->afterCopy = [this] {
            startSpeculation();
            _packer->shareThreads = speculation != nullptr;
        };

    // 1. Pack (and simplify) to the tile's error level.
    bool lost = false;
    {
        ProgressHelper simplyStage(stages, "simply :" + u, 1, 0.1);
        // Its box error is capped by the parent's, so the deviation need be tight only below that.
        if (parent) _packer->parentGeometricError = parent->writtenGeometricError;
        lost = _packer->pack(lod && !_scene->fullResolution ? gerror : 0, config);
        // The deviation floor measured the box against the parent's error.
        if (parent && parent->standIn && _packer->localBox.valid())
            parent->noteComparedError(2 * _packer->localBox.radius() / 72);
    }

    // 2. Write the tile; nothing to write (nothing copied, or every mesh vanished) means no tile.
    nlohmann::json tile;
    {
        ProgressHelper saveStage(stages, "save :" + u, 1, 0.1);
        if (!_packer->simpledScene) return Step::Failed;
        if (_packer->packedMeshes.empty()) {
            LOG(WARNING) << "tile " << u << " left out: every mesh vanished";
            return Step::Failed;
        }
        if (!isPlaceable(*_packer)) {
            LOG(ERROR) << "tile " << u << " refused: its frame or box is not finite";
            ++config->failedTileWrites;
            return Step::Failed;
        }
        tile = saveTile();
        _packer->clear();
        if (_scene->level == 0) releaseFreedMemory();
    }

    // 3. Leaves: the source itself, or nothing lost.
    if (_scene->fullResolution || !lost) {
        tile["geometricError"] = 0;
        content = std::move(tile);
        return Step::Leaf;
    }

    // 4. Child cells; with LOD off none, and a leaf where the next level would be too fine.
    bool finest = false;
    if (config->minGeometricError > next) {
        LOG(WARNING) << "nextGeometricError < config->minGeometricError";
        if (!lod) {
            tile["geometricError"] = 0;
            content = std::move(tile);
            return Step::Leaf;
        }
        finest = true;
    } else if (!lod || splitForChildren(children)) {
        LOG(INFO) << "splitSubScene:" << children.size();
        LOG(WARNING) << _scene->name << " splitSubScene:" << children.size();
    } else {
        LOG(WARNING) << "如果无法分割 直接放进subscene";
        children.clear();
        finest = !_scene->cannotSplit;  // a refused split fails the input
    }

    // 5. The finest cell: its content at the source's resolution is its one child, unless the tile
    // already holds it so. The child takes over the sub-scene as it is.
    if (finest) {
        if (!_packer->belowSource) {
            tile["geometricError"] = 0;
            content = std::move(tile);
            return Step::Leaf;
        }
        _scene->fullResolution = true;
        children.assign(1, _scene);
        content = std::move(tile);
        return Step::Split;
    }
    _scene->clear();
    content = std::move(tile);
    return Step::Split;
}

bool SceneOutput::splitCells(std::vector<std::shared_ptr<SubScene>>& children) {
    // The split moves the entries into the children; kept here in case no child gets any.
    std::vector<MeshEntry> inside = _scene->meshes, crossing = _scene->interact_meshes;
    if (!splitSubScene(children)) return false;
    if (someChildKeepsAMesh(children)) return true;
    // Every crossing mesh was clipped away in every cell: the cell keeps what it had.
    children.clear();
    _scene->meshes = std::move(inside);
    _scene->interact_meshes = std::move(crossing);
    return false;
}

void SceneOutput::finishTile(nlohmann::json& tile, std::vector<nlohmann::json> finished) {
    // A child whose content lies farther from the source than this tile declares raises it:
    // children never declare more than their parent.
    const auto errorOf = [](const nlohmann::json& t) {
        const auto ge = t.find("geometricError");
        return ge != t.end() && ge->is_number() ? ge->get<double>() : 0.0;
    };
    double largest = errorOf(tile);
    for (const auto& child : finished) largest = std::max(largest, errorOf(child));
    if (largest > errorOf(tile)) tile["geometricError"] = largest;
    if (!finished.empty()) tile["children"] = std::move(finished);
    // 5. A large subtree goes to its own sub-tileset.
    if (countTileNodes(tile) > kMaxInlineTileNodes) {
        std::string name = "kiv_a_" + tilePath("_");
        replaceAll(name, ".b3dm", ".json");
        tile = makeExternalTileset(config->writeRoot(), name, std::move(tile), parallelForOf(pool));
    }
}

std::vector<nlohmann::json> SceneOutput::processChildren(
    std::vector<std::shared_ptr<SubScene>>& children, double nextGeometricError, const StageRef& stage) {
    // With a pool the whole subtree of every child runs on it; the JSONs come in child order.
    if (pool) return processChildrenOnPool(children, nextGeometricError, stage);
    std::vector<nlohmann::json> finished;
    for (size_t k = 0; k < children.size(); ++k) {
        SceneOutput so(config, this, static_cast<uint64_t>(k));
        nlohmann::json j;
        if (so._process1(j, std::move(children[k]), nextGeometricError)) {
            LOG(WARNING) << "so._process1(j, child, nextGeometricError)" << gltfJsonText(j);
            finished.push_back(std::move(j));
        }
        skipTo(static_cast<double>(k + 1));
    }
    return finished;
}

bool SceneOutput::splitSubScene(std::vector<std::shared_ptr<SubScene>>& children) {
    if (!_scene->canSplit()) return false;
    noteSplitStart();
    _scene->parallelFor = parallelForOf(pool);
    const bool split = _scene->split(children);
    _scene->parallelFor = nullptr;
    if (!split && _scene->cannotSplit) ++config->refusedSplits;
    return split;
}

void SceneOutput::noteSplitStart() const { LOG(INFO) << "b3dmSize : " << b3dmSize; }

nlohmann::json SceneOutput::saveTile() {
    nlohmann::json tile;
    tile["refine"] = "REPLACE";

    // 1. The local box, flat axes widened so that the volume is never degenerate.
    osg::BoundingBoxd box = _packer->localBox;
    for (int i = 0; i < 3; ++i) {
        if (box._min[i] == box._max[i]) {
            box._min[i] -= kFlatAxisPad;
            box._max[i] += kFlatAxisPad;
        }
    }
    // Clipped triangles may reach past their cell, so a child's box can be larger than its
    // parent's; its error must still not exceed the parent's, or viewers never refine to it.
    double geometricError = geometricErrorOfBox(box);
    if (parent && parent->standIn) parent->noteComparedError(geometricError);
    if (parent && geometricError > parent->writtenGeometricError)
        geometricError = parent->writtenGeometricError;
    // Never below how far the simplified content lies from its source.
    geometricError = std::max(geometricError, _packer->deviation);
    writtenGeometricError = geometricError;
    tile["geometricError"] = geometricError;

    // 2. The tile frame and the box in it.
    _transform = _packer->globleBoxCenterENU;
    LOG(WARNING) << "_transform = _packer->globleBoxCenterENU：" << gltfJsonText(matrixToJson(_transform));
    _inverseTransform = _packer->globleBoxCenterENUInverse;
    tile["boundingVolume"] = {{"box", boxToJson(box)}};

    // 3. The frame relative to the parent's frame.
    const osg::Matrixd parentInverse = parent ? parent->_inverseTransform : osg::Matrixd();
    LOG(WARNING) << "transform1：" << gltfJsonText(matrixToJson(_transform));
    LOG(WARNING) << "transform2：" << gltfJsonText(matrixToJson(parentInverse));
    const osg::Matrixd t = _transform * parentInverse;
    if (!t.isIdentity()) tile["transform"] = matrixToJson(t);
    LOG(WARNING) << "transform：" << gltfJsonText(matrixToJson(t));

    // 4. The b3dm file in the folder named after the index chain; a folder of the tree that is a
    // link would carry the tile out of the output folder.
    const std::string relative = filePath();
    const std::string p = config->path + "/" + relative;
    const size_t slash = relative.find_last_of('/');
    const FolderBelow folder =
        openFolderBelow(config->writeRoot(), slash == std::string::npos ? std::string() : relative.substr(0, slash));
    if (!folder.link.empty()) {
        // Named as in the output folder, also when the tile is staged.
        const std::string link = config->path + folder.link.substr(config->writeRoot().size());
        LOG(ERROR) << "link in the output folder: " << link << ", " << p << " not written";
        ++config->failedTileWrites;
        return tile;
    }
    bool ok = false;
    bool shortWrite = false;
    std::streamoff written = 0;
    const std::string name = relative.substr(slash + 1);
    const WholeFile result = writeWholeFileIn(folder.folder, name, true, [&](std::ostream& file) {
        ok = writeB3dm(file);
        written = file.tellp();
        shortWrite = file.fail();
        // Only a whole tile stays on disk: a failed one is removed like a short write.
        if (!ok) file.setstate(std::ios::failbit);
    });
    if (result == WholeFile::NotOpened) {
        LOG(ERROR) << "open file " << p << " failed";
        LOG(WARNING) << "open file " << p << " failed";
        ++config->failedTileWrites;
        return tile;
    }
    if (!ok && !shortWrite) {
        // The writer logged why; the tile has no content.
        ++config->failedTileWrites;
        return tile;
    }
    if (result == WholeFile::Failed) {
        // A short write (full disk) is treated like a file that cannot be opened: no content,
        // and no truncated tile left behind.
        LOG(ERROR) << "open file " << p << " failed";
        LOG(WARNING) << "open file " << p << " failed";
        b3dmSize = 0;
        ++config->failedTileWrites;
        return tile;
    }
    b3dmSize = written > 0 ? static_cast<uint64_t>(written) : 0;
    LOG(INFO) << "saved :" << p << " geometricError:" << gerror;
    tile["content"] = {{"uri", uri()}};
    return tile;
}

bool SceneOutput::save2glb(std::ostream& out) {
    std::stringstream bin;
    std::string jsonStr;
    if (!exportGltf(*config, _packer, bin, jsonStr)) {
        LOG(ERROR) << "exportGltf failed";
        return false;
    }
    const std::string glb = frameGlb(jsonStr, bin.str());
    out.write(glb.data(), static_cast<std::streamsize>(glb.size()));
    // A string stream that could not grow drops the bytes and only sets its state.
    return !out.fail();
}

bool SceneOutput::writeB3dm(std::ostream& out) {
    // 1. The GLB in memory.
    std::stringstream glb;
    if (!save2glb(glb)) {
        LOG(ERROR) << "save2glb  failed";
        return false;
    }

    // 2. Batch-table columns: "name", "id", property fields, "file".
    B3dm b3dm;
    auto column = [&b3dm](const std::string& name, nlohmann::json values) {
        auto data = std::make_shared<B3dm::BatchData>();
        data->name = name;
        data->value = std::move(values);
        b3dm.batches.push_back(std::move(data));
    };
    const auto& names = _packer->objectNames;
    if (!names.empty()) {
        column("name", names);
        column("id", names);
        if (config->property) {
            const auto& fields = config->property->fields;
            for (size_t f = 0; f < fields.size(); ++f) {
                if (!fields[f].inBatchTable) continue;
                nlohmann::json values = nlohmann::json::array();
                for (const auto& n : names)
                    values.push_back(config->property->getValue(n, static_cast<uint32_t>(f)));
                column(ansiToUtf8(fields[f].name), std::move(values));
            }
        }
        b3dm.batchLength = static_cast<uint32_t>(names.size());
    }
    const auto& files = _packer->fileNames;
    if (!files.empty()) {
        column("file", files);
        b3dm.batchLength = static_cast<uint32_t>(files.size());
    }

    // 3. The container.
    try {
        if (!b3dm.save(out, glb.str())) {
            LOG(ERROR) << "b3dm.save  failed";
            return false;
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << "b3dm.save  failed:" << e.what();
        return false;
    }
    return true;
}

std::string SceneOutput::tilePath(const std::string& separator) const {
    std::string p = toString(static_cast<size_t>(index));
    for (const SceneOutput* t = parent; t; t = t->parent)
        p = toString(static_cast<size_t>(t->index)) + separator + p;
    return p + ".b3dm";
}

std::string SceneOutput::filePath() const { return tilePath("/"); }

std::string SceneOutput::uri() const { return tilePath("/"); }

}  // namespace QUVA
