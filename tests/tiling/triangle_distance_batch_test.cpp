// The batched point-triangle distances against the plain one, bit for bit: the searches must find
// the same triangles with either.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tiling/NearestTriangle.h"
#include "tiling/TriangleDistanceBatch.h"

using namespace QUVA;

namespace {

using Record = std::array<float, 9>;

double plain(const double* p, const Record& t) {
    const double a[3] = {t[0], t[1], t[2]}, b[3] = {t[3], t[4], t[5]}, c[3] = {t[6], t[7], t[8]};
    return pointTriangleDistanceSquared(p, a, b, c);
}

// The same bits, or both not a number (a NaN's payload may follow either operand).
bool same(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// Triangles of every kind: general ones of any shape and size, slivers, segments, points, axis
// planes, signed zeros, huge and tiny coordinates.
std::vector<Record> triangles(std::mt19937& random) {
    std::uniform_real_distribution<float> unit(-1, 1);
    std::vector<Record> out;
    const float inf = std::numeric_limits<float>::infinity();
    for (float scale : {1e-30f, 1e-3f, 1.0f, 500.0f, 1e6f, 1e30f, 3e38f}) {
        for (int i = 0; i < 40; ++i) {
            Record t;
            for (float& f : t) f = unit(random) * scale;
            out.push_back(t);
        }
        const float s = scale;
        out.push_back({0, 0, 0, s, 0, 0, 0, s, 0});               // in a plane of the axes
        out.push_back({0, 0, 0, s, 0, 0, 2 * s, 0, 0});           // a segment, c beyond b
        out.push_back({s, s, s, s, s, s, s, s, s});               // a point
        out.push_back({0, 0, 0, s, s, 0, s, s, 0});               // b = c
        out.push_back({-0.0f, 0, -0.0f, s, -0.0f, 0, 0, -s, 0});  // signed zeros
        out.push_back({0, 0, 0, s, 0, 0, s / 2, s * 1e-7f, 0});    // a sliver
    }
    out.push_back({0, 0, 0, inf, 0, 0, 0, 1, 0});
    return out;
}

// Points in every Voronoi region of t: barycentric weights in and beyond [0, 1], off the plane
// by any height; the corners, edge midpoints and centre exactly; and points that are not finite.
std::vector<std::array<double, 3>> pointsAround(const Record& t, std::mt19937& random) {
    std::uniform_real_distribution<double> weight(-1.5, 2.5), lift(-2, 2);
    std::vector<std::array<double, 3>> out;
    const double a[3] = {t[0], t[1], t[2]}, b[3] = {t[3], t[4], t[5]}, c[3] = {t[6], t[7], t[8]};
    for (int i = 0; i < 24; ++i) {
        const double u = weight(random), v = weight(random), w = 1 - u - v, h = lift(random);
        std::array<double, 3> p;
        for (int k = 0; k < 3; ++k) p[k] = u * a[k] + v * b[k] + w * c[k] + h * (std::fabs(a[k]) + 1);
        out.push_back(p);
    }
    for (int k = 0; k < 3; ++k) {
        const double* x[3] = {a, b, c};
        const double* y = x[(k + 1) % 3];
        out.push_back({x[k][0], x[k][1], x[k][2]});
        out.push_back({(x[k][0] + y[0]) / 2, (x[k][1] + y[1]) / 2, (x[k][2] + y[2]) / 2});
    }
    out.push_back({(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, (a[2] + b[2] + c[2]) / 3});
    const double inf = std::numeric_limits<double>::infinity();
    out.push_back({std::nan(""), 0, 0});
    out.push_back({inf, 0, 0});
    out.push_back({-inf, inf, 1});
    out.push_back({-0.0, 0.0, -0.0});
    return out;
}

}  // namespace

TEST(TriangleDistanceBatch, GivesThePlainDistancesBitForBit) {
    std::mt19937 random(7);
    const std::vector<Record> all = triangles(random);
    size_t compared = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        for (const auto& p : pointsAround(all[i], random)) {
            // Up to four records in a row starting at this one, as a leaf holds them.
            for (int count = 1; count <= 4 && i + count <= all.size(); ++count) {
                const std::vector<Record> leaf(all.begin() + i, all.begin() + i + count);  // nothing after it to read
                double out[4];
                squaredToTriangles(p.data(), leaf[0].data(), count, out);
                for (int j = 0; j < count; ++j) {
                    ASSERT_TRUE(same(out[j], plain(p.data(), leaf[j]))) << "triangle " << i + j << " of " << count;
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 10000u);
    RecordProperty("wide", triangleBatchesAreWide() ? "AVX2" : "no AVX2: the batches are the plain loop");
}

TEST(TriangleDistanceBatch, FromPointsGivesThePlainDistancesBitForBit) {
    std::mt19937 random(11);
    size_t compared = 0;
    for (const Record& t : triangles(random)) {
        const auto points = pointsAround(t, random);
        // Runs of one to four points, as the deviation bounds measure them.
        for (size_t i = 0; i < points.size(); ++i)
            for (int count = 1; count <= 4 && i + count <= points.size(); ++count) {
                double run[4][3], out[4];
                for (int j = 0; j < count; ++j)
                    for (int k = 0; k < 3; ++k) run[j][k] = points[i + j][size_t(k)];
                double roots[4];
                squaredFromPoints(run, count, t.data(), out);
                distancesFromPoints(run, count, t.data(), roots);
                for (int j = 0; j < count; ++j) {
                    ASSERT_TRUE(same(out[j], plain(run[j], t))) << "point " << i + j << " of " << count;
                    ASSERT_TRUE(same(roots[j], std::sqrt(plain(run[j], t)))) << "point " << i + j << " of " << count;
                    ++compared;
                }
            }
    }
    EXPECT_GT(compared, 10000u);
}
