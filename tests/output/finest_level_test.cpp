// Whole conversions of small models: the finest level holds the source itself, triangles and
// texels, and a model too small to be tiled says so.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output_test_support.h"
#include "terrain_fixture.h"
#include "tileset_geometry.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class FinestLevel : public outtest::ProgramTest {
protected:
    // Converts one OBJ; returns standard output and the log.
    std::string convert(const fs::path& obj) {
        json task;
        task["inputs"] = json::array(
            {json{{"file", obj.string()}, {"srs", "ENU:39.90691,116.39123"}, {"splitUnit", "octree"}}});
        task["output"] = {{"path", (dir / "out").string()}};
        task["threadnum"] = 2;
        std::ofstream(dir / "task.json") << task.dump();
        fs::create_directories(dir / "log");
        const std::string out = outtest::capture(
            outtest::quote(DAVEDUDO_BINARY) + " --task=" + outtest::quote((dir / "task.json").string()) +
            " --taskserver=tcp://127.0.0.1:1 --log_dir=" + outtest::quote((dir / "log").string()) + " 2>/dev/null");
        std::string log;
        for (const auto& e : fs::directory_iterator(dir / "log"))
            if (e.path().filename().string().find(".INFO.") != std::string::npos) log += outtest::readFile(e.path());
        return out + log;
    }
};

TEST_F(FinestLevel, ASmallTexturedModelEndsInItsSourceWithTheWholeTexture) {
    // 7.2 m square, 288 triangles, one 512 x 512 texture over all of it: one cell, too small to split.
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 12;
    spec.cell = 0.6;
    spec.materials = 1;
    spec.textureSize = 512;
    spec.amplitude = 0.8;
    const fs::path obj = outtest::writeTerrain(dir / "in", "small", spec);
    const std::string out = convert(obj);
    ASSERT_EQ(out.find("\"error\""), std::string::npos) << out;

    const outtest::TilesetGeometry g = outtest::readTilesetGeometry(dir / "out" / "tileset.json");
    const std::vector<int> leaves = outtest::leavesUnder(g, -1);
    ASSERT_FALSE(leaves.empty());
    size_t leafTriangles = 0;
    double widest = 0;
    for (int t : leaves) {
        const outtest::TileGeometry& leaf = g.tiles[size_t(t)];
        EXPECT_EQ(leaf.geometricError, 0) << leaf.uri;
        leafTriangles += leaf.surface.triangles.size();
        for (const auto& span : leaf.texelSpans) widest = std::max({widest, span[0], span[1]});
    }
    // Every triangle, and the texture at the source's 512 texels (not scaled down for a coarse level).
    EXPECT_EQ(leafTriangles, 2u * 12 * 12);
    EXPECT_GE(widest, 511);
}

TEST_F(FinestLevel, AModelBelowMinGeometricErrorIsSkippedWithItsSize) {
    // A 1 cm square of two triangles: its largest triangle radius is below the default 0.01.
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 1;
    spec.cell = 0.01;
    spec.materials = 1;
    spec.textureSize = 8;
    spec.amplitude = 0;
    const std::string out = convert(outtest::writeTerrain(dir / "in", "tiny", spec));
    EXPECT_NE(out.find("skipped: the model is 0.01 x 0.01 x 0 units"), std::string::npos) << out;
    EXPECT_NE(out.find("is below minGeometricError 0.01"), std::string::npos) << out;
}

}  // namespace
