#pragma once
// Post-processing: every written level-1 tile of the task goes into one octree in ECEF
// coordinates under a single east-north-up root frame; the result is the tileset's root tile.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <osg/BoundingBox>
#include <osg/Matrixd>
#include <osg/Vec3d>

namespace QUVA {

class PostProcess;

// One written level-1 tile.
class PostProcessTile {
public:
    osg::BoundingBoxd box;     // ECEF box of the tile's source points
    nlohmann::json tileJson;   // the tile JSON with its subtree (or a referencing tile)
};

// One octree cell.
class PostProcessTreeNode {
public:
    // Deepest level a tile descends to; only a tile with (almost) no extent gets that far.
    static constexpr int kMaxDepth = 40;

    PostProcessTreeNode(const osg::BoundingBoxd& cell, PostProcess* owner);
    PostProcessTreeNode(const osg::BoundingBoxd& cell, PostProcessTreeNode* parent, int index);

    // Places one tile, starting at this node.
    void addTile(std::shared_ptr<PostProcessTile> tile);
    // Tile JSON of this node and its subtree, or a referencing tile when it went to a sub-tileset.
    nlohmann::json toJson();
    // Octant indices from the root ("0") down to this node, joined by `separator`.
    std::string path(const std::string& separator) const;

    osg::BoundingBoxd box;          // the cell (steers the descent only)
    osg::BoundingBoxd contentBox;   // union of the boxes of the tiles at or below this node
    PostProcessTreeNode* parent = nullptr;
    PostProcess* owner = nullptr;
    std::array<std::shared_ptr<PostProcessTreeNode>, 8> children;
    std::vector<std::shared_ptr<PostProcessTile>> tiles;
    double radius = 0;              // half the cell diagonal
    int index = 0;                  // octant in the parent; 0 for the root
    osg::Vec3d center;
    int depth = 0;                  // 0 for the root
};

class PostProcess {
public:
    // Root tile of the whole tileset, or null when no tile has a valid box.
    nlohmann::json process(const std::vector<std::shared_ptr<PostProcessTile>>& tiles,
                           const std::string& dir);

    std::string dir;                           // output folder, system code page
    osg::BoundingBoxd box;                     // union of all tile boxes (ECEF)
    std::shared_ptr<PostProcessTreeNode> root;
    osg::Matrixd globleBoxCenterENU;           // root frame -> ECEF
    osg::Matrixd globleBoxCenterENUInverse;    // ECEF -> root frame
};

}  // namespace QUVA
