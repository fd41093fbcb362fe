#pragma once
// Error quadrics of the decimation: a quadric measures the sum of squared distances of a point to a
// set of planes, and adding two quadrics unites their plane sets. Each decimation keeps one per
// vertex (QHelper). Every operation is written in a fixed order of terms, so that a quadric and its
// value come out as the same bits wherever they are computed.

#include <cstddef>
#include <cstdint>

#include "tiling/HugePageAllocator.h"

namespace QUVA {

// x^T A x + b^T x + c of a point x; a holds A's upper triangle (a11, a12, a13, a22, a23, a33).
struct Quadric {
    double a[6] = {0, 0, 0, 0, 0, 0};
    double b[3] = {0, 0, 0};
    double c = 0;

    void setZero() { *this = Quadric(); }
    // Squared distance to the plane n.x = d (n unit length for a true distance).
    void byPlane(const double n[3], double d) {
        a[0] = n[0] * n[0];
        a[1] = n[1] * n[0];
        a[2] = n[2] * n[0];
        a[3] = n[1] * n[1];
        a[4] = n[2] * n[1];
        a[5] = n[2] * n[2];
        for (int k = 0; k < 3; ++k) b[k] = (-2.0) * d * n[k];
        c = d * d;
    }
    Quadric& operator+=(const Quadric& q) {
        for (int k = 0; k < 6; ++k) a[k] += q.a[k];
        for (int k = 0; k < 3; ++k) b[k] += q.b[k];
        c += q.c;
        return *this;
    }
    double apply(const double p[3]) const {
        const double x = p[0], y = p[1], z = p[2];
        return x * x * a[0] + 2 * x * y * a[1] + 2 * x * z * a[2] + x * b[0] + y * y * a[3] + 2 * y * z * a[4] +
               y * b[1] + z * z * a[5] + z * b[2] + c;
    }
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
