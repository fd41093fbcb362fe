#pragma once
// Everything one tile's content is built from: the tile's sub-scene, its meshes copied into the
// tile's east-north-up frame, the packed meshes, materials and texture images the glTF builder
// reads, the batch-table names, and the boxes and matrices that place the tile on the globe.

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <osg/BoundingBox>
#include <osg/Matrixd>
#include <osg/Vec3d>

#include "tiling/PackedMesh.h"
#include "tiling/ParallelFor.h"
#include "tiling/SimpledMesh.h"
#include "tiling/SubScene.h"
#include "tiling/UsedMaterial.h"

class MyMesh;

namespace QUVA {

class AssimpInput;
struct TilingSettings;
class TexturePacker;

// Every mesh entry of a sub-scene belongs to the object with the empty name.
inline const std::string kObjectName;

class SubScenePacker {
public:
    // Measures the Earth-centred box of every source point of the sub-scene (inside meshes,
    // then clipped copies), on the threads of boxThreads when given (the box does not depend on
    // them). The frame stays identity until pack.
    SubScenePacker(const TilingSettings* config, std::shared_ptr<SubScene> scene, const ParallelFor& boxThreads = {});
    ~SubScenePacker();
    SubScenePacker(const SubScenePacker&) = delete;
    SubScenePacker& operator=(const SubScenePacker&) = delete;

    // Earth-centred position (metres) of a point in the model coordinates of the named object:
    // the property file's placement when it has one, AssimpInput::toEcef otherwise.
    osg::Vec3d toWorld(const std::string& name, const osg::Vec3d& point) const;

    // Sets the tile frame, copies, simplifies and packs the tile. errorLevel is 0 when the input's
    // LOD is off. Returns reduced: true when the tile lost detail or nothing could be copied.
    // A sub-scene marked fullResolution is packed as its source: no simplification, every texture
    // at full scale.
    bool pack(double errorLevel, const TilingSettings* config);

    // Releases the packed state once the tile is written; boxes, frame and reduced remain.
    void clear();

    // Copies every mesh of the sub-scene into the tile frame; null when nothing was copied.
    std::shared_ptr<SimpledSubScene> copySrc(std::shared_ptr<SubScene> scene, double geometricError,
                                             const TilingSettings* config);
    std::shared_ptr<SimpledMesh> copyVcgMesh(std::shared_ptr<SubScene> scene, const MeshEntry& entry,
                                             double geometricError, const TilingSettings* config);
    std::shared_ptr<SimpledMesh> copyInteractMesh(std::shared_ptr<SubScene> scene, const MeshEntry& entry,
                                                  MyMesh* clipped, double geometricError,
                                                  const TilingSettings* config);

    // Material records, texture placement and merging.
    void addUsedMaterial(std::shared_ptr<SimpledMesh> mesh);
    UsedMaterial findUsedMaterial(std::shared_ptr<SimpledMesh> mesh);
    void packTextures();
    void packMeshes();
    bool packMesh(std::shared_ptr<SimpledMesh> mesh, int32_t batchId);

    // Simplifies one merged mesh to the error e (a squared length, tile frame); always true.
    bool simplifyAfterPacker(std::shared_ptr<PackedMesh> mesh, double e);

    // How pack runs the independent simplifications of one tile; empty: one after another.
    ParallelFor parallelFor;
    // Other tiles run beside this one on the same threads (the level-1 tile's early children): its
    // meshes are then decimated only as many at once as decimationLanes allows, so that the largest
    // working sets of the run do not all live at once.
    bool shareThreads = false;
    // Called once the meshes are copied and localBox is final, before any simplification.
    std::function<void()> afterCopy;
    void forEachIndex(size_t count, const std::function<void(size_t)>& body);
    // Called once by pack when the copies' decimation is over (or has nothing to do), before the
    // deviation measurement: work started there does not add to the decimation's peak memory.
    std::function<void()> afterDecimation;

    std::shared_ptr<SubScene> scene;
    std::shared_ptr<SimpledSubScene> simpledScene;                 // null: nothing to write
    std::vector<std::shared_ptr<PackedMaterial>> packedMaterials;
    std::vector<std::shared_ptr<TexturePacker>> textures;
    std::vector<UsedMaterial> usedMaterials;                       // one per copied mesh
    std::vector<std::string> objectNames;
    std::vector<std::string> fileNames;
    std::vector<std::shared_ptr<PackedMesh>> packedMeshes;
    AssimpInput* input = nullptr;                                  // not owned
    const TilingSettings* config = nullptr;                           // not owned
    bool reduced = false;
    // How far the packed surface may lie from the tile's source, both ways (tile frame, metres): an
    // upper bound measured after simplification; 0 when nothing was simplified. Below the error
    // the tile declares for its box (diagonal / 72, at most parentGeometricError) it need not be tight.
    double deviation = 0;
    double parentGeometricError = std::numeric_limits<double>::infinity();  // set by the tile
    // The packed content differs from the source: a simplification changed a mesh, or a texture
    // went in below its full scale.
    bool belowSource = false;
    osg::BoundingBoxd globleBox;                                   // Earth-centred, metres
    osg::BoundingBoxd localBox;                                    // tile frame
    osg::Matrixd globleBoxCenterENU;                               // tile frame -> Earth-centred
    osg::Matrixd globleBoxCenterENUInverse;                        // Earth-centred -> tile frame

private:
    // packMesh with the merge targets of packMeshes: positions in packedMeshes by material index + 1,
    // so that the merge looks only at the meshes of its own material; null: the list is scanned.
    bool packMeshInto(std::shared_ptr<SimpledMesh> mesh, int32_t batchId,
                      std::vector<std::vector<size_t>>* mergeTargets);
    // The simplification sections of pack: every copied mesh before packing, or every merged mesh
    // after it; then how far the tile's simplified surface lies from what it was (deviation).
    void simplifyCopies(double e);
    void simplifyPacked(double e);
    void decimationDone();  // runs afterDecimation once
    // The error the tile declares for its box at least: its local box's diagonal / 72, at most the
    // parent's; the deviation below it need not be tight.
    double deviationFloor() const;
};

// Simplifies a copied mesh to the error e unless e is below its entry's error or it has 2
// triangles or fewer. True when the mesh now has fewer vertices.
bool simplifyBeforePacker(std::shared_ptr<SimpledMesh> m, double e);

// How many meshes of these face counts may be decimated at once: as many of the largest as it
// takes to hold half of all the faces, and at least two, so that the tile keeps pace with the
// tiles beside it.
size_t decimationLanes(std::vector<size_t> faceCounts);

}  // namespace QUVA
