#include "tiling/MeshRefine.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "input/MyMesh.h"

namespace QUVA {

namespace {

// A split edge as one face sees it; `first` is the position (in face-edge order) of the first face
// that reached the same vertex pair, which assigns the new vertex.
struct SplitEdge {
    uint64_t key;  // (lower vertex, higher vertex)
    int32_t face;
    int32_t first;
    int8_t edge;
};

// Corners of a sub-triangle: 0..2 the face's own corners, 3..5 the new vertex on edge 0..2.
using Pattern = int8_t[3];

double squaredDistance(const MyVertex& a, const MyVertex& b) {
    const double dx = a.P[0] - b.P[0], dy = a.P[1] - b.P[1], dz = a.P[2] - b.P[2];
    return dx * dx + dy * dy + dz * dz;
}

}  // namespace

bool edgeCrossesZero(float qa, float qb) {
    const double lo = std::min(qa, qb), hi = std::max(qa, qb);
    if (!(lo * hi < 0)) return false;  // same sign, an end on the plane, or not a number
    const double t = lo / (lo - hi);    // crossing, measured from the lower end
    constexpr double tolerance = 0.02;
    return t >= tolerance && t <= 1.0 - tolerance;
}

int refineEdgesAtZeroQuality(MyMesh& mesh) {
    const size_t faceCount = mesh.face.size();
    const size_t vertexCount = mesh.vert.size();

    // 1. The split edges, in (face, edge) order. Crossing edges are few: the plane's trace.
    std::vector<SplitEdge> splits;
    for (size_t f = 0; f < faceCount; ++f) {
        const MyFace& face = mesh.face[f];
        if (face.isDeleted()) continue;
        for (int j = 0; j < 3; ++j) {
            const int32_t a = face.V[j], b = face.V[(j + 1) % 3];
            if (a < 0 || b < 0 || size_t(a) >= vertexCount || size_t(b) >= vertexCount) continue;
            if (!edgeCrossesZero(mesh.vert[a].Q, mesh.vert[b].Q)) continue;
            const uint64_t key = (uint64_t(uint32_t(std::min(a, b))) << 32) | uint32_t(std::max(a, b));
            splits.push_back({key, int32_t(f), int32_t(splits.size()), int8_t(j)});
        }
    }
    if (splits.empty()) return 0;

    // 2. One new vertex per vertex pair, numbered by first use; every face on the edge shares it.
    {
        std::vector<int32_t> order(splits.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = int32_t(k);
        std::sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
            return splits[x].key != splits[y].key ? splits[x].key < splits[y].key : x < y;
        });
        for (size_t k = 0; k < order.size(); ++k) {
            const bool sameAsPrevious = k > 0 && splits[order[k]].key == splits[order[k - 1]].key;
            splits[order[k]].first = sameAsPrevious ? splits[order[k - 1]].first : order[k];
        }
    }
    std::vector<int32_t> newVertexOf(splits.size(), -1);  // by split position; set on the first use
    int added = 0;
    for (const SplitEdge& s : splits) added += (s.first == &s - splits.data()) ? 1 : 0;
    mesh.vert.reserve(vertexCount + size_t(added));
    int32_t next = mesh.addVertices(added);
    for (size_t k = 0; k < splits.size(); ++k) {
        const SplitEdge& s = splits[k];
        if (s.first != int32_t(k)) {
            newVertexOf[k] = newVertexOf[s.first];
            continue;
        }
        // The crossing in the assigning face's edge order: from corner j towards corner j+1.
        const MyFace& face = mesh.face[s.face];
        const MyVertex& v0 = mesh.vert[face.V[s.edge]];
        const MyVertex& v1 = mesh.vert[face.V[(s.edge + 1) % 3]];
        const double q0 = v0.Q, q1 = v1.Q;
        const double e = q0 / (q0 - q1);
        MyVertex& v = mesh.vert[next];
        for (int c = 0; c < 3; ++c) v.P[c] = v0.P[c] + e * (v1.P[c] - v0.P[c]);
        v.T.u = v0.T.u + e * (v1.T.u - v0.T.u);
        v.T.v = v0.T.v + e * (v1.T.v - v0.T.v);
        v.T.n = v0.T.n;
        v.Q = 0.0f;
        newVertexOf[k] = next++;
    }

    // 3. Re-triangulate: the first part keeps the face's slot, the others are appended in order.
    // A face with n split edges becomes n + 1 triangles.
    mesh.face.reserve(faceCount + splits.size());
    size_t appended = mesh.addFaces(int(splits.size()));
    for (size_t k = 0; k < splits.size();) {
        const int32_t f = splits[k].face;
        int32_t mid[3] = {-1, -1, -1};
        for (; k < splits.size() && splits[k].face == f; ++k) mid[splits[k].edge] = newVertexOf[k];

        const MyFace original = mesh.face[f];
        const MyFaceWedges originalWedges = mesh.faceWedges(size_t(f));
        auto vertexOf = [&](int corner) { return corner < 3 ? original.V[corner] : mid[corner - 3]; };
        auto wedgeOf = [&](int corner) {
            if (corner < 3) return originalWedges[corner];
            const MyWedgeTex& a = originalWedges[corner - 3];
            const MyWedgeTex& b = originalWedges[(corner - 2) % 3];
            MyWedgeTex w;
            w.u = (a.u + b.u) * 0.5;
            w.v = (a.v + b.v) * 0.5;
            return w;
        };
        auto closer = [&](int a, int b, int c, int d) {  // |a-b|^2 < |c-d|^2
            return squaredDistance(mesh.vert[vertexOf(a)], mesh.vert[vertexOf(b)]) <
                   squaredDistance(mesh.vert[vertexOf(c)], mesh.vert[vertexOf(d)]);
        };

        Pattern parts[4];
        int partCount = 0;
        auto add = [&](int a, int b, int c) {
            parts[partCount][0] = int8_t(a);
            parts[partCount][1] = int8_t(b);
            parts[partCount][2] = int8_t(c);
            ++partCount;
        };
        enum { C0 = 0, C1 = 1, C2 = 2, M01 = 3, M12 = 4, M20 = 5 };
        const int mask = (mid[0] >= 0 ? 1 : 0) | (mid[1] >= 0 ? 2 : 0) | (mid[2] >= 0 ? 4 : 0);
        switch (mask) {
            case 1: add(C0, M01, C2); add(M01, C1, C2); break;
            case 2: add(C0, C1, M12); add(C0, M12, C2); break;
            case 4: add(C0, C1, M20); add(M20, C1, C2); break;
            case 3:  // the quad c0-m01-m12-c2 is cut along its shorter diagonal
                add(M01, C1, M12);
                if (closer(C0, M12, M01, C2)) { add(C0, M12, C2); add(M12, C0, M01); }
                else { add(C0, M01, C2); add(M12, C2, M01); }
                break;
            case 5:  // quad m01-c1-c2-m20
                add(C0, M01, M20);
                if (closer(M01, C2, M20, C1)) { add(M01, C2, M20); add(C2, M01, C1); }
                else { add(M01, C1, M20); add(C2, M20, C1); }
                break;
            case 6:  // quad c0-c1-m12-m20
                add(C2, M20, M12);
                if (closer(C0, M12, M20, C1)) { add(C0, M12, M20); add(M12, C0, C1); }
                else { add(C0, C1, M20); add(M12, M20, C1); }
                break;
            default:
                add(M01, M12, M20); add(C0, M01, M20); add(M01, C1, M12); add(M20, M12, C2);
                break;
        }
        // A mesh without wedges keeps none: the midpoints of zeros are zeros.
        const bool withWedges = !mesh.wedges.empty();
        for (int p = 0; p < partCount; ++p) {
            const size_t t = p == 0 ? size_t(f) : appended++;
            MyFace& target = mesh.face[t];
            target = original;  // flags and texture index of the face
            for (int c = 0; c < 3; ++c) target.V[c] = vertexOf(parts[p][c]);
            if (withWedges)
                for (int c = 0; c < 3; ++c) mesh.editFaceWedges(t)[c] = wedgeOf(parts[p][c]);
        }
    }
    return added;
}

}  // namespace QUVA
