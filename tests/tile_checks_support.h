#pragma once
// The external tile checks in the test programs. A test that writes a tileset or a tile hands it over
// (handOver); the checks never run inside that test, which runs in every pass, sanitizers included.
// A test of a suite whose name ends in "TileChecks" (CTest label "tile-checks", plain pass only)
// runs tests of its own program again in a child process that lists what they hand over, then runs
// the checks on the list, each kind of file in one Node process (testsupport/TileChecks.h).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/TileChecks.h"

namespace tilechecks {

using testsupport::TileContent;

// Where the tests write: below the build's scratch folder, or, in a listing run, below the folder of
// the test that started it (so that a test and its rerun never share files).
inline std::filesystem::path scratchRoot() {
    const char* listing = std::getenv("DAVEDUDO_TEST_SCRATCH");
    return listing && *listing ? std::filesystem::path(listing) : std::filesystem::path(DAVEDUDO_TEST_TMP);
}

// In a listing run, appends one line to the list. Safe from several threads.
inline void handOverEntry(const nlohmann::json& entry) {
    const char* list = std::getenv("DAVEDUDO_TILE_CHECK_LIST");
    if (!list || !*list) return;
    static std::mutex listMutex;
    const std::lock_guard<std::mutex> lock(listMutex);
    std::ofstream(list, std::ios::app) << entry.dump() << "\n";
}

// A written tileset, to be checked as a tree with all, a sample or none of its tiles validated.
inline void handOverTileset(const std::filesystem::path& tileset, TileContent content) {
    const char* tiles = content == TileContent::All ? "all" : content == TileContent::Sample ? "sample" : "none";
    handOverEntry({{"kind", "tileset"}, {"path", std::filesystem::absolute(tileset).string()}, {"content", tiles}});
}

// A written tile (b3dm or GLB); `techniques`: it requires "KHR_techniques_webgl".
inline void handOverTile(const std::string& path, bool techniques) {
    handOverEntry({{"kind", "tile"}, {"path", std::filesystem::absolute(path).string()}, {"techniques", techniques}});
}

// For a test that runs the checks: true when they are installed. Without them the test skips, and
// fails under CI. Its suite's name must end in "TileChecks", or the sanitizer pass would run it.
inline bool checksAvailable() {
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    const std::string mark = "TileChecks";
    EXPECT_TRUE(suite.size() >= mark.size() && suite.compare(suite.size() - mark.size(), mark.size(), mark) == 0)
        << "a test that runs the external checks belongs to a suite named *TileChecks";
    if (testsupport::tileChecksDir()) return true;
    if (testsupport::tileChecksRequired())
        ADD_FAILURE() << "TILE_CHECKS_DIR is not set: bash scripts/install-tile-checks.sh and export it";
    return false;
}

// Runs the tests of `filter` of this program again, listing what they hand over: the entries, each
// a JSON object with "kind" and "path". Expects the run to pass and to hand something over.
inline std::vector<nlohmann::json> rerunAndList(const std::string& filter) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tile-checks_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    const std::filesystem::path dir = std::filesystem::path(DAVEDUDO_TEST_TMP) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "scratch");
    const std::filesystem::path list = dir / "handed-over.jsonl";
    const auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The child writes no report of its own over the parent's (GTEST_OUTPUT).
    const std::string command = "env -u GTEST_OUTPUT DAVEDUDO_TILE_CHECK_LIST=" + quote(list.string()) +
                                " DAVEDUDO_TEST_SCRATCH=" + quote((dir / "scratch").string()) + " " + quote(self) +
                                " --gtest_brief=1 --gtest_filter=" + quote(filter) + " > " +
                                quote((dir / "run.txt").string()) + " 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream runText(dir / "run.txt");
    const std::string text((std::istreambuf_iterator<char>(runText)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << "the tests of " << filter << " failed:\n" << text;

    std::vector<nlohmann::json> entries;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
    EXPECT_FALSE(entries.empty()) << "the tests of " << filter << " handed nothing over:\n" << text;
    return entries;
}

// The external checks on a handed-over tileset entry.
inline void expectTilesetPasses(const nlohmann::json& entry) {
    const std::string tiles = entry.value("content", "all");
    const TileContent content = tiles == "all" ? TileContent::All : tiles == "sample" ? TileContent::Sample : TileContent::None;
    const testsupport::CommandResult r = testsupport::runTilesetChecks(entry["path"].get<std::string>(), content);
    EXPECT_EQ(r.status, 0) << entry["path"] << "\n" << r.output;
}

}  // namespace tilechecks
