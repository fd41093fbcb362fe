#pragma once
// The working copy of a MyMesh that a decimation changes, laid out for its random access: a vertex
// in half a cache line, a face in 16 bytes, per-vertex lists of the faces around each vertex, and
// per-vertex stamps of the last change; the large arrays on huge pages. What it guarantees:
// - build copies positions, vertex flags and faces; a deleted face or vertex is gone from the
//   start. Built from arrays instead (start, setPosition, addFace, finish), every vertex is live
//   and unlocked, and the faces are numbered in the order they were added. Each vertex's list
//   holds the corner slots (3 * face + corner) of its faces, newest face first, as MyMesh orders
//   its vertex-face lists. An edge shared by an odd number of faces (1 or
//   3: a border or a fin) is flagged a border edge on each of those faces.
// - collapse(a, b) changes only the topology: faces on edge ab disappear, a's other faces take b in
//   a's place (orientation kept) and join the front of b's list, each in front of the one before;
//   a is gone. Positions never change.
// - writeBack gives the MyMesh the collapses: face vertices, border flags, deleted faces and
//   vertices. The mesh's own vertex-face lists are dropped.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tiling/CornerLists.h"
#include "tiling/HugePageAllocator.h"

class MyMesh;

namespace QUVA {

class DecimationMesh {
public:
    // What the hot loops read of a vertex: its position, its list in the corner lists (-1 for
    // none) and how many bad faces it has (see Face).
    struct alignas(32) Vertex {
        double p[3] = {0, 0, 0};
        int32_t list = -1;
        int32_t badFaces = 0;
    };
    // A face, four to a cache line: its vertices and state bits. A face is bad when on its own it
    // pulls a priority below the thresholds (the decimation decides which); around a vertex only
    // the bad faces need a look.
    struct alignas(16) Face {
        int32_t v[3] = {-1, -1, -1};
        uint8_t state = 0;
    };

    // Vertex state bits: the mesh's flags as the decimation reads them (readable, writable, both),
    // live, a scratch bit, and kBigStar: more faces than kBigStarFaces.
    static constexpr uint8_t kLive = 1, kRW = 2, kVisited = 4, kReadable = 8, kWritable = 16, kBigStar = 32;
    static constexpr int32_t kBigStarFaces = 64;
    // Face state bits; kFaceBorder0 << j: edge j (corner j -> j + 1) is a border edge.
    static constexpr uint8_t kFaceLive = 1, kFaceBad = 2, kFaceBorder0 = 4;
    // Stamp of a vertex that is gone: newer than every mark.
    static constexpr int32_t kGone = std::numeric_limits<int32_t>::max();

    void build(const MyMesh& m);
    void writeBack(MyMesh& m) const;

    // Building from arrays without a MyMesh: n vertices, room for a number of faces.
    void start(std::size_t vertices, std::size_t faces);
    void setPosition(int32_t v, double x, double y, double z) {
        double* p = verts_[std::size_t(v)].p;
        p[0] = x;
        p[1] = y;
        p[2] = z;
    }
    // A face of three vertices of the mesh, none repeated.
    void addFace(int32_t a, int32_t b, int32_t c) {
        Face f;
        f.v[0] = a;
        f.v[1] = b;
        f.v[2] = c;
        f.state = kFaceLive;
        faces_.push_back(f);
        ++liveFaces_;
    }
    // The vertex-face lists and border flags once every face is in.
    void finish();
    // The faces, live and gone, for reading the survivors; the mesh is left without faces.
    HugeVector<Face> takeFaces();

    std::size_t vertexCount() const { return verts_.size(); }
    std::size_t faceCount() const { return faces_.size(); }
    const Vertex& vertex(int32_t v) const { return verts_[std::size_t(v)]; }
    const double* position(int32_t v) const { return verts_[std::size_t(v)].p; }
    uint8_t& state(int32_t v) { return vstate_[std::size_t(v)]; }
    uint8_t state(int32_t v) const { return vstate_[std::size_t(v)]; }
    const Face& face(int32_t f) const { return faces_[std::size_t(f)]; }
    int liveFaces() const { return liveFaces_; }

    // Per vertex: the mark of its last change (0 at first), kGone once it is gone.
    const HugeVector<int32_t>& stamps() const { return stamp_; }
    void setStamp(int32_t v, int32_t mark) { stamp_[std::size_t(v)] = mark; }

    // Calls fn(slot) with each corner slot of v's faces, newest face first.
    template <class Fn>
    void forEachCorner(int32_t v, Fn&& fn) const {
        lists_.forEach(verts_[std::size_t(v)].list, fn);
    }
    // Where v's list starts in memory, for prefetching.
    const int32_t* listData(int32_t v) const { return lists_.data(verts_[std::size_t(v)].list); }

    // Marks face f bad or not, keeping its vertices' bad-face counts.
    void setFaceBad(int32_t f, bool bad);
    // Collapses a into b; moved receives the faces that took b in a's place, not bad any more.
    void collapse(int32_t a, int32_t b, std::vector<int32_t>& moved);

private:
    void copy(const MyMesh& m);
    void buildVertexFace();
    void flagBorders();
    void updateBigStar(int32_t v);

    HugeVector<Vertex> verts_;
    HugeVector<uint8_t> vstate_;
    HugeVector<Face> faces_;
    CornerLists lists_;
    // Apart from the records, since the staleness test of every candidate that comes out reads it.
    HugeVector<int32_t> stamp_;
    int liveFaces_ = 0;
    std::vector<int32_t> scratch_;  // a's slots moving to b during a collapse
};

// Corner slots: slot = 3 * face + corner; corner z's next corners in the face's order.
inline int32_t slotFace(int32_t slot) { return slot / 3; }
inline int slotCorner(int32_t slot) { return int(slot % 3); }
constexpr int kNext1[3] = {1, 2, 0};
constexpr int kNext2[3] = {2, 0, 1};

}  // namespace QUVA
