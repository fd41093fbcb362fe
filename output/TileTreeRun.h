#pragma once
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
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/ProgressHelper.h"
#include "output/SceneOutput.h"

namespace QUVA {

class SubScene;
class TaskPool;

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
    std::exception_ptr error;                      // the first failure
    std::atomic<size_t> rootChildrenProcessed{0};  // children of the root past their own work

    TreeRun(TaskPool& treePool, SceneOutput& level1) : pool(treePool), owner(level1) {}

    void fail(std::exception_ptr e) noexcept;

    // A failure of the node's own work: counted against its tile, then kept for the caller.
    void failTile(PoolTile& node, std::exception_ptr e) noexcept;

    // One PoolTile per child cell, none queued yet.
    static void makeChildren(PoolTile& node, SceneOutput& owner, std::vector<std::shared_ptr<SubScene>>& scenes,
                             double nextGeometricError, TaskPool& pool);

    // Queues every child of `node`; the last to finish completes it. A child that cannot be
    // queued is lost with the run.
    void queueChildren(PoolTile& node);

    // The tile's own work; true when its children are to be queued.
    bool processTile(PoolTile& node);

    void run(PoolTile& node);

    // Every child of `node` has finished: attach them and finish `node`.
    void complete(PoolTile& node);
};

}  // namespace QUVA
