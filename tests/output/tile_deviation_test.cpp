// Whole conversions of a thin model (legs, poles) and a terrain, read back as geometry: every tile
// with children declares a geometric error no smaller than how far its triangles lie from the source
// surface, both ways, and not much larger; children declare no more than their parent; and the leaves
// hold the source itself.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "input/AssimpInput.h"
#include "output_test_support.h"
#include "terrain_fixture.h"
#include "thin_model_fixture.h"
#include "tileset_geometry.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kSrs = "ENU:39.90691,116.39123";

// Positions and triangles of an OBJ file ("v" and "f" lines, triangles only).
outtest::ThinModel readObj(const fs::path& file) {
    outtest::ThinModel m;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string key;
        s >> key;
        if (key == "v") {
            std::array<double, 3> p{};
            s >> p[0] >> p[1] >> p[2];
            m.positions.push_back(p);
        } else if (key == "f") {
            std::array<int, 3> t{};
            for (int& c : t) {
                std::string corner;
                s >> corner;
                c = std::stoi(corner) - 1;
            }
            m.triangles.push_back(t);
        }
    }
    return m;
}

// The source placed on the globe as the conversion places it, less the tileset's origin.
QUVA::TriangleSurface placedSource(const outtest::ThinModel& model, const outtest::Point& origin) {
    QUVA::AssimpInput input;
    input.initSrs(json{{"srs", kSrs}});
    QUVA::TriangleSurface s;
    for (const auto& p : model.positions) {
        const osg::Vec3d w = input.toEcef(osg::Vec3d(p[0], p[1], p[2]));
        s.positions.push_back({float(w.x() - origin[0]), float(w.y() - origin[1]), float(w.z() - origin[2])});
    }
    for (const auto& t : model.triangles) s.triangles.push_back({uint32_t(t[0]), uint32_t(t[1]), uint32_t(t[2])});
    return s;
}

// Diagonal of the box of a surface's points along the Earth-centred axes.
double earthCentredDiagonal(const QUVA::TriangleSurface& s) {
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const auto& p : s.positions)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], double(p[k]));
            hi[k] = std::max(hi[k], double(p[k]));
        }
    return std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                     (hi[2] - lo[2]) * (hi[2] - lo[2]));
}

struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> write;  // writes the model, returns the OBJ path
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TileDeviation : public outtest::ProgramTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TileDeviation, DeclaredErrorsHoldTheContentsDeviation) {
    const Case& tc = GetParam();
    const fs::path obj = tc.write(dir / "model");
    json task;
    task["inputs"] = json::array({json{{"file", obj.string()}, {"srs", kSrs}, {"splitUnit", "octree"}}});
    task["output"] = {{"path", (dir / "out").string()}};
    task["threadnum"] = 2;
    std::ofstream(dir / "task.json") << task.dump();
    const std::string out = outtest::capture(outtest::quote(DAVEDUDO_BINARY) + " --task=" +
                                             outtest::quote((dir / "task.json").string()) +
                                             " --taskserver=tcp://127.0.0.1:1 --log_dir=" + outtest::quote(dir.string()) +
                                             " 2>/dev/null");
    ASSERT_EQ(out.find("\"error\""), std::string::npos) << out;

    const outtest::TilesetGeometry g = outtest::readTilesetGeometry(dir / "out" / "tileset.json");
    ASSERT_GT(g.tiles.size(), 2u);
    const QUVA::TriangleSurface source = placedSource(readObj(obj), g.origin);
    const QUVA::NearestTriangle sourceIndex(source.positions, source.triangles);

    // 1. The leaves are the source: every point of either lies on the other, every leaf error is 0.
    const std::vector<int> leaves = outtest::leavesUnder(g, -1);
    const QUVA::TriangleSurface leafSurface = outtest::merged(g, leaves);
    const QUVA::NearestTriangle leafIndex(leafSurface.positions, leafSurface.triangles);
    EXPECT_LT(outtest::largestDistance(source, leafIndex, 0.5), 2e-3);
    EXPECT_LT(outtest::largestDistance(leafSurface, sourceIndex, 0.5), 2e-3);
    EXPECT_GE(leafSurface.triangles.size(), source.triangles.size());
    for (int t : leaves) EXPECT_EQ(g.tiles[size_t(t)].geometricError, 0) << g.tiles[size_t(t)].uri;

    // 2. Every tile with children: measured <= declared <= max(2 x measured, diagonal / 72), and
    // its children declare no more. The top tile's error is at least the diagonal / 72 of its
    // Earth-centred box too, where the tileset places it.
    // Every tile of the top two levels, and a few of each deeper level (the samples of one tile
    // are as many at every level).
    std::string report = std::string(tc.name) + ":";
    const outtest::LevelSurfaces cuts(g);
    std::map<int, int> seen;
    for (size_t t = 0; t < g.tiles.size(); ++t) {
        const outtest::TileGeometry& tile = g.tiles[t];
        if (tile.children.empty() || (tile.depth > 1 && seen[tile.depth]++ >= 3)) continue;
        double floor = tile.boxDiagonal / 72;
        if (tile.parent < 0) floor = std::max(floor, earthCentredDiagonal(outtest::merged(g, leaves)) / 72);
        const double spacing = floor / 3;
        const outtest::TileDeviation measured =
            outtest::tileDeviation(g, int(t), sourceIndex, cuts.indexes[size_t(tile.depth)], spacing);
        SCOPED_TRACE(tile.uri + " declares " + std::to_string(tile.geometricError) + ", measured " +
                     std::to_string(measured.level) + " (" + std::to_string(measured.own) + " to its own triangles)" +
                     ", diagonal / 72 " + std::to_string(floor));
        EXPECT_GE(tile.geometricError, measured.level);
        EXPECT_LE(tile.geometricError, std::max(floor, 2 * (measured.own + spacing)) * (1 + 1e-9));
        for (int c : tile.children) EXPECT_LE(g.tiles[size_t(c)].geometricError, tile.geometricError);
        if (tile.depth == 0) report += " top declares " + std::to_string(tile.geometricError) + ", measured " +
                                       std::to_string(measured.level);
    }
    RecordProperty("errors", report);
    std::printf("%s\n", report.c_str());
}

fs::path writeThin(const fs::path& dir) { return outtest::writeThinModel(dir, outtest::thinModel()); }

fs::path writeTerrain(const fs::path& dir) {
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 30;
    spec.cell = 4;
    spec.amplitude = 10;
    return outtest::writeTerrain(dir, "terrain", spec);
}

INSTANTIATE_TEST_SUITE_P(Models, TileDeviation,
                         ::testing::Values(Case{"thin", writeThin}, Case{"terrain", writeTerrain}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
