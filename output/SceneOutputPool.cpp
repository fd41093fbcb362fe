/*
 * Runs a tile's subtree on a task pool, one PoolTile node per tile holding its SceneOutput,
 * sub-scene, stages and finished JSON. run does a node's own work and then either queues its
 * children or completes the node. Each node's pending count drops as its children complete, and
 * the last child to finish completes the parent, so finishing climbs toward the root.
 * processChildrenOnPool builds the root's children, helps the pool until the root is complete,
 * then rethrows the first recorded failure.
 */
#include "output/TileTreeRun.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "driver/ProgressHelper.h"
#include "encoding/GltfWriter.h"
#include "output/SceneOutput.h"
#include "output/TaskPool.h"
#include "tiling/SubScene.h"

namespace QUVA {

// Only the first failure is kept for rethrowing; every failure sets `failed`, which stops tiles
// not yet started.
void TreeRun::fail(std::exception_ptr e) noexcept {
    std::lock_guard<std::mutex> lock(errorMutex);
    if (!error) error = std::move(e);
    failed = true;
}

// The root node has no tile of its own, so its failures are noted on the owning tile.
void TreeRun::failTile(PoolTile& node, std::exception_ptr e) noexcept {
    (node.tile ? *node.tile : owner).noteFailure(e);
    fail(std::move(e));
}

// Child k gets index k, so tile paths follow the order of the split cells; each sub-scene is moved
// out of `scenes`.
void TreeRun::makeChildren(PoolTile& node, SceneOutput& owner, std::vector<std::shared_ptr<SubScene>>& scenes,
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

void TreeRun::queueChildren(PoolTile& node) {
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
    // E.g. 3 children where child 2 is queued but submitting child 1 throws: queued = 1, release =
    // 3, pending goes from 4 to 1, left for child 2. When all are queued, release is 1, which
    // removes this call's own count.
    const size_t release = count - queued + 1;
    if (node.pending.fetch_sub(release) == release) complete(node);
}

bool TreeRun::processTile(PoolTile& node) {
    try {
        SceneOutput& so = *node.tile;
        so.setUp(std::move(node.scene), node.gerror);
        const std::string u = so.uri();
        node.processStage =
            std::make_unique<ProgressHelper>(StagePlace(node.parent->childrenUnder), "process :" + u, 1);
        const StagePlace here(node.processStage->stage());
        std::vector<std::shared_ptr<SubScene>> scenes;
        const SceneOutput::Step step = so.processOwn(node.json, scenes, here);
        node.ok = step != SceneOutput::Step::Failed;
        // A leaf or failed tile completes with no children; `ok` tells the parent whether to keep
        // its JSON.
        if (step != SceneOutput::Step::Split) return false;
        node.split = true;
        node.childrenStage =
            std::make_unique<ProgressHelper>(here, "children :" + u, static_cast<double>(scenes.size()), 0.8);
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

void TreeRun::run(PoolTile& node) {
    // Once a tile has failed the input is lost: the tiles not yet started are let go.
    const bool split = !failed && processTile(node);
    // After each direct child of the root is processed, the pool's waiting threads are woken.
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

void TreeRun::complete(PoolTile& node) {
    try {
        std::vector<nlohmann::json> finished;
        for (auto& child : node.children) {
            // Failed children are left out of the parent's tile JSON.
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
    // Whichever thread finishes the last child completes the parent, with no separate pass over
    // the tree.
    if (--parent->pending == 0) complete(*parent);
}

std::vector<nlohmann::json> SceneOutput::processChildrenOnPool(std::vector<std::shared_ptr<SubScene>>& children,
                                                               double nextGeometricError, const StageRef& stage) {
    TreeRun run(*pool, *this);
    run.root.childrenUnder = stage;
    run.makeChildren(run.root, *this, children, nextGeometricError, *pool);
    if (run.root.children.empty()) return {};
    run.queueChildren(run.root);
    // `run` lives on this stack, so this thread must not return before complete(root) sets `done`.
    run.pool.runUntil([&run] { return run.done.load(); });
    if (run.error) std::rethrow_exception(run.error);
    return std::move(run.rootFinished);
}

}  // namespace QUVA
