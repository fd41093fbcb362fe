#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "driver/ProgressHelper.h"
#include "output/SceneOutput.h"
#include "output/SceneOutputConfig.h"
#include "output/StagedFiles.h"
#include "output/TaskPool.h"
#include "output/TileTreeRun.h"
#include "tiling/SubScene.h"
#include "tiling/SubScenePacker.h"

namespace QUVA {

// The level-1 tile's children run on the pool before the tile has packed, under a stand-in parent
// that carries the predicted written error and the tile's frame; their files go to a staging
// folder, their counts to a configuration of their own, their stages under a detached stage.
class ChildSpeculation {
public:
    ChildSpeculation(SceneOutput& tile, double predictedError) : predicted(predictedError), pool(*tile.pool) {
        const SceneOutputConfig& c = *tile.config;
        config = std::make_unique<SceneOutputConfig>();
        static_cast<TilingSettings&>(*config) = static_cast<const TilingSettings&>(c);
        std::string name = tile.tilePath("_");
        name.resize(name.size() - 5);  // ".b3dm"
        staging = c.path + "/" + stagingFolderName(name);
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
        scene = tile._scene->entriesCopy();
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
            // The waiting thread may let go of the speculation as soon as it sees `splitDone`:
            // touch only the pool from here on.
            TaskPool& p = pool;
            splitDone = true;
            p.wakeAll();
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
        return;
    }
    // The first children clip the large pieces: their indexes are made beside the split.
    try {
        prepareClipIndexesOnPool();
    } catch (...) {
        // Not queued (no memory): the clips make them.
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

}  // namespace QUVA
