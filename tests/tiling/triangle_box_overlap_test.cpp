// Exact triangle-box overlap: each separating axis kind, touching, degenerate triangles, and
// agreement with a dense point sampling of random triangles.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "tiling/TriangleBoxOverlap.h"

using namespace QUVA;

namespace {

using P = std::array<double, 3>;

bool overlaps(const P& a, const P& b, const P& c, const osg::BoundingBoxd& box) {
    return triangleOverlapsBox(a.data(), b.data(), c.data(), box);
}

}  // namespace

TEST(TriangleBoxOverlap, Cases) {
    const osg::BoundingBoxd unit(0, 0, 0, 1, 1, 1);
    struct Case {
        const char* name;
        P a, b, c;
        bool overlap;
    };
    const std::vector<Case> cases = {
        {"vertex inside", {0.5, 0.5, 0.5}, {5, 5, 5}, {5, 6, 5}, true},
        {"passes through without a vertex inside", {-5, 0.5, -1}, {5, 0.5, -1}, {0, 0.5, 9}, true},
        {"large triangle over the whole box", {-10, -10, 0.5}, {10, -10, 0.5}, {0, 10, 0.5}, true},
        {"beside the box (box axis)", {2, 0, 0}, {3, 0, 0}, {2, 1, 1}, false},
        {"slanted plane through the box", {1.6, 0, 0}, {0, 1.6, 0}, {0, 0, 1.6}, true},
        {"plane beyond the corner (normal axis)", {3.1, 0, 0}, {0, 3.1, 0}, {0, 0, 3.1}, false},
        // Its box meets the unit box and its plane z = 0.5 crosses it, but the hypotenuse x + y = 2.5
        // passes beyond the box's edge at (1, 1): only an edge-by-axis product separates them.
        {"beyond a box edge (edge x axis)", {2.5, 0, 0.5}, {0, 2.5, 0.5}, {3, 3, 0.5}, false},
        {"hypotenuse just inside", {1.9, 0, 0.5}, {0, 1.9, 0.5}, {3, 3, 0.5}, true},
        {"touching a face", {1, 0.2, 0.2}, {2, 0.2, 0.2}, {1, 0.8, 0.8}, true},
        {"touching an edge with an edge", {1, 1, -1}, {1, 1, 2}, {3, 3, 0}, true},
        {"segment through the box", {-1, 0.5, 0.5}, {2, 0.5, 0.5}, {3, 0.5, 0.5}, true},
        {"segment missing the box", {-1, 3.1, 0.5}, {2, 0.1, 0.5}, {3, -0.9, 0.5}, false},
        {"point inside", {0.3, 0.3, 0.3}, {0.3, 0.3, 0.3}, {0.3, 0.3, 0.3}, true},
        {"point outside", {1.3, 0.3, 0.3}, {1.3, 0.3, 0.3}, {1.3, 0.3, 0.3}, false},
        {"not a number", {0.5, 0.5, 0.5}, {0.6, 0.5, 0.5}, {0.5, NAN, 0.5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overlaps(c.a, c.b, c.c, unit), c.overlap);
        EXPECT_EQ(overlaps(c.c, c.a, c.b, unit), c.overlap);  // vertex order does not matter
    }
    EXPECT_FALSE(overlaps({0.5, 0.5, 0.5}, {0.6, 0.5, 0.5}, {0.5, 0.6, 0.5}, osg::BoundingBoxd()));  // empty box
}

// A triangle that samples show inside the box overlaps it; one that the test calls overlapping is
// never farther from the box than the sampling step.
TEST(TriangleBoxOverlap, AgreesWithSampling) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> coord(-2.0, 3.0);
    const osg::BoundingBoxd box(0, 0, 0, 1, 1, 1);
    const int steps = 60;
    int overlapping = 0;
    for (int t = 0; t < 3000; ++t) {
        const P a{coord(random), coord(random), coord(random)}, b{coord(random), coord(random), coord(random)},
            c{coord(random), coord(random), coord(random)};
        bool sampledIn = false;
        double nearest = 1e9;
        for (int i = 0; i <= steps && !sampledIn; ++i)
            for (int j = 0; i + j <= steps && !sampledIn; ++j) {
                const double s = double(i) / steps, r = double(j) / steps;
                double d2 = 0;
                bool in = true;
                for (int k = 0; k < 3; ++k) {
                    const double x = a[k] + s * (b[k] - a[k]) + r * (c[k] - a[k]);
                    const double out = x < 0 ? -x : x > 1 ? x - 1 : 0;
                    in = in && out == 0;
                    d2 += out * out;
                }
                sampledIn = in;
                nearest = std::min(nearest, d2);
            }
        const bool got = overlaps(a, b, c, box);
        overlapping += got;
        if (sampledIn) {
            EXPECT_TRUE(got) << t;
        } else if (got) {
            EXPECT_LT(nearest, 0.2 * 0.2) << t;  // a grazing overlap the samples missed
        }
    }
    EXPECT_GT(overlapping, 300);
    EXPECT_LT(overlapping, 2700);
}
