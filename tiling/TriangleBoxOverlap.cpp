#include "tiling/TriangleBoxOverlap.h"

#include <algorithm>
#include <cmath>

namespace QUVA {

namespace {

struct V3 {
    double x, y, z;
};

V3 sub(const double* p, const double* q) { return {p[0] - q[0], p[1] - q[1], p[2] - q[2]}; }
V3 sub(const V3& p, const V3& q) { return {p.x - q.x, p.y - q.y, p.z - q.z}; }
V3 cross(const V3& p, const V3& q) { return {p.y * q.z - p.z * q.y, p.z * q.x - p.x * q.z, p.x * q.y - p.y * q.x}; }
double dot(const V3& p, const V3& q) { return p.x * q.x + p.y * q.y + p.z * q.z; }

// The triangle's projection onto `axis` against the box's (half extents h, centred at 0): separated
// when the intervals do not meet. Failing comparisons (NaN) count as separated.
bool separatedOn(const V3& axis, const V3 (&v)[3], const V3& h) {
    const double p0 = dot(axis, v[0]), p1 = dot(axis, v[1]), p2 = dot(axis, v[2]);
    const double r = h.x * std::fabs(axis.x) + h.y * std::fabs(axis.y) + h.z * std::fabs(axis.z);
    const double lo = std::min({p0, p1, p2}), hi = std::max({p0, p1, p2});
    return !(lo <= r && hi >= -r);
}

}  // namespace

bool triangleOverlapsBox(const double* a, const double* b, const double* c, const osg::BoundingBoxd& box) {
    // Work relative to the box centre: the box is then [-h, h] on each axis.
    const double centre[3] = {(box._min[0] + box._max[0]) * 0.5, (box._min[1] + box._max[1]) * 0.5,
                              (box._min[2] + box._max[2]) * 0.5};
    const V3 h{(box._max[0] - box._min[0]) * 0.5, (box._max[1] - box._min[1]) * 0.5,
               (box._max[2] - box._min[2]) * 0.5};
    if (!(h.x >= 0 && h.y >= 0 && h.z >= 0)) return false;  // empty or invalid box
    const V3 v[3] = {sub(a, centre), sub(b, centre), sub(c, centre)};

    // 1. The box's axes: the triangle's box against the box.
    static const V3 unit[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const V3& axis : unit)
        if (separatedOn(axis, v, h)) return false;

    // 2. The triangle's normal (zero for a degenerate triangle: no separation there).
    const V3 e[3] = {sub(v[1], v[0]), sub(v[2], v[1]), sub(v[0], v[2])};
    if (separatedOn(cross(e[0], e[1]), v, h)) return false;

    // 3. Edge x box axis.
    for (const V3& edge : e)
        for (const V3& axis : unit)
            if (separatedOn(cross(edge, axis), v, h)) return false;
    return true;
}

}  // namespace QUVA
