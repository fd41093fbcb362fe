#pragma once
// Tileset JSON files (tileset.json and the "kiv_a_"/"kiv_b_" sub-tilesets) and the move of a
// large subtree into a sub-tileset.

#include <string>

#include <nlohmann/json.hpp>

namespace QUVA {

// The "generatetool" text of every tileset file.
extern const char* const kGenerateTool;

// Writes {"asset", "geometricError", "root"} compact plus one line end. False, and no file
// left behind, when the file cannot be opened or fully written. Logs nothing.
bool writeTilesetFile(const std::string& path, const nlohmann::json& root);

// Removes the tileset files an earlier run left in the output folder: tileset.json,
// scenetree.json and the "kiv_a_*.json"/"kiv_b_*.json" sub-tilesets, regular files only. Tile
// files and anything else stay. Logs each file it cannot remove.
void removeTilesetFiles(const std::string& dir);

// Number of tile objects in a tile tree (a referencing tile counts 1).
int countTileNodes(const nlohmann::json& tile);

// Writes `tile` as the sub-tileset dir/name and returns the referencing tile that takes its
// place; returns `tile` unchanged when the file cannot be written.
nlohmann::json makeExternalTileset(const std::string& dir, const std::string& name,
                                   nlohmann::json tile);

}  // namespace QUVA
