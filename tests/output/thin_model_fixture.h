#pragma once
// A thin model as OBJ + MTL + PNG: a small body on eight long, thin legs (square tubes bent over a
// knee down to the ground) and three thin poles, z up, metres, one texture mapped from above.
// Coarse levels tend to straighten or lose such legs and poles.

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "terrain_fixture.h"

namespace outtest {

struct ThinModel {
    std::vector<std::array<double, 3>> positions;
    std::vector<std::array<int, 3>> triangles;  // 0-based
};

namespace thin_detail {

using V = std::array<double, 3>;

inline V lerp(const V& a, const V& b, double t) {
    return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}

// A closed square tube of side `width` along the points of `path`, one ring per point, capped at
// both ends.
inline void tube(ThinModel& m, const std::vector<V>& path, double width) {
    const int base = int(m.positions.size());
    const int rings = int(path.size());
    for (int r = 0; r < rings; ++r) {
        const V& prev = path[size_t(std::max(0, r - 1))];
        const V& next = path[size_t(std::min(rings - 1, r + 1))];
        const V d{next[0] - prev[0], next[1] - prev[1], next[2] - prev[2]};
        // Two directions across the path: one horizontal, one in the path's vertical plane.
        V s{-d[1], d[0], 0};
        double sl = std::sqrt(s[0] * s[0] + s[1] * s[1]);
        if (sl < 1e-9) s = {1, 0, 0}, sl = 1;
        for (double& c : s) c *= width / 2 / sl;
        V t{d[1] * s[2] - d[2] * s[1], d[2] * s[0] - d[0] * s[2], d[0] * s[1] - d[1] * s[0]};
        const double tl = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
        for (double& c : t) c *= width / 2 / tl;
        const double corner[4][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
        for (const auto& k : corner)
            m.positions.push_back({path[size_t(r)][0] + k[0] * s[0] + k[1] * t[0],
                                   path[size_t(r)][1] + k[0] * s[1] + k[1] * t[1],
                                   path[size_t(r)][2] + k[0] * s[2] + k[1] * t[2]});
    }
    for (int r = 0; r + 1 < rings; ++r)
        for (int k = 0; k < 4; ++k) {
            const int p = base + 4 * r + k, q = base + 4 * r + (k + 1) % 4;
            m.triangles.push_back({p, q, q + 4});
            m.triangles.push_back({p, q + 4, p + 4});
        }
    const int top = base + 4 * (rings - 1);
    m.triangles.push_back({base, base + 2, base + 1});
    m.triangles.push_back({base, base + 3, base + 2});
    m.triangles.push_back({top, top + 1, top + 2});
    m.triangles.push_back({top, top + 2, top + 3});
}

// `segments` + 1 points of the quadratic curve from a over the control point c to b.
inline std::vector<V> curve(const V& a, const V& c, const V& b, int segments) {
    std::vector<V> out;
    for (int i = 0; i <= segments; ++i) {
        const double t = double(i) / segments;
        out.push_back(lerp(lerp(a, c, t), lerp(c, b, t), t));
    }
    return out;
}

// A box from lo to hi, each face in n x n quads sharing their vertices.
inline void box(ThinModel& m, const V& lo, const V& hi, int n) {
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            const int u = (axis + 1) % 3, w = (axis + 2) % 3;
            const int base = int(m.positions.size());
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n; ++i) {
                    V p;
                    p[axis] = side ? hi[axis] : lo[axis];
                    p[u] = lo[u] + (hi[u] - lo[u]) * i / n;
                    p[w] = lo[w] + (hi[w] - lo[w]) * j / n;
                    m.positions.push_back(p);
                }
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    const int a = base + j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
                    if (side) {
                        m.triangles.push_back({a, b, c});
                        m.triangles.push_back({a, c, d});
                    } else {
                        m.triangles.push_back({a, c, b});
                        m.triangles.push_back({a, d, c});
                    }
                }
        }
}

}  // namespace thin_detail

inline ThinModel thinModel() {
    using thin_detail::V;
    ThinModel m;
    thin_detail::box(m, {-6, -4, 22}, {6, 4, 27}, 6);
    // Legs bent high over a knee: a coarse level that straightens or drops them moves the
    // surface by metres.
    for (int k = 0; k < 8; ++k) {
        const double side = k < 4 ? 1 : -1, y = -3 + 2 * (k % 4);
        const V hip{side * 6, y, 24.5}, knee{side * 30, y * 2.5, 60}, foot{side * 55, y * 4, 0};
        thin_detail::tube(m, thin_detail::curve(hip, knee, foot, 24), 0.5);
    }
    for (const V& foot : {V{-20, 25, 0}, V{25, -22, 0}, V{5, 28, 0}})
        thin_detail::tube(m, thin_detail::curve(foot, {foot[0], foot[1], 17}, {foot[0], foot[1], 35}, 10), 0.3);
    return m;
}

// Writes <dir>/thin.obj, thin.mtl and thin.png (coordinates mapped from above); returns the OBJ path.
inline std::filesystem::path writeThinModel(const std::filesystem::path& dir, const ThinModel& m) {
    std::filesystem::create_directories(dir);
    writeTexture(dir / "thin.png", 64, 3);
    std::ofstream(dir / "thin.mtl") << "newmtl skin\nKd 1 1 1\nmap_Kd thin.png\n";
    std::ofstream obj(dir / "thin.obj");
    obj << "mtllib thin.mtl\nusemtl skin\n";
    char line[200];
    for (const auto& p : m.positions) {
        std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\nvt %.6f %.6f\n", p[0], p[1], p[2], p[0] / 120 + 0.5,
                      p[1] / 120 + 0.5);
        obj << line;
    }
    for (const auto& t : m.triangles)
        obj << "f " << t[0] + 1 << "/" << t[0] + 1 << " " << t[1] + 1 << "/" << t[1] + 1 << " " << t[2] + 1 << "/"
            << t[2] + 1 << "\n";
    return dir / "thin.obj";
}

}  // namespace outtest
