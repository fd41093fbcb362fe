// Copying a tile's meshes into the tile frame, with the texture statistics that give each mesh's
// texture scale and decide whether the tile lost texture detail.

#include <algorithm>
#include <atomic>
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

// Moves every vertex of `source` into the tile frame, in double precision until it is stored.
void copyVertices(SubScenePacker& packer, const MyMesh& source, SimpledMesh& target) {
    const size_t count = source.vert.size();
    growUnset(target.vertices, count);
    std::vector<osg::BoundingBoxd> runBoxes((count + kCopyChunk - 1) / kCopyChunk);
    forRuns(packer, count, [&](size_t begin, size_t end) {
        osg::BoundingBoxd& box = runBoxes[begin / kCopyChunk];
        for (size_t k = begin; k < end; ++k) {
            const MyVertex& v = source.vert[k];
            const osg::Vec3d world = packer.toWorld(kObjectName, osg::Vec3d(v.P[0], v.P[1], v.P[2]));
            const osg::Vec3d local = world * packer.globleBoxCenterENUInverse;
            box.expandBy(local);
            SimpledVertex& sv = *new (&target.vertices[k]) SimpledVertex();
            sv.x = float(local.x());
            sv.y = float(local.y());
            sv.z = float(local.z());
            sv.srcidx = uint32_t(k);
        }
    });
    for (const osg::BoundingBoxd& box : runBoxes) widenBy(packer.localBox, box);
}

// Copies the live faces whose corners all name existing vertices, in order: each run counts its
// faces, then writes them from where the runs before it end.
void copyFaces(SubScenePacker& packer, const MyMesh& source, SimpledMesh& target) {
    const size_t count = source.face.size(), vertices = source.vert.size();
    std::vector<size_t> kept((count + kCopyChunk - 1) / kCopyChunk + 1, 0);
    forRuns(packer, count, [&](size_t begin, size_t end) {
        size_t n = 0;
        for (size_t f = begin; f < end; ++f) n += !source.face[f].isDeleted() && validFace(source.face[f], vertices);
        kept[begin / kCopyChunk + 1] = n;
    });
    for (size_t r = 1; r < kept.size(); ++r) kept[r] += kept[r - 1];
    growUnset(target.faces, kept.back());
    forRuns(packer, count, [&](size_t begin, size_t end) {
        size_t at = kept[begin / kCopyChunk];
        for (size_t f = begin; f < end; ++f) {
            const MyFace& face = source.face[f];
            if (face.isDeleted() || !validFace(face, vertices)) continue;
            new (&target.faces[at++]) std::array<uint32_t, 3>{uint32_t(face.V[0]), uint32_t(face.V[1]), uint32_t(face.V[2])};
        }
    });
}

// Whether no triangle of the mesh can reach the ratio `atLeast`: each triangle's box lies in the
// tile's box, widened by what rounding its corners to floats may add, and the margin covers the
// rounding of the ratio's few operations.
bool noTriangleReaches(const osg::BoundingBoxd& tileBox, double factor, double geometricError, double largestSide,
                       double atLeast) {
    if (!(geometricError > 0) || !tileBox.valid()) return false;
    double squares = 0;
    for (int a = 0; a < 3; ++a) {
        const double reach = std::max(std::fabs(tileBox._min[a]), std::fabs(tileBox._max[a]));
        const double side = (tileBox._max[a] - tileBox._min[a]) + reach * 0x1p-22;
        squares += side * side;
    }
    const double bound = std::sqrt(0.25 * squares) * factor / geometricError / largestSide;
    return bound < atLeast * 0.99;  // a NaN or infinite bound never skips
}

// Texel box of the mesh, and whether some triangle's size in the tile, against its size in the
// texture, reaches kReducedRatio; the ratio only decides whether the tile counts as reduced, the
// scale itself comes from the tile's level. Once one triangle reaches it, or when the tile's box
// shows that none can, the ratios are not computed.
void textureStatistics(SubScenePacker& packer, SimpledMesh& mesh, const MyMesh& source,
                       const AssimpTexture& texture, double geometricError, const SubScene* scene) {
    const double W = texture.width, H = texture.height;
    const double factor = packer.input ? packer.input->textureGeometricErrorFactor : 16.0;
    const double largestSide = std::max(W, H);
    // Each run grows its own texel box; joined in run order they are what one pass over the
    // triangles gives (see widenBy).
    std::vector<osg::BoundingBoxd> runTexels((mesh.faces.size() + kCopyChunk - 1) / kCopyChunk);
    std::atomic<bool> reached{false};
    const bool unreachable = noTriangleReaches(packer.localBox, factor, geometricError, largestSide, kReducedRatio);
    forRuns(packer, mesh.faces.size(), [&](size_t begin, size_t end) {
        osg::BoundingBoxd& texels = runTexels[begin / kCopyChunk];
        bool done = unreachable || reached.load(std::memory_order_relaxed);
        for (size_t t = begin; t < end; ++t) {
            const auto& tri = mesh.faces[t];
            osg::Vec3d texel[3];
            for (int c = 0; c < 3; ++c) {
                const MyTexCoord& uv = source.vert[mesh.vertices[tri[c]].srcidx].T;
                texel[c] = osg::Vec3d(uv.u * W, uv.v * H, 0);
                texels.expandBy(texel[c]);
            }
            if (done) continue;
            osg::BoundingBoxd F, T;
            for (int c = 0; c < 3; ++c) {
                const SimpledVertex& sv = mesh.vertices[tri[c]];
                F.expandBy(osg::Vec3d(double(sv.x), double(sv.y), double(sv.z)));
                T.expandBy(texel[c]);
            }
            if (!(boxHalfDiagonal(T) > 0)) continue;
            // A geometric error of 0 (LOD off) asks for every texel: the ratio is infinite.
            const double span = boxHalfDiagonal(F) * factor;
            const double ratio = geometricError > 0 ? span / geometricError / largestSide
                                 : span > 0         ? std::numeric_limits<double>::infinity()
                                                    : std::numeric_limits<double>::quiet_NaN();
            if (ratio >= kReducedRatio) {
                done = true;
                reached.store(true, std::memory_order_relaxed);
            }
        }
    });
    for (const osg::BoundingBoxd& texels : runTexels) widenBy(mesh.texelBox, texels);
    if (!reached.load()) packer.reduced = true;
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
    copyFaces(*this, source, *mesh);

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
    copyFaces(*this, source, *mesh);

    const AssimpTexture* texture = entry.material ? entry.material->texture.get() : nullptr;
    if (texture) textureStatistics(*this, *mesh, source, *texture, geometricError, sub.get());
    return mesh;
}

}  // namespace QUVA
