#pragma once
// One tile of an input's tile tree: packs its sub-scene to an error level, writes the b3dm,
// builds the tile JSON, and processes its child cells in sequence or on worker threads.

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <osg/BoundingBox>
#include <osg/Matrixd>

namespace QUVA {

class SceneOutputConfig;
class SubScene;
class SubScenePacker;

// Guards appending a finished child's JSON to its parent's list from worker threads.
extern std::mutex childJsonMutex;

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

    // The tile and its subtree. False only when the packer found nothing to pack; the tile
    // JSON is then left as it was.
    bool process(nlohmann::json& content);

    // The child cells of the tile's sub-scene; false when it cannot be split.
    bool splitSubScene(std::vector<std::shared_ptr<SubScene>>& children);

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

    // The finished children's tile JSONs: in child order, or in finishing order on workers.
    std::vector<nlohmann::json> processChildren(const std::vector<std::shared_ptr<SubScene>>& children,
                                                double nextGeometricError);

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
};

// Body of a worker thread: processes one child and appends its JSON to `finished` under
// childJsonMutex. A failed child appends nothing.
void processChildThread(SceneOutputConfig* config, SceneOutput* parent,
                        std::vector<nlohmann::json>* finished, std::shared_ptr<SubScene> child,
                        double gerror, uint64_t index);

}  // namespace QUVA
