#include "tiling/Simplify.h"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "input/MyMesh.h"
#include "tiling/MyTriEdgeCollapse.h"
#include "tiling/PackedMesh.h"
#include "tiling/SimpledMesh.h"

namespace QUVA {

namespace {

// Name of the per-vertex attribute holding a working vertex's position in the source arrays.
const char* const kIndexAttribute = "index";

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

// Decimation with either a metric target (e) or the 2-triangle target; compacts the mesh.
int decimate(MyMesh& mesh, bool toMetric, double e) {
    // 1.-4. Parameters; init builds the adjacency, the collapse's own zeroed quadrics, the
    // candidates and the heap.
    TriEdgeCollapseQuadricParameter pp = decimationParameters();
    LocalOptimization session(mesh, pp);
    // 5. Target, known to init: candidates bound to stay above the metric are not ordered.
    if (toMetric)
        session.setTargetMetric(e);
    else
        session.setTargetSimplices(2);
    session.init();
    // 6. One run, then no deleted element may remain.
    session.doOptimization();
    session.finalize();
    mesh.compact();
    // 7. Triangles left.
    return mesh.fn;
}

// Adds the triangle (a, b, c) unless it repeats a vertex or names one that does not exist.
void addTriangle(MyMesh& mesh, uint32_t a, uint32_t b, uint32_t c) {
    if (a == b || b == c || c == a) {
        LOG(WARNING) << "index equals";
        return;
    }
    const uint32_t n = uint32_t(mesh.vert.size());
    if (a >= n || b >= n || c >= n) {
        LOG(WARNING) << "index out of range";
        return;
    }
    mesh.addFace(int32_t(a), int32_t(b), int32_t(c));
}

void numberVertices(MyMesh& mesh) {
    std::vector<int>& index = mesh.vertexIntAttribute(kIndexAttribute);
    for (size_t k = 0; k < index.size(); ++k) index[k] = int(k);
}

// Working vertices in the order the faces first use them; corners = positions in that order.
struct FirstUse {
    std::vector<int32_t> vertices;  // working vertex of each new position
    std::vector<uint32_t> corners;  // three new positions per face
};

FirstUse collectFirstUse(const MyMesh& mesh) {
    FirstUse out;
    std::vector<int32_t> newPosition(mesh.vert.size(), -1);
    out.corners.reserve(mesh.face.size() * 3);
    out.vertices.reserve(mesh.vert.size());
    for (const MyFace& f : mesh.face) {
        if (f.isDeleted()) continue;
        for (int32_t v : f.V) {
            int32_t& slot = newPosition[size_t(v)];
            if (slot < 0) {
                slot = int32_t(out.vertices.size());
                out.vertices.push_back(v);
            }
            out.corners.push_back(uint32_t(slot));
        }
    }
    return out;
}

// The working mesh decimated to e, or to 2 triangles when e leaves fewer than 2.
template <class Fill>
int decimateWithFallback(MyMesh& mesh, double e, Fill&& fill) {
    int n = simplifyToError(mesh, e);
    if (n < 2) {
        mesh.clear();
        fill(mesh);
        n = simplifyToTwoFaces(mesh);
    }
    return n;
}

// Appends element k of a per-vertex array when the array is in use.
template <class T>
void carryOver(std::vector<T>& out, const std::vector<T>& old, size_t k) {
    if (old.empty()) return;
    out.push_back(k < old.size() ? old[k] : T{});
}

}  // namespace

void fillVcgMeshFromSimpled(MyMesh& mesh, const SimpledMesh& m) {
    mesh.vert.reserve(m.vertices.size());
    mesh.face.reserve(m.faces.size());
    const int first = mesh.addVertices(int(m.vertices.size()));
    for (size_t k = 0; k < m.vertices.size(); ++k) {
        double* p = mesh.vert[size_t(first) + k].P;
        p[0] = m.vertices[k].x;
        p[1] = m.vertices[k].y;
        p[2] = m.vertices[k].z;
    }
    for (const auto& t : m.faces) addTriangle(mesh, t[0], t[1], t[2]);
    numberVertices(mesh);
}

void fillVcgMeshFromPacked(MyMesh& mesh, const PackedMesh& p) {
    mesh.vert.reserve(p.positions.size());
    mesh.face.reserve(p.indices.size() / 3);
    const int first = mesh.addVertices(int(p.positions.size()));
    // Normals are carried over from the arrays, not through the working mesh.
    for (size_t k = 0; k < p.positions.size(); ++k) {
        MyVertex& v = mesh.vert[size_t(first) + k];
        for (int c = 0; c < 3; ++c) v.P[c] = p.positions[k][c];
    }
    for (size_t i = 0; i + 2 < p.indices.size(); i += 3) addTriangle(mesh, p.indices[i], p.indices[i + 1], p.indices[i + 2]);
    numberVertices(mesh);
}

int simplifyToError(MyMesh& mesh, double e) {
    return decimate(mesh, true, e);
}

int simplifyToTwoFaces(MyMesh& mesh) {
    return decimate(mesh, false, 0);
}

int simplifySimpledMesh(SimpledMesh& m, double e) {
    // Decimate a working copy.
    MyMesh mesh;
    const auto fill = [&](MyMesh& w) { fillVcgMeshFromSimpled(w, m); };
    fill(mesh);
    decimateWithFallback(mesh, e, fill);
    const int decimated = mesh.fn;

    // Triangles over the surviving vertices in first-use order.
    FirstUse used = collectFirstUse(mesh);
    m.faces.clear();
    m.faces.reserve(used.corners.size() / 3);
    for (size_t i = 0; i + 2 < used.corners.size(); i += 3)
        m.faces.push_back({used.corners[i], used.corners[i + 1], used.corners[i + 2]});

    // Each surviving vertex keeps its position and source index.
    std::vector<SimpledVertex> old;
    old.swap(m.vertices);
    m.vertices.reserve(used.vertices.size());
    const std::vector<int>& index = *mesh.findVertexIntAttribute(kIndexAttribute);
    for (int32_t v : used.vertices) {
        const int k = index[size_t(v)];
        if (k >= 0 && size_t(k) < old.size())
            m.vertices.push_back(old[size_t(k)]);
        else
            LOG(WARNING) << "error srcidx";
    }
    return decimated;
}

int simplifyPackedMesh(PackedMesh& p, double e) {
    // Decimate a working copy.
    MyMesh mesh;
    const auto fill = [&](MyMesh& w) { fillVcgMeshFromPacked(w, p); };
    fill(mesh);
    const int filled = mesh.fn;
    decimateWithFallback(mesh, e, fill);

    // Indices over the surviving vertices in first-use order.
    FirstUse used = collectFirstUse(mesh);
    p.indices.swap(used.corners);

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
    p.positions.reserve(used.vertices.size());
    const std::vector<int>& index = *mesh.findVertexIntAttribute(kIndexAttribute);
    for (int32_t v : used.vertices) {
        const int k = index[size_t(v)];
        if (k < 0 || size_t(k) >= positions.size()) {
            LOG(WARNING) << "error srcidx";
            continue;
        }
        p.positions.push_back(positions[size_t(k)]);
        carryOver(p.batchIds, batchIds, size_t(k));
        carryOver(p.normals, normals, size_t(k));
        carryOver(p.texcoords, texcoords, size_t(k));
        carryOver(p.colors, colors, size_t(k));
    }
    return filled;
}

}  // namespace QUVA
