#pragma once
// Tileset JSON files (tileset.json and the "kiv_a_"/"kiv_b_" sub-tilesets) and the move of a
// large subtree into a sub-tileset.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tiling/ParallelFor.h"

namespace QUVA {

// The "generatetool" text of every tileset file.
extern const char* const kGenerateTool;

// Writes {"asset", "geometricError", "root"} compact plus one line end, through a temporary file
// that takes the name once complete (writeWholeFile): a link of that name is replaced, and a
// write that fails or is killed leaves what was there before. False when the file cannot be made
// or fully written. Logs nothing.
// The written tree has its content-less tiles' errors raised (raiseContentlessErrors), and the
// top-level "geometricError" is the root's, but no smaller than the root box's diagonal.
bool writeTilesetFile(const std::string& path, const nlohmann::json& root);
// The same for a tree that is raised where it stands and put back as it was afterwards, its large
// arrays written on the threads of parallelFor when given (the text does not depend on them).
bool writeTilesetFile(const std::string& path, nlohmann::json& root, const ParallelFor& parallelFor);

// Length of the longest diagonal of a tile's "boundingVolume" "box"; 0 when it has none.
double tileBoxDiagonal(const nlohmann::json& tile);

// Viewers draw nothing for a tile without content and refine it only while its error is large on
// screen, so such a tile's "geometricError" becomes at least its box diagonal and its children's
// errors (deepest first). Below the root it stays within its parent's error, so no child's error
// exceeds its parent's. Tiles with content keep their errors; the root is not capped.
void raiseContentlessErrors(nlohmann::json& root);

// Removes the tileset files an earlier run left in the output folder: tileset.json,
// scenetree.json and the "kiv_a_*.json"/"kiv_b_*.json" sub-tilesets, regular files only. Tile
// files and anything else stay. Logs each file it cannot remove.
void removeTilesetFiles(const std::string& dir);

// Number of tile objects in a tile tree (a referencing tile counts 1).
int countTileNodes(const nlohmann::json& tile);

// Writes `tile` as the sub-tileset dir/name and returns the referencing tile that takes its
// place; returns `tile` unchanged when the file cannot be written. parallelFor, when given, writes
// the file's text and lets go of the subtree on its threads.
nlohmann::json makeExternalTileset(const std::string& dir, const std::string& name, nlohmann::json tile,
                                   const ParallelFor& parallelFor = {});

}  // namespace QUVA
