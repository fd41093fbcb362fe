// Copying a tile's meshes into the tile frame, with the texture statistics that give each mesh's
// texture scale and decide whether the tile lost texture detail.

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <functional>
#include <vector>

#include <glog/logging.h>

#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/GeoHelpers.h"
#include "input/MyMesh.h"
#include "input/PropertyFile.h"
#include "input/TilingSettings.h"
#include "tiling/ParallelFor.h"
#include "tiling/SubScenePacker.h"

namespace QUVA {

namespace {

// A ratio below this means the tile's textures were scaled down.
constexpr double kReducedRatio = 0.8;

// Texture scale of a tile level: coarse tiles carry smaller textures; a tile at the source's
// resolution carries them whole.
double levelScale(const AssimpInput* input, const SubScene* scene) {
    if (input == nullptr || !input->LOD || (scene && scene->fullResolution)) return 1.0;
    const int level = scene ? scene->level : 0;
    if (level == 0) return 0.15;
    if (level == 1) return 0.4;
    return 1.0;
}

bool validFace(const MyFace& face, size_t vertexCount) {
    for (int c = 0; c < 3; ++c)
        if (face.V[c] < 0 || size_t(face.V[c]) >= vertexCount) return false;
    return true;
}

}  // namespace

std::shared_ptr<SimpledSubScene> SubScenePacker::copySrc(std::shared_ptr<SubScene> sub, double geometricError,
                                                         const TilingSettings* cfg) {
    auto result = std::make_shared<SimpledSubScene>();
    if (!sub) {
        LOG(WARNING) << "copySrc mesh empty";
        return nullptr;
    }

    const int insideCount = int(sub->meshes.size());
    LOG(WARNING) << "copySrc mesh count:" << insideCount;
    std::printf("copySrc mesh count:%d\n", insideCount);
    result->meshes.reserve(sub->meshes.size() + sub->interact_meshes.size());

    auto append = [&](std::shared_ptr<SimpledMesh> mesh) {
        result->meshes.push_back(mesh);
        mesh->usedMaterialIndex = int(usedMaterials.size());
        addUsedMaterial(mesh);
    };

    for (const MeshEntry& entry : sub->meshes) {
        if (entry.mesh == nullptr) continue;
        append(copyVcgMesh(sub, entry, geometricError, cfg));
    }

    const int clippedCount = int(sub->interact_vcgmeshes.size());
    std::printf("copySrc interact_vcgmeshes count:%d\n", clippedCount);
    std::printf("copySrc interact_meshes count:%d\n", int(sub->interact_meshes.size()));
    LOG(WARNING) << "copySrc interact_vcgmeshes count:" << clippedCount;

    const size_t pairs = std::min(sub->interact_meshes.size(), sub->interact_vcgmeshes.size());
    for (size_t k = 0; k < pairs; ++k) {
        MyMesh* clipped = sub->interact_vcgmeshes[k].get();
        if (clipped == nullptr || clipped->vert.size() < 3 || clipped->fn < 1) continue;
        append(copyInteractMesh(sub, sub->interact_meshes[k], clipped, geometricError, cfg));
    }

    if (result->meshes.empty()) {
        LOG(WARNING) << "copySrc mesh empty";
        return nullptr;
    }
    LOG(WARNING) << "copySrc mesh not empty";
    return result;
}

namespace {

// Warns when a property file is configured but does not place the object.
void placementWarning(const TilingSettings* cfg) {
    if (cfg && cfg->property && cfg->property->getMatrix(kObjectName).isIdentity())
        LOG(WARNING) << "无法定位对象的位置属性:" << kObjectName;
}

// Items of one run of the copy's loops handed to a thread.
constexpr size_t kCopyChunk = size_t(1) << 16;

// body(begin, end) over runs of kCopyChunk items, side by side on the packer's threads.
void forRuns(SubScenePacker& packer, size_t count, const std::function<void(size_t, size_t)>& body) {
    forChunks(count, kCopyChunk, packer.parallelFor, body);
}

// Widens box by part (each a box grown point by point) as growing box by part's points would: a
// bound moves only for a strictly smaller / larger value, so each keeps the first point that set it,
// whichever zero or run came first.
void widen(osg::BoundingBoxd& box, const osg::BoundingBoxd& part) {
    for (int a = 0; a < 3; ++a) {
        if (part._min[a] < box._min[a]) box._min[a] = part._min[a];
        if (part._max[a] > box._max[a]) box._max[a] = part._max[a];
    }
}

// Moves every vertex of `source` into the tile frame, in double precision until it is stored.
void copyVertices(SubScenePacker& packer, const MyMesh& source, SimpledMesh& target) {
    const size_t count = source.vert.size();
    target.vertices.resize(count);
    std::vector<osg::BoundingBoxd> runBoxes((count + kCopyChunk - 1) / kCopyChunk);
    forRuns(packer, count, [&](size_t begin, size_t end) {
        osg::BoundingBoxd& box = runBoxes[begin / kCopyChunk];
        for (size_t k = begin; k < end; ++k) {
            const MyVertex& v = source.vert[k];
            const osg::Vec3d world = packer.toWorld(kObjectName, osg::Vec3d(v.P[0], v.P[1], v.P[2]));
            const osg::Vec3d local = world * packer.globleBoxCenterENUInverse;
            box.expandBy(local);
            SimpledVertex& sv = target.vertices[k];
            sv.x = float(local.x());
            sv.y = float(local.y());
            sv.z = float(local.z());
            sv.srcidx = uint32_t(k);
        }
    });
    for (const osg::BoundingBoxd& box : runBoxes) widen(packer.localBox, box);
}

// Copies the live faces whose corners all name existing vertices.
void copyFaces(const MyMesh& source, SimpledMesh& target) {
    target.faces.reserve(source.face.size());
    for (const MyFace& face : source.face) {
        if (face.isDeleted() || !validFace(face, source.vert.size())) continue;
        target.faces.push_back({uint32_t(face.V[0]), uint32_t(face.V[1]), uint32_t(face.V[2])});
    }
}

// Texel box of the mesh, and the largest ratio of a triangle's size in the tile to its size in the
// texture; the ratio only decides whether the tile counts as reduced, the scale itself comes from
// the tile's level.
void textureStatistics(SubScenePacker& packer, SimpledMesh& mesh, const MyMesh& source,
                       const AssimpTexture& texture, double geometricError, const SubScene* scene) {
    const double W = texture.width, H = texture.height;
    const double factor = packer.input ? packer.input->textureGeometricErrorFactor : 16.0;
    const double largestSide = std::max(W, H);
    // Each run grows its own texel box and largest ratio; joined in run order they are what one
    // pass over the triangles gives (see widen; std::max keeps the first of equal ratios too).
    struct Run {
        osg::BoundingBoxd texels;
        double largest = 0;
    };
    std::vector<Run> runs((mesh.faces.size() + kCopyChunk - 1) / kCopyChunk);
    forRuns(packer, mesh.faces.size(), [&](size_t begin, size_t end) {
        Run& run = runs[begin / kCopyChunk];
        for (size_t t = begin; t < end; ++t) {
            const auto& tri = mesh.faces[t];
            osg::BoundingBoxd F, T;
            for (int c = 0; c < 3; ++c) {
                const SimpledVertex& sv = mesh.vertices[tri[c]];
                F.expandBy(osg::Vec3d(double(sv.x), double(sv.y), double(sv.z)));
                const MyTexCoord& uv = source.vert[sv.srcidx].T;
                const osg::Vec3d texel(uv.u * W, uv.v * H, 0);
                run.texels.expandBy(texel);
                T.expandBy(texel);
            }
            if (boxHalfDiagonal(T) > 0) {
                // A geometric error of 0 (LOD off) asks for every texel: the ratio is infinite.
                const double span = boxHalfDiagonal(F) * factor;
                const double ratio = geometricError > 0 ? span / geometricError / largestSide
                                     : span > 0         ? std::numeric_limits<double>::infinity()
                                                        : std::numeric_limits<double>::quiet_NaN();
                if (!std::isnan(ratio)) run.largest = std::max(run.largest, ratio);
            }
        }
    });
    mesh.textureScale = 0;
    for (const Run& run : runs) {
        widen(mesh.texelBox, run.texels);
        mesh.textureScale = std::max(mesh.textureScale, run.largest);
    }
    mesh.textureScale = std::min(1.0, mesh.textureScale);
    if (mesh.textureScale < kReducedRatio) packer.reduced = true;
    mesh.textureScale = levelScale(packer.input, scene);
    // A texture scaled down lost detail too, whatever the ratio said.
    if (mesh.textureScale < 1.0) {
        packer.reduced = true;
        packer.belowSource = true;
    }
}

}  // namespace

std::shared_ptr<SimpledMesh> SubScenePacker::copyVcgMesh(std::shared_ptr<SubScene> sub, const MeshEntry& entry,
                                                         double geometricError, const TilingSettings* cfg) {
    placementWarning(cfg);
    auto mesh = std::make_shared<SimpledMesh>();
    mesh->entry = &entry;
    const MyMesh& source = *entry.mesh;

    copyVertices(*this, source, *mesh);
    copyFaces(source, *mesh);

    const AssimpTexture* texture = entry.material ? entry.material->texture.get() : nullptr;
    if (texture) textureStatistics(*this, *mesh, source, *texture, geometricError, sub.get());
    return mesh;
}

std::shared_ptr<SimpledMesh> SubScenePacker::copyInteractMesh(std::shared_ptr<SubScene> sub, const MeshEntry& entry,
                                                              MyMesh* clipped, double geometricError,
                                                              const TilingSettings* cfg) {
    placementWarning(cfg);
    auto mesh = std::make_shared<SimpledMesh>();
    mesh->entry = &entry;
    const MyMesh& source = *clipped;

    copyVertices(*this, source, *mesh);
    mesh->texcoords.reserve(source.vert.size());
    for (const MyVertex& v : source.vert) mesh->texcoords.push_back({float(v.T.u), float(v.T.v)});
    copyFaces(source, *mesh);

    const AssimpTexture* texture = entry.material ? entry.material->texture.get() : nullptr;
    if (texture) textureStatistics(*this, *mesh, source, *texture, geometricError, sub.get());
    return mesh;
}

}  // namespace QUVA
