#include "tiling/MeshClip.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "input/MyMesh.h"
#include "tiling/MeshRefine.h"

namespace QUVA {

namespace {

// Whether a live face has all three vertices at a quality in [-FLT_MAX, 0]: a cut would delete it.
bool hasOuterFace(const MyMesh& mesh) {
    auto outer = [&](int32_t v) {
        const float q = mesh.vert[v].Q;
        return q >= -FLT_MAX && q <= 0.0f;
    };
    for (const MyFace& f : mesh.face) {
        if (!f.isDeleted() && outer(f.V[0]) && outer(f.V[1]) && outer(f.V[2])) return true;
    }
    return false;
}

// Deletes the faces lying wholly on the outer side (all three vertices at a quality of 0 or less),
// leaving the vertices of quality in [-FLT_MAX, 0] selected.
void deleteOuterFaces(MyMesh& mesh) {
    for (MyVertex& v : mesh.vert) {
        if (v.isDeleted()) continue;
        v.setFlag(MyFlags::SELECTED, v.Q >= -FLT_MAX && v.Q <= 0.0f);
    }
    mesh.selectFacesFromVerticesStrict();
    for (size_t f = 0; f < mesh.face.size(); ++f) {
        if (!mesh.face[f].isDeleted() && mesh.face[f].isSelected()) mesh.deleteFace(int(f));
    }
}

}  // namespace

std::vector<ClipPlane> boxClipPlanes(const osg::BoundingBoxd& box) {
    std::vector<ClipPlane> planes(6);
    for (int axis = 0; axis < 3; ++axis) {
        ClipPlane& low = planes[2 * axis];
        low.direction[axis] = 1.0;
        low.offset = box._min[axis];
        ClipPlane& high = planes[2 * axis + 1];
        high.direction[axis] = -1.0;
        high.offset = -box._max[axis];
    }
    return planes;
}

namespace {

enum class PlanesResult { Kept, Gone, Undecided };

// Cuts `mesh` at the six planes in order. With `farCut` (the mesh is the near part of the source,
// see selectNearPart) a plane that cuts nothing of the mesh may still cut the dropped part, and so
// in the whole copy delete faces lying in the plane and merge coincident vertices: when the mesh has
// such faces or vertices the result is Undecided.
PlanesResult cutAtPlanes(MyMesh& mesh, const osg::BoundingBoxd& box, const bool* farCut) {
    const std::vector<ClipPlane> planes = boxClipPlanes(box);
    bool cut = false;
    for (size_t p = 0; p < planes.size(); ++p) {
        const double* d = planes[p].direction;
        size_t kept = 0, away = 0;
        for (MyVertex& v : mesh.vert) {
            if (v.isDeleted()) continue;
            const double q = d[0] * v.P[0] + d[1] * v.P[1] + d[2] * v.P[2] - planes[p].offset;
            v.Q = float(q);
            if (q >= 0) ++kept;
            else ++away;  // also a q that is not a number
        }
        if (kept == 0) return PlanesResult::Gone;
        if (away == 0) {
            if (farCut != nullptr && farCut[p] && (hasOuterFace(mesh) || mesh.hasDuplicateVertices()))
                return PlanesResult::Undecided;
            continue;
        }

        refineEdgesAtZeroQuality(mesh);
        deleteOuterFaces(mesh);
        mesh.removeUnreferencedVertices();
        mesh.removeDuplicateVertices();
        mesh.compact();
        cut = true;
    }
    if (cut) {
        // The copy started larger: give back what the cuts freed.
        mesh.vert.shrink_to_fit();
        mesh.face.shrink_to_fit();
        for (auto& attribute : mesh.vertexIntAttributes) attribute.second.shrink_to_fit();
        mesh.updateBox();
    }
    return PlanesResult::Kept;
}

// The part of a large piece near the box, copied into the empty `near` as MyMesh::copy would copy the
// whole piece, but with only the faces whose box comes within twice the largest face extent of the
// box, and the vertices they use. Only such faces can leave anything inside the box, and none of
// their vertices, nor any vertex a cut makes on them, can meet one of the dropped faces; farCut[p]
// tells whether a dropped vertex lies on the cut-away side of plane p. False (nothing copied) when
// the shortcut does not apply: nothing to drop, a vertex no face uses, or a coordinate that is not
// finite.
bool selectNearPart(const MyMesh& source, const osg::BoundingBoxd& box, MyMesh& near, bool farCut[6]) {
    const size_t vertexCount = source.vert.size();
    // One pass over the faces: the largest face extent along an axis, and each face's gap to the box
    // (the largest distance, along an axis, between the face's box and the box; 0 when they meet).
    const size_t faceCount = source.face.size();
    double extent = 0;
    std::vector<uint8_t> use(vertexCount, 0);  // 1 used by a face, 2 used by a near face
    std::vector<float> gap(faceCount, -1.0f);   // -1: a face the copy leaves out
    for (size_t fi = 0; fi < faceCount; ++fi) {
        const MyFace& f = source.face[fi];
        if (f.isDeleted()) continue;
        bool valid = true;
        for (int32_t v : f.V) valid = valid && v >= 0 && size_t(v) < vertexCount && !source.vert[v].isDeleted();
        if (!valid) continue;
        const double* a = source.vert[f.V[0]].P;
        const double* b = source.vert[f.V[1]].P;
        const double* c = source.vert[f.V[2]].P;
        double faceGap = 0;
        for (int axis = 0; axis < 3; ++axis) {
            const double high = std::max(a[axis], std::max(b[axis], c[axis]));
            const double low = std::min(a[axis], std::min(b[axis], c[axis]));
            extent = std::max(extent, high - low);
            faceGap = std::max(faceGap, std::max(box._min[axis] - high, low - box._max[axis]));
        }
        gap[fi] = float(faceGap);
        for (int32_t v : f.V) use[v] = 1;
    }
    double scale = 1;
    for (int axis = 0; axis < 3; ++axis) scale = std::max(scale, std::max(std::fabs(box._min[axis]), std::fabs(box._max[axis])));
    for (size_t v = 0; v < vertexCount; ++v) {
        const MyVertex& vertex = source.vert[v];
        if (vertex.isDeleted()) continue;
        if (!use[v]) return false;
        for (double x : vertex.P)
            if (!std::isfinite(x) || std::fabs(x) > 1e30) return false;
    }
    if (!std::isfinite(extent) || !(box._min[0] <= box._max[0])) return false;
    const float margin = float(2 * extent + 1e-6 * scale);

    size_t nearFaces = 0, liveFaces = 0;
    for (size_t fi = 0; fi < faceCount; ++fi) {
        if (gap[fi] < 0) continue;
        ++liveFaces;
        if (gap[fi] > margin) continue;
        gap[fi] = 0;  // marks a near face for the copy below
        ++nearFaces;
        for (int32_t v : source.face[fi].V) use[v] = 2;
    }
    if (nearFaces == liveFaces) return false;  // nothing to drop

    const std::vector<ClipPlane> planes = boxClipPlanes(box);
    for (int p = 0; p < 6; ++p) farCut[p] = false;
    near.clear();
    // Texture names merged by name, as a copy does.
    const std::vector<int16_t> textureSlot = near.mergeTextureNames(source.textures);
    auto slotOf = [&](int16_t n) { return MyMesh::textureSlot(textureSlot, n); };

    std::vector<int32_t> remap(vertexCount, -1);
    size_t kept = 0;
    for (size_t v = 0; v < vertexCount; ++v) kept += use[v] == 2 ? 1 : 0;
    near.vert.reserve(kept);
    for (size_t v = 0; v < vertexCount; ++v) {
        const MyVertex& vertex = source.vert[v];
        if (vertex.isDeleted()) continue;
        if (use[v] != 2) {
            for (int p = 0; p < 6; ++p) {
                const double* d = planes[p].direction;
                const double q = d[0] * vertex.P[0] + d[1] * vertex.P[1] + d[2] * vertex.P[2] - planes[p].offset;
                farCut[p] = farCut[p] || !(q >= 0);
            }
            continue;
        }
        remap[v] = int32_t(near.vert.size());
        near.vert.push_back(vertex);
        near.vert.back().T.n = slotOf(vertex.T.n);
    }
    near.face.reserve(nearFaces);
    for (size_t fi = 0; fi < faceCount; ++fi) {
        if (gap[fi] != 0) continue;
        MyFace f = source.face[fi];
        for (int32_t& v : f.V) v = remap[v];
        f.texIndex = slotOf(f.texIndex);
        near.face.push_back(f);
    }
    near.vn = int(near.vert.size());
    near.fn = int(near.face.size());
    near.en = 0;
    for (const MyEdge& e : source.edge) {
        if (e.isDeleted()) continue;
        if (e.V[0] < 0 || e.V[1] < 0 || size_t(e.V[0]) >= vertexCount || size_t(e.V[1]) >= vertexCount) continue;
        if (remap[e.V[0]] < 0 || remap[e.V[1]] < 0) return false;  // an edge to the dropped part
        MyEdge g = e;
        g.V[0] = remap[e.V[0]];
        g.V[1] = remap[e.V[1]];
        near.edge.push_back(g);
        ++near.en;
    }
    near.updateBox();
    return true;
}

}  // namespace

bool clipMeshToBox(const MyMesh* source, MyMesh* destination, const osg::BoundingBoxd& box) {
    if (source == nullptr || destination == nullptr) return false;
    // A piece far larger than the box: cut only its part near the box, unless the parts dropped
    // could change what the cuts do to it.
    bool farCut[6];
    if (selectNearPart(*source, box, *destination, farCut)) {
        const PlanesResult result = cutAtPlanes(*destination, box, farCut);
        if (result != PlanesResult::Undecided) return result == PlanesResult::Kept;
    }
    return clipWholeMeshToBox(source, destination, box);
}

bool clipWholeMeshToBox(const MyMesh* source, MyMesh* destination, const osg::BoundingBoxd& box) {
    if (source == nullptr || destination == nullptr) return false;
    MyMesh::copy(*destination, *source);
    return cutAtPlanes(*destination, box, nullptr) == PlanesResult::Kept;
}

}  // namespace QUVA
