// The external validator on every tile and tileset that the other tests of this program hand over:
// they run again in a child process that lists them, and the tiles go through one validator process.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tile_checks_support.h"
#include "tile_files.h"

TEST(EncodingTileChecks, TilesOfTheOtherTestsPassTheValidator) {
    if (!tilechecks::checksAvailable()) GTEST_SKIP() << "TILE_CHECKS_DIR is not set";
    std::vector<nlohmann::json> tiles;
    for (const nlohmann::json& entry : tilechecks::rerunAndList("-*TileChecks.*")) {
        if (entry["kind"] == "tile") {
            tiles.push_back(entry);
        } else {
            SCOPED_TRACE(entry["path"].get<std::string>());
            tilechecks::expectTilesetPasses(entry);
        }
    }
    EXPECT_FALSE(tiles.empty());
    tiletest::expectValidTiles(tiles);
}
