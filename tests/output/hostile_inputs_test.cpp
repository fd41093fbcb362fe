// Whole tasks through the built davedudo with unlucky or hostile inputs and output folders: stray
// geometry far from the model, georeferences that cannot be placed, tile writes that fail, an empty
// output path, and a rerun into the folder of an earlier tileset. Each run is a separate process
// whose peak memory is taken from the kernel.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zmq.h>

#include "input/AssimpInput.h"
#include "input/TextureMemory.h"
#include "output/SceneOutputConfig.h"
#include "output_test_support.h"
#include "terrain_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct RunResult {
    int status = -1;
    std::string out;      // standard output
    std::string log;      // the glog INFO file (every severity)
    long peakRssKb = 0;   // of the process, as the kernel counts it
};

// `addressLimitMb`, when set, bounds the run's address space (not under AddressSanitizer, which
// reserves far more), so that a regression fails instead of taking the machine's memory.
RunResult runTask(const fs::path& dir, const json& task, const std::string& server = "tcp://127.0.0.1:1",
                  long addressLimitMb = 0) {
    const fs::path taskFile = dir / "task.json";
    const fs::path logDir = dir / "log";
    const fs::path outFile = dir / "stdout.txt";
    fs::create_directories(logDir);
    std::ofstream(taskFile) << task.dump(2);
    const std::vector<std::string> args = {DAVEDUDO_BINARY, "--task=" + taskFile.string(),
                                           "--taskserver=" + server, "--log_dir=" + logDir.string()};
    RunResult r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(null, 2);
#ifndef __SANITIZE_ADDRESS__
        if (addressLimitMb > 0) {
            const struct rlimit limit = {rlim_t(addressLimitMb) << 20, rlim_t(addressLimitMb) << 20};
            setrlimit(RLIMIT_AS, &limit);
        }
#endif
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.peakRssKb = usage.ru_maxrss;
    }
    r.out = outtest::readFile(outFile);
    for (const auto& e : fs::directory_iterator(logDir))
        if (e.path().filename().string().find(".INFO.") != std::string::npos) r.log += outtest::readFile(e.path());
    return r;
}

json input(const fs::path& file, json extra = json::object()) {
    json entry = {{"file", file.string()}, {"splitUnit", "octree"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
    return entry;
}

json taskOf(const std::vector<json>& inputs, const fs::path& out) {
    return {{"inputs", inputs}, {"output", {{"path", out.string()}}}};
}

std::string errorJson(const std::string& message) {
    return "{\n    \"error\": \"" + message + "\"\n}\n";
}

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A 100 m textured model, optionally with one more triangle at (x, y), `straySize` units across.
fs::path writeModel(const fs::path& dir, const std::string& name, const double* strayAt = nullptr,
                    double straySize = 2) {
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 50;
    const fs::path obj = outtest::writeTerrain(dir, name, spec);
    if (strayAt) {
        std::ifstream in(obj);
        std::string line;
        long vertices = 0;
        while (std::getline(in, line))
            if (line.compare(0, 2, "v ") == 0) ++vertices;
        in.close();
        std::ofstream out(obj, std::ios::app);
        char text[256];
        std::snprintf(text, sizeof text, "v %.17g %.17g 0\nv %.17g %.17g 0\nv %.17g %.17g 0\nf %ld %ld %ld\n",
                      strayAt[0], strayAt[1], strayAt[0] + straySize, strayAt[1], strayAt[0], strayAt[1] + straySize,
                      vertices + 1, vertices + 2, vertices + 3);
        out << text;
    }
    return obj;
}

// Every content URI of a tileset, external tilesets followed.
void collectUris(const fs::path& tilesetFile, std::set<std::string>& uris) {
    const json ts = outtest::readJson(tilesetFile);
    std::function<void(const json&)> walk = [&](const json& tile) {
        if (tile.contains("content")) {
            const std::string uri = tile["content"]["uri"];
            if (uri.size() > 5 && uri.substr(uri.size() - 5) == ".json") {
                collectUris(tilesetFile.parent_path() / uri, uris);
            } else {
                uris.insert(uri);
            }
        }
        if (tile.contains("children"))
            for (const auto& c : tile["children"]) walk(c);
    };
    walk(ts["root"]);
}

class HostileInputs : public outtest::ProgramTest {};

}  // namespace

// The cells of a split exist only where meshes go: one stray triangle 1,000 km away along both
// axes costs about what the model alone costs, and still gets its own tiles.
TEST_F(HostileInputs, FarTriangleCostsAboutWhatTheModelCosts) {
    const fs::path alone = writeModel(dir / "in", "alone");
    const double farAway[2] = {1e6, 1e6};
    const fs::path far = writeModel(dir / "in", "far", farAway);

    const RunResult a = runTask(dir / "alone", taskOf({input(alone)}, dir / "alone" / "out"));
    const RunResult f = runTask(dir / "far", taskOf({input(far)}, dir / "far" / "out"));
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.out.find("\"error\""), std::string::npos) << f.out;
    ASSERT_TRUE(fs::exists(dir / "far" / "out" / "tileset.json"));
    std::set<std::string> aloneUris, farUris;
    collectUris(dir / "alone" / "out" / "tileset.json", aloneUris);
    collectUris(dir / "far" / "out" / "tileset.json", farUris);
    EXPECT_GT(farUris.size(), aloneUris.size());
    EXPECT_GT(a.peakRssKb, 0);
    EXPECT_LE(f.peakRssKb, 2 * a.peakRssKb) << "model alone " << a.peakRssKb << " KB";
    tilechecks::handOverTileset(dir / "far" / "out" / "tileset.json", tilechecks::TileContent::Sample);
}

// A box too wide to number its cells fails that input only; the good input beside it still gets
// its tileset.
TEST_F(HostileInputs, InputTooWideToSplitFailsAlone) {
    const double strayAt[2] = {1e12, 0};
    const fs::path wide = writeModel(dir / "in", "wide", strayAt);
    const fs::path good = outtest::writeTerrain(dir / "in", "good", {});
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf({input(wide), input(good)}, out));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(occurrences(r.out, errorJson("writeTileset failed")), 1u) << r.out;
    EXPECT_NE(r.log.find("cell split refused for /"), std::string::npos);
    ASSERT_TRUE(fs::exists(out / "tileset.json"));
    std::set<std::string> uris;
    collectUris(out / "tileset.json", uris);
    ASSERT_FALSE(uris.empty());
    for (const std::string& uri : uris) EXPECT_EQ(uri.compare(0, 2, "1/"), 0) << uri;
    tilechecks::handOverTileset(out / "tileset.json", tilechecks::TileContent::All);
}

// Infinite origins and "ENU:" numbers fail their input's configuration; nothing of them reaches
// the tileset.
TEST_F(HostileInputs, InfiniteGeoreferenceFailsTheInput) {
    const fs::path model = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf({input(model, {{"srsorigin", "1e400,0,0"}}),
                                             input(model, {{"srs", "ENU:1e400,0"}}),
                                             input(model, {{"srs", "ENU:30,inf"}}), input(model)},
                                            out));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.out, "finish load file:"), 1u) << r.out;
    std::set<std::string> uris;
    collectUris(out / "tileset.json", uris);
    ASSERT_FALSE(uris.empty());
    for (const std::string& uri : uris) EXPECT_EQ(uri.compare(0, 2, "3/"), 0) << uri;
    const std::string text = outtest::readFile(out / "tileset.json") + outtest::readFile(out / "scenetree.json");
    EXPECT_EQ(text.find("null"), std::string::npos);
    tilechecks::handOverTileset(out / "tileset.json", tilechecks::TileContent::All);
}

// Points the transformation cannot convert leave infinities in the tile's frame and box: the tile
// is refused, counted and reported; the input's scene-tree entry has no sphere.
TEST_F(HostileInputs, TileThatCannotBePlacedIsRefusedAndReported) {
    const fs::path model = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path out = dir / "out";
    const RunResult r = runTask(
        dir, taskOf({input(model, {{"srs", "EPSG:32650"}, {"srsorigin", "1e12,0,0"}}), input(model)}, out));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.log.find("tile 0/0.b3dm refused: its frame or box is not finite"), std::string::npos);
    EXPECT_EQ(occurrences(r.out, errorJson("1 tiles failed to write")), 1u) << r.out;
    std::set<std::string> uris;
    collectUris(out / "tileset.json", uris);
    for (const std::string& uri : uris) EXPECT_EQ(uri.compare(0, 2, "1/"), 0) << uri;
    const json scenes = outtest::readJson(out / "scenetree.json")["scenes"];
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_FALSE(scenes[0].contains("sphere"));
    EXPECT_TRUE(scenes[1].contains("sphere"));
    tilechecks::handOverTileset(out / "tileset.json", tilechecks::TileContent::All);
}

// A tile that cannot take its place (a folder of its name is in the way) leaves its place without
// content; standard output says how many.
TEST_F(HostileInputs, FailedTileWriteIsReportedAtTheEnd) {
    const fs::path model = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path out = dir / "out";
    fs::create_directories(out / "0" / "0.b3dm");
    const RunResult r = runTask(dir, taskOf({input(model)}, out));
    ASSERT_EQ(r.status, 0);
    const std::string tail = "finished postprocess\n" + errorJson("1 tiles failed to write");
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_TRUE(fs::exists(out / "tileset.json"));
}

// An empty output path is no folder: it is refused before anything is written.
TEST_F(HostileInputs, EmptyOutputPathIsRefused) {
    const RunResult r = runTask(dir, {{"inputs", json::array()}, {"output", {{"path", ""}}}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, errorJson("output config failed"));
}

// A run starts by removing the tileset files of an earlier one, so an interrupted or failed rerun
// never leaves an old tileset.json pointing at a mix of tiles. Everything else stays.
TEST_F(HostileInputs, RunRemovesTheEarlierTilesetFilesFirst) {
    const fs::path out = dir / "out";
    const std::vector<std::string> earlier = {"tileset.json", "scenetree.json", "kiv_a_0_1.json", "kiv_b_3_7.json"};
    const std::vector<std::string> others = {"other.json", "kiv_a_0.txt", "tileset.json.bak", "0/0.b3dm"};
    for (const auto& name : earlier) writeText(out / name, "{}");
    for (const auto& name : others) writeText(out / name, "x");
    fs::create_directories(out / "kiv_b_folder.json");
    // The run fails before it writes anything of its own.
    const RunResult r = runTask(dir, taskOf({input(dir / "missing" / "m.obj")}, out));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("postProcess failed"), std::string::npos) << r.out;
    for (const auto& name : earlier) EXPECT_FALSE(fs::exists(out / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(out / name)) << name;
    EXPECT_TRUE(fs::is_directory(out / "kiv_b_folder.json"));
}

// ---- The output folder: one run at a time, no writes through links, no half files ----

namespace {

// A run started in the background; finishTask waits for it and collects what runTask collects.
pid_t startTask(const fs::path& dir, const json& task) {
    fs::create_directories(dir / "log");
    std::ofstream(dir / "task.json") << task.dump(2);
    const std::vector<std::string> args = {DAVEDUDO_BINARY, "--task=" + (dir / "task.json").string(),
                                           "--taskserver=tcp://127.0.0.1:1", "--log_dir=" + (dir / "log").string()};
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

RunResult finishTask(pid_t pid, const fs::path& dir) {
    RunResult r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = outtest::readFile(dir / "stdout.txt");
    for (const auto& e : fs::directory_iterator(dir / "log"))
        if (e.path().filename().string().find(".INFO.") != std::string::npos) r.log += outtest::readFile(e.path());
    return r;
}

// Every entry below a folder, links not followed: the bytes of a file, the target of a link.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        const fs::file_status status = e.symlink_status();
        if (fs::is_symlink(status)) entries[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (fs::is_regular_file(status)) entries[name] = outtest::readFile(e.path());
        else entries[name] = "folder";
    }
    return entries;
}

// Whether the log has a line of that severity letter (I, W, E) whose message is `text`.
bool cliLogHas(const std::string& log, char severity, const std::string& text) {
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t bracket = line.find("] ");
        if (!line.empty() && line[0] == severity && bracket != std::string::npos && line.substr(bracket + 2) == text)
            return true;
    }
    return false;
}

// Waits until a file holds `text`; false after 60 s.
bool waitForText(const fs::path& file, const std::string& text) {
    for (int i = 0; i < 30000; ++i) {
        if (outtest::readFile(file).find(text) != std::string::npos) return true;
        usleep(2000);
    }
    return false;
}

}  // namespace

// While a run writes into a folder, a second run into it refuses at once and touches nothing; the
// first run's output is what it would have been alone. The first run is held stopped (once it is
// past its start) while the second one tries, so that the two always meet.
TEST_F(HostileInputs, SecondRunIntoABusyFolderRefusesAndTheFirstIsIntact) {
    outtest::TerrainSpec first, second;
    first.nx = first.ny = 40;
    second.materials = 3;
    const fs::path a = outtest::writeTerrain(dir / "in", "a", first);
    const fs::path b = outtest::writeTerrain(dir / "in", "b", second);
    const RunResult lone = runTask(dir / "lone", taskOf({input(a)}, dir / "lone" / "out"));
    ASSERT_EQ(lone.out.find("\"error\""), std::string::npos) << lone.out;

    const fs::path out = dir / "shared";
    const pid_t pid = startTask(dir / "first", taskOf({input(a)}, out));
    ASSERT_GT(pid, 0);
    const bool started = waitForText(dir / "first" / "stdout.txt", "begin load file");
    kill(pid, SIGSTOP);
    int status = 0;
    const bool stillRunning = waitpid(pid, &status, WNOHANG) == 0;
    RunResult refused;
    if (started && stillRunning) refused = runTask(dir / "second", taskOf({input(b)}, out));
    kill(pid, SIGCONT);
    const RunResult firstRun = finishTask(pid, dir / "first");
    ASSERT_TRUE(started && stillRunning) << firstRun.out;

    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.out, errorJson("output folder in use"));
    EXPECT_NE(refused.log.find("output folder " + out.string() + " is in use by process " + std::to_string(pid)),
              std::string::npos)
        << refused.log;
    EXPECT_EQ(firstRun.out.find("\"error\""), std::string::npos) << firstRun.out;
    EXPECT_EQ(snapshot(out), snapshot(dir / "lone" / "out"));
}

// A refused run leaves the folder of the run that holds it exactly as it was: no tileset file
// removed, no tile written, nothing added.
TEST_F(HostileInputs, RefusedRunLeavesTheFolderAsItWas) {
    const fs::path model = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path out = dir / "out";
    ASSERT_EQ(runTask(dir / "earlier", taskOf({input(model)}, out)).status, 0);
    writeText(out / "kiv_a_0_0.json", "{}");
    const int lock = open((out / ".davedudo.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const auto before = snapshot(out);

    const RunResult r = runTask(dir / "refused", taskOf({input(model), input(model)}, out));
    close(lock);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, errorJson("output folder in use"));
    EXPECT_NE(r.log.find("output folder " + out.string() + " is in use by another run"), std::string::npos);
    EXPECT_EQ(snapshot(out), before);
}

// A killed run leaves its lock file and its half-written temporary files; they block nothing, and
// the next run removes the temporaries (and its own lock file when it ends).
TEST_F(HostileInputs, KilledRunsLeftoversBlockNothingAndGo) {
    const fs::path model = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path out = dir / "out";
    const std::vector<std::string> leftovers = {".davedudo.lock", ".tileset.json.tmp-99999-0",
                                                "0/.0.b3dm.tmp-99999-3", "0/0/.1.b3dm.tmp-99999-4"};
    for (const auto& name : leftovers) writeText(out / name, "99999\n");
    writeText(out / ".keep", "not ours");
    writeText(out / "notes" / ".x.tmp-1-2", "not in the tile tree");

    const RunResult r = runTask(dir, taskOf({input(model)}, out));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(out / name)) << name;
    EXPECT_TRUE(fs::exists(out / ".keep"));
    EXPECT_TRUE(fs::exists(out / "notes" / ".x.tmp-1-2"));
    tilechecks::handOverTileset(out / "tileset.json", tilechecks::TileContent::All);
}

// Links planted in the output folder never carry a write out of it: a file name that is a link is
// replaced by the run's file, a tile folder that is a link refuses its tiles (each one an ERROR
// and a failed tile). The output path itself may be a link.
TEST_F(HostileInputs, LinksInTheOutputFolderAreNotWrittenThrough) {
    const fs::path model = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path outside = dir / "outside", real = dir / "real", out = dir / "out";
    writeText(outside / "victim.json", "precious");
    fs::create_directories(outside / "folder");
    fs::create_directories(real / "1");
    fs::create_directory_symlink(real, out);
    for (const char* name : {"tileset.json", "scenetree.json", "1/0.b3dm"})
        fs::create_symlink(outside / "victim.json", real / name);
    fs::create_directory_symlink(outside / "folder", real / "0");

    const RunResult r = runTask(dir, taskOf({input(model), input(model)}, out));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(outtest::readFile(outside / "victim.json"), "precious");
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    EXPECT_TRUE(fs::is_symlink(real / "0"));
    for (const char* name : {"tileset.json", "scenetree.json", "1/0.b3dm"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real / name))) << name;
    EXPECT_TRUE(cliLogHas(r.log, 'E', "link in the output folder: " + out.string() + "/0, " + out.string() +
                                          "/0/0.b3dm not written"))
        << r.log;
    // Both inputs are one model: every tile of input 0 failed, every tile of input 1 is there.
    std::set<std::string> uris;
    collectUris(out / "tileset.json", uris);
    ASSERT_TRUE(uris.count("1/0.b3dm"));
    for (const std::string& uri : uris) EXPECT_EQ(uri.rfind("1/", 0), 0u) << uri;
    EXPECT_EQ(occurrences(r.out, errorJson(std::to_string(uris.size()) + " tiles failed to write")), 1u) << r.out;
    tilechecks::handOverTileset(out / "tileset.json", tilechecks::TileContent::All);
}

// ------------------------------------------------------------------------------------------------
// Hostile and unlucky inputs: files that are no files, servers that answer too much, models too
// wide to tile, names the file system holds in another code page.

namespace {

// A task server whose every reply is `replyBytes` long.
class ReplyingServer {
public:
    explicit ReplyingServer(size_t replyBytes) : replyBytes_(replyBytes), context_(zmq_ctx_new()) {
        socket_ = zmq_socket(context_, ZMQ_REP);
        int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
        if (zmq_bind(socket_, "tcp://127.0.0.1:*") == 0) {
            char buffer[256] = {};
            size_t size = sizeof(buffer);
            zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, buffer, &size);
            endpoint_ = buffer;
        }
        worker_ = std::thread([this] { serve(); });
    }
    ~ReplyingServer() {
        stop_ = true;
        worker_.join();
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    const std::string& endpoint() const { return endpoint_; }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 20) <= 0 || !(item.revents & ZMQ_POLLIN)) continue;
            char ignored[256];
            if (zmq_recv(socket_, ignored, sizeof ignored, 0) < 0) continue;
            ++requests_;
            // Made at the first request, after the run has started: a child forked while this
            // process held them would count them as its own.
            if (reply_.empty()) reply_.assign(replyBytes_, 'x');
            // The reply's bytes are lent to ZeroMQ, not copied: they outlive every message.
            zmq_msg_t msg;
            zmq_msg_init_data(&msg, &reply_[0], reply_.size(), nullptr, nullptr);
            if (zmq_msg_send(&msg, socket_, 0) < 0) zmq_msg_close(&msg);
        }
    }

    size_t replyBytes_;
    std::string reply_;
    void* context_;
    void* socket_ = nullptr;
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread worker_;
};

}  // namespace

// The replies of the task server are never read: a 64 MB one costs the run nothing. The model keeps
// the run going for a few status messages.
TEST_F(HostileInputs, HugeReplyOfTheTaskServerCostsNoMemory) {
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 250;
    spec.cell = 0.5;
    const fs::path model = outtest::writeTerrain(dir / "in", "t", spec);
    RunResult runs[2];
    for (int huge = 0; huge < 2; ++huge) {
        ReplyingServer server(huge ? size_t(64) << 20 : 2);
        const fs::path run = dir / (huge ? "huge" : "small");
        runs[huge] = runTask(run, taskOf({input(model)}, run / "out"), server.endpoint());
        ASSERT_EQ(runs[huge].status, 0);
        EXPECT_GE(server.requests(), huge ? 1 : 2);  // a refused reply ends the exchange
        EXPECT_TRUE(fs::exists(run / "out" / "tileset.json"));
    }
    // Half the reply: room for the runs' own spread, none for the reply (held twice when received).
    EXPECT_LT(runs[1].peakRssKb, runs[0].peakRssKb + 32 * 1024) << "small replies: " << runs[0].peakRssKb << " KB";
}

// One stray triangle 1e7 units across, 2e11 units away, would reach billions of 80-unit columns: the
// input is refused at once, within the memory of the model alone; an input beside it is tiled.
TEST_F(HostileInputs, HugeStrayTriangleIsRefusedWithinTheModelsMemory) {
    const fs::path alone = writeModel(dir / "in", "alone");
    const double strayAt[2] = {2e11, 2e11};
    const fs::path stray = writeModel(dir / "in", "stray", strayAt, 1e7);
    const RunResult a = runTask(dir / "alone", taskOf({input(alone)}, dir / "alone" / "out"));
    const fs::path out = dir / "both" / "out";
    const RunResult r = runTask(dir / "both", taskOf({input(stray), input(alone)}, out), "tcp://127.0.0.1:1", 4096);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(occurrences(r.out, errorJson("writeTileset failed")), 1u) << r.out;
    EXPECT_NE(r.log.find("cell split refused for /: its meshes reach more than 65536 cells"), std::string::npos);
    EXPECT_LE(r.peakRssKb, 2 * a.peakRssKb) << "model alone " << a.peakRssKb << " KB";
    std::set<std::string> uris;
    collectUris(out / "tileset.json", uris);
    ASSERT_FALSE(uris.empty());
    for (const std::string& uri : uris) EXPECT_EQ(uri.compare(0, 2, "1/"), 0) << uri;
}

namespace {

// Tiles one model in this process with its decoded textures held within `budget` bytes; the
// texture memory tells what it held.
std::shared_ptr<QUVA::TextureMemory> tileWithBudget(const fs::path& obj, const fs::path& out, uint64_t budget) {
    QUVA::SceneOutputConfig config;
    EXPECT_TRUE(config.init({{"output", {{"path", out.string()}}}, {"threadnum", 4}}));
    auto model = std::make_shared<QUVA::AssimpInput>();
    model->textureMemory = std::make_shared<QUVA::TextureMemory>(budget);
    EXPECT_TRUE(model->init(input(obj)));
    EXPECT_TRUE(config.writeTileset(model, 0));
    model->release();
    EXPECT_TRUE(config.postProcess());
    return model->textureMemory;
}

std::vector<fs::path> filesBelow(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root));
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

// Textures released by the memory budget and decoded again give the tiles they gave when all stayed
// decoded, byte for byte, with tiles packed on four threads.
TEST_F(HostileInputs, TexturesWithinASmallBudgetGiveTheSameTiles) {
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 60;
    spec.materials = 8;
    spec.textureSize = 256;
    const fs::path model = outtest::writeTerrain(dir / "in", "t", spec);
    const uint64_t oneTexture = 256 * 256 * 3;
    const auto roomy = tileWithBudget(model, dir / "roomy", QUVA::TextureMemory::kDefaultBudget);
    const auto small = tileWithBudget(model, dir / "small", oneTexture + oneTexture / 2);
    EXPECT_EQ(roomy->decodesAgain(), 0u);
    EXPECT_GT(small->decodesAgain(), 8u);
    EXPECT_LT(small->peakResident(), roomy->peakResident());
    const std::vector<fs::path> files = filesBelow(dir / "roomy");
    ASSERT_GT(files.size(), 5u);
    EXPECT_EQ(filesBelow(dir / "small"), files);
    for (const fs::path& f : files)
        EXPECT_EQ(outtest::readFile(dir / "roomy" / f), outtest::readFile(dir / "small" / f)) << f;
}
