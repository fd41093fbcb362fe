#pragma once
// Exact overlap of a triangle with an axis-aligned box, by separating axes (the box's three axes,
// the triangle's normal, and the nine products of the box axes with the triangle's edges;
// Akenine-Moeller, "Fast 3D Triangle-Box Overlap Testing", 2001).

#include <osg/BoundingBox>

namespace QUVA {

// True when the closed triangle (a, b, c) and the closed box share a point: touching counts.
// A degenerate triangle (segment or point) is tested as such. NaN coordinates never overlap.
bool triangleOverlapsBox(const double* a, const double* b, const double* c, const osg::BoundingBoxd& box);

}  // namespace QUVA
