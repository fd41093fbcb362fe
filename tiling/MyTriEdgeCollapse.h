#pragma once
// Quadric edge-collapse decimation of a MyMesh (Garland-Heckbert error quadrics), with the collapse
// a -> b placing the merged vertex on b: survivors keep their original positions, so every per-vertex
// value can be carried over from the vertex it came from. Candidates sit in one binary heap keyed by a
// float priority; entries made stale by a collapse are detected by per-vertex marks and skipped, so a
// run costs O(n log n). Border vertices are locked (never moved or removed).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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
    Quadric& operator+=(const Quadric& q);
    double apply(const double p[3]) const;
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
    using Store = std::vector<QUVA::Quadric>;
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
    // Candidate collapse v0 -> v1 (v0 removed, v1 kept); pri is the float key, mark the global mark
    // when it was made.
    struct HeapElem {
        float pri;
        int32_t mark;
        int32_t v0, v1;
    };
    using HeapType = std::vector<HeapElem>;

    // Orders the heap so that its front holds the smallest key.
    struct HeapLess {
        bool operator()(const HeapElem& x, const HeapElem& y) const { return x.pri > y.pri; }
    };

    MyTriEdgeCollapse(MyMesh& m, QUVA::TriEdgeCollapseQuadricParameter& pp);

    // Heap size per live face above which stale entries are purged.
    float heapSimplexRatio() const { return pp_.OptimalPlacement ? 4.0f : 8.0f; }

    // Vertex-face adjacency, border flags, boundary lock, quadrics, and every candidate pushed (not
    // yet heap-ordered).
    void init(HeapType& h);
    // False when a vertex of the candidate is gone or changed since the candidate was made.
    bool isUpToDate(const HeapElem& e) const;
    // Collapses v0 into v1.
    void execute(const HeapElem& e);
    // Pushes the fresh candidates around the surviving vertex of the collapse just executed.
    void updateHeap(HeapType& h, const HeapElem& e);
    // Gives the locked boundary vertices back their writable flag.
    void finalize();

    // Error of collapsing v0 into v1, weighted by the quality and normal penalties.
    double computePriority(int32_t v0, int32_t v1);

private:
    void computeFaceBorders();
    void lockBoundary();
    void initQuadrics();
    void addCollapseToHeap(HeapType& h, int32_t v0, int32_t v1);
    void pushCandidate(HeapType& h, int32_t v0, int32_t v1);
    void detachFromVF(int32_t f, int z);

    MyMesh& m_;
    QUVA::TriEdgeCollapseQuadricParameter& pp_;
    // Compact copies for the hot loops: positions (never changed: survivors stay in place), face
    // vertices (kept in step with the mesh) and per-vertex live / read-write / visited bits.
    std::vector<std::array<double, 3>> pos_;
    std::vector<std::array<int32_t, 3>> fv_;
    std::vector<uint8_t> vstate_;
    QHelper quadrics_;
    std::vector<int32_t> vertexMark_;       // per vertex: global mark of its last change
    int32_t globalMark_ = 0;                // this decimation's own mark counter
    std::vector<int32_t> preservedVertices_;  // un-written by PreserveBoundary
    std::vector<int32_t> keptFaces_;          // faces around a simulated collapse
    std::vector<double> normalScratch_;       // their normals before it
};

namespace QUVA {

// Runs a decimation: init, targets, the heap loop, finalize.
class LocalOptimization {
public:
    LocalOptimization(MyMesh& m, TriEdgeCollapseQuadricParameter* pp);

    void init();
    // Stop once the priority of the last popped candidate exceeds metric (that candidate is still
    // collapsed when it was valid).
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
    bool useMetric_ = false, useSimplices_ = false;
    double targetMetric_ = 0, currMetric_ = 0;
    int targetSimplices_ = 0;
    int performedOps_ = 0;
};

}  // namespace QUVA
