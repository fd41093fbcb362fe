// End-to-end conversion benchmark: a generated textured terrain grid of about one million
// triangles (several materials and textures) is written as OBJ/MTL/PNG into a temp folder and
// converted with threadnum 1 and 8, then a terrain of about five million triangles with
// threadnum 1 and 8, then a texture-heavy model (about 392k triangles, 40 JPEG textures of
// 4096x4096) with threadnum 8, and with --20m a terrain of about twenty million triangles with
// threadnum 8. Each conversion runs in a forked child, so that its CPU time and peak RSS are its
// own. Prints wall time, CPU time, peak RSS, tile count and output size, how the child's threads
// kept the cores busy (sampled from /proc every 25 ms), and the load average before and after each
// run (the figures of a busy machine are read with it).
//
// Usage: bench_convert [grid_quads_per_side=708] [large_quads_per_side=1581, 0: none]
//                      [textured: 1 or 0, default 1] [keep] [--20m]

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stb/stb_image_write.h>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "driver/HugePageHeap.h"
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

// How busy a process kept the machine's cores: the share of samples in which at most one of its
// threads was runnable, in which fewer than all cores were, and in which every core was.
struct CoreUse {
    long samples = 0, atMostOne = 0, idleCores = 0, allBusy = 0;
};

// Threads of `pid` in state R (running or runnable) now.
int runnableThreads(pid_t pid) {
    int running = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');  // the name may hold spaces
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'R') ++running;
    }
    return running;
}

// Samples `pid` every 25 ms until `stop`.
void sampleCores(pid_t pid, const std::atomic<bool>& stop, CoreUse& use) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    while (!stop) {
        const int r = runnableThreads(pid);
        ++use.samples;
        if (r <= 1) ++use.atMostOne;
        if (r < cores) ++use.idleCores;
        if (r >= cores) ++use.allBusy;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

struct Figures {
    double wall = 0, cpu = 0;
    long maxRssKb = 0;
    int status = -1;
    CoreUse cores;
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
    std::atomic<bool> stop{false};
    std::thread sampler(sampleCores, pid, std::cref(stop), std::ref(f.cores));
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    stop = true;
    sampler.join();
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

// A JPEG of size x size pixels with a pattern that does not compress to nothing (a photo-like mix of
// gradients, stripes and noise), so that decoding and encoding cost what real textures cost.
bool writePhotoLikeJpeg(const fs::path& file, int size, int seed) {
    std::vector<uint8_t> rgb(static_cast<size_t>(size) * size * 3);
    uint32_t noise = 2166136261u ^ static_cast<uint32_t>(seed);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int n = static_cast<int>(noise >> 27);  // 0..31
            uint8_t* p = &rgb[(static_cast<size_t>(y) * size + x) * 3];
            p[0] = static_cast<uint8_t>((x * 255 / size + seed * 41 + n) & 255);
            p[1] = static_cast<uint8_t>((y * 255 / size + ((x / 16 + y / 16) & 1) * 40 + n) & 255);
            p[2] = static_cast<uint8_t>(((x ^ y) / 8 + seed * 13 + n) & 255);
        }
    return stbi_write_jpg(file.string().c_str(), size, size, 3, rgb.data(), 90) != 0;
}

// The terrain of side x side quads with `materials` bands, each textured with its own JPEG of
// textureSize pixels.
fs::path writeJpegModel(const fs::path& dir, int side, int materials, int textureSize) {
    testsupport::TerrainSpec spec;
    spec.nx = spec.ny = side;
    spec.cell = 1.0;
    spec.materials = materials;
    spec.textureSize = 8;  // replaced below
    spec.amplitude = 12.0;
    const auto g0 = std::chrono::steady_clock::now();
    const fs::path obj = testsupport::writeTerrain(dir, "photo", spec);
    std::ofstream mtl(dir / "photo.mtl", std::ios::trunc);
    for (int m = 0; m < materials; ++m) {
        const std::string tex = "photo_tex" + std::to_string(m) + ".jpg";
        writePhotoLikeJpeg(dir / tex, textureSize, m + 1);
        mtl << "newmtl mat" << m << "\nKa 0.2 0.2 0.2\nKd 1.0 1.0 1.0\nmap_Kd " << tex << "\n\n";
    }
    const double genTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
    std::printf("model: %ld triangles, %d materials, %d px JPEG textures, OBJ %.1f MB (written in %.2f s)\n",
                2L * side * side, materials, textureSize, fs::file_size(obj) / 1048576.0, genTime);
    return obj;
}

void runAndPrint(const fs::path& obj, const fs::path& out, long triangles, int threads) {
    const std::string before = loadAverage();
    const Figures f = runForked(obj, out, threads);
    int tiles = 0;
    uintmax_t bytes = 0;
    outputFigures(out, tiles, bytes);
    const double n = f.cores.samples > 0 ? double(f.cores.samples) : 1.0;
    std::printf(
        "%ld triangles, threadnum %d: status %d, wall %.2f s, cpu %.2f s, peak RSS %.1f MB (%.0f B/triangle), "
        "%.0f triangles/s, tiles %d, output %.2f MB; wall with <=1 runnable thread %.1f %%, with idle "
        "cores %.1f %%, all cores busy %.1f %%; load average %s -> %s\n",
        triangles, threads, f.status, f.wall, f.cpu, f.maxRssKb / 1024.0, f.maxRssKb * 1024.0 / triangles,
        triangles / f.wall, tiles, bytes / 1048576.0, 100.0 * f.cores.atMostOne / n,
        100.0 * f.cores.idleCores / n, 100.0 * f.cores.allBusy / n, before.c_str(), loadAverage().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QUVA::restartWithHugePageHeap(argv, environ);  // the heap as the program has it
    std::vector<std::string> args;
    bool huge = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--20m") huge = true;
        else args.emplace_back(argv[i]);
    }
    const int side = args.size() > 0 ? std::atoi(args[0].c_str()) : 708;
    const int largeSide = args.size() > 1 ? std::atoi(args[1].c_str()) : 1581;
    const bool textured = args.size() > 2 ? std::atoi(args[2].c_str()) != 0 : true;
    const bool keep = args.size() > 3 && args[3] == "keep";
    const fs::path dir = fs::temp_directory_path() / ("bench_convert_" + std::to_string(getpid()));
    fs::create_directories(dir);

    if (side > 0) {
        const fs::path obj = writeModel(dir / "model", side);
        for (int threads : {1, 8})
            runAndPrint(obj, dir / ("out" + std::to_string(threads)), 2L * side * side, threads);
        if (!keep) fs::remove_all(dir / "out1");
    }

    if (largeSide > 0) {
        const fs::path large = writeModel(dir / "large", largeSide);
        for (int threads : {1, 8})
            runAndPrint(large, dir / ("large_out" + std::to_string(threads)), 2L * largeSide * largeSide, threads);
        if (!keep) fs::remove_all(dir / "large");
    }

    // 392k triangles under 40 textures of 4096 x 4096 pixels: decoding, pasting and encoding images.
    if (textured) {
        const int texturedSide = 443;
        const fs::path photo = writeJpegModel(dir / "photo", texturedSide, 40, 4096);
        runAndPrint(photo, dir / "photo_out8", 2L * texturedSide * texturedSide, 8);
        if (!keep) fs::remove_all(dir / "photo");
    }

    if (huge) {
        const int hugeSide = 3163;
        const fs::path model = writeModel(dir / "huge", hugeSide);
        runAndPrint(model, dir / "huge_out8", 2L * hugeSide * hugeSide, 8);
        if (!keep) fs::remove_all(dir / "huge");
    }
    if (!keep) fs::remove_all(dir);
    else std::printf("kept %s\n", dir.c_str());
    return 0;
}
