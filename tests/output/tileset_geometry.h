#pragma once
// Reads a written tileset back as geometry: every content tile's triangles placed on the globe
// (through the chain of tile transforms, sub-tilesets included), its declared geometric error, its
// box and its place in the tree; and measures how far surfaces lie from each other, at every
// vertex and at points at most a given spacing apart on every triangle.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <stb/stb_image.h>

#include "output/TilesetFiles.h"
#include "tiling/NearestTriangle.h"
#include "tiling/SurfaceDeviation.h"

namespace outtest {

using Point = std::array<double, 3>;

struct TileGeometry {
    std::string uri;
    int depth = 0;               // among content tiles, from the top
    double geometricError = 0;
    double boxDiagonal = 0;      // of its "boundingVolume" box
    int parent = -1;             // nearest content ancestor
    std::vector<int> children;   // nearest content descendants
    bool hasChildren = false;    // any "children" at all
    // Triangles on the globe, less `origin` (the first tile's placement), so floats keep millimetres.
    QUVA::TriangleSurface surface;
    std::vector<std::array<int, 2>> imageSizes;  // width and height of every image
    // Per textured primitive: the extent of its texture coordinates in its image's pixels.
    std::vector<std::array<double, 2>> texelSpans;
    std::array<double, 16> frame{};              // tile frame to the globe, column major
    std::array<double, 12> box{};                // "boundingVolume" box in the tile frame
};

struct TilesetGeometry {
    Point origin{};
    std::vector<TileGeometry> tiles;
};

namespace detail {

using Matrix = std::array<double, 16>;  // column major, as in tileset JSON

inline std::string fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline nlohmann::json jsonFile(const std::filesystem::path& p) { return nlohmann::json::parse(fileBytes(p)); }

inline Matrix identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

inline Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix m{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) m[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
    return m;
}

inline Point place(const Matrix& m, const float* p) {
    Point out;
    for (int r = 0; r < 3; ++r) out[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
    return out;
}

inline uint32_t u32(const std::string& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Positions and triangles of every primitive of a b3dm's GLB (plain, not draco), placed by m.
inline void readTile(const std::filesystem::path& file, const Matrix& m, TileGeometry& tile,
                     std::vector<Point>& world) {
    const std::string b = fileBytes(file);
    if (b.size() < 28 || b.compare(0, 4, "b3dm") != 0) return;
    const size_t glb = 28 + size_t(u32(b, 12)) + u32(b, 16) + u32(b, 20) + u32(b, 24);
    const size_t jsonLength = u32(b, glb + 12);
    const nlohmann::json j = nlohmann::json::parse(b.substr(glb + 20, jsonLength));
    const size_t bin = glb + 20 + jsonLength + 8;
    auto start = [&](int accessor) {
        const nlohmann::json& a = j["accessors"][accessor];
        const nlohmann::json& v = j["bufferViews"][a["bufferView"].get<int>()];
        return bin + v.value("byteOffset", size_t(0)) + a.value("byteOffset", size_t(0));
    };
    for (const nlohmann::json& mesh : j.value("meshes", nlohmann::json::array()))
        for (const nlohmann::json& prim : mesh["primitives"]) {
            const int pa = prim["attributes"]["POSITION"], ia = prim["indices"];
            const size_t n = j["accessors"][pa]["count"], count = j["accessors"][ia]["count"];
            const int itype = j["accessors"][ia]["componentType"];
            const size_t pos = start(pa), idx = start(ia);
            const uint32_t base = uint32_t(world.size());
            for (size_t i = 0; i < n; ++i) {
                float f[3];
                std::memcpy(f, b.data() + pos + 12 * i, 12);
                world.push_back(place(m, f));
            }
            auto index = [&](size_t k) -> uint32_t {
                if (itype == 5125) return u32(b, idx + 4 * k);
                uint16_t v = 0;
                std::memcpy(&v, b.data() + idx + 2 * k, 2);
                return v;
            };
            for (size_t k = 0; k + 2 < count; k += 3)
                tile.surface.triangles.push_back({base + index(k), base + index(k + 1), base + index(k + 2)});
        }
    for (const nlohmann::json& image : j.value("images", nlohmann::json::array())) {
        const nlohmann::json& v = j["bufferViews"][image["bufferView"].get<int>()];
        const size_t at = bin + v.value("byteOffset", size_t(0));
        int w = 0, h = 0, channels = 0;
        stbi_info_from_memory(reinterpret_cast<const unsigned char*>(b.data() + at), int(v["byteLength"]), &w, &h,
                              &channels);
        tile.imageSizes.push_back({w, h});
    }
    for (const nlohmann::json& mesh : j.value("meshes", nlohmann::json::array()))
        for (const nlohmann::json& prim : mesh["primitives"]) {
            if (!prim["attributes"].contains("TEXCOORD_0") || !prim.contains("material")) continue;
            const nlohmann::json& material = j["materials"][prim["material"].get<int>()];
            const auto pbr = material.find("pbrMetallicRoughness");
            if (pbr == material.end() || !pbr->contains("baseColorTexture")) continue;
            const int texture = (*pbr)["baseColorTexture"]["index"];
            const int image = j["textures"][texture]["source"];
            const int ta = prim["attributes"]["TEXCOORD_0"];
            const size_t n = j["accessors"][ta]["count"], at = start(ta);
            double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
            for (size_t i = 0; i < n; ++i) {
                float uv[2];
                std::memcpy(uv, b.data() + at + 8 * i, 8);
                for (int k = 0; k < 2; ++k) {
                    lo[k] = std::min(lo[k], double(uv[k]));
                    hi[k] = std::max(hi[k], double(uv[k]));
                }
            }
            const auto& size = tile.imageSizes.at(size_t(image));
            tile.texelSpans.push_back({(hi[0] - lo[0]) * size[0], (hi[1] - lo[1]) * size[1]});
        }
}

}  // namespace detail

// Every content tile of the tileset (draco tiles are not read).
inline TilesetGeometry readTilesetGeometry(const std::filesystem::path& tilesetFile) {
    TilesetGeometry out;
    std::vector<std::vector<Point>> world;
    std::function<void(const nlohmann::json&, const detail::Matrix&, int, int, const std::filesystem::path&)> walk =
        [&](const nlohmann::json& tile, const detail::Matrix& parentMatrix, int depth, int parent,
            const std::filesystem::path& folder) {
            detail::Matrix m = parentMatrix;
            if (tile.contains("transform")) {
                detail::Matrix t;
                for (int k = 0; k < 16; ++k) t[k] = tile["transform"][k];
                m = detail::multiply(parentMatrix, t);
            }
            const bool hasChildren = tile.contains("children") && !tile["children"].empty();
            if (tile.contains("content")) {
                const std::string uri = tile["content"]["uri"];
                if (uri.size() > 5 && uri.compare(uri.size() - 5, 5, ".json") == 0) {
                    const std::filesystem::path sub = folder / uri;
                    walk(detail::jsonFile(sub)["root"], m, depth, parent, sub.parent_path());
                    return;
                }
                TileGeometry g;
                g.uri = uri;
                g.depth = depth;
                g.geometricError = tile["geometricError"].get<double>();
                g.boxDiagonal = QUVA::tileBoxDiagonal(tile);
                g.frame = m;
                for (int k = 0; k < 12; ++k) g.box[size_t(k)] = tile["boundingVolume"]["box"][k];
                g.parent = parent;
                g.hasChildren = hasChildren;
                std::vector<Point> points;
                detail::readTile(folder / uri, m, g, points);
                world.push_back(std::move(points));
                const int self = int(out.tiles.size());
                if (parent >= 0) out.tiles[size_t(parent)].children.push_back(self);
                out.tiles.push_back(std::move(g));
                parent = self;
                ++depth;
            }
            if (hasChildren)
                for (const nlohmann::json& c : tile["children"]) walk(c, m, depth, parent, folder);
        };
    walk(detail::jsonFile(tilesetFile)["root"], detail::identity(), 0, -1, tilesetFile.parent_path());
    for (const auto& points : world)
        if (!points.empty()) {
            out.origin = points.front();
            break;
        }
    for (size_t t = 0; t < out.tiles.size(); ++t)
        for (const Point& p : world[t])
            out.tiles[t].surface.positions.push_back(
                {float(p[0] - out.origin[0]), float(p[1] - out.origin[1]), float(p[2] - out.origin[2])});
    return out;
}

// One surface of many tiles' triangles.
inline QUVA::TriangleSurface merged(const TilesetGeometry& g, const std::vector<int>& tiles) {
    QUVA::TriangleSurface s;
    for (int t : tiles) {
        const QUVA::TriangleSurface& part = g.tiles[size_t(t)].surface;
        const uint32_t base = uint32_t(s.positions.size());
        s.positions.insert(s.positions.end(), part.positions.begin(), part.positions.end());
        for (const auto& tri : part.triangles) s.triangles.push_back({base + tri[0], base + tri[1], base + tri[2]});
    }
    return s;
}

// The content tiles without content tiles below them, below (and including) tile `t` (-1: all).
inline std::vector<int> leavesUnder(const TilesetGeometry& g, int t) {
    std::vector<int> out;
    std::function<void(int)> walk = [&](int k) {
        if (g.tiles[size_t(k)].children.empty()) out.push_back(k);
        for (int c : g.tiles[size_t(k)].children) walk(c);
    };
    if (t >= 0) {
        walk(t);
    } else {
        for (size_t k = 0; k < g.tiles.size(); ++k)
            if (g.tiles[k].parent < 0) walk(int(k));
    }
    return out;
}

// Points of the triangle (a, b, c) at most `spacing` from every point of it: the corners, then the
// midpoints of longest edges, halving down to triangles whose edges are at most `spacing`.
template <class Visit>
void forEachSample(const Point& a, const Point& b, const Point& c, double spacing, const Visit& visit, bool corners = true) {
    if (corners) {
        visit(a);
        visit(b);
        visit(c);
    }
    const Point* p[3] = {&a, &b, &c};
    double edge[3];
    for (int e = 0; e < 3; ++e) {
        const Point& u = *p[e];
        const Point& v = *p[(e + 1) % 3];
        edge[e] = std::sqrt((u[0] - v[0]) * (u[0] - v[0]) + (u[1] - v[1]) * (u[1] - v[1]) + (u[2] - v[2]) * (u[2] - v[2]));
    }
    const int e = int(std::max_element(edge, edge + 3) - edge);
    if (!(edge[e] > spacing)) return;
    const Point& u = *p[e];
    const Point& v = *p[(e + 1) % 3];
    const Point& w = *p[(e + 2) % 3];
    const Point m{(u[0] + v[0]) / 2, (u[1] + v[1]) / 2, (u[2] + v[2]) / 2};
    visit(m);
    forEachSample(u, m, w, spacing, visit, false);
    forEachSample(m, v, w, spacing, visit, false);
}

// The largest distance from `from` to `to` over the samples of every triangle of `from`: a lower
// bound of the true largest distance, which exceeds it by at most `spacing`.
inline double largestDistance(const QUVA::TriangleSurface& from, const QUVA::NearestTriangle& to, double spacing) {
    double m = 0;
    for (const auto& t : from.triangles) {
        Point c[3];
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) c[i][k] = from.positions[t[i]][k];
        forEachSample(c[0], c[1], c[2], spacing, [&](const Point& p) { m = std::max(m, to.distance(p.data())); });
    }
    return m;
}

// The tiles a viewer draws when it shows every part of the model at `depth`, or at its leaf where
// it ends above: the content tiles at that depth and the leaves above it.
inline std::vector<int> levelCut(const TilesetGeometry& g, int depth) {
    std::vector<int> out;
    for (size_t t = 0; t < g.tiles.size(); ++t)
        if (g.tiles[t].depth == depth || (g.tiles[t].depth < depth && g.tiles[t].children.empty()))
            out.push_back(int(t));
    return out;
}

// How far tile t's content lies from the source, both ways, at points at most `spacing` apart.
struct TileDeviation {
    // From its triangles to the whole source, and from the leaves below it (its part of the
    // source, as the finest level holds it) to its level's surface: what a viewer showing that
    // level gets wrong there. A clipped triangle may reach past its cell, so the leaves below can
    // hold a little of a neighbour's part, which the neighbour shows.
    double level = 0;
    // The same with the leaves below measured to its own triangles only: at least `level`.
    double own = 0;
};

// `levelSurface`: the level cut at the tile's depth (levelCut), indexed.
inline TileDeviation tileDeviation(const TilesetGeometry& g, int t, const QUVA::NearestTriangle& source,
                                   const QUVA::NearestTriangle& levelSurface, double spacing) {
    const QUVA::TriangleSurface& tile = g.tiles[size_t(t)].surface;
    const QUVA::NearestTriangle tileIndex(tile.positions, tile.triangles);
    const QUVA::TriangleSurface below = merged(g, leavesUnder(g, t));
    const double toSource = largestDistance(tile, source, spacing);
    TileDeviation d;
    d.level = std::max(toSource, largestDistance(below, levelSurface, spacing));
    d.own = std::max(toSource, largestDistance(below, tileIndex, spacing));
    return d;
}

// The level cuts of every depth, each as one surface with its index.
struct LevelSurfaces {
    explicit LevelSurfaces(const TilesetGeometry& g) {
        int deepest = -1;
        for (const TileGeometry& t : g.tiles) deepest = std::max(deepest, t.depth);
        surfaces.reserve(size_t(deepest + 1));
        for (int d = 0; d <= deepest; ++d) surfaces.push_back(merged(g, levelCut(g, d)));
        for (const auto& s : surfaces) indexes.emplace_back(s.positions, s.triangles);
    }
    std::vector<QUVA::TriangleSurface> surfaces;
    std::vector<QUVA::NearestTriangle> indexes;
};

}  // namespace outtest
