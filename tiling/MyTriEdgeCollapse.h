#pragma once
// Quadric edge-collapse decimation of a MyMesh (Garland-Heckbert error quadrics), with the collapse
// a -> b placing the merged vertex on b: survivors keep their original positions, so every per-vertex
// value can be carried over from the vertex it came from. Candidates are keyed by a float priority
// and taken smallest first, equal keys by their vertex pair (v0, then v1), so that the collapses
// do not depend on how the queue is kept, and those for a smaller error are the first of those for
// a larger one. A candidate is collapsed only when its priority is at or below the metric.
// Candidates enter with a cheap lower bound of their priority and get the
// priority itself only when they come near the front (most go stale before that); of the first
// ones, made in vertex order, the smallest get it at once. Entries made stale by a collapse are
// detected by per-vertex marks and skipped, so a run costs O(n log n). Only the smallest keys sit
// in a 4-ary heap small enough for the cache; the others wait unordered (see setMetric). Border
// vertices are locked (never moved or removed). The large arrays sit on huge pages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tiling/CornerLists.h"
#include "tiling/HugePageAllocator.h"

class MyMesh;

namespace QUVA {

// Error quadric x^T A x + b^T x + c of a point x: a sum of squared distances to planes.
// a holds A's upper triangle (a11, a12, a13, a22, a23, a33).
struct Quadric {
    double a[6] = {0, 0, 0, 0, 0, 0};
    double b[3] = {0, 0, 0};
    double c = 0;

    void setZero();
    // Squared distance to the plane n.x = d (n unit length for a true distance).
    void byPlane(const double n[3], double d);
    Quadric& operator+=(const Quadric& q) {
        for (int k = 0; k < 6; ++k) a[k] += q.a[k];
        for (int k = 0; k < 3; ++k) b[k] += q.b[k];
        c += q.c;
        return *this;
    }
    double apply(const double p[3]) const {
        const double x = p[0], y = p[1], z = p[2];
        // Term order fixed so that results do not depend on the compiler's reassociation.
        return x * x * a[0] + 2 * x * y * a[1] + 2 * x * z * a[2] + x * b[0] + y * y * a[3] + 2 * y * z * a[4] +
               y * b[1] + z * z * a[5] + z * b[2] + c;
    }
};

// Settings of the decimation. Only the placement on the surviving vertex (OptimalPlacement false)
// without link-condition test (PreserveTopology false) is built; QualityQuadric, QualityWeight,
// QualityWeightFactor and UseVertexWeight have no effect.
struct TriEdgeCollapseQuadricParameter {
    double BoundaryWeight = 0.5;   // scale of the border-plane normals (border quadrics)
    double CosineThr = 0;          // replaced by cos(NormalThrRad) when the decimation starts
    bool FastPreserveBoundary = false;
    bool NormalCheck = false;      // penalise collapses that turn face normals
    double NormalThrRad = 1.5707963267948966;
    bool OptimalPlacement = true;
    bool PreserveTopology = false;
    bool PreserveBoundary = false;
    double QuadricEpsilon = 1e-15; // floor of the error; below it the edge length orders collapses
    bool QualityCheck = true;      // penalise collapses that make thin triangles
    bool QualityQuadric = false;
    double QualityThr = 0.3;
    bool QualityWeight = false;
    double QualityWeightFactor = 100.0;
    double ScaleFactor = 1.0;      // multiplies every error
    bool ScaleIndependent = true;  // replace ScaleFactor by 1e8 / bboxDiagonal^6
    bool UseArea = true;           // weight face quadrics by twice the face area
    bool UseVertexWeight = false;
};

}  // namespace QUVA

// Per-vertex quadrics of one decimation, indexed like MyMesh::vert. Each decimation owns its store,
// so decimations of different meshes may run on several threads at once.
class QHelper {
public:
    using Store = QUVA::HugeVector<QUVA::Quadric>;
    // Sized to the vertex vector, every quadric zero.
    void init(std::size_t vertices) { store_.assign(vertices, QUVA::Quadric()); }
    QUVA::Quadric& Qd(int32_t v) { return store_[std::size_t(v)]; }
    const QUVA::Quadric& Qd(int32_t v) const { return store_[std::size_t(v)]; }

private:
    Store store_;
};

// The quadric collapse over MyMesh: building the candidate heap, the priority of a candidate, the
// collapse itself and the heap update around the surviving vertex.
class MyTriEdgeCollapse {
public:
    // Candidate collapse v0 -> v1 (v0 removed, v1 kept). key orders the float priority (see
    // keyOf): the priority, or, while kBound is set, a lower bound of it (the priority without the
    // faces' penalties) that is replaced by the priority when the candidate reaches the front of
    // the heap. tag holds the global mark when the candidate was made, above the flag bits.
    // Fields from the least significant for the queue's order (see before) to the most.
    struct HeapElem {
        static constexpr uint32_t kBound = 1, kFromInit = 2, kFlagBits = 2;
        uint32_t tag;
        int32_t v1, v0;
        uint32_t key;
        int32_t mark() const { return int32_t(tag >> kFlagBits); }
        float pri() const { return priorityOf(key); }
    };
    static HeapElem makeElem(uint32_t key, uint32_t tag, int32_t v0, int32_t v1) {
        HeapElem e;
        e.tag = tag;
        e.v1 = v1;
        e.v0 = v0;
        e.key = key;
        return e;
    }
    // Priorities as unsigned numbers in the same order, an undefined priority (from overflowing
    // errors) above every other; and back.
    static uint32_t keyOf(float priority);
    static float priorityOf(uint32_t key);
    // The order of the queue: smaller key first, then smaller v0, then smaller v1. Entries equal
    // in all three are the same collapse (the tag orders them among themselves).
    static bool before(const HeapElem& x, const HeapElem& y) {
        return rankOf(x) < rankOf(y);
    }
    // Ordinary pages: the heap itself is small, and the long lists of candidates are read in order.
    using HeapType = std::vector<HeapElem>;

    // The candidate heap: its front comes first in the queue's order.
    static void heapMake(HeapType& h);
    static void heapPush(HeapType& h, const HeapElem& e);
    // Removes and returns the front; h must not be empty.
    static HeapElem heapPop(HeapType& h);

    MyTriEdgeCollapse(MyMesh& m, QUVA::TriEdgeCollapseQuadricParameter& pp);

    // Heap size per live face above which stale entries are purged.
    float heapSimplexRatio() const { return pp_.OptimalPlacement ? 4.0f : 8.0f; }

    // Tiers of the candidate queue. The heap holds the candidates keyed at or below a cut; those
    // above it and up to the metric wait unordered in a warm list, whose stale entries are dropped
    // in bulk, so the heap of the smallest keys stays in the cache. Candidates keyed above the
    // metric are never collapsed and not kept: a run ends when heap and warm list are empty. Off
    // unless set: with no metric and no cut every candidate is heaped.
    // Sets the metric, dropping the entries above it.
    void setMetric(double metric, HeapType& h);
    // Keeps about the smallest hotSize entries of h (all of one key together) and moves the rest
    // aside; h comes back ordered.
    void cutHeap(HeapType& h);
    // For an empty h: the smallest waiting entries that are still up to date. False when nothing
    // waits.
    bool refill(HeapType& h);
    // Drops the stale entries of the warm list once it holds more than limit entries.
    void purgeWaiting(float limit);
    size_t waitingCount() const { return warm_.size(); }

    // Vertex-face adjacency, border flags, boundary lock, quadrics, and every candidate pushed (not
    // yet heap-ordered).
    void init(HeapType& h);
    // False when a vertex of the candidate is gone or changed since the candidate was made.
    bool isUpToDate(const HeapElem& e) const;
    // Starts loading what the test and the collapse of e read, in stages that each read what the
    // one before loaded: 0 the vertices, 1 their face lists, 2 their faces, 3 the vertices around
    // them (quadrics, stamps, positions: what the update after the collapse reads).
    void prefetch(const HeapElem& e, int stage) const;
    // Collapses v0 into v1.
    void execute(const HeapElem& e);
    // Pushes the fresh candidates around the surviving vertex of the collapse just executed.
    void updateHeap(HeapType& h, const HeapElem& e);
    // Writes the collapses into the mesh: face vertices, border and deleted flags, counts; its
    // vertex-face lists are dropped.
    void syncMesh();
    // Gives the locked boundary vertices back their writable flag.
    void finalize();
    // Faces not removed by a collapse so far.
    int liveFaces() const { return liveFaces_; }

    // Error of collapsing v0 into v1, weighted by the quality and normal penalties.
    double computePriority(int32_t v0, int32_t v1);
    // computePriority with no face penalty: never above it.
    double priorityBound(int32_t v0, int32_t v1) const;
    // For a candidate just popped and up to date: true when its key is its priority. Otherwise its
    // priority is computed; when that differs from the bound, the candidate goes back into the heap
    // with it (or is dropped when infinite and made after init, or above the metric) and false is
    // returned.
    bool settleKey(HeapType& h, HeapElem& e);

private:
    // The entry as one number in the queue's order (vertex numbers are never negative).
    static unsigned __int128 rankOf(const HeapElem& e) {
        static_assert(sizeof(HeapElem) == 16, "four 32-bit fields");
        unsigned __int128 rank;
        std::memcpy(&rank, &e, sizeof rank);
        return rank;
    }

    // What the hot loops read of a vertex, half a cache line: position (never changed: survivors
    // stay in place), its vertex-face list in lists_ (corner slots, 3 * face + corner, newest face
    // first, the mesh's order; -1 for none) and how many bad faces it has (see FaceRec).
    struct alignas(32) VertexRec {
        double p[3] = {0, 0, 0};
        int32_t list = -1;
        int32_t badFaces = 0;
    };
    // A face, four to a cache line: its vertices and live / bad / border-edge bits. A face is bad
    // when on its own it pulls a priority below the thresholds (thin, or degenerate); the
    // untouched faces around the kept vertex are only read when that vertex has a bad one.
    // Normals and qualities are recomputed from the positions where needed: cheaper than the
    // memory to hold them.
    struct alignas(16) FaceRec {
        int32_t v[3] = {-1, -1, -1};
        uint8_t state = 0;
    };

    void copyMesh();
    void buildVertexFace();
    void computeFaceBorders();
    void lockBoundary();
    void initQuadrics();
    void settleSmallest(HeapType& h);
    void updateFaceCache(int32_t f);
    void setFaceBad(int32_t f, bool bad);
    void exactFaceTerms(int32_t f, double& minCos, double& minQual) const;
    bool smallStars(int32_t v0, int32_t v1) const;
    void updateBigStar(int32_t v);
    void prefetchQuadric(int32_t v) const;
    void addCollapseToHeap(HeapType& h, int32_t v0, int32_t v1);
    static void siftUp(HeapType& h, size_t i);
    static void siftDown(HeapType& h, size_t i);
    void pushCandidate(HeapType& h, int32_t v0, int32_t v1, float pri, uint32_t flags);
    void dropStale(HeapType& list);
    // Into the heap h (sifted up when ordered) when at or below the cut, else aside; dropped when
    // above the metric.
    void place(HeapType& h, const HeapElem& e, bool ordered);
    // The error of v0 -> v1 before the faces' penalties divide it; qq is the sum of both vertices'
    // quadrics (the same for both directions).
    double quadricError(const QUVA::Quadric& qq, int32_t v0, int32_t v1) const;
    double penaltyDivisor(double minCos, double newQual) const;
    // What a face of v0 gives every collapse of v0, whatever the target: its other corners A and B
    // (positions P and R; the face's corner z is v0), the opposite edge e3 = P - R, and its cross
    // product before the collapse from v0, with whether the square-free cosine test may use it.
    struct StarFace {
        double P[3], R[3], e3[3], was[3];
        double e3e3, ww;
        int32_t A, B;
        int z;
        bool plainBefore;
    };
    // v0's faces as every collapse of v0 sees them, into star_ (faces with skip as a corner left
    // out); starPriority is the priority of v0 -> v1 from them.
    void gatherStar(int32_t v0, int32_t skip);
    // Starts loading what gatherStar reads, for a vertex far from the last ones (init walks the
    // vertices in order and needs none).
    void prefetchStar(int32_t v0) const;
    // quadErr: quadricError of the pair, shared with its bound.
    double starPriority(int32_t v0, int32_t v1, double quadErr);
    double computePriority(int32_t v0, int32_t v1, double quadErr);
    // Calls fn with each corner slot of v's faces, newest face first.
    template <class Fn>
    void forEachCorner(int32_t v, Fn&& fn) const {
        lists_.forEach(verts_[std::size_t(v)].list, fn);
    }

    MyMesh& m_;
    QUVA::TriEdgeCollapseQuadricParameter& pp_;
    // The collapses work on these records and the quadrics only; syncMesh writes the mesh.
    QUVA::HugeVector<VertexRec> verts_;
    QUVA::HugeVector<uint8_t> vstate_;  // per vertex: live / readable / writable / both / visited bits
    QUVA::HugeVector<FaceRec> faces_;
    QUVA::CornerLists lists_;
    std::vector<int32_t> scratch_;  // a's faces moving to b during a collapse
    std::vector<StarFace> star_;  // the first starSize_ records are the gathered star
    size_t starSize_ = 0;
    // Per vertex: the global mark of its last change, or the largest mark once deleted. Apart from
    // the records, since the staleness test of every popped and purged candidate reads it.
    QUVA::HugeVector<int32_t> stamp_;
    int liveFaces_ = 0;
    double boundDivisor_ = 1;  // penaltyDivisor with no face penalty
    QHelper quadrics_;
    int32_t globalMark_ = 0;                  // this decimation's own mark counter
    std::vector<int32_t> preservedVertices_;  // un-written by PreserveBoundary
    // The queue's tiers (see setMetric), as keys: cut_ <= metric_.
    uint32_t metric_, cut_;
    HeapType warm_;
};

namespace QUVA {

// Runs a decimation: init, targets, the heap loop, finalize.
class LocalOptimization {
public:
    LocalOptimization(MyMesh& m, TriEdgeCollapseQuadricParameter* pp);

    void init();
    // Collapse only candidates whose priority (as a float) is at or below metric: stop once the
    // next one's exceeds it. Set before init, it also saves init the priorities of the candidates
    // that are bound to stay above it.
    void setTargetMetric(double metric);
    // Stop once the live face count is at or below simplices.
    void setTargetSimplices(int simplices);
    // Returns true while candidates are left in the heap.
    bool doOptimization();
    void finalize();

    int performedOps() const { return performedOps_; }

private:
    bool goalReached() const;
    void clearHeap();

    MyMesh& m_;
    MyTriEdgeCollapse collapse_;
    MyTriEdgeCollapse::HeapType heap_;
    float heapSimplexRatio_ = 5.0f;
    // Heap size after its last purge or refill; a heap below twice the floor is not purged early.
    size_t heapAfterPurge_ = 0;
    size_t stalePops_ = 0;  // since then
    static constexpr size_t kPurgeFloor = 1024;
    bool useSimplices_ = false;
    int targetSimplices_ = 0;
    int performedOps_ = 0;
};

}  // namespace QUVA
