#pragma once
// The staging folder of a level-1 tile's early children inside the output folder: its name, what
// killed runs left of it, whether the output folder can take its files, and the move into place.

#include <filesystem>
#include <string>

namespace QUVA {

// ".speculation-" PID "-" NAME, NAME the tile's path with "_" for "/" and no extension.
std::string stagingFolderName(const std::string& tileName);

// The staging folders of this tile that killed runs left in the output folder `path`, which this
// run holds.
void removeStagingLeftovers(const std::string& path, const std::string& tileName);

// Whether nothing below `folder` can stand in the way of files moved there: no link, no folder
// named like a tile or tileset file. A missing folder is clear.
bool clearForStagedFiles(const std::string& folder);

// Moves what `from` holds into the folder `to`: a folder missing there whole, into one there
// entry by entry. False at a link or a folder in the way (what was moved stays moved).
bool moveStagedFiles(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace QUVA
