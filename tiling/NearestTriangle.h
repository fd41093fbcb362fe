#pragma once
// Distance from a point to the nearest of many triangles: a bounding-volume tree over the triangles
// (ranges of a Morton-ordered list halved down to leaves of a few triangles), searched nearest box
// first. The index keeps its own copy of the corners.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace QUVA {

// Squared distance from p to the closed triangle (a, b, c); a degenerate triangle is measured as
// the segment or point it is (Ericson, "Real-Time Collision Detection", 5.1.5).
double pointTriangleDistanceSquared(const double* p, const double* a, const double* b, const double* c);

class NearestTriangle {
public:
    // Indexes every triangle; a triangle naming a vertex that does not exist is left out.
    NearestTriangle(const std::vector<std::array<float, 3>>& positions,
                    const std::vector<std::array<uint32_t, 3>>& triangles);

    bool empty() const { return nodes.empty(); }

    // Distance from p to the nearest triangle; +infinity without triangles or for a point that is
    // not finite. A search may stop at the first triangle found within `enough`: a result at or
    // below `enough` is then only known to be at least the true distance, one above it is exact.
    // `hint`, when given, names a triangle to try first (the one found for a point nearby; any
    // value will do) and receives the triangle found; the result does not depend on it above
    // `enough`.
    double distance(const double* p, double enough = 0, uint32_t* hint = nullptr) const;

    // Distance from p to the triangle a search reported through `hint`.
    double distanceTo(uint32_t found, const double* p) const;

private:
    struct Node {
        float lo[3], hi[3];
        uint32_t first = 0;  // leaf: first position in `corners`; inner: index of the second child
        uint32_t count = 0;  // triangles of a leaf; 0 for an inner node, whose first child follows it
    };
    uint32_t build(uint32_t begin, uint32_t end);
    double triangleDistanceSquared(uint32_t position, const double* p) const;

    std::vector<std::array<float, 9>> corners;  // of every usable triangle, in tree order
    std::vector<Node> nodes;                    // depth first; node 0 is the root
};

}  // namespace QUVA
