#pragma once
// Distance from a point to the nearest of many triangles: a bounding-volume tree over the triangles
// (ranges of a Morton-ordered list halved down to leaves of a few triangles), searched nearest box
// first. The index keeps its own copy of the corners.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tiling/ParallelFor.h"

namespace QUVA {

// Squared distance from p to the closed triangle (a, b, c); a degenerate triangle is measured as
// the segment or point it is (Ericson, "Real-Time Collision Detection", 5.1.5).
double pointTriangleDistanceSquared(const double* p, const double* a, const double* b, const double* c);

class NearestTriangle {
public:
    // Indexes every triangle; a triangle naming a vertex that does not exist, or whose centre is
    // not finite, is left out. parallelFor, when given, spreads the building over threads; the
    // index does not depend on it.
    NearestTriangle(const std::vector<std::array<float, 3>>& positions,
                    const std::vector<std::array<uint32_t, 3>>& triangles, const ParallelFor& parallelFor = {});

    bool empty() const { return corners.empty(); }

    // Distance from p to the nearest triangle; +infinity without triangles or for a point that is
    // not finite. A search may stop at the first triangle found within `enough`: a result at or
    // below `enough` is then only known to be at least the true distance, one above it is exact.
    // `hint`, when given, names a triangle to try first (the one found for a point nearby; any
    // value will do) and receives the triangle found; the result does not depend on it above
    // `enough`.
    double distance(const double* p, double enough = 0, uint32_t* hint = nullptr) const;

    // Distance from p to the triangle a search reported through `hint`.
    double distanceTo(uint32_t found, const double* p) const;
    // The same from `count` (1 to 4) points at once: out[i] is distanceTo(found, points[i]).
    void distancesTo(uint32_t found, const double (*points)[3], int count, double* out) const;

    // The same tree over the same corners (for checks of the building).
    bool operator==(const NearestTriangle& other) const;

private:
    // A node's child: a leaf (its first position in `corners` and its triangle count) or an inner
    // node (its index in `inner`, count 0).
    struct Child {
        uint32_t first;
        uint32_t count;
    };
    // An inner node holds both children's boxes, axis by axis, so that a visit reads one cache line
    // and measures both boxes at once. Left uninitialised: the building writes every one.
    struct Inner {
        float lo[3][2], hi[3][2];  // [axis][child]
        Child child[2];            // the first child's range precedes the second's
        Inner() {}
    };
    // The inner nodes, each on a cache line of its own, uninitialised until built. A plain block
    // aligned by hand: an over-aligned vector's allocations made the allocator hold far more memory.
    class InnerNodes {
    public:
        void resize(size_t n);
        size_t size() const { return count; }
        Inner& operator[](size_t i) { return first[i]; }
        const Inner& operator[](size_t i) const { return first[i]; }

    private:
        std::unique_ptr<unsigned char[]> block;
        Inner* first = nullptr;
        size_t count = 0;
    };
    struct Triangle {
        float corner[9];  // a, b, c; a leaf's records follow one another
        Triangle() {}
    };
    static_assert(sizeof(Triangle) == 9 * sizeof(float), "records of 9 floats, one after another");

    Child build(uint32_t begin, uint32_t end, uint32_t at, float* lo, float* hi);
    Child link(uint32_t at, Child first, Child second, const float (*childLo)[3], const float (*childHi)[3], float* lo,
               float* hi);
    void buildTree(const ParallelFor& parallelFor);
    double triangleDistanceSquared(uint32_t position, const double* p) const;
    // The search from the root, nearest box first, through boxes nearer than `best`; a triangle
    // nearer than `best` becomes the best and `found`. Returns whether it ended at one within
    // `enoughSquared`.
    bool search(const double* p, double enoughSquared, double& best, uint32_t& found) const;

    std::vector<Triangle> corners;  // of every usable triangle, in tree order
    InnerNodes inner;               // depth first; the first is the root unless that is a leaf
    Child root{0, 0};
    float rootLo[3] = {0, 0, 0}, rootHi[3] = {0, 0, 0};
};

}  // namespace QUVA
