// The subtrees of a level-1 tile's children on the tree's pool. Every tile is a task of its own; a
// tile that splits queues its children and ends, and the last child to finish attaches the
// children (in child order) and finishes its parent in turn. No task waits for another, so a pool
// of any size works the whole tree without deadlock.

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "driver/ProgressHelper.h"
#include "encoding/GltfWriter.h"
#include "output/SceneOutput.h"
#include "output/SceneOutputConfig.h"
#include "output/TaskPool.h"
#include "tiling/SubScene.h"

namespace QUVA {

namespace {

struct TreeRun;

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
};

struct TreeRun {
    TaskPool& pool;
    PoolTile root;
    std::atomic<bool> done{false};
    std::atomic<size_t> rootChildrenDone{0};
    std::vector<nlohmann::json> rootFinished;

    explicit TreeRun(TaskPool& treePool) : pool(treePool) {}

    void start(PoolTile& node, SceneOutput& owner, std::vector<std::shared_ptr<SubScene>>& scenes,
               double nextGeometricError) {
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
        node.pending = node.children.size();
        if (node.children.empty()) {
            complete(node);
            return;
        }
        // The pool takes the newest task first: queue the last child first, so that child 0 and
        // its subtree come first, depth first.
        for (size_t k = node.children.size(); k-- > 0;) {
            PoolTile* child = node.children[k].get();
            pool.submit([this, child] { run(*child); });
        }
    }

    void run(PoolTile& node) {
        try {
            SceneOutput& so = *node.tile;
            so.setUp(std::move(node.scene), node.gerror);
            std::vector<std::shared_ptr<SubScene>> scenes;
            SceneOutput::Step step;
            {
                ProgressHelper processStage("process :" + so.uri(), 1);
                step = so.processOwn(node.json, scenes);
            }
            node.ok = step != SceneOutput::Step::Failed;
            if (step == SceneOutput::Step::Split) {
                node.split = true;
                start(node, so, scenes, so.nextGeometricError());
                return;
            }
        } catch (const std::exception& e) {
            // The tile is left out; its parent still finishes.
            LOG(ERROR) << "child " << node.tile->index << " failed: " << e.what();
            node.ok = false;
            node.split = false;
            node.children.clear();
        }
        complete(node);
    }

    // Every child of `node` has finished: attach them and finish `node`.
    void complete(PoolTile& node) {
        std::vector<nlohmann::json> finished;
        for (auto& child : node.children) {
            if (!child->ok) continue;
            LOG(WARNING) << "so._process1(j, child, nextGeometricError)" << gltfJsonText(child->json);
            finished.push_back(std::move(child->json));
        }
        node.children.clear();
        if (&node == &root) {
            // The waiting thread may end the run as soon as it sees `done`: touch only the pool.
            rootFinished = std::move(finished);
            TaskPool& p = pool;
            done = true;
            p.wakeAll();
            return;
        }
        if (node.split) {
            try {
                node.tile->finishTile(node.json, std::move(finished));
            } catch (const std::exception& e) {
                LOG(ERROR) << "child " << node.tile->index << " failed: " << e.what();
                node.ok = false;
            }
        }
        node.tile.reset();  // its packer and sub-scene go now
        PoolTile* parent = node.parent;
        if (parent == &root) {
            const size_t n = ++rootChildrenDone;
            if (g_taskReporter) g_taskReporter->skip(static_cast<double>(n));
        }
        if (--parent->pending == 0) complete(*parent);
    }
};

}  // namespace

std::vector<nlohmann::json> SceneOutput::processChildrenOnPool(
    std::vector<std::shared_ptr<SubScene>>& children, double nextGeometricError) {
    TreeRun run(*pool);
    run.start(run.root, *this, children, nextGeometricError);
    run.pool.runUntil([&run] { return run.done.load(); });
    return std::move(run.rootFinished);
}

}  // namespace QUVA
