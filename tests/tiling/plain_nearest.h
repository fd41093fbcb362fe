#pragma once
// The nearest-triangle search run as plainly as it can be written, as the reference the index is
// checked against bit for bit: the usable triangles (every vertex present, the centre finite) in
// the order of their centres' 63-bit Morton codes (21 bits an axis over the centres' box, x in the
// lowest bit, ties by triangle number); a tree of halved ranges (the first half floor(n / 2)) down
// to leaves of at most 4, one box a node of the corners below it; a search from the root that
// skips a node whose squared box distance is at or above the best so far and otherwise visits the
// nearer child first (the first child on a tie). A leaf's triangles are measured in order; one
// strictly nearer becomes the best, and the search ends once the best is within `enough`. The
// hinted triangle, when valid, is measured first. Positions are those in tree order.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tiling/NearestTriangle.h"

namespace QUVA {

class PlainNearest {
public:
    PlainNearest(const std::vector<std::array<float, 3>>& positions, const std::vector<std::array<uint32_t, 3>>& triangles) {
        std::vector<std::pair<uint32_t, std::array<float, 3>>> usable;
        for (uint32_t t = 0; t < triangles.size(); ++t) {
            const auto& tri = triangles[t];
            if (tri[0] >= positions.size() || tri[1] >= positions.size() || tri[2] >= positions.size()) continue;
            std::array<float, 3> c;
            bool finite = true;
            for (int k = 0; k < 3; ++k) {
                c[k] = (positions[tri[0]][k] + positions[tri[1]][k] + positions[tri[2]][k]) / 3.0f;
                finite = finite && std::isfinite(c[k]);
            }
            if (finite) usable.push_back({t, c});
        }
        double lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::numeric_limits<double>::max();
            hi[k] = -lo[k];
            for (const auto& u : usable) {
                lo[k] = std::min(lo[k], double(u.second[k]));
                hi[k] = std::max(hi[k], double(u.second[k]));
            }
        }
        std::vector<std::pair<uint64_t, uint32_t>> keyed;
        for (const auto& u : usable) {
            uint64_t code = 0;
            for (int k = 0; k < 3; ++k) {
                const double extent = hi[k] - lo[k];
                const double unit = extent > 0 ? (double(u.second[k]) - lo[k]) / extent : 0;
                const uint64_t cell = uint64_t(std::min(1.0, std::max(0.0, unit)) * 2097151.0);
                for (int bit = 0; bit < 21; ++bit) code |= ((cell >> bit) & 1) << (3 * bit + k);
            }
            keyed.push_back({code, u.first});
        }
        std::sort(keyed.begin(), keyed.end());
        for (const auto& key : keyed) {
            std::array<std::array<double, 3>, 3> c;
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k) c[i][k] = positions[triangles[key.second][i]][k];
            corners.push_back(c);
        }
        if (!corners.empty()) build(0, corners.size());
    }

    // The distance and the position of the triangle found (the hint as given when nothing is searched).
    std::pair<double, uint32_t> distance(const std::array<double, 3>& p, double enough, const uint32_t* hint) const {
        const double infinity = std::numeric_limits<double>::infinity();
        if (nodes.empty() || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            return {infinity, hint ? *hint : 0};
        const double enoughSquared = enough > 0 ? enough * enough : 0;
        double best = infinity;
        uint32_t found = hint && *hint < corners.size() ? *hint : 0;
        if (hint && *hint < corners.size()) {
            best = measure(found, p);
            if (best <= enoughSquared) return {std::sqrt(best), found};
        }
        bool done = false;
        search(0, p, enoughSquared, best, found, done);
        return {std::sqrt(best), found};
    }

    double measure(uint32_t position, const std::array<double, 3>& p) const {
        const auto& c = corners[position];
        return pointTriangleDistanceSquared(p.data(), c[0].data(), c[1].data(), c[2].data());
    }

private:
    struct Node {
        double lo[3], hi[3];
        size_t begin, end, first = 0, second = 0;
        bool leaf;
    };

    size_t build(size_t begin, size_t end) {
        const size_t index = nodes.size();
        nodes.push_back({{}, {}, begin, end, 0, 0, end - begin <= 4});
        float lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::numeric_limits<float>::max();
            hi[k] = -lo[k];
            for (size_t i = begin; i < end; ++i)
                for (int c = 0; c < 3; ++c) {
                    lo[k] = std::min(lo[k], float(corners[i][c][k]));
                    hi[k] = std::max(hi[k], float(corners[i][c][k]));
                }
            nodes[index].lo[k] = lo[k];
            nodes[index].hi[k] = hi[k];
        }
        if (!nodes[index].leaf) {
            const size_t middle = begin + (end - begin) / 2;
            const size_t first = build(begin, middle);
            const size_t second = build(middle, end);
            nodes[index].first = first;
            nodes[index].second = second;
        }
        return index;
    }

    double boxDistance(const Node& n, const std::array<double, 3>& p) const {
        double squares[3];
        for (int k = 0; k < 3; ++k) {
            const double gap = std::max(0.0, std::max(n.lo[k] - p[k], p[k] - n.hi[k]));
            squares[k] = gap * gap;
        }
        return squares[0] + squares[1] + squares[2];
    }

    void search(size_t index, const std::array<double, 3>& p, double enoughSquared, double& best, uint32_t& found,
                bool& done) const {
        const Node& n = nodes[index];
        if (done || boxDistance(n, p) >= best) return;
        if (n.leaf) {
            for (size_t i = n.begin; i < n.end && !done; ++i) {
                const double d = measure(uint32_t(i), p);
                if (d < best) {
                    best = d;
                    found = uint32_t(i);
                }
                done = best <= enoughSquared;
            }
            return;
        }
        const bool firstNearer = boxDistance(nodes[n.first], p) <= boxDistance(nodes[n.second], p);
        search(firstNearer ? n.first : n.second, p, enoughSquared, best, found, done);
        search(firstNearer ? n.second : n.first, p, enoughSquared, best, found, done);
    }

    std::vector<std::array<std::array<double, 3>, 3>> corners;
    std::vector<Node> nodes;
};

}  // namespace QUVA
