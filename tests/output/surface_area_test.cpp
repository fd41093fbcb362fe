// Whole conversions without simplification keep the model's surface at every level of the tile
// tree: the triangle area of each level's tiles, and of the leaves, against the source's.

#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output_test_support.h"
#include "terrain_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using P = std::array<double, 3>;

struct Triangle {
    P p[3];
    std::array<double, 2> uv[3];
};

double area(const P& a, const P& b, const P& c) {
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double x = u[1] * v[2] - u[2] * v[1], y = u[2] * v[0] - u[0] * v[2], z = u[0] * v[1] - u[1] * v[0];
    return 0.5 * std::sqrt(x * x + y * y + z * z);
}

// Writes the triangles as one textured OBJ (each triangle with its own corners, so the triangles of
// one quad share an edge only where the caller repeats positions and coordinates); returns the
// source area.
double writeModel(const fs::path& dir, const std::vector<Triangle>& triangles) {
    outtest::writeTexture(dir / "ground.png", 64, 1);
    std::ofstream(dir / "model.mtl") << "newmtl ground\nKd 1 1 1\nmap_Kd ground.png\n";
    std::ofstream obj(dir / "model.obj");
    obj << "mtllib model.mtl\nusemtl ground\n";
    char line[200];
    double total = 0;
    long n = 0;
    for (const Triangle& t : triangles) {
        for (int k = 0; k < 3; ++k) {
            std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\nvt %.6f %.6f\n", t.p[k][0], t.p[k][1], t.p[k][2],
                          t.uv[k][0], t.uv[k][1]);
            obj << line;
        }
        obj << "f " << n + 1 << "/" << n + 1 << " " << n + 2 << "/" << n + 2 << " " << n + 3 << "/" << n + 3 << "\n";
        n += 3;
        total += area(t.p[0], t.p[1], t.p[2]);
    }
    return total;
}

using outtest::quote;

int runTask(const fs::path& dir, const json& task) {
    std::ofstream(dir / "task.json") << task.dump(2);
    fs::create_directories(dir / "log");
    const std::string cmd = quote(DAVEDUDO_BINARY) + " --task=" + quote((dir / "task.json").string()) +
                            " --taskserver=tcp://127.0.0.1:1 --log_dir=" + quote((dir / "log").string()) +
                            " >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Triangle area of one b3dm tile (plain glTF, no draco), in the tile's own frame: rigid frames keep areas.
double tileArea(const fs::path& file) {
    const std::string b = outtest::readFile(file);
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    if (b.size() < 28 || b.compare(0, 4, "b3dm") != 0) return -1;
    const size_t glb = 28 + size_t(u32(12)) + u32(16) + u32(20) + u32(24);
    const size_t jsonLength = u32(glb + 12);
    const json j = json::parse(b.substr(glb + 20, jsonLength));
    const size_t bin = glb + 20 + jsonLength + 8;
    auto view = [&](int accessor, size_t& count, size_t& stride, int& type) {
        const json& a = j["accessors"][accessor];
        const json& v = j["bufferViews"][a["bufferView"].get<int>()];
        count = a["count"];
        type = a["componentType"];
        stride = v.value("byteStride", 0);
        return bin + v.value("byteOffset", size_t(0)) + a.value("byteOffset", size_t(0));
    };
    double total = 0;
    for (const json& mesh : j["meshes"])
        for (const json& prim : mesh["primitives"]) {
            if (prim.contains("extensions")) return -1;  // draco
            size_t n = 0, stride = 0, count = 0, istride = 0;
            int type = 0, itype = 0;
            const size_t pos = view(prim["attributes"]["POSITION"], n, stride, type);
            if (stride == 0) stride = 12;
            const size_t idx = view(prim["indices"], count, istride, itype);
            auto index = [&](size_t k) -> size_t {
                if (itype == 5125) return u32(idx + 4 * k);
                uint16_t v = 0;
                std::memcpy(&v, b.data() + idx + 2 * k, 2);
                return v;
            };
            auto position = [&](size_t i) {
                float f[3];
                std::memcpy(f, b.data() + pos + i * stride, 12);
                return P{f[0], f[1], f[2]};
            };
            for (size_t k = 0; k + 2 < count; k += 3)
                total += area(position(index(k)), position(index(k + 1)), position(index(k + 2)));
        }
    return total;
}

struct LevelAreas {
    std::map<int, double> levels;  // by depth counted in tiles with content
    std::map<int, double> leaves;  // content tiles without children, by depth
};

LevelAreas areasOf(const fs::path& tilesetFile) {
    LevelAreas out;
    std::function<void(const json&, int, const fs::path&)> walk = [&](const json& tile, int depth, const fs::path& folder) {
        const bool hasChildren = tile.contains("children") && !tile["children"].empty();
        if (tile.contains("content")) {
            const std::string uri = tile["content"]["uri"];
            if (uri.size() > 5 && uri.substr(uri.size() - 5) == ".json") {
                const fs::path sub = folder / uri;
                walk(outtest::readJson(sub)["root"], depth, sub.parent_path());
            } else {
                const double a = tileArea(folder / uri);
                EXPECT_GE(a, 0) << uri;
                out.levels[depth] += a;
                if (!hasChildren) out.leaves[depth] += a;
            }
            ++depth;
        }
        if (hasChildren)
            for (const json& c : tile["children"]) walk(c, depth, folder);
    };
    walk(outtest::readJson(tilesetFile)["root"], 0, tilesetFile.parent_path());
    return out;
}

// A ground of 400 x 200 m in a few big triangles, so every cell of the column grid lies under
// triangles whose corners are far away; coordinates repeat every 50 m.
std::vector<Triangle> bigTriangles() {
    const P corner[4] = {{0, 0, 0}, {400, 0, 6}, {400, 200, 2}, {0, 200, -3}};
    const P centre{200, 100, 10};
    std::vector<Triangle> out;
    for (int k = 0; k < 4; ++k) {
        const P& a = corner[k];
        const P& b = corner[(k + 1) % 4];
        Triangle t{{a, b, centre}, {}};
        for (int c = 0; c < 3; ++c) t.uv[c] = {t.p[c][0] / 50, t.p[c][1] / 50};
        out.push_back(t);
    }
    return out;
}

// Many small separate pieces over 300 x 300 m: quads of a few metres in random places and turns,
// most inside one cell, some across cell borders, plus long thin slivers across several cells.
std::vector<Triangle> smallPieces() {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> where(0, 300), size(1, 6), turn(0, 6.283), height(0, 8);
    std::vector<Triangle> out;
    for (int q = 0; q < 1500; ++q) {
        const double x = where(random), y = where(random), s = size(random), a = turn(random), z = height(random);
        const double c = std::cos(a) * s, d = std::sin(a) * s;
        const P p[4] = {{x, y, z}, {x + c, y + d, z}, {x + c - d, y + d + c, z + 0.5}, {x - d, y + c, z + 0.5}};
        const std::array<double, 2> uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        out.push_back({{p[0], p[1], p[2]}, {uv[0], uv[1], uv[2]}});
        out.push_back({{p[0], p[2], p[3]}, {uv[0], uv[2], uv[3]}});
    }
    for (int s = 0; s < 40; ++s) {
        const double x = where(random), y = where(random), z = height(random);
        out.push_back({{{x, y, z}, {300 - x, 300 - y, z}, {300 - x + 0.5, 300 - y + 0.3, z + 0.2}},
                       {{{0.1, 0.1}}, {{0.9, 0.1}}, {{0.9, 0.2}}}});
    }
    return out;
}

}  // namespace

TEST(SurfaceArea, EveryLevelHoldsTheModelsSurface) {
    struct Case {
        const char* name;
        std::function<std::vector<Triangle>()> model;
        int deepest;  // the deepest level the fixture must reach
    };
    const std::vector<Case> cases = {
        {"big triangles over columns", bigTriangles, 2},
        {"many small pieces", smallPieces, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = outtest::scratchDir(std::string("_") + (c.name[0] == 'b' ? "big" : "small"));
        const double source = writeModel(dir, c.model());
        json task;
        task["inputs"] = json::array({json{{"file", (dir / "model.obj").string()},
                                           {"srs", "ENU:39.90691,116.39123"},
                                           {"splitUnit", "octree"},
                                           {"simplifyMesh", "none"}}});
        task["output"] = {{"path", (dir / "out").string()}};
        task["threadnum"] = 2;
        ASSERT_EQ(runTask(dir, task), 0);
        const LevelAreas got = areasOf(dir / "out" / "tileset.json");
        ASSERT_FALSE(got.levels.empty());
        EXPECT_GE(got.levels.rbegin()->first, c.deepest);

        // The surface shown at level L: its tiles and the leaves above it. Each holds at least
        // 99.5 % of the source; clipped triangles kept whole within 2 % of a cell plane add overlap.
        double shallowLeaves = 0, leaves = 0;
        std::string report = std::string(c.name) + ":";
        for (const auto& [depth, a] : got.levels) {
            const double shown = a + shallowLeaves;
            EXPECT_GE(shown / source, 0.995) << "level " << depth;
            EXPECT_LT(shown / source, 1.5) << "level " << depth;
            report += " level " + std::to_string(depth) + " " + std::to_string(shown / source);
            const auto leaf = got.leaves.find(depth);
            if (leaf != got.leaves.end()) shallowLeaves += leaf->second;
        }
        for (const auto& [depth, a] : got.leaves) leaves += a;
        EXPECT_GE(leaves / source, 0.995);
        report += " leaves " + std::to_string(leaves / source);
        RecordProperty(c.name[0] == 'b' ? "bigTriangles" : "smallPieces", report);
        std::printf("%s\n", report.c_str());
    }
}
