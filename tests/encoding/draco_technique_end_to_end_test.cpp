// The bundled sample converted with draco compression and the built-in shaders: the tileset and
// every tile are handed to the external checks (EncodingTileChecks).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tile_checks_support.h"
#include "tile_files.h"

TEST(DracoTechniqueEndToEnd, SampleConvertsAndPassesTheChecks) {
    for (const bool nolight : {false, true}) {
        SCOPED_TRACE(nolight ? "unlit" : "lit");
        const auto dir = tilechecks::scratchRoot() / (nolight ? "draco-technique-unlit" : "draco-technique-lit");
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "out");
        nlohmann::json task = nlohmann::json::parse(
            std::ifstream(std::filesystem::path(DAVEDUDO_SOURCE_DIR) / "samples" / "building-task.json"));
        task["inputs"][0]["file"] =
            (std::filesystem::path(DAVEDUDO_SOURCE_DIR) / task["inputs"][0]["file"].get<std::string>()).string();
        task["inputs"][0]["customShader"] = true;
        task["inputs"][0]["nolight"] = nolight;
        task["output"]["path"] = (dir / "out").string();
        task["dracoCompression"] = true;
        std::ofstream(dir / "task.json") << task.dump(2);

        const std::string run = std::string("'") + DAVEDUDO_BINARY + "' --task='" + (dir / "task.json").string() +
                                "' --log_dir='" + dir.string() + "' > '" + (dir / "stdout.txt").string() + "' 2> '" +
                                (dir / "stderr.txt").string() + "'";
        ASSERT_EQ(std::system(run.c_str()), 0);
        ASSERT_TRUE(std::filesystem::exists(dir / "out" / "tileset.json"));
        std::ifstream err(dir / "stderr.txt");
        const std::string errText((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        EXPECT_EQ(errText.find("Error: Encode mesh."), std::string::npos);

        std::vector<std::string> tiles;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "out"))
            if (entry.path().extension() == ".b3dm") tiles.push_back(entry.path().string());
        EXPECT_FALSE(tiles.empty());
        // The tiles go to the validator one by one (the technique extension is required, which the
        // tileset check's own content pass cannot read); the tree to the tree checks.
        for (const std::string& tile : tiles) tiletest::expectValidTile(tile, true);
        tilechecks::handOverTileset(dir / "out" / "tileset.json", tilechecks::TileContent::None);
    }
}
