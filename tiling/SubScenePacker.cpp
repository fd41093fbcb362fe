#include "tiling/SubScenePacker.h"

#include <algorithm>
#include <map>
#include <set>

#include <glog/logging.h>

#include "input/AssimpInput.h"
#include "input/GeoHelpers.h"
#include "input/PropertyPlacement.h"
#include "input/MyMesh.h"
#include "input/TilingSettings.h"
#include "tiling/Simplify.h"
#include "tiling/TexturePacker.h"

namespace QUVA {

SubScenePacker::SubScenePacker(const TilingSettings* settings, std::shared_ptr<SubScene> tileScene,
                               const ParallelFor& boxThreads)
    : scene(std::move(tileScene)), config(settings) {
    if (!this->scene) return;
    input = this->scene->input;

    // Earth-centred box of every source point: inside meshes, then the clipped copies. Runs of
    // points grow boxes of their own, joined in order.
    constexpr size_t kRun = size_t(1) << 16;
    const auto widenByPoints = [&](const MyMesh& mesh) {
        const size_t count = mesh.vert.size();
        std::vector<osg::BoundingBoxd> runs((count + kRun - 1) / kRun);
        forChunks(count, kRun, boxThreads, [&](size_t begin, size_t end) {
            osg::BoundingBoxd& box = runs[begin / kRun];
            for (size_t k = begin; k < end; ++k) {
                const MyVertex& v = mesh.vert[k];
                box.expandBy(toWorld(kObjectName, osg::Vec3d(v.P[0], v.P[1], v.P[2])));
            }
        });
        for (const osg::BoundingBoxd& box : runs) widenBy(globleBox, box);
    };
    for (const MeshEntry& entry : this->scene->meshes)
        if (entry.mesh) widenByPoints(*entry.mesh);
    const size_t pairs = std::min(this->scene->interact_meshes.size(), this->scene->interact_vcgmeshes.size());
    for (size_t k = 0; k < pairs; ++k)
        if (const MyMesh* clipped = this->scene->interact_vcgmeshes[k].get()) widenByPoints(*clipped);
}

SubScenePacker::~SubScenePacker() = default;

osg::Vec3d SubScenePacker::toWorld(const std::string& name, const osg::Vec3d& point) const {
    if (input == nullptr) return point;
    auto found = input->boxes.find(name);
    if (found != input->boxes.end()) {
        const osg::BoundingBoxd& B = found->second;
        // Object-local: x and z from the box centre, y from its lowest point.
        osg::Vec3d r(point.x() - (B.xMin() + B.xMax()) / 2, point.y() - B.yMin(),
                     point.z() - (B.zMin() + B.zMax()) / 2);
        if (config && transformByProperty(config->property.get(), name, r)) return r;
    }
    return input->toEcef(point);
}

bool SubScenePacker::pack(double errorLevel, const TilingSettings* cfg) {
    // 1. Tile frame at the centre of the global box; the copy places every vertex in it.
    // An empty global box (no source vertex) has no centre: the frame stays identity, and the copy
    // finds nothing to place.
    if (globleBox.valid()) {
        globleBoxCenterENU = enuFromEcef(globleBox.center());
        globleBoxCenterENUInverse = osg::Matrixd::inverse(globleBoxCenterENU);
    }

    // 2. Copy.
    simpledScene = copySrc(scene, errorLevel, cfg);

    // 3. Nothing to pack.
    if (!simpledScene) {
        LOG(WARNING) << "copySrc simplied data error";
        return true;
    }
    if (simpledScene->meshes.empty()) {
        LOG(WARNING) << "mesh.empty error";
        return true;
    }

    if (afterCopy) afterCopy();

    // 4. Simplification error: a squared length in the tile frame, like the quadric errors.
    const TilingSettings* settings = cfg ? cfg : config;
    const double e = errorLevel * errorLevel * (settings ? settings->simplifyFactor : 1.0);
    const std::string simplifyMode = input ? input->simplifyMesh : std::string("before");

    // 5.-7. Simplify, place textures and merge. Each reads shared sources (pieces, texture bitmaps,
    // materials) without changing them and writes only this tile's records, so tiles pack side by
    // side without a lock; the meshes of one tile are simplified side by side too. A tile at the
    // source's resolution is not simplified.
    const bool simplify = !(scene && scene->fullResolution);
    if (simplify && simplifyMode == "before") simplifyCopies(e);
    decimationDone();
    packTextures();
    packMeshes();
    if (simplify && simplifyMode == "after") simplifyPacked(e);

    // 8. Drop empty meshes and the materials no mesh uses, then renumber the material indices.
    std::set<int32_t> used;
    std::vector<std::shared_ptr<PackedMesh>> keptMeshes;
    keptMeshes.reserve(packedMeshes.size());
    for (auto& mesh : packedMeshes) {
        if (!mesh || mesh->positions.empty() || mesh->indices.empty()) {
            LOG(INFO) << "empty packed mesh";
            continue;
        }
        used.insert(mesh->materialIndex);
        keptMeshes.push_back(mesh);
    }
    packedMeshes.swap(keptMeshes);

    std::map<int32_t, int32_t> newIndex;
    std::vector<std::shared_ptr<PackedMaterial>> keptMaterials;
    for (int32_t i = 0; i < int32_t(packedMaterials.size()); ++i) {
        if (used.count(i)) {
            newIndex[i] = int32_t(keptMaterials.size());
            keptMaterials.push_back(packedMaterials[i]);
        } else {
            LOG(INFO) << "empty ref material";
        }
    }
    packedMaterials.swap(keptMaterials);

    for (auto& mesh : packedMeshes) {
        auto found = newIndex.find(mesh->materialIndex);
        if (found == newIndex.end()) {
            LOG(WARNING) << "error material idx";
            continue;
        }
        mesh->materialIndex = found->second;
    }
    return reduced;
}

double SubScenePacker::deviationFloor() const {
    if (!localBox.valid()) return 0;
    // The diagonal / 72 that a tile declares for its box.
    return std::min(2 * localBox.radius() / 72, parentGeometricError);
}

void SubScenePacker::decimationDone() {
    if (!afterDecimation) return;
    const std::function<void()> done = std::move(afterDecimation);
    afterDecimation = nullptr;
    done();
}

void SubScenePacker::forEachIndex(size_t count, const std::function<void(size_t)>& body) {
    forEachItem(count, parallelFor, body);
}

void SubScenePacker::clear() {
    usedMaterials.clear();
    packedMaterials.clear();
    textures.clear();
    packedMeshes.clear();
    objectNames.clear();
    fileNames.clear();
    if (simpledScene) simpledScene->meshes.clear();
}

}  // namespace QUVA
