// How far a simplified surface lies from its source: the point-triangle distance, the nearest
// triangle search against a scan of every triangle, and the two-way deviation against dense samples.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "four_threads.h"
#include "tiling/NearestTriangle.h"
#include "tiling/SurfaceDeviation.h"
#include "tiling/plain_nearest.h"

namespace QUVA {
namespace {

using P = std::array<double, 3>;

// Distance from p to the triangle by brute force: the nearest of a fine barycentric grid.
double sampledTriangleDistance(const P& p, const P& a, const P& b, const P& c, int n = 400) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i <= n; ++i)
        for (int j = 0; i + j <= n; ++j) {
            const double s = double(i) / n, t = double(j) / n, r = 1 - s - t;
            double d = 0;
            for (int k = 0; k < 3; ++k) {
                const double x = r * a[k] + s * b[k] + t * c[k] - p[k];
                d += x * x;
            }
            best = std::min(best, d);
        }
    return std::sqrt(best);
}

TEST(PointTriangleDistance, EveryRegionOfTheTriangle) {
    // a = (0,0,0), b = (4,0,0), c = (0,3,0): a right triangle in z = 0.
    const P a{0, 0, 0}, b{4, 0, 0}, c{0, 3, 0};
    struct Case {
        const char* name;
        P p;
        double expected;
    };
    const std::vector<Case> cases = {
        {"above the face", {1, 1, 2}, 2},
        {"in the face", {1, 1, 0}, 0},
        {"beyond vertex a", {-3, -4, 0}, 5},
        {"beyond vertex b", {7, -4, 0}, 5},
        {"beyond vertex c", {0, 6, 4}, 5},
        {"beside edge ab", {2, -1, 1}, std::sqrt(2.0)},
        {"beside edge ac", {-2, 1, 0}, 2},
        {"beside the long edge", {4, 3, 0}, 12.0 / 5},  // bc lies on 3x + 4y = 12
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const double d = std::sqrt(pointTriangleDistanceSquared(tc.p.data(), a.data(), b.data(), c.data()));
        EXPECT_NEAR(d, tc.expected, 1e-12);
        EXPECT_NEAR(d, sampledTriangleDistance(tc.p, a, b, c), 0.02);
    }
}

TEST(PointTriangleDistance, DegenerateTrianglesAreSegmentsOrPoints) {
    struct Case {
        const char* name;
        P a, b, c, p;
        double expected;
    };
    const std::vector<Case> cases = {
        {"segment: two corners equal", {0, 0, 0}, {0, 0, 0}, {10, 0, 0}, {5, 3, 4}, 5},
        {"segment: three corners on a line", {0, 0, 0}, {4, 0, 0}, {10, 0, 0}, {12, 0, 0}, 2},
        {"point", {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 4, 5}, 5},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_NEAR(std::sqrt(pointTriangleDistanceSquared(tc.p.data(), tc.a.data(), tc.b.data(), tc.c.data())),
                    tc.expected, 1e-12);
    }
}

// A random triangle soup: `clusters` groups of small triangles plus a few long slivers.
TriangleSurface soup(unsigned seed, int triangles) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> where(-50, 50), near(-2, 2);
    TriangleSurface s;
    for (int t = 0; t < triangles; ++t) {
        const float cx = where(random), cy = where(random), cz = where(random) * 0.2f;
        const bool sliver = t % 17 == 0;
        for (int k = 0; k < 3; ++k) {
            const float stretch = sliver && k == 1 ? 30.0f : 1.0f;
            s.positions.push_back({cx + near(random) * stretch, cy + near(random), cz + near(random)});
        }
        const uint32_t b = uint32_t(3 * t);
        s.triangles.push_back({b, b + 1, b + 2});
    }
    return s;
}

double scanDistance(const TriangleSurface& s, const P& p) {
    double best = std::numeric_limits<double>::infinity();
    for (const auto& t : s.triangles) {
        double c[3][3];
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) c[i][k] = s.positions[t[i]][k];
        best = std::min(best, pointTriangleDistanceSquared(p.data(), c[0], c[1], c[2]));
    }
    return std::sqrt(best);
}

TEST(NearestTriangle, MatchesAScanOfEveryTriangle) {
    struct Case {
        const char* name;
        unsigned seed;
        int triangles;
    };
    const std::vector<Case> cases = {{"one triangle", 1, 1}, {"one leaf", 2, 4}, {"a few leaves", 3, 37},
                                     {"many", 4, 2000}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const TriangleSurface s = soup(tc.seed, tc.triangles);
        const NearestTriangle index(s.positions, s.triangles);
        std::mt19937 random(tc.seed + 100);
        std::uniform_real_distribution<double> where(-80, 80);
        uint32_t hint = 12345;  // any value will do
        for (int q = 0; q < 300; ++q) {
            const P p{where(random), where(random), where(random) * 0.3};
            const double exact = scanDistance(s, p);
            // Without an early stop the search finds the very same nearest distance.
            EXPECT_EQ(index.distance(p.data()), exact);
            // With one: at or below `enough` only an upper bound, above it exact; the same with a
            // hint carried from point to point.
            const double enough = 3.0;
            for (uint32_t* h : {static_cast<uint32_t*>(nullptr), &hint}) {
                const double early = index.distance(p.data(), enough, h);
                if (early <= enough)
                    EXPECT_GE(early, exact);
                else
                    EXPECT_EQ(early, exact);
            }
            EXPECT_EQ(index.distance(p.data(), 0, &hint), exact);
        }
    }
}

TEST(NearestTriangle, EmptyBrokenAndNonFinite) {
    TriangleSurface s;
    s.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    s.triangles = {{0, 1, 7}};  // names a vertex that does not exist
    const NearestTriangle broken(s.positions, s.triangles);
    const P p{0, 0, 1};
    EXPECT_TRUE(broken.empty());
    EXPECT_EQ(broken.distance(p.data()), std::numeric_limits<double>::infinity());
    s.triangles.push_back({0, 1, 2});
    const NearestTriangle one(s.positions, s.triangles);
    EXPECT_DOUBLE_EQ(one.distance(p.data()), 1);
    const P nan{std::nan(""), 0, 0};
    EXPECT_EQ(one.distance(nan.data()), std::numeric_limits<double>::infinity());
}

// A surface with the faults the index leaves out: triangles naming missing vertices, corners that
// are not finite, and a centre that overflows although its corners do not.
TriangleSurface withFaults(TriangleSurface s) {
    const float inf = std::numeric_limits<float>::infinity(), big = std::numeric_limits<float>::max();
    const uint32_t b = uint32_t(s.positions.size());
    s.positions.push_back({0, 0, inf});
    s.positions.push_back({std::nanf(""), 1, 1});
    s.positions.push_back({big, 0, 0});
    s.positions.push_back({big, 1, 0});
    s.triangles.insert(s.triangles.begin(), {{0, 1, b + 7}, {b, 1, 2}, {0, b + 1, 2}, {b + 2, b + 3, b + 2}});
    s.triangles.push_back({b + 9, b + 9, b + 9});
    return s;
}

// The surface with one more triangle `far` away along x, so that the others' Morton codes differ
// only in their lower bits (or not at all).
TriangleSurface withOutlier(TriangleSurface s, float far) {
    const uint32_t b = uint32_t(s.positions.size());
    s.positions.push_back({far, 0, 0});
    s.positions.push_back({far + 1, 0, 0});
    s.positions.push_back({far, 1, 0});
    s.triangles.push_back({b, b + 1, b + 2});
    return s;
}

// The two triangles of every quad of an (n + 1) x (n + 1) grid of positions, row by row.
void addGridTriangles(TriangleSurface& s, int n) {
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const uint32_t a = uint32_t(j * (n + 1) + i), b = a + 1, c = a + uint32_t(n + 1) + 1, d = c - 1;
            s.triangles.push_back({a, b, c});
            s.triangles.push_back({a, c, d});
        }
}

// n x n unit squares at integer heights: many points lie equally near several triangles.
TriangleSurface steps(int n) {
    TriangleSurface s;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) s.positions.push_back({float(i), float(j), float((i / 3 + j / 5) % 2)});
    addGridTriangles(s, n);
    return s;
}

// The index against the plain rule, bit for bit: the distance and the triangle reported, with and
// without an early stop, with and without a hint carried from point to point, at points on the
// surface (where ties are many), near it and far from it.
TEST(NearestTriangle, SearchesAsThePlainRule) {
    struct Case {
        const char* name;
        TriangleSurface surface;
    };
    const std::vector<Case> cases = {
        {"one triangle", soup(5, 1)},
        {"a soup", soup(6, 3000)},
        {"ties on integer steps", steps(40)},
        {"faults left out", withFaults(soup(7, 500))},
        {"a soup built in parallel pieces", soup(8, 60000)},
        {"a soup whose codes differ in their middle bits", withOutlier(soup(9, 4000), 1e4f)},
        {"a soup whose codes differ in their lowest bits or tie", withOutlier(soup(10, 4000), 1e7f)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const TriangleSurface& s = tc.surface;
        const PlainNearest plain(s.positions, s.triangles);
        const NearestTriangle index(s.positions, s.triangles, testsupport::onFourThreads);
        std::mt19937 random(11);
        std::uniform_real_distribution<double> where(-60, 60), off(-0.7, 0.7);
        std::vector<P> points;
        for (size_t v = 0; v < s.positions.size() && points.size() < 3000; v += 1 + s.positions.size() / 1000) {
            const auto& q = s.positions[v];
            points.push_back({q[0], q[1], q[2]});
            points.push_back({q[0] + 0.5, q[1], q[2] + 0.5});
            points.push_back({q[0] + off(random), q[1] + off(random), q[2] + off(random)});
        }
        for (int i = 0; i < 300; ++i) points.push_back({where(random), where(random), where(random) * 0.3});
        for (double enough : {0.0, 0.05, 0.6, 3.0}) {
            uint32_t hint = 7, plainHint = 7;
            for (const P& p : points) {
                const auto expected = plain.distance(p, enough, nullptr);
                ASSERT_EQ(index.distance(p.data(), enough), expected.first);
                const auto carried = plain.distance(p, enough, &plainHint);
                ASSERT_EQ(index.distance(p.data(), enough, &hint), carried.first);
                plainHint = carried.second;
                ASSERT_EQ(hint, plainHint) << "at " << p[0] << " " << p[1] << " " << p[2] << ", enough " << enough;
                ASSERT_EQ(index.distanceTo(hint, p.data()), std::sqrt(plain.measure(hint, p)));
                // Among others, as the bounds measure several points against one triangle.
                const double run[3][3] = {{p[0] + 1, p[1], p[2]}, {p[0], p[1], p[2]}, {p[0], p[1] - 2, p[2]}};
                double out[3];
                index.distancesTo(hint, run, 3, out);
                ASSERT_EQ(out[1], index.distanceTo(hint, p.data()));
            }
        }
    }
}

// The index built on several threads is the one built on one: the same corners in the same order
// and the same nodes.
TEST(NearestTriangle, ParallelBuildingMakesTheSameIndex) {
    struct Case {
        const char* name;
        TriangleSurface surface;
    };
    const std::vector<Case> cases = {
        {"empty", TriangleSurface{}},
        {"one triangle", soup(1, 1)},
        {"only faults", withFaults(TriangleSurface{})},
        {"a few leaves with faults", withFaults(soup(2, 37))},
        {"many chunks and subtrees", withFaults(soup(3, 150001))},
        {"flat steps", steps(200)},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const NearestTriangle alone(tc.surface.positions, tc.surface.triangles);
        const NearestTriangle parallel(tc.surface.positions, tc.surface.triangles, testsupport::onFourThreads);
        EXPECT_TRUE(parallel == alone);
    }
    // And the check sees a difference.
    const TriangleSurface a = soup(4, 100), b = soup(5, 100);
    EXPECT_FALSE(NearestTriangle(a.positions, a.triangles) == NearestTriangle(b.positions, b.triangles));
}

// A square grid of n x n quads over [0, size]^2 at height z(x, y).
TriangleSurface grid(int n, double size, const std::function<double(double, double)>& z) {
    TriangleSurface s;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const double x = size * i / n, y = size * j / n;
            s.positions.push_back({float(x), float(y), float(z(x, y))});
        }
    addGridTriangles(s, n);
    return s;
}

// The surface with one more triangle: a spike (a thin "leg") standing `height` above (x, y).
TriangleSurface withSpike(TriangleSurface s, double x, double y, double height) {
    const uint32_t b = uint32_t(s.positions.size());
    s.positions.push_back({float(x), float(y), 0});
    s.positions.push_back({float(x + 0.1), float(y), 0});
    s.positions.push_back({float(x), float(y), float(height)});
    s.triangles.push_back({b, b + 1, b + 2});
    return s;
}

// Lower bound of the two-way distance: dense samples of each surface against the other (its
// nearest triangle as the scan above finds it).
double sampledDeviation(const TriangleSurface& a, const TriangleSurface& b, double spacing) {
    auto oneWay = [spacing](const TriangleSurface& from, const TriangleSurface& to) {
        const NearestTriangle index(to.positions, to.triangles);
        double m = 0;
        for (const auto& t : from.triangles) {
            P c[3];
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k) c[i][k] = from.positions[t[i]][k];
            double longest = 0;
            for (int i = 0; i < 3; ++i) {
                double d = 0;
                for (int k = 0; k < 3; ++k) d += (c[i][k] - c[(i + 1) % 3][k]) * (c[i][k] - c[(i + 1) % 3][k]);
                longest = std::max(longest, std::sqrt(d));
            }
            const int n = std::max(1, int(std::ceil(longest / spacing)));
            for (int i = 0; i <= n; ++i)
                for (int j = 0; i + j <= n; ++j) {
                    const double s = double(i) / n, u = double(j) / n, r = 1 - s - u;
                    P p;
                    for (int k = 0; k < 3; ++k) p[k] = r * c[0][k] + s * c[1][k] + u * c[2][k];
                    m = std::max(m, index.distance(p.data()));
                }
        }
        return m;
    };
    return std::max(oneWay(a, b), oneWay(b, a));
}

TEST(SurfaceDeviation, BoundsTheTrueDistanceTightlyAboveTheFloor) {
    const auto flat = [](double, double) { return 0.0; };
    const auto wave = [](double x, double y) { return 2 * std::sin(x * 0.3) * std::cos(y * 0.2); };
    const TriangleSurface fine = grid(12, 40, wave);
    const TriangleSurface coarse = grid(3, 40, wave);
    struct Case {
        const char* name;
        TriangleSurface source, simplified;
        double floor;
    };
    const std::vector<Case> cases = {
        {"the same surface", fine, fine, 0.5},
        {"a plane lifted by 3", grid(6, 40, flat), grid(2, 40, [](double, double) { return 3.0; }), 0.5},
        {"a wave simplified to a few quads", fine, coarse, 0.4},
        {"a leg of 25 gone", withSpike(grid(6, 40, flat), 20, 20, 25), grid(6, 40, flat), 0.5},
        {"a leg left where none was", grid(6, 40, flat), withSpike(grid(6, 40, flat), 10, 30, 12), 0.5},
        {"a deviation below the floor", fine, coarse, 5},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const double got = surfaceDeviation(tc.source, tc.simplified, tc.floor);
        const double spacing = tc.floor / 8;
        const double sampled = sampledDeviation(tc.source, tc.simplified, spacing);
        RecordProperty(tc.name, std::to_string(got) + " against sampled " + std::to_string(sampled));
        // Never below what the samples see (but for rounding); at most 1.5 times the true distance
        // (which the samples miss by at most their spacing), or the floor.
        EXPECT_GE(got + 1e-9, sampled);
        EXPECT_LE(got, std::max(tc.floor, 1.5 * (sampled + spacing)) + tc.floor * 1e-3);
    }
}

TEST(SurfaceDeviation, EmptySurfaces) {
    const TriangleSurface none;
    TriangleSurface square;
    square.positions = {{0, 0, 0}, {3, 0, 0}, {3, 4, 0}, {0, 4, 0}};
    square.triangles = {{0, 1, 2}, {0, 2, 3}};
    EXPECT_EQ(surfaceDeviation(none, none, 1), 0);
    EXPECT_DOUBLE_EQ(surfaceDeviation(square, none, 1), 5);  // all of it went
    EXPECT_DOUBLE_EQ(surfaceDeviation(none, square, 1), 5);
}

TEST(SurfaceDeviation, ThreadsDoNotChangeTheResult) {
    const auto wave = [](double x, double y) { return 3 * std::sin(x * 0.2) * std::cos(y * 0.25); };
    const TriangleSurface source = withSpike(grid(120, 200, wave), 50, 60, 30);
    const TriangleSurface simplified = grid(9, 200, wave);
    const double alone = surfaceDeviation(source, simplified, 0.4);
    // Items in reverse order, on several threads at once.
    const ParallelFor threads = [](size_t count, const std::function<void(size_t)>& body) {
        std::vector<std::thread> running;
        for (size_t i = count; i-- > 0;) running.emplace_back([&body, i] { body(i); });
        for (std::thread& t : running) t.join();
    };
    EXPECT_EQ(surfaceDeviation(source, simplified, 0.4, threads), alone);
    EXPECT_GE(alone, 30 - 1e-4);  // the spike's tip lies 30 above the simplified ground
}

// A tile of a converted terrain as the deviation measured it: the floor, then the copied source and
// the simplified surface, each as its counts, positions (hexadecimal floats) and triangles.
struct MeasuredTile {
    double floor = 0;
    TriangleSurface source, simplified;
};

bool readSurface(std::istream& in, TriangleSurface& s) {
    size_t positions = 0, triangles = 0;
    if (!(in >> positions >> triangles)) return false;
    s.positions.resize(positions);
    s.triangles.resize(triangles);
    std::string x, y, z;
    for (auto& p : s.positions) {
        if (!(in >> x >> y >> z)) return false;
        p = {std::strtof(x.c_str(), nullptr), std::strtof(y.c_str(), nullptr), std::strtof(z.c_str(), nullptr)};
    }
    for (auto& t : s.triangles)
        if (!(in >> t[0] >> t[1] >> t[2])) return false;
    return true;
}

MeasuredTile terrainTile() {
    std::ifstream in(std::string(DAVEDUDO_SOURCE_DIR) + "/tests/tiling/data/terrain_tile_deviation.txt");
    MeasuredTile tile;
    std::string floor;
    EXPECT_TRUE(in >> floor && readSurface(in, tile.source) && readSurface(in, tile.simplified));
    tile.floor = std::strtod(floor.c_str(), nullptr);
    return tile;
}

// The measurement skips work that cannot change its result (a bound that is halved anyway need not
// be finished). These values came from the measurement that did all of that work; the shortcuts
// must give them bit for bit, or tilesets would change.
TEST(SurfaceDeviation, ShortcutsKeepEveryValue) {
    const auto wave = [](double x, double y) { return 3 * std::sin(x * 0.2) * std::cos(y * 0.25); };
    const auto flat = [](double, double) { return 0.0; };
    const TriangleSurface fine = grid(60, 200, wave);
    const TriangleSurface coarse = grid(9, 200, wave);
    const TriangleSurface spiked = withSpike(fine, 50, 60, 30);
    // Its simplified triangles are halved deep below the floor, and where a half stops depends on
    // the largest distance met before it: the halves must be visited in the order they always were.
    const MeasuredTile tile = terrainTile();
    struct Case {
        const char* name;
        TriangleSurface source, simplified;
        double floor;
        double expected;
    };
    const std::vector<Case> cases = {
        {"a wave to a few quads, floor 0.4", fine, coarse, 0.4, 0x1.10503b48e659cp+3},
        {"the same, fine floor", fine, coarse, 0.05, 0x1.10503b48e659cp+3},
        {"the same, floor above the wave", fine, coarse, 4, 0x1.10483cb67559ap+3},
        {"with a spike", spiked, coarse, 0.4, 0x1.6cd61e6139c68p+5},
        {"the other way round", coarse, fine, 0.4, 0x1.10503b48e659cp+3},
        {"a flat grid halved", grid(40, 200, flat), grid(20, 200, flat), 0.1, 0x0p+0},
        {"a wave halved", grid(40, 200, wave), grid(20, 200, wave), 0.1, 0x1.ddbc5c7d207d1p+1},
        {"a tile of a converted terrain", tile.source, tile.simplified, tile.floor, 0x1.00a8d62bd7bb8p-1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const double got = surfaceDeviation(tc.source, tc.simplified, tc.floor);
        EXPECT_EQ(got, tc.expected);
    }
}

}  // namespace
}  // namespace QUVA
