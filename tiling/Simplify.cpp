#include "tiling/Simplify.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "input/MyMesh.h"
#include "tiling/DecimationMesh.h"
#include "tiling/MyTriEdgeCollapse.h"
#include "tiling/PackedMesh.h"
#include "tiling/SimpledMesh.h"

namespace QUVA {

namespace {

// The one parameter set of every decimation.
TriEdgeCollapseQuadricParameter decimationParameters() {
    TriEdgeCollapseQuadricParameter pp;
    pp.BoundaryWeight = 0.5;
    pp.CosineThr = std::cos(M_PI / 2);
    pp.FastPreserveBoundary = true;
    pp.NormalCheck = true;
    pp.NormalThrRad = M_PI / 4;
    // OptimalPlacement false: the merged vertex stays on the kept one, the only placement built.
    pp.PreserveTopology = false;
    pp.PreserveBoundary = true;
    pp.QuadricEpsilon = 1e-15;
    pp.QualityCheck = true;
    pp.QualityQuadric = false;
    pp.QualityThr = 0.3;
    pp.QualityWeight = false;
    pp.QualityWeightFactor = 100.0;
    pp.ScaleFactor = 1.0;
    pp.ScaleIndependent = false;
    pp.UseArea = false;
    pp.UseVertexWeight = false;
    return pp;
}

// Starts a decimation with either a metric target (e) or the 2-triangle target: parameters, and
// the target, known to init (candidates bound to stay above the metric are not ordered); init
// builds the locks, the collapse's own zeroed quadrics, the candidates and the heap.
void startDecimation(LocalOptimization& session, bool toMetric, double e) {
    if (toMetric)
        session.setTargetMetric(e);
    else
        session.setTargetSimplices(2);
    session.init();
}

// Decimation of a MyMesh; compacts it.
int decimate(MyMesh& mesh, bool toMetric, double e) {
    LocalOptimization session(mesh, decimationParameters());
    startDecimation(session, toMetric, e);
    // One run, then no deleted element may remain.
    session.doOptimization();
    session.finalize();
    mesh.compact();
    return mesh.fn;
}

// Whether the triangle (a, b, c) may go into a working mesh of n vertices: not when it repeats a
// vertex or names one that does not exist.
bool acceptTriangle(uint32_t a, uint32_t b, uint32_t c, std::size_t n) {
    if (a == b || b == c || c == a) {
        LOG(WARNING) << "index equals";
        return false;
    }
    if (a >= n || b >= n || c >= n) {
        LOG(WARNING) << "index out of range";
        return false;
    }
    return true;
}

// Working meshes straight from the arrays: vertex k is the arrays' vertex k, positions widened to
// double, the accepted triangles in order.
DecimationMesh workingMesh(const SimpledMesh& m) {
    DecimationMesh mesh;
    const std::size_t n = m.vertices.size();
    mesh.start(n, m.faces.size());
    for (std::size_t k = 0; k < n; ++k) mesh.setPosition(int32_t(k), m.vertices[k].x, m.vertices[k].y, m.vertices[k].z);
    for (const auto& t : m.faces)
        if (acceptTriangle(t[0], t[1], t[2], n)) mesh.addFace(int32_t(t[0]), int32_t(t[1]), int32_t(t[2]));
    mesh.finish();
    return mesh;
}

DecimationMesh workingMesh(const PackedMesh& p) {
    DecimationMesh mesh;
    const std::size_t n = p.positions.size();
    mesh.start(n, p.indices.size() / 3);
    for (std::size_t k = 0; k < n; ++k) mesh.setPosition(int32_t(k), p.positions[k][0], p.positions[k][1], p.positions[k][2]);
    for (std::size_t i = 0; i + 2 < p.indices.size(); i += 3) {
        const uint32_t a = p.indices[i], b = p.indices[i + 1], c = p.indices[i + 2];
        if (acceptTriangle(a, b, c, n)) mesh.addFace(int32_t(a), int32_t(b), int32_t(c));
    }
    mesh.finish();
    return mesh;
}

// What a decimation of arrays leaves: the kept triangles as vertex numbers of the arrays, in order,
// and how many triangles the working mesh started with.
struct Survivors {
    std::vector<uint32_t> corners;
    int filled = 0;
};

// Decimates a working mesh of the arrays. Once the collapses are done only the faces are kept, and
// they only until their survivors are read.
template <class Arrays>
Survivors decimateArrays(const Arrays& arrays, bool toMetric, double e) {
    Survivors out;
    HugeVector<DecimationMesh::Face> faces;
    int live = 0;
    {
        DecimationMesh mesh = workingMesh(arrays);
        out.filled = mesh.liveFaces();
        LocalOptimization session(std::move(mesh), decimationParameters());
        startDecimation(session, toMetric, e);
        session.doOptimization();
        session.finalize();
        live = session.collapse().liveFaces();
        faces = session.collapse().mesh().takeFaces();
    }
    out.corners.reserve(3 * std::size_t(live));
    for (const DecimationMesh::Face& f : faces)
        if (f.state & DecimationMesh::kFaceLive) out.corners.insert(out.corners.end(), {uint32_t(f.v[0]), uint32_t(f.v[1]), uint32_t(f.v[2])});
    return out;
}

// The arrays decimated to e, or to 2 triangles when e leaves fewer than 2.
template <class Arrays>
Survivors decimateWithFallback(const Arrays& arrays, double e) {
    Survivors s = decimateArrays(arrays, true, e);
    if (s.corners.size() / 3 < 2) {
        const int filled = s.filled;
        s = decimateArrays(arrays, false, 0);
        s.filled = filled;
    }
    return s;
}

// Renumbers the corners into the order they first use their vertices; returns the old number of
// each new one.
std::vector<uint32_t> renumberInFirstUse(std::vector<uint32_t>& corners, std::size_t vertices) {
    std::vector<int32_t> newNumber(vertices, -1);
    std::vector<uint32_t> used;
    used.reserve(std::min(vertices, corners.size()));
    for (uint32_t& c : corners) {
        int32_t& slot = newNumber[c];
        if (slot < 0) {
            slot = int32_t(used.size());
            used.push_back(c);
        }
        c = uint32_t(slot);
    }
    return used;
}

// Appends element k of a per-vertex array when the array is in use.
template <class T>
void carryOver(std::vector<T>& out, const std::vector<T>& old, size_t k) {
    if (old.empty()) return;
    out.push_back(k < old.size() ? old[k] : T{});
}

}  // namespace

int simplifyToError(MyMesh& mesh, double e) {
    return decimate(mesh, true, e);
}

int simplifyToTwoFaces(MyMesh& mesh) {
    return decimate(mesh, false, 0);
}

std::vector<uint32_t> decimatePackedTriangles(const PackedMesh& p, double e, bool toTwoFaces) {
    return decimateArrays(p, !toTwoFaces, toTwoFaces ? 0 : e).corners;
}

int simplifySimpledMesh(SimpledMesh& m, double e, SimpledMesh* oldArrays) {
    Survivors kept = decimateWithFallback(m, e);
    const int decimated = int(kept.corners.size() / 3);

    // Triangles over the surviving vertices in first-use order.
    const std::vector<uint32_t> used = renumberInFirstUse(kept.corners, m.vertices.size());
    SimpledFaces faces(kept.corners.size() / 3);
    for (std::size_t f = 0; f < faces.size(); ++f)
        faces[f] = {kept.corners[3 * f], kept.corners[3 * f + 1], kept.corners[3 * f + 2]};
    m.faces.swap(faces);

    // Each surviving vertex keeps its position and source index.
    SimpledVertices old;
    old.swap(m.vertices);
    m.vertices.reserve(used.size());
    for (uint32_t k : used) {
        if (k < old.size())
            m.vertices.push_back(old[k]);
        else
            LOG(WARNING) << "error srcidx";
    }
    if (oldArrays) {
        oldArrays->vertices.swap(old);
        oldArrays->faces.swap(faces);
    }
    return decimated;
}

int simplifyPackedMesh(PackedMesh& p, double e, PackedMesh* oldArrays) {
    Survivors kept = decimateWithFallback(p, e);

    // Indices over the surviving vertices in first-use order.
    const std::vector<uint32_t> used = renumberInFirstUse(kept.corners, p.positions.size());
    p.indices.swap(kept.corners);

    // Every per-vertex array follows its vertex.
    std::vector<std::array<float, 3>> positions, normals;
    std::vector<std::array<float, 2>> texcoords;
    std::vector<uint32_t> colors;
    std::vector<uint16_t> batchIds;
    positions.swap(p.positions);
    normals.swap(p.normals);
    texcoords.swap(p.texcoords);
    colors.swap(p.colors);
    batchIds.swap(p.batchIds);
    p.positions.reserve(used.size());
    for (uint32_t k : used) {
        if (k >= positions.size()) {
            LOG(WARNING) << "error srcidx";
            continue;
        }
        p.positions.push_back(positions[k]);
        carryOver(p.batchIds, batchIds, k);
        carryOver(p.normals, normals, k);
        carryOver(p.texcoords, texcoords, k);
        carryOver(p.colors, colors, k);
    }
    if (oldArrays) {
        oldArrays->positions.swap(positions);
        oldArrays->indices.swap(kept.corners);
    }
    return kept.filled;
}

}  // namespace QUVA
