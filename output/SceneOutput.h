#pragma once
// One tile of an input's tile tree: packs its sub-scene to an error level, writes the b3dm,
// builds the tile JSON, and processes its child cells in sequence or on worker threads.

#include <atomic>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <osg/BoundingBox>
#include <osg/Matrixd>

#include "driver/ProgressHelper.h"

namespace QUVA {

class ChildSpeculation;
class SceneOutputConfig;
class SubScene;
class SubScenePacker;
class TaskPool;

// Box diagonal / 72; 0 for a box that is empty on any axis.
double geometricErrorOfBox(const osg::BoundingBoxd& box);

class SceneOutput {
public:
    // Sub-scene and packer empty, error level 0, identity frames, b3dmSize 0.
    SceneOutput(SceneOutputConfig* config, SceneOutput* parent, uint64_t index);
    ~SceneOutput();  // packer released before the sub-scene
    SceneOutput(const SceneOutput&) = delete;
    SceneOutput& operator=(const SceneOutput&) = delete;

    // Sets up the tile (sub-scene, packer, error level; 0 = derive from the global box) and
    // runs process().
    bool _process1(nlohmann::json& content, std::shared_ptr<SubScene> scene, double gerror);
    void setUp(std::shared_ptr<SubScene> scene, double levelError);

    // The tile and its subtree. False only when the packer found nothing to pack; the tile
    // JSON is then left as it was. A level-1 tile with threadnum other than 1 runs its tree on
    // a pool of threadnum threads.
    bool process(nlohmann::json& content);

    // The tile's own work: pack, write, decide leaf or split (then `children` holds the child
    // cells and its sub-scene is cleared, or, for a cell that cannot be split further, its one child
    // is that sub-scene at the source's resolution). Failed (nothing to write) leaves `content` as
    // it was. Its stages open at `stages`: the reporter's stack, or the tile's own stage when it
    // runs on a pool.
    enum class Step { Failed, Leaf, Split };
    Step processOwn(nlohmann::json& content, std::vector<std::shared_ptr<SubScene>>& children,
                    const StagePlace& stages = StagePlace());
    // Counts and logs a failure (an exception) of the tile's own work; the caller passes it on.
    void noteFailure(const std::exception_ptr& error) const noexcept;
    // Attaches the finished children and moves a large subtree into a sub-tileset.
    void finishTile(nlohmann::json& tile, std::vector<nlohmann::json> finished);
    double nextGeometricError() const;

    // The child cells of the tile's sub-scene; false when it cannot be split.
    bool splitSubScene(std::vector<std::shared_ptr<SubScene>>& children);
    void noteSplitStart() const;  // the log line of a split of a written tile
    // splitSubScene, also false when no child received a mesh; the sub-scene then keeps its entries.
    bool splitCells(std::vector<std::shared_ptr<SubScene>>& children);

    // Fixes the tile frame, writes the b3dm file and returns the tile JSON ("content" only
    // when the whole file was written).
    nlohmann::json saveTile();

    // The whole b3dm / the GLB of the packed tile; nothing is written to `out` on failure.
    bool writeB3dm(std::ostream& out);
    bool save2glb(std::ostream& out);

    // Index chain from the per-input root down to this tile, joined by `separator`, + ".b3dm".
    std::string tilePath(const std::string& separator) const;
    std::string filePath() const;  // relative file path ("/" on this platform)
    std::string uri() const;       // relative URI ("/")

    // The finished children's tile JSONs, in child order: one after another on this thread, or,
    // with a pool, every child's whole subtree on the pool while this thread helps. Each child's
    // sub-scene is let go of once the child is done.
    std::vector<nlohmann::json> processChildren(std::vector<std::shared_ptr<SubScene>>& children,
                                                double nextGeometricError, const StageRef& stage);
    // On the pool the children's stages open under `stage` (this tile's "children :"). A failure
    // of any tile of the subtrees is rethrown once the pool has let go of them, as the serial
    // path throws it.
    std::vector<nlohmann::json> processChildrenOnPool(std::vector<std::shared_ptr<SubScene>>& children,
                                                      double nextGeometricError, const StageRef& stage);

    // Queues on the pool the making of the face indexes that the clips of the level-1 tile's split
    // will read: one task per large piece, so that they are made side by side, not one after
    // another by the first clips that wait for them. A piece's index is made once.
    void prepareClipIndexesOnPool() const;
    // The level-1 tile's children, started from a copy of its sub-scene while it packs, with its
    // box error as the predicted written error (ChildSpeculation.cpp). Kept only when the tile
    // splits into those cells and writes that error, or a larger one that no child measured
    // anything above; otherwise every trace of it goes.
    void startSpeculation();
    // The cell split for processOwn: the speculation's when its prediction held, else splitCells
    // (after the speculation is let go).
    bool splitForChildren(std::vector<std::shared_ptr<SubScene>>& children);
    // Let go of the speculation: its tiles not yet started are dropped, running ones finish, its
    // files and stages go. No-op without one.
    void discardSpeculation() noexcept;
    // The kept speculation's finished children (child order); rethrows a failure of its tiles.
    std::vector<nlohmann::json> finishSpeculation(const StageRef& stage);
    bool speculationKept() const;

    struct SpeculationDeleter {
        void operator()(ChildSpeculation* s) const noexcept;
    };
    std::unique_ptr<ChildSpeculation, SpeculationDeleter> speculation;
    std::shared_ptr<SubScene> _scene;
    std::shared_ptr<SubScenePacker> _packer;
    SceneOutputConfig* config = nullptr;   // not owned
    double gerror = 0;
    uint64_t index = 0;
    SceneOutput* parent = nullptr;         // not owned; null for the per-input root
    osg::Matrixd _transform;               // tile frame: local ENU -> ECEF
    osg::Matrixd _inverseTransform;        // ECEF -> local ENU
    uint64_t b3dmSize = 0;                 // bytes of the written b3dm
    // "geometricError" of the written tile before the leaf rules; unbounded until a tile is written.
    double writtenGeometricError = std::numeric_limits<double>::infinity();
    TaskPool* pool = nullptr;              // not owned; the pool of the tree, when it has one
    // A stand-in parent of speculative children: its written error is a prediction, and the
    // children note the largest error of their own that they measured against it.
    bool standIn = false;
    std::atomic<double> largestComparedError{0};
    void noteComparedError(double e);
};

}  // namespace QUVA
