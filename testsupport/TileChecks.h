#pragma once
// The external tile checks (tile-checks of the shared tools, installed by scripts/install-tile-checks.sh
// and named by TILE_CHECKS_DIR), run through scripts/check-tiles.mjs: a tileset with its tiles, or a
// list of tile files, each in one Node process that loads the validators once.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace testsupport {

// The installed checks named by TILE_CHECKS_DIR; null when it is unset or empty.
const char* tileChecksDir();

// True under CI (CI=true): a test that needs the checks fails without them instead of being skipped.
bool tileChecksRequired();

// The tiles of a tileset that the validator reads after the tree checks.
enum class TileContent {
    All,     // every tile
    Sample,  // one branch with the siblings along it, the first tile of each depth and of each tileset file
    None,    // none: the tree checks only
};

struct CommandResult {
    int status = -1;     // exit status; -1 when the command did not run or did not exit
    std::string output;  // what it printed
};

// The tree checks (boxes required) and the validator on the chosen tiles. Status 0: all passed; the
// output is the report to show when not.
CommandResult runTilesetChecks(const std::filesystem::path& tileset, TileContent content);

// validate-b3dm.mjs --json on each file: an array of {file, exitCode, report, output} in the order of
// `files` (report: the script's JSON, null when it printed none; output: its text then), or null
// when the runner failed as a whole (its status and text in `run`).
nlohmann::json validateFiles(const std::vector<std::string>& files, CommandResult* run = nullptr);

}  // namespace testsupport
