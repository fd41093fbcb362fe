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
#include <memory>
#include <mutex>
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
        if (!failed && processTile(node)) {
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

}  // namespace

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
