#include "tiling/MeshClip.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "input/MyMesh.h"
#include "tiling/IntegerSort.h"
#include "tiling/MeshRefine.h"
#include "tiling/NearFaceIndex.h"
#include "tiling/UsedVertices.h"

namespace QUVA {

namespace {

// Pieces from this many faces on are clipped through their index when they have one.
constexpr size_t kIndexedClipFaces = 512;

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

// Copies the faces `nearFaces` (ascending) of `source`, with the vertices they use in ascending
// order, into the empty `near`, as MyMesh::copy would copy the whole piece. False when an edge of the
// source links the near part to the dropped part.
bool copyNearPart(const MyMesh& source, const std::vector<uint32_t>& nearFaces, MyMesh& near,
                  std::vector<int32_t>& nearVertices) {
    const size_t vertexCount = source.vert.size();
    UsedVertices used;
    const bool named = used.build([&](auto&& visit) {
        for (uint32_t fi : nearFaces)
            for (int32_t v : source.face[fi].V) visit(v);
    });
    if (!named) return false;  // the selections pass only faces of existing vertices
    nearVertices = used.ascending();
    auto remap = [&](int32_t v) { return used.rank(v); };

    near.clear();
    // Texture names merged by name, as a copy does.
    const std::vector<int16_t> textureSlot = near.mergeTextureNames(source.textures);
    auto slotOf = [&](int16_t n) { return MyMesh::textureSlot(textureSlot, n); };

    near.vert.reserve(nearVertices.size());
    for (int32_t v : nearVertices) {
        near.vert.push_back(source.vert[v]);
        near.vert.back().T.n = slotOf(source.vert[v].T.n);
        if (!source.normals.empty()) near.normals.push_back(source.vertexNormal(size_t(v)));
    }
    near.face.reserve(nearFaces.size());
    for (uint32_t fi : nearFaces) {
        MyFace f = source.face[fi];
        for (int32_t& v : f.V) v = remap(v);
        f.texIndex = slotOf(f.texIndex);
        near.face.push_back(f);
        if (!source.wedges.empty()) near.wedges.push_back(source.faceWedges(fi));
    }
    near.vn = int(near.vert.size());
    near.fn = int(near.face.size());
    near.en = 0;
    for (const MyEdge& e : source.edge) {
        if (e.isDeleted()) continue;
        if (e.V[0] < 0 || e.V[1] < 0 || size_t(e.V[0]) >= vertexCount || size_t(e.V[1]) >= vertexCount) continue;
        MyEdge g = e;
        g.V[0] = remap(e.V[0]);
        g.V[1] = remap(e.V[1]);
        if (g.V[0] < 0 || g.V[1] < 0) return false;  // an edge to the dropped part
        near.edge.push_back(g);
        ++near.en;
    }
    near.updateBox();
    return true;
}

// Gap between a face's box and the box: the largest distance along an axis, 0 when they meet.
// Also widens `extent` to the face's largest extent.
float faceGapToBox(const MyMesh& source, const MyFace& f, const osg::BoundingBoxd& box, double& extent) {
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
    return float(faceGap);
}

float nearMargin(double extent, const osg::BoundingBoxd& box) {
    double scale = 1;
    for (int axis = 0; axis < 3; ++axis) scale = std::max(scale, std::max(std::fabs(box._min[axis]), std::fabs(box._max[axis])));
    return float(2 * extent + 1e-6 * scale);
}

// The part of a large piece near the box, copied into the empty `near` as MyMesh::copy would copy the
// whole piece, but with only the faces whose box comes within twice the largest face extent of the
// box, and the vertices they use. Only such faces can leave anything inside the box, and none of
// their vertices, nor any vertex a cut makes on them, can meet one of the dropped faces; farCut[p]
// tells whether a dropped vertex lies on the cut-away side of plane p. False (nothing copied) when
// the shortcut does not apply: nothing to drop, a vertex no face uses, or a coordinate that is not
// finite. This form reads every face of the piece.
bool selectNearPart(const MyMesh& source, const osg::BoundingBoxd& box, MyMesh& near, bool farCut[6]) {
    const size_t vertexCount = source.vert.size();
    // One pass over the faces: the largest face extent along an axis, and each face's gap to the box.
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
        gap[fi] = faceGapToBox(source, f, box, extent);
        for (int32_t v : f.V) use[v] = 1;
    }
    for (size_t v = 0; v < vertexCount; ++v) {
        const MyVertex& vertex = source.vert[v];
        if (vertex.isDeleted()) continue;
        if (!use[v]) return false;
        for (double x : vertex.P)
            if (!std::isfinite(x) || std::fabs(x) > 1e30) return false;
    }
    if (!std::isfinite(extent) || !(box._min[0] <= box._max[0])) return false;
    const float margin = nearMargin(extent, box);

    std::vector<uint32_t> nearFaces;
    size_t liveFaces = 0;
    for (size_t fi = 0; fi < faceCount; ++fi) {
        if (gap[fi] < 0) continue;
        ++liveFaces;
        if (gap[fi] > margin) continue;
        nearFaces.push_back(uint32_t(fi));
        for (int32_t v : source.face[fi].V) use[v] = 2;
    }
    if (nearFaces.size() == liveFaces) return false;  // nothing to drop

    const std::vector<ClipPlane> planes = boxClipPlanes(box);
    for (int p = 0; p < 6; ++p) farCut[p] = false;
    for (size_t v = 0; v < vertexCount; ++v) {
        const MyVertex& vertex = source.vert[v];
        if (vertex.isDeleted() || use[v] == 2) continue;
        for (int p = 0; p < 6; ++p) {
            const double* d = planes[p].direction;
            const double q = d[0] * vertex.P[0] + d[1] * vertex.P[1] + d[2] * vertex.P[2] - planes[p].offset;
            farCut[p] = farCut[p] || !(q >= 0);
        }
    }
    std::vector<int32_t> nearVertices;
    return copyNearPart(source, nearFaces, near, nearVertices);
}

// The same selection through the piece's index: reads only the faces near the box and the
// vertices they use.
bool selectNearPartIndexed(const MyMesh& source, const NearFaceIndex& index, const osg::BoundingBoxd& box,
                           MyMesh& near, bool farCut[6]) {
    if (!index.usable() || index.faceCount() != source.face.size()) return false;
    const double extent = index.faceExtent();
    for (int axis = 0; axis < 3; ++axis)
        if (!(box._min[axis] <= box._max[axis]) || !std::isfinite(box._min[axis]) || !std::isfinite(box._max[axis]))
            return false;
    const float margin = nearMargin(extent, box);

    // A near face has low corner <= max + margin and high corner >= min - margin, so its low corner
    // is at least min - margin - extent; the query is widened once more against rounding.
    const double reach = 2 * double(margin) + 2 * extent;
    double low[3], high[3];
    for (int axis = 0; axis < 3; ++axis) {
        low[axis] = box._min[axis] - reach;
        high[axis] = box._max[axis] + reach;
    }
    std::vector<uint32_t> candidates;
    index.candidates(low, high, candidates);
    sortIntegers(candidates);
    std::vector<uint32_t> nearFaces;
    nearFaces.reserve(candidates.size());
    double unused = 0;
    for (uint32_t fi : candidates)
        if (!(faceGapToBox(source, source.face[fi], box, unused) > margin)) nearFaces.push_back(fi);
    if (nearFaces.size() == index.liveFaces()) return false;  // nothing to drop

    std::vector<int32_t> nearVertices;
    if (!copyNearPart(source, nearFaces, near, nearVertices)) {
        near.clear();
        return false;
    }
    // A dropped vertex beyond a plane: more live vertices beyond it than near ones.
    for (int axis = 0; axis < 3; ++axis) {
        size_t nearBelow = 0, nearAbove = 0;
        for (int32_t v : nearVertices) {
            const double x = source.vert[v].P[axis];
            nearBelow += x < box._min[axis] ? 1 : 0;
            nearAbove += x > box._max[axis] ? 1 : 0;
        }
        farCut[2 * axis] = index.countBelow(axis, box._min[axis]) > nearBelow;
        farCut[2 * axis + 1] = index.countAbove(axis, box._max[axis]) > nearAbove;
    }
    return true;
}

}  // namespace

bool clipReadsIndex(const MyMesh& source) { return source.face.size() >= kIndexedClipFaces; }

bool clipMeshToBox(const MyMesh* source, MyMesh* destination, const osg::BoundingBoxd& box,
                   NearFaceIndexSlot* index) {
    if (source == nullptr || destination == nullptr) return false;
    // A piece far larger than the box: cut only its part near the box, unless the parts dropped
    // could change what the cuts do to it. Large pieces are clipped many times (every cell they
    // cross, at every level): they are read through their index.
    bool farCut[6];
    const bool selected = index != nullptr && clipReadsIndex(*source)
                              ? selectNearPartIndexed(*source, index->get(*source), box, *destination, farCut)
                              : selectNearPart(*source, box, *destination, farCut);
    if (selected) {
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
