// Draco-compressed conversions of the bundled sample, of a nearly flat model in a projected
// reference (EPSG:4547) and of the assimp spider, handed to the external tile checks
// (tile_checks_test.cpp), which decode each stream and hold the decoded positions against the
// accessors' bounds.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output_test_support.h"
#include "terrain_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using outtest::quote;

// Runs a command; its exit status and, in `out`, what it wrote on both streams.
int run(const std::string& command, std::string* out = nullptr) {
    int status = -1;
    std::string text = outtest::capture(command + " 2>&1", &status);
    if (out) *out = std::move(text);
    return status;
}

struct Case {
    const char* name;
    // The input entry of the task, its files written below the given folder; null to skip.
    std::function<json(const fs::path&)> input;
    // The tiles the validator reads: the flat model's tiles each quantise their own height range.
    tilechecks::TileContent checked;
};

}  // namespace

TEST(DracoEndToEnd, ModelsConvertWithEveryMeshEncoded) {
    const Case cases[] = {
        {"sample",
         [](const fs::path&) {
             const fs::path src = DAVEDUDO_SOURCE_DIR;
             json task = outtest::readJson(src / "samples" / "building-task.json");
             json input = task["inputs"][0];
             input["file"] = (src / input["file"].get<std::string>()).string();
             return input;
         },
         tilechecks::TileContent::All},
        // 180 m square, heights within 6 cm: the quantisation step follows the width, so it
        // is coarse against the height range of a tile.
        {"nearly flat EPSG:4547",
         [](const fs::path& dir) {
             outtest::TerrainSpec spec;
             spec.nx = spec.ny = 60;
             spec.cell = 3.0;
             spec.materials = 1;
             spec.amplitude = 0.03;
             const fs::path obj = outtest::writeTerrain(dir / "in", "flat", spec);
             return json{{"file", obj.string()},
                         {"srs", "EPSG:4547"},
                         {"srsorigin", "500000,3380000,0"},
                         {"splitUnit", "octree"}};
         },
         tilechecks::TileContent::All},
        {"spider",
         [](const fs::path&) {
             const fs::path spider = "/usr/share/assimp/models/OBJ/spider.obj";
             if (!fs::exists(spider)) return json();
             return json{{"file", spider.string()}, {"srs", "ENU:30.5,114.3"}, {"splitUnit", "octree"}};
         },
         tilechecks::TileContent::Sample},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tag = c.name;
        for (char& ch : tag)
            if (ch == ' ' || ch == ':') ch = '_';
        const fs::path dir = outtest::scratchDir(tag);
        const json input = c.input(dir);
        if (input.is_null()) {
            std::printf("%s: input not installed, skipped\n", c.name);
            continue;
        }
        json task;
        task["inputs"] = json::array({input});
        task["output"] = {{"path", (dir / "out").string()}};
        task["threadnum"] = 4;
        task["dracoCompression"] = true;
        std::ofstream(dir / "task.json") << task.dump(2);
        fs::create_directories(dir / "log");
        std::string out;
        ASSERT_EQ(run(quote(DAVEDUDO_BINARY) + " --task=" + quote((dir / "task.json").string()) +
                          " --log_dir=" + quote((dir / "log").string()),
                      &out),
                  0)
            << out;
        EXPECT_EQ(out.find("Error: Encode mesh."), std::string::npos) << out;
        size_t tiles = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
            tiles += e.path().extension() == ".b3dm";
        EXPECT_GT(tiles, 0u);
        tilechecks::handOverTileset(dir / "out" / "tileset.json", c.checked);
    }
}
