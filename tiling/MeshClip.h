#pragma once
// Cutting a copy of a mesh at the six planes of a box. The source is only read, so pieces shared by
// several tiles can be clipped from several threads at once; nothing here keeps state between calls.

#include <vector>

#include <osg/BoundingBox>

class MyMesh;

namespace QUVA {

class NearFaceIndexSlot;

// A point p is on the kept side when dot(direction, p) - offset >= 0.
struct ClipPlane {
    double offset = 0;
    double direction[3] = {0, 0, 0};
};

// The planes x >= min.x, x <= max.x, y >= min.y, y <= max.y, z >= min.z, z <= max.z, in that order.
std::vector<ClipPlane> boxClipPlanes(const osg::BoundingBoxd& box);

// Copies `source` into the empty `destination` and cuts the copy at each plane of the box: edges
// crossing a plane are split where it meets them, triangles wholly on the outer side are deleted,
// and unused and coincident vertices are removed. False when the copy has no vertex on the kept side
// of some plane; true otherwise, which can still leave `destination` without any element.
// With `index` (the piece's slot, shared by every clip of that piece) a large piece is read only
// near the box; the result is the same.
bool clipMeshToBox(const MyMesh* source, MyMesh* destination, const osg::BoundingBoxd& box,
                   NearFaceIndexSlot* index = nullptr);

// Whether clipMeshToBox reads `source` through its index when given one.
bool clipReadsIndex(const MyMesh& source);

// The same, always copying and cutting the whole source. clipMeshToBox cuts only the part of a large
// source near the box when that gives this result; this form is the reference for that shortcut.
bool clipWholeMeshToBox(const MyMesh* source, MyMesh* destination, const osg::BoundingBoxd& box);

}  // namespace QUVA
