#include "output/PostProcess.h"

#include <algorithm>

#include <glog/logging.h>

#include "driver/StringUtils.h"
#include "encoding/GltfWriter.h"
#include "input/GeoHelpers.h"
#include "output/SceneOutput.h"
#include "output/TilesetFiles.h"

namespace QUVA {

namespace {

// A node stays inline up to this many tile nodes; above it goes to a "kiv_b_" sub-tileset.
constexpr int kMaxInlineTileNodes = 100;

}  // namespace

PostProcessTreeNode::PostProcessTreeNode(const osg::BoundingBoxd& cell, PostProcess* process)
    : box(cell), owner(process), radius(cell.radius()), index(0), center(cell.center()) {}

PostProcessTreeNode::PostProcessTreeNode(const osg::BoundingBoxd& cell, PostProcessTreeNode* parentNode,
                                         int childIndex)
    : box(cell),
      parent(parentNode),
      owner(parentNode->owner),
      radius(cell.radius()),
      index(childIndex),
      center(cell.center()),
      depth(parentNode->depth + 1) {}

void PostProcessTreeNode::addTile(std::shared_ptr<PostProcessTile> tile) {
    PostProcessTreeNode* n = this;
    n->contentBox.expandBy(tile->box);
    const double a = tile->box.radius();
    const osg::Vec3d t = tile->box.center();
    // Descend while the tile is small against the cell. The depth bound stops a tile without
    // extent, which would otherwise go on until the cell size underflows.
    while (a < n->radius * 0.5 && n->depth < kMaxDepth) {
        const int o = 4 * (t.x() > n->center.x()) + 2 * (t.y() > n->center.y()) +
                      (t.z() > n->center.z());
        if (!n->children[o]) {
            // A cube of edge s at the node's centre: half the node's half-diagonal, not half its cell.
            const double s = n->radius * 0.5;
            const osg::Vec3d& c = n->center;
            osg::BoundingBoxd cell;
            cell._min.set((o & 4) ? c.x() : c.x() - s, (o & 2) ? c.y() : c.y() - s,
                          (o & 1) ? c.z() : c.z() - s);
            cell._max.set((o & 4) ? c.x() + s : c.x(), (o & 2) ? c.y() + s : c.y(),
                          (o & 1) ? c.z() + s : c.z());
            n->children[o] = std::make_shared<PostProcessTreeNode>(cell, n, o);
        }
        n = n->children[o].get();
        n->contentBox.expandBy(tile->box);
    }
    n->tiles.push_back(std::move(tile));
}

nlohmann::json PostProcessTreeNode::toJson() {
    // 1. Child octants first, in octant order.
    nlohmann::json entries = nlohmann::json::array();
    for (auto& child : children) {
        if (!child) continue;
        nlohmann::json j = child->toJson();
        if (!j.is_null()) entries.push_back(std::move(j));
    }

    // 2. This node's tiles, rebased from their own frame into the root frame.
    const double e = geometricErrorOfBox(contentBox);
    for (const auto& tile : tiles) {
        if (tile->tileJson.is_null()) continue;
        nlohmann::json copy = tile->tileJson;
        const auto t = copy.find("transform");
        if (t != copy.end() && !t->is_null()) {
            *t = matrixToJson(jsonToMatrix(*t) * owner->globleBoxCenterENUInverse);
            // The tile's own error bounds its children's (and a sub-tileset root's), and its
            // local box can have a longer diagonal than the node's Earth-centred one: never
            // below it, or a child's error would exceed its parent's.
            const auto own = copy.find("geometricError");
            const double ownError = own != copy.end() && own->is_number() ? own->get<double>() : 0.0;
            copy["geometricError"] = std::max(e, ownError);
        }
        entries.push_back(std::move(copy));
    }
    LOG(INFO) << "post process:" << path("/");

    // 3. The node itself: box of its content in the root frame, no transform, no content. With
    // nothing to draw, its error is at least its box diagonal, so that viewers refine into it
    // whenever the box covers more than a few pixels, and at least every entry's error.
    nlohmann::json node;
    node["boundingVolume"] = {
        {"box", boxToJson(transformBox(owner->globleBoxCenterENUInverse, contentBox))}};
    double nodeError = tileBoxDiagonal(node);
    for (const auto& entry : entries) {
        const auto ge = entry.find("geometricError");
        if (ge != entry.end() && ge->is_number()) nodeError = std::max(nodeError, ge->get<double>());
    }
    node["geometricError"] = nodeError;
    node["refine"] = "REPLACE";
    node["children"] = std::move(entries);

    if (countTileNodes(node) > kMaxInlineTileNodes)
        return makeExternalTileset(owner->dir, "kiv_b_" + path("_") + ".json", std::move(node));
    return node;
}

std::string PostProcessTreeNode::path(const std::string& separator) const {
    std::string p = toString(index);
    for (const PostProcessTreeNode* n = parent; n; n = n->parent)
        p = toString(n->index) + separator + p;
    return p;
}

nlohmann::json PostProcess::process(const std::vector<std::shared_ptr<PostProcessTile>>& tiles,
                                    const std::string& outputDir) {
    // 1. The union of all valid tile boxes.
    dir = outputDir;
    box = osg::BoundingBoxd();
    for (const auto& tile : tiles) box.expandBy(tile->box);
    if (!box.valid()) return nullptr;

    // 2. The root frame at the centre of the union.
    const osg::Vec3d c = box.center();
    LOG(WARNING) << "box.center:" << c.x() << "," << c.y() << "," << c.z();
    globleBoxCenterENU = enuFromEcef(c);
    LOG(WARNING) << "globleBoxCenterENU" << gltfJsonText(matrixToJson(globleBoxCenterENU));
    globleBoxCenterENUInverse = osg::Matrixd::inverse(globleBoxCenterENU);

    // 3. The octree, then its JSON with the root frame on top.
    root = std::make_shared<PostProcessTreeNode>(box, this);
    for (const auto& tile : tiles) root->addTile(tile);
    nlohmann::json result = root->toJson();
    result["transform"] = matrixToJson(globleBoxCenterENU);
    return result;
}

}  // namespace QUVA
