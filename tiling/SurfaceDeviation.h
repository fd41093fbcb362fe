#pragma once
// How far a simplified surface lies from the surface it was made from, both ways: from every point
// of the source to the simplified triangles and from every point of the simplified triangles to the
// source (the symmetric Hausdorff distance). A tile declares at least this as its geometric error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tiling/ParallelFor.h"

namespace QUVA {

// Triangles over float positions (a tile frame, metres).
struct TriangleSurface {
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<uint32_t, 3>> triangles;
};

// An upper bound of the symmetric Hausdorff distance between a and b. Below `floor` it need not be
// tight: the result is at least the true distance (but for rounding), and at most the larger of
// `floor` and 1.5 times the true distance (up to floor / 1000). The distance is measured at every
// vertex and bounded between them, by the triangle's size (a distance to a surface changes no faster
// than the point moves) or by the corners' nearest triangles of the other surface (the distance to
// one triangle is convex); a triangle whose bound is too loose is halved across its longest edge
// until it is tight enough.
// Both empty: 0. One empty: the diagonal of the other's box (all of it went), or 0 when that
// surface has no finite vertex. Triangles naming missing vertices are ignored.
// parallelFor, when given, spreads the vertices and triangles over threads; the result does not
// depend on it.
double surfaceDeviation(const TriangleSurface& a, const TriangleSurface& b, double floor,
                        const ParallelFor& parallelFor = {});

}  // namespace QUVA
