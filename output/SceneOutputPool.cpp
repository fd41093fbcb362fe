// The subtrees of a level-1 tile's children on the tree's pool. Every tile is a task of its own; a
// tile that splits queues its children and ends, and the last child to finish attaches the
// children (in child order) and finishes its parent in turn. No task waits for another, so a pool
// of any size works the whole tree without deadlock.
//
// Stages: a tile's stages open under its parent's "children :" stage, off the reporter's stack,
// which stays the orchestrating thread's; "process :" stays open until the tile's subtree is done.
// Failures: the first exception of any tile is kept, the tiles not yet started are let go, and it
// is rethrown to the caller once the pool has finished with the tree.

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include <glog/logging.h>

#include "driver/ProgressHelper.h"
#include "encoding/GltfWriter.h"
#include "output/SceneOutput.h"
#include "output/SceneOutputConfig.h"
#include "output/TaskPool.h"
#include "tiling/SubScene.h"
#include "tiling/SubScenePacker.h"

namespace QUVA {

namespace {

// A tile in flight. Its SceneOutput lives until the parent has attached its JSON, so that its
// children can read its frame and index chain.
struct PoolTile {
    std::unique_ptr<SceneOutput> tile;  // null for the level-1 tile, which the caller owns
    std::shared_ptr<SubScene> scene;    // until the tile is set up
    double gerror = 0;
    nlohmann::json json;
    bool ok = false;
    bool split = false;
    PoolTile* parent = nullptr;
    std::vector<std::unique_ptr<PoolTile>> children;
    std::atomic<size_t> pending{0};
    // "process :" and, inside it, "children :"; both close when the subtree is done.
    std::unique_ptr<ProgressHelper> processStage;
    std::unique_ptr<ProgressHelper> childrenStage;
    StageRef childrenUnder;  // where the children's "process :" stages open
};

struct TreeRun {
    TaskPool& pool;
    SceneOutput& owner;  // the level-1 tile, whose children make the root's
    PoolTile root;
    std::atomic<bool> done{false};
    std::vector<nlohmann::json> rootFinished;
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;  // the first failure
    std::atomic<size_t> rootChildrenProcessed{0};  // children of the root past their own work

    TreeRun(TaskPool& treePool, SceneOutput& level1) : pool(treePool), owner(level1) {}

    void fail(std::exception_ptr e) noexcept {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!error) error = std::move(e);
        failed = true;
    }

    // A failure of the node's own work: counted against its tile, then kept for the caller.
    void failTile(PoolTile& node, std::exception_ptr e) noexcept {
        (node.tile ? *node.tile : owner).noteFailure(e);
        fail(std::move(e));
    }

    // One PoolTile per child cell, none queued yet.
    static void makeChildren(PoolTile& node, SceneOutput& owner, std::vector<std::shared_ptr<SubScene>>& scenes,
                             double nextGeometricError, TaskPool& pool) {
        node.children.reserve(scenes.size());
        for (size_t k = 0; k < scenes.size(); ++k) {
            auto child = std::make_unique<PoolTile>();
            child->tile = std::make_unique<SceneOutput>(owner.config, &owner, static_cast<uint64_t>(k));
            child->tile->pool = &pool;
            child->scene = std::move(scenes[k]);
            child->gerror = nextGeometricError;
            child->parent = &node;
            node.children.push_back(std::move(child));
        }
    }

    // Queues every child of `node`; the last to finish completes it. A child that cannot be
    // queued is lost with the run.
    void queueChildren(PoolTile& node) {
        const size_t count = node.children.size();
        // One more for this call, so that no child completes `node` while it still queues.
        node.pending = count + 1;
        size_t queued = 0;
        // The pool takes the newest task first: queue the last child first, so that child 0 and
        // its subtree come first, depth first.
        for (size_t k = count; k-- > 0;) {
            PoolTile* child = node.children[k].get();
            try {
                pool.submit([this, child] { run(*child); });
            } catch (...) {
                fail(std::current_exception());
                break;
            }
            ++queued;
        }
        const size_t release = count - queued + 1;
        if (node.pending.fetch_sub(release) == release) complete(node);
    }

    // The tile's own work; true when its children are to be queued.
    bool processTile(PoolTile& node) {
        try {
            SceneOutput& so = *node.tile;
            so.setUp(std::move(node.scene), node.gerror);
            const std::string u = so.uri();
            node.processStage = std::make_unique<ProgressHelper>(StagePlace(node.parent->childrenUnder), "process :" + u, 1);
            const StagePlace here(node.processStage->stage());
            std::vector<std::shared_ptr<SubScene>> scenes;
            const SceneOutput::Step step = so.processOwn(node.json, scenes, here);
            node.ok = step != SceneOutput::Step::Failed;
            if (step != SceneOutput::Step::Split) return false;
            node.split = true;
            node.childrenStage = std::make_unique<ProgressHelper>(here, "children :" + u, static_cast<double>(scenes.size()), 0.8);
            node.childrenUnder = node.childrenStage->stage();
            makeChildren(node, so, scenes, so.nextGeometricError(), pool);
            return !node.children.empty();
        } catch (...) {
            failTile(node, std::current_exception());
            node.ok = false;
            node.split = false;
            node.children.clear();
            return false;
        }
    }

    void run(PoolTile& node) {
        // Once a tile has failed the input is lost: the tiles not yet started are let go.
        const bool split = !failed && processTile(node);
        if (node.parent == &root) {
            ++rootChildrenProcessed;
            pool.wakeAll();
        }
        if (split) {
            queueChildren(node);
            return;
        }
        complete(node);
    }

    // Every child of `node` has finished: attach them and finish `node`.
    void complete(PoolTile& node) {
        try {
            std::vector<nlohmann::json> finished;
            for (auto& child : node.children) {
                if (!child->ok) continue;
                LOG(WARNING) << "so._process1(j, child, nextGeometricError)" << gltfJsonText(child->json);
                finished.push_back(std::move(child->json));
            }
            if (&node == &root)
                rootFinished = std::move(finished);
            else if (node.split && !failed)
                node.tile->finishTile(node.json, std::move(finished));
        } catch (...) {
            failTile(node, std::current_exception());
            node.ok = false;
        }
        node.children.clear();
        node.childrenStage.reset();
        node.processStage.reset();
        if (&node == &root) {
            // The waiting thread may end the run as soon as it sees `done`: touch only the pool.
            TaskPool& p = pool;
            done = true;
            p.wakeAll();
            return;
        }
        node.tile.reset();  // its packer and sub-scene go now
        PoolTile* parent = node.parent;
        if (--parent->pending == 0) complete(*parent);
    }
};

const std::string kStagingPrefix = ".speculation-";

// The staging folders of this tile that killed runs left in the output folder, which this run
// holds: ".speculation-" PID "-" NAME.
void removeStagingLeftovers(const std::string& path, const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> found;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.rfind(kStagingPrefix, 0) != 0 || n.size() <= kStagingPrefix.size() + name.size() + 1) continue;
        const size_t dash = n.size() - name.size() - 1;
        if (n.compare(dash, std::string::npos, "-" + name) != 0) continue;
        const std::string pid = n.substr(kStagingPrefix.size(), dash - kStagingPrefix.size());
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) found.push_back(it->path());
    }
    for (const fs::path& leftover : found) fs::remove_all(leftover, ec);
}

// Moves what `from` holds into the folder `to`: a folder missing there whole, into one there
// entry by entry. False at a link or a folder in the way (what was moved stays moved).
bool moveStagedFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(*it);
    if (ec) return false;
    for (const fs::directory_entry& e : entries) {
        const fs::path target = to / e.path().filename();
        const fs::file_status there = fs::symlink_status(target, ec);
        const bool folder = e.is_directory(ec);
        if (folder && fs::is_directory(there)) {
            if (!moveStagedFiles(e.path(), target)) return false;
            continue;
        }
        if (folder ? fs::exists(there) : fs::is_directory(there)) return false;
        fs::rename(e.path(), target, ec);
        if (ec) return false;
    }
    return true;
}

}  // namespace

// The level-1 tile's children run on the pool before the tile has packed, under a stand-in parent
// that carries the predicted written error and the tile's frame; their files go to a staging
// folder, their counts to a configuration of their own, their stages under a detached stage.
class ChildSpeculation {
public:
    ChildSpeculation(SceneOutput& tile, double predictedError)
        : predicted(predictedError), pool(*tile.pool) {
        const SceneOutputConfig& c = *tile.config;
        config = std::make_unique<SceneOutputConfig>();
        static_cast<TilingSettings&>(*config) = static_cast<const TilingSettings&>(c);
        std::string name = tile.tilePath("_");
        name.resize(name.size() - 5);  // ".b3dm"
        staging = c.path + "/" + kStagingPrefix + std::to_string(::getpid()) + "-" + name;
        removeStagingLeftovers(c.path, name);
        config->path = c.path;
        config->stagingPath = staging;
        config->nextGeometricErrorFactor = c.nextGeometricErrorFactor;
        config->minGeometricError = c.minGeometricError;
        config->boxRadius2GeometricError = c.boxRadius2GeometricError;
        config->threadnum = c.threadnum;
        config->tileMaxDataSize = c.tileMaxDataSize;
        config->filterFactor = c.filterFactor;
        standIn = std::make_unique<SceneOutput>(config.get(), tile.parent, tile.index);
        standIn->pool = tile.pool;
        standIn->standIn = true;
        standIn->writtenGeometricError = predicted;
        standIn->_transform = tile._packer->globleBoxCenterENU;
        standIn->_inverseTransform = tile._packer->globleBoxCenterENUInverse;
        standIn->gerror = tile.gerror;
        // The split reads the sub-scene and moves its entries out: it works on a copy.
        const SubScene& from = *tile._scene;
        scene = std::make_shared<SubScene>(from.input);
        scene->meshes = from.meshes;
        scene->interact_meshes = from.interact_meshes;
        scene->box = from.box;
        scene->dataSize = from.dataSize;
        scene->materials = from.materials;
        scene->error = from.error;
        scene->maxFaceRadius = from.maxFaceRadius;
        scene->level = from.level;
        scene->name = from.name;
        scene->cannotSplit = from.cannotSplit;
        scene->fullResolution = from.fullResolution;
        run = std::make_unique<TreeRun>(pool, *standIn);
    }

    ~ChildSpeculation() {
        std::error_code ec;
        std::filesystem::remove_all(staging, ec);
    }

    // The split, then the children's subtrees, on the pool.
    void start() {
        auto task = [this] {
            bool queued = false;
            try {
                if (!run->failed) queued = splitAndQueue();
            } catch (...) {
                splitFailed = true;
            }
            if (!queued) run->done = true;
            splitDone = true;
            pool.wakeAll();
        };
        try {
            pool.submit(std::move(task));
        } catch (...) {
            // Not queued: nothing to wait for.
            splitFailed = true;
            run->done = true;
            splitDone = true;
            throw;
        }
    }

    // True when children were queued: the run then ends with the last of them.
    bool splitAndQueue() {
        scene->parallelFor = parallelForOf(&pool);
        std::vector<std::shared_ptr<SubScene>> children;
        split = scene->split(children);
        scene->parallelFor = nullptr;
        cannotSplit = scene->cannotSplit;
        split = split && someChildKeepsAMesh(children);
        if (!split) return false;
        if (g_taskReporter) detached = g_taskReporter->beginDetached(static_cast<double>(children.size()));
        run->root.childrenUnder = detached;
        TreeRun::makeChildren(run->root, *standIn, children, standIn->nextGeometricError(), pool);
        childCount = run->root.children.size();
        if (childCount == 0) return false;
        run->queueChildren(run->root);
        return true;
    }

    void waitForSplit() {
        pool.runUntil([this] { return splitDone.load(); });
    }

    // Until every child has measured its errors against the predicted one.
    void waitForChildren() {
        waitForSplit();
        pool.runUntil([this] { return run->done.load() || run->rootChildrenProcessed.load() == childCount; });
    }

    // Whether the children come out as they would under a parent that wrote `written`: the same
    // error, or one above the prediction (a lower bound) where no child measured anything above it.
    bool holdsFor(double written) const {
        if (splitFailed) return false;
        if (written == predicted) return true;
        return written > predicted && !run->failed && standIn->largestComparedError.load() <= predicted;
    }

    // Drops the tiles not yet started and waits for the running ones.
    void cancel() {
        run->failed = true;
        waitForSplit();
        pool.runUntil([this] { return run->done.load(); });
    }

    const double predicted;
    TaskPool& pool;
    std::string staging;
    std::unique_ptr<SceneOutputConfig> config;
    std::unique_ptr<SceneOutput> standIn;
    std::shared_ptr<SubScene> scene;
    std::unique_ptr<TreeRun> run;
    StageRef detached;
    std::atomic<bool> splitDone{false};
    bool splitFailed = false;
    bool split = false;
    bool cannotSplit = false;
    size_t childCount = 0;
    bool kept = false;
};

void SceneOutput::SpeculationDeleter::operator()(ChildSpeculation* s) const noexcept { delete s; }

namespace {

// Whether nothing below `folder` can stand in the way of files moved there: no link, no folder
// named like a tile or tileset file. A missing folder is clear.
bool clearForStagedFiles(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status top = fs::symlink_status(folder, ec);
    if (!fs::exists(top)) return true;
    if (!fs::is_directory(top)) return false;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec || fs::is_symlink(st)) return false;
        const std::string ext = it->path().extension().string();
        if (fs::is_directory(st) && (ext == ".b3dm" || ext == ".json")) return false;
    }
    return !ec;
}

}  // namespace

void SceneOutput::startSpeculation() {
    // Only where the usual run's files can be put in their places afterwards.
    std::string own = tilePath("/");
    own.resize(own.size() - 5);  // ".b3dm"
    const size_t slash = own.find_last_of('/');
    if (slash != std::string::npos && !clearForStagedFiles(config->path + "/" + own.substr(0, slash))) return;
    if (!clearForStagedFiles(config->path + "/" + own)) return;
    try {
        osg::BoundingBoxd box = _packer->localBox;
        for (int i = 0; i < 3; ++i)
            if (box._min[i] == box._max[i]) {
                box._min[i] -= 0.005;
                box._max[i] += 0.005;
            }
        double predicted = geometricErrorOfBox(box);
        if (parent && predicted > parent->writtenGeometricError) predicted = parent->writtenGeometricError;
        predicted += config->speculationErrorOffset;
        speculation.reset(new ChildSpeculation(*this, predicted));
        speculation->start();
    } catch (...) {
        // No speculation (no memory to start it): the children come the usual way.
        discardSpeculation();
    }
}

bool SceneOutput::splitForChildren(std::vector<std::shared_ptr<SubScene>>& children) {
    if (speculation) {
        speculation->waitForChildren();
        const bool holds = speculation->holdsFor(writtenGeometricError) &&
                           _inverseTransform == speculation->standIn->_inverseTransform;
        if (holds) {
            // What splitSubScene and splitCells leave, from the split the speculation made.
            noteSplitStart();
            _scene->cannotSplit = speculation->cannotSplit;
            if (!speculation->split) {
                if (_scene->cannotSplit) ++config->refusedSplits;
                discardSpeculation();
                return false;
            }
            speculation->kept = true;
            children.assign(speculation->childCount, nullptr);
            return true;
        }
        discardSpeculation();
    }
    return splitCells(children);
}

void SceneOutput::discardSpeculation() noexcept {
    if (!speculation) return;
    ++config->speculationsDiscarded;
    try {
        speculation->cancel();
    } catch (...) {
    }
    speculation.reset();
}

bool SceneOutput::speculationKept() const { return speculation && speculation->kept; }

size_t SceneOutput::speculativeChildCount() const { return speculation ? speculation->childCount : 0; }

std::vector<nlohmann::json> SceneOutput::finishSpeculation(const StageRef& stage) {
    ChildSpeculation& s = *speculation;
    if (g_taskReporter) g_taskReporter->adoptStages(s.detached, stage);
    s.pool.runUntil([&s] { return s.run->done.load(); });
    if (!moveStagedFiles(s.staging, config->path)) {
        // Checked before the speculation began; something changed the output folder since.
        ++config->failedTiles;
        LOG(ERROR) << "tile " << uri() << " failed: its children could not be moved into the output folder";
        throw std::runtime_error("children not moved into the output folder");
    }
    config->failedTileWrites += s.config->failedTileWrites.load();
    config->refusedSplits += s.config->refusedSplits.load();
    config->failedTiles += s.config->failedTiles.load();
    std::exception_ptr error = s.run->error;
    std::vector<nlohmann::json> finished = std::move(s.run->rootFinished);
    speculation.reset();
    ++config->speculationsKept;
    if (error) std::rethrow_exception(error);
    return finished;
}

std::vector<nlohmann::json> SceneOutput::processChildrenOnPool(
    std::vector<std::shared_ptr<SubScene>>& children, double nextGeometricError, const StageRef& stage) {
    TreeRun run(*pool, *this);
    run.root.childrenUnder = stage;
    run.makeChildren(run.root, *this, children, nextGeometricError, *pool);
    if (run.root.children.empty()) return {};
    run.queueChildren(run.root);
    run.pool.runUntil([&run] { return run.done.load(); });
    if (run.error) std::rethrow_exception(run.error);
    return std::move(run.rootFinished);
}

}  // namespace QUVA
