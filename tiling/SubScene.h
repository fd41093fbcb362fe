#pragma once
// One tile's share of an input model: the single-material pieces wholly inside its box, the pieces
// crossing it with their clipped copies, and the statistics the tiling reads. Also the level-1 step
// that cuts an input's loaded mesh into those pieces.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <osg/BoundingBox>

#include "tiling/ParallelFor.h"

class MyMesh;

namespace QUVA {

class AssimpInput;
class AssimpMaterial;
class NearFaceIndexSlot;

// One single-material piece as a sub-scene sees it. Owns nothing: the piece belongs to
// AssimpInput::meshParts, the material to AssimpInput::materials.
struct MeshEntry {
    MyMesh* mesh = nullptr;
    double maxFaceRadius = 0;       // largest face radius of the piece (model units)
    double error = 0;               // geometric-error estimate; floor of the simplification
    AssimpMaterial* material = nullptr;
    uint64_t dataSize = 0;          // 38 bytes per vertex
    osg::BoundingBoxd box;          // model-space box of the piece's triangles
    bool uvInRange = true;          // every texture coordinate lies inside one repeat of its texture
    std::array<int32_t, 2> uvPeriod{0, 0};  // that repeat (u, v): coordinates in [k, k + 1]
    // The piece's clip index, shared by every copy of the entry; built by the first clip.
    std::shared_ptr<NearFaceIndexSlot> clipIndex;
};

class SubScene {
public:
    explicit SubScene(AssimpInput* input);
    ~SubScene();
    SubScene(const SubScene&) = delete;
    SubScene& operator=(const SubScene&) = delete;

    // Records a piece as an inside mesh with its estimates. False (nothing recorded) for a null
    // piece, a piece without vertices, or one without a triangle of positive radius.
    bool addMesh(MyMesh* mesh);

    // Recomputes data size, material set, error, largest face radius and box from the inside meshes.
    void updateStats();

    // A sub-scene with the same entries, box, statistics and flags, but no clipped copies and no
    // threads.
    std::shared_ptr<SubScene> entriesCopy() const;

    // Empties the entry lists, frees the clipped copies and empties the material set; box,
    // statistics, level, name and input keep their values.
    void clear();

    // Whether the tile may be offered to split(): only for an input of the unit "octree".
    bool canSplit();
    // Cell split: divides the box into columns, octants or quadrants and appends one child per cell
    // that receives a mesh (children in cell order), its crossing pieces left to cutPendingClips.
    // False when the sub-scene is not divided: no mesh, level 3 or deeper, or half diagonal below
    // 20 units; also, with cannotSplit set, when its box is not finite or too wide to be numbered in
    // cells. Moves the entries into the children.
    bool split(std::vector<std::shared_ptr<SubScene>>& children);
    bool splitWithOctree(std::vector<std::shared_ptr<SubScene>>& children);

    // For a child made by split(): cuts its crossing pieces to its box (clipIntersectMeshes) the
    // first time it is called, when the child is about to be used; a no-op otherwise.
    void cutPendingClips();
    // Replaces the clipped copies by fresh copies of the crossing pieces cut to the box, drops the
    // crossing entries of which nothing remains, and recomputes the statistics (not the box).
    void clipIntersectMeshes();
    // Hands `run` the making of each face index that clips of these pieces will read, so that it
    // can be done ahead, on threads that are idle.
    void prepareClipIndexes(const std::function<void(std::function<void()>)>& run) const;

    std::vector<MeshEntry> meshes;            // inside meshes, in insertion order
    std::vector<MeshEntry> interact_meshes;   // crossing meshes
    std::vector<std::unique_ptr<MyMesh>> interact_vcgmeshes;  // clipped copies; k-th belongs to k-th crossing entry
    osg::BoundingBoxd box;                    // model-space box
    uint64_t dataSize = 0;                    // bytes
    std::set<AssimpMaterial*> materials;      // distinct materials of the inside meshes
    double error = 0;                         // smallest error of the inside meshes
    double maxFaceRadius = 0;                 // largest face radius of the inside meshes
    int16_t level = 0;                        // 0 for the level-1 sub-scene of an input
    std::string name;                         // "" for the level-1 sub-scene
    AssimpInput* input = nullptr;             // not owned
    bool cannotSplit = false;                 // its box was too wide or not finite for a cell split
    // Packed as the source itself (no simplification, textures at full scale): the leaf below a
    // tile that lost detail and cannot be split further.
    bool fullResolution = false;
    // The threads of the split's search for the cells of its meshes; empty: the calling thread.
    ParallelFor parallelFor;
    // Made by split(), its crossing pieces not cut to its box yet: cutPendingClips does that.
    bool clipsPending = false;
};

// Whether some child of a split keeps a mesh once its crossing pieces are cut to its cell; cuts
// the children's pending clips in order until one does.
bool someChildKeepsAMesh(const std::vector<std::shared_ptr<SubScene>>& children);

// A mesh against a cell: 1 when its box lies wholly in the cell, 2 when some box corner or some
// vertex of the entry's piece lies in it, or one of its triangles overlaps it (bounds included),
// 0 otherwise.
int classifyMeshInBox(const osg::BoundingBoxd& cell, const osg::BoundingBoxd& meshBox, const MeshEntry& entry);

// Makes the level-1 sub-scenes of an input.
class SubSceneSplitor {
public:
    SubSceneSplitor() = default;

    // The level-1 step; true when at least one sub-scene was produced. Only the unit "octree"
    // takes meshes; "none" yields one empty sub-scene; "mesh" and "node" yield nothing. Takes the
    // input's loaded model (AssimpInput::mesh) and frees it before returning, whatever the unit.
    bool inputMesh(AssimpInput* input);

    // Cuts the loaded mesh into single-material, edge-connected pieces split at texture seams,
    // hands each piece to the input (AssimpInput::meshParts) and records it in the sub-scene.
    // True when the sub-scene then has an inside mesh.
    bool addMeshComponents(MyMesh* mesh, std::shared_ptr<SubScene>& scene);

    // Keeps a level-1 candidate whole, or drops it when it has no inside mesh.
    void treesplit(std::shared_ptr<SubScene> scene);

    std::vector<std::shared_ptr<SubScene>> scenes;
    AssimpInput* input = nullptr;
    // The threads that make the pieces; empty: the calling thread. The pieces and their order do
    // not depend on it.
    ParallelFor parallelFor;
};

}  // namespace QUVA
