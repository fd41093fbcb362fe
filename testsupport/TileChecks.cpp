/*
 * Runs the external tile checks by building a shell command that calls node on the runner script,
 * quoting every argument, and reading its output through popen. runTilesetChecks merges standard
 * error into the captured text. validateFiles keeps only standard output and parses it as a JSON
 * array with one entry per file. The checks directory is read from the environment each time a
 * command is built.
 */
#include "testsupport/TileChecks.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

const std::string kRunner = std::string(DAVEDUDO_SOURCE_DIR) + "/scripts/check-tiles.mjs";

// A shell word holding s as it is.
std::string quote(const std::string& s) {
    std::string q = "'";
    // Each single quote closes the quoted word, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

CommandResult capture(const std::string& command) {
    CommandResult r;
    // pclose closes the pipe if the function leaves early. The pipe is released before the
    // explicit pclose so it is closed only once.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return r;
    std::array<char, 4096> chunk;
    size_t got;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) r.output.append(chunk.data(), got);
    const int status = pclose(pipe.release());
    // The status is -1 when popen failed or the child did not exit normally, for example when it
    // was killed by a signal.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string runnerCommand() {
    // With no directory set, the runner gets an empty --checks= argument.
    return "node " + quote(kRunner) + " --checks=" + quote(tileChecksDir() ? tileChecksDir() : "");
}

}  // namespace

const char* tileChecksDir() {
    const char* dir = std::getenv("TILE_CHECKS_DIR");
    return dir && *dir ? dir : nullptr;
}

bool tileChecksRequired() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

CommandResult runTilesetChecks(const std::filesystem::path& tileset, TileContent content) {
    const char* tiles = content == TileContent::All ? " --content" : content == TileContent::Sample ? " --sample" : "";
    return capture(runnerCommand() + " " + quote(tileset.string()) + " --require-box --max=0" + tiles + " 2>&1");
}

nlohmann::json validateFiles(const std::vector<std::string>& files, CommandResult* run) {
    std::string command = runnerCommand() + " --files";
    for (const std::string& f : files) command += " " + quote(f);
    // Standard error stays the test's own: only the JSON comes through the pipe.
    CommandResult r = capture(command);
    // Parsing without exceptions turns invalid JSON into a discarded value instead of throwing.
    nlohmann::json reports = nlohmann::json::parse(r.output, nullptr, false);
    if (run) *run = std::move(r);
    if (reports.is_discarded() || !reports.is_array() || reports.size() != files.size()) return nullptr;
    return reports;
}

}  // namespace testsupport
