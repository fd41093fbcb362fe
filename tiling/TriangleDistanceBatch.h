#pragma once
// Squared distances from a point to four triangles at a time, or from four points to one triangle:
// the nearest-triangle searches and the deviation bounds spend much of their time in them. Each
// value is the one pointTriangleDistanceSquared gives, bit for bit (the same operations in the same
// order, without fused multiply-adds), so that searches find the same triangles; on a processor
// without AVX2 the batches are that function's own loop.

#include <cstdint>

namespace QUVA {

// The triangles are `count` (1 to 4) records of 9 floats (a, b, c) one after another from `first`;
// out[i] is the squared distance from p to triangle i. Reads no record beyond the count.
void squaredToTriangles(const double* p, const float* first, int count, double* out);

// The same from `count` (1 to 4) points to the one triangle of 9 floats at `triangle`: out[i] is the
// squared distance from points[i].
void squaredFromPoints(const double (*points)[3], int count, const float* triangle, double* out);
// Their square roots (the distances), each as std::sqrt gives it.
void distancesFromPoints(const double (*points)[3], int count, const float* triangle, double* out);

// Whether the batches above run four lanes wide on this processor.
bool triangleBatchesAreWide();

}  // namespace QUVA
