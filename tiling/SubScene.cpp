#include "tiling/SubScene.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <algorithm>

#include <glog/logging.h>

#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/GeoHelpers.h"
#include "input/MyMesh.h"
#include "tiling/NearFaceIndex.h"

namespace QUVA {

namespace {

// Wedge coordinates closer than this on both axes are the same texture position.
constexpr double kSeamTolerance = 1e-5;

bool sameWedge(const MyWedgeTex& a, const MyWedgeTex& b) {
    return std::fabs(a.u - b.u) <= kSeamTolerance && std::fabs(a.v - b.v) <= kSeamTolerance;
}

// Whether the texture coordinates of face f and its neighbour g (across f's edge i, which is g's
// edge k) agree at one vertex of the common edge: f's vertex i when g has it on that edge, else f's
// vertex i+1, else f's wedge i against g's wedge at the start of the common edge.
bool continuousAcross(const MyFace& f, int i, const MyFace& g, int k) {
    const int k1 = (k + 1) % 3;
    const int i1 = (i + 1) % 3;
    for (int c : {k, k1}) {
        if (g.V[c] == f.V[i]) return sameWedge(f.WT[i], g.WT[c]);
    }
    for (int c : {k, k1}) {
        if (g.V[c] == f.V[i1]) return sameWedge(f.WT[i1], g.WT[c]);
    }
    return sameWedge(f.WT[i], g.WT[k]);
}

// Whether the coordinates lo..hi of a texture side of `size` texels stay within one repeat
// [k, k + 1] of it, compared in texels; k is the repeat, 0 whenever 0..1 holds them. Such a piece
// uses one copy of the texture like a piece within 0..1, its coordinates moved by k.
bool withinOneRepeat(double lo, double hi, double size, int32_t& k) {
    k = 0;
    if (lo * size >= 0 && hi * size <= size) return true;
    const double whole = std::floor(lo);
    if (!(std::fabs(whole) < double(1 << 30))) return false;
    k = int32_t(whole);
    return (hi - whole) * size <= size;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SubScene

SubScene::SubScene(AssimpInput* source) : input(source) {}

SubScene::~SubScene() = default;

bool SubScene::addMesh(MyMesh* mesh) {
    if (mesh == nullptr || mesh->vert.empty() || input == nullptr) return false;

    AssimpMaterial* material = input->getMaterial(mesh).get();
    const AssimpTexture* texture = material ? material->texture.get() : nullptr;
    const double W = texture ? double(texture->width) : 0.0;
    const double H = texture ? double(texture->height) : 0.0;
    const double textureFactor = input->textureGeometricErrorFactor;

    MeshEntry entry;
    entry.mesh = mesh;
    entry.clipIndex = std::make_shared<NearFaceIndexSlot>();
    entry.material = material;
    entry.maxFaceRadius = 0;
    entry.error = FLT_MAX;
    entry.uvInRange = true;
    osg::BoundingBoxd uvRange;

    const int vertexCount = int(mesh->vert.size());
    for (const MyFace& face : mesh->face) {
        if (face.isDeleted()) continue;
        const MyVertex* corner[3];
        bool valid = true;
        for (int c = 0; c < 3; ++c) {
            valid = valid && face.V[c] >= 0 && face.V[c] < vertexCount;
            corner[c] = valid ? &mesh->vert[face.V[c]] : nullptr;
        }
        if (!valid) continue;

        osg::BoundingBoxd triangle;
        for (const MyVertex* v : corner) triangle.expandBy(osg::Vec3d(v->P[0], v->P[1], v->P[2]));
        entry.box.expandBy(triangle);

        const double R = boxHalfDiagonal(triangle);
        if (!(R > 0)) continue;
        entry.maxFaceRadius = std::max(entry.maxFaceRadius, R);
        entry.error = std::min(entry.error, R);

        if (!texture) continue;
        osg::BoundingBoxd texels;
        for (const MyVertex* v : corner) {
            const double u = v->T.u, t = v->T.v;
            uvRange.expandBy(osg::Vec3d(u, t, 0));
            texels.expandBy(osg::Vec3d(u * W, t * H, 0));
        }
        const double Y = boxHalfDiagonal(texels);
        if (Y > 0) entry.error = std::min(entry.error, R * textureFactor / Y);
    }

    if (entry.error == FLT_MAX) return false;
    if (texture && uvRange.valid()) {
        entry.uvInRange = withinOneRepeat(uvRange.xMin(), uvRange.xMax(), W, entry.uvPeriod[0]) &&
                          withinOneRepeat(uvRange.yMin(), uvRange.yMax(), H, entry.uvPeriod[1]);
        if (!entry.uvInRange) entry.uvPeriod = {0, 0};
    }

    if (texture) {
        std::printf("%s minu:%f,maxu:%f minv:%f maxv:%f \n", texture->name.c_str(), uvRange.xMin(),
                    uvRange.xMax(), uvRange.yMin(), uvRange.yMax());
    }
    entry.dataSize = 38ull * uint64_t(mesh->vert.size());
    meshes.push_back(entry);

    const double centreX = (entry.box.xMin() + entry.box.xMax()) * 0.5;
    if (centreX < -10000.0) LOG(INFO) << "bigMesh:" << centreX;
    return true;
}

void SubScene::updateStats() {
    dataSize = 0;
    materials.clear();
    maxFaceRadius = 0;
    error = FLT_MAX;
    box.init();
    for (const MeshEntry& entry : meshes) {
        materials.insert(entry.material);
        dataSize += entry.dataSize;
        box.expandBy(entry.box);
        error = std::min(error, entry.error);
        maxFaceRadius = std::max(maxFaceRadius, entry.maxFaceRadius);
    }
    // A texture shared by several pieces of one material counts once.
    for (AssimpMaterial* material : materials) {
        if (material && material->texture) dataSize += material->texture->fileSize;
    }
}

void SubScene::clear() {
    meshes.clear();
    interact_meshes.clear();
    interact_vcgmeshes.clear();
    materials.clear();
}

// Only the unit "octree" divides tiles; split() applies the limits.
bool SubScene::canSplit() { return input != nullptr && input->splitUnit == "octree"; }

// ---------------------------------------------------------------------------------------------
// SubSceneSplitor

bool SubSceneSplitor::inputMesh(AssimpInput* in) {
    if (in == nullptr || in->mesh == nullptr) return false;
    input = in;
    // Nothing reads the loaded model after this step, whatever the unit: it goes when the step ends,
    // so that a task of many inputs does not hold every one of them.
    const std::unique_ptr<MyMesh> model = std::move(in->mesh);

    if (in->splitUnit == "octree") {
        auto scene = std::make_shared<SubScene>(in);
        addMeshComponents(model.get(), scene);
        scene->updateStats();
        treesplit(scene);
    } else if (in->splitUnit == "none") {
        auto scene = std::make_shared<SubScene>(in);
        scene->updateStats();
        scenes.push_back(scene);
    } else if (in->splitUnit == "mesh") {
        treesplit(std::make_shared<SubScene>(in));
    }
    // "node": no sub-scene at all.

    osg::BoundingBoxd all;
    for (const auto& scene : scenes) {
        LOG(INFO) << "  subscene mesh count:" << scene->meshes.size() << " datasize:" << scene->dataSize
                  << " error:" << scene->error << " radius:" << boxHalfDiagonal(scene->box);
        all.expandBy(scene->box);
    }
    LOG(INFO) << "split input subscene count:" << scenes.size() << " radius:" << boxHalfDiagonal(all);
    return !scenes.empty();
}

bool SubSceneSplitor::addMeshComponents(MyMesh* mesh, std::shared_ptr<SubScene>& scene) {
    if (mesh == nullptr || !scene) return false;
    AssimpInput* owner = input ? input : scene->input;

    const int32_t faceCount = int32_t(mesh->face.size());
    const int32_t vertexCount = int32_t(mesh->vert.size());
    // Face across each edge; taken from the mesh so that the model does not keep it after the split.
    mesh->updateFaceFace();
    std::vector<int32_t> across = std::move(mesh->ffFace);
    std::vector<int8_t> acrossEdge = std::move(mesh->ffEdge);
    mesh->ffFace.clear();
    mesh->ffEdge.clear();

    std::vector<uint8_t> visited(size_t(faceCount), 0);
    std::vector<int32_t> pieceVertexOf(size_t(vertexCount), -1);  // loaded vertex -> piece vertex
    std::vector<int32_t> queue;
    std::vector<int32_t> pieceFaces;
    std::vector<int32_t> usedVertices;  // loaded vertices of the current piece, in first-use order
    std::vector<const MyWedgeTex*> usedWedges;

    for (int32_t start = 0; start < faceCount; ++start) {
        const MyFace& first = mesh->face[start];
        if (first.isDeleted() || visited[start]) continue;

        // One material slot per piece; -1 (untextured) and slots outside the list have no name.
        const int16_t slot = first.texIndex;
        const std::string textureName =
            (slot >= 0 && size_t(slot) < mesh->textures.size()) ? mesh->textures[slot] : std::string();

        // Breadth-first walk over edges that keep material and texture coordinates continuous.
        queue.clear();
        pieceFaces.clear();
        queue.push_back(start);
        for (size_t head = 0; head < queue.size(); ++head) {
            const int32_t f = queue[head];
            if (visited[f]) continue;
            visited[f] = 1;
            pieceFaces.push_back(f);
            const MyFace& face = mesh->face[f];
            for (int i = 0; i < 3; ++i) {
                const int32_t g = across[3 * size_t(f) + i];
                if (g == f || g < 0 || g >= faceCount) continue;
                const MyFace& other = mesh->face[g];
                if (visited[g] || other.isDeleted() || other.texIndex != slot) continue;
                const int k = acrossEdge[3 * size_t(f) + i];
                if (k < 0 || k > 2) continue;
                if (continuousAcross(face, i, other, k)) queue.push_back(g);
            }
        }

        // Piece vertices in first-use order; each keeps its first corner's wedge coordinate.
        usedVertices.clear();
        usedWedges.clear();
        for (int32_t f : pieceFaces) {
            const MyFace& face = mesh->face[f];
            for (int c = 0; c < 3; ++c) {
                const int32_t v = face.V[c];
                if (v < 0 || v >= vertexCount || pieceVertexOf[v] >= 0) continue;
                pieceVertexOf[v] = int32_t(usedVertices.size());
                usedVertices.push_back(v);
                usedWedges.push_back(&face.WT[c]);
            }
        }

        auto piece = std::make_shared<MyMesh>();
        piece->textures.push_back(textureName);
        piece->setMeshAttribute("matidx", slot);
        if (!usedVertices.empty()) {
            piece->vert.reserve(usedVertices.size());
            const int firstVertex = piece->addVertices(int(usedVertices.size()));
            for (size_t k = 0; k < usedVertices.size(); ++k) {
                MyVertex& pv = piece->vert[firstVertex + k];
                const MyVertex& src = mesh->vert[usedVertices[k]];
                pv.P[0] = src.P[0];
                pv.P[1] = src.P[1];
                pv.P[2] = src.P[2];
                pv.T.u = usedWedges[k]->u;
                pv.T.v = usedWedges[k]->v;
            }
        }
        // Triangles naming a vertex the mesh does not have are left out of the piece.
        const auto kept = std::remove_if(pieceFaces.begin(), pieceFaces.end(), [&](int32_t f) {
            const MyFace& face = mesh->face[f];
            for (int c = 0; c < 3; ++c)
                if (face.V[c] < 0 || face.V[c] >= vertexCount) return true;
            return false;
        });
        const size_t validFaces = size_t(kept - pieceFaces.begin());
        if (validFaces > 0) {
            int target = piece->addFaces(int(validFaces));
            for (size_t n = 0; n < validFaces; ++n, ++target) {
                const MyFace& face = mesh->face[pieceFaces[n]];
                for (int c = 0; c < 3; ++c) piece->face[target].V[c] = pieceVertexOf[face.V[c]];
            }
        }
        for (int32_t v : usedVertices) pieceVertexOf[v] = -1;

        // A refused piece stays a piece of the input.
        if (owner != nullptr) {
            scene->addMesh(piece.get());
            owner->meshParts.push_back(piece);
        }
    }
    return !scene->meshes.empty();
}

void SubSceneSplitor::treesplit(std::shared_ptr<SubScene> scene) {
    LOG(WARNING) << "SubSceneSplitor::treesplit(shared_ptr<SubScene> scene)";
    if (!scene || scene->meshes.empty()) return;
    if (scene->input && scene->dataSize > uint64_t(scene->input->splitMaxDataSize)) {
        LOG(WARNING) << "octree模式，直接先增加根节点，postproceee阶段进行划分";
    }
    // The level-1 sub-scene stays whole; cells are made tile by tile.
    scenes.push_back(scene);
}

}  // namespace QUVA
