// End-to-end conversion benchmark: a generated textured terrain grid of about one million
// triangles (several materials and textures) is written as OBJ/MTL/PNG into a temp folder and
// converted with threadnum 1 and 8, then a terrain of about five million triangles with
// threadnum 8. Each conversion runs in a forked child, so that its CPU time and peak RSS are its
// own. Prints wall time, CPU time, peak RSS, tile count and output size, and the load average
// before and after each run (the figures of a busy machine are read with it).
//
// Usage: bench_convert [grid_quads_per_side=708] [large_quads_per_side=1581, 0: none] [keep]

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "input/AssimpInput.h"
#include "output/SceneOutputConfig.h"
#include "testsupport/TerrainFixture.h"

namespace fs = std::filesystem;

namespace {

// One conversion in this process: load, tile, post-process. Exit code 0 on success.
int convert(const fs::path& obj, const fs::path& out, int threadnum) {
    nlohmann::json task = {{"output", {{"path", out.string()}}}, {"threadnum", static_cast<unsigned>(threadnum)}};
    nlohmann::json entry = {{"file", obj.string()}, {"srs", "ENU:39.90691,116.39123"},
                            {"splitUnit", "octree"}};
    QUVA::SceneOutputConfig config;
    if (!config.init(task)) return 2;
    auto input = std::make_shared<QUVA::AssimpInput>();
    if (!input->init(entry)) return 3;
    const bool tiled = config.writeTileset(input, 0);
    input->release();
    if (!tiled) return 4;
    return config.postProcess() ? 0 : 5;
}

struct Figures {
    double wall = 0, cpu = 0;
    long maxRssKb = 0;
    int status = -1;
};

Figures runForked(const fs::path& obj, const fs::path& out, int threadnum) {
    Figures f;
    std::fflush(stdout);  // the child must not print the parent's buffered lines again
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        FLAGS_log_dir = (out.parent_path() / ("log" + std::to_string(threadnum))).string();
        fs::create_directories(FLAGS_log_dir);
        google::InitGoogleLogging("bench_convert");
        // The pipeline's own progress lines are not part of the figures.
        if (!std::freopen("/dev/null", "w", stdout)) std::fclose(stdout);
        _exit(convert(obj, out, threadnum));
    }
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec +
            ru.ru_stime.tv_usec * 1e-6;
    f.maxRssKb = ru.ru_maxrss;
    f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return f;
}

void outputFigures(const fs::path& out, int& tiles, uintmax_t& bytes) {
    tiles = 0;
    bytes = 0;
    if (!fs::exists(out)) return;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        bytes += e.file_size();
        if (e.path().extension() == ".b3dm") ++tiles;
    }
}

std::string loadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// Writes the terrain model of side x side quads, two triangles each, 4 materials with
// 1024-pixel textures.
fs::path writeModel(const fs::path& dir, int side) {
    testsupport::TerrainSpec spec;
    spec.nx = spec.ny = side;
    spec.cell = 1.0;
    spec.materials = 4;
    spec.textureSize = 1024;
    spec.amplitude = 12.0;
    const auto g0 = std::chrono::steady_clock::now();
    const fs::path obj = testsupport::writeTerrain(dir, "terrain", spec);
    const double genTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
    std::printf("model: %ld triangles, %d materials, %d px textures, OBJ %.1f MB (written in %.2f s)\n",
                2L * side * side, spec.materials, spec.textureSize, fs::file_size(obj) / 1048576.0, genTime);
    return obj;
}

void runAndPrint(const fs::path& obj, const fs::path& out, long triangles, int threads) {
    const std::string before = loadAverage();
    const Figures f = runForked(obj, out, threads);
    int tiles = 0;
    uintmax_t bytes = 0;
    outputFigures(out, tiles, bytes);
    std::printf(
        "%ld triangles, threadnum %d: status %d, wall %.2f s, cpu %.2f s, peak RSS %.1f MB, "
        "%.0f triangles/s, tiles %d, output %.2f MB, load average %s -> %s\n",
        triangles, threads, f.status, f.wall, f.cpu, f.maxRssKb / 1024.0, triangles / f.wall, tiles,
        bytes / 1048576.0, before.c_str(), loadAverage().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int side = argc > 1 ? std::atoi(argv[1]) : 708;
    const int largeSide = argc > 2 ? std::atoi(argv[2]) : 1581;
    const bool keep = argc > 3 && std::string(argv[3]) == "keep";
    const fs::path dir = fs::temp_directory_path() / ("bench_convert_" + std::to_string(getpid()));
    fs::create_directories(dir);

    const fs::path obj = writeModel(dir / "model", side);
    for (int threads : {1, 8}) runAndPrint(obj, dir / ("out" + std::to_string(threads)), 2L * side * side, threads);
    if (!keep) fs::remove_all(dir / "out1");

    if (largeSide > 0) {
        const fs::path large = writeModel(dir / "large", largeSide);
        runAndPrint(large, dir / "large_out8", 2L * largeSide * largeSide, 8);
    }
    if (!keep) fs::remove_all(dir);
    else std::printf("kept %s\n", dir.c_str());
    return 0;
}
