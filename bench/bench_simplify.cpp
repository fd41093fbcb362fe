// Quadric simplification of a generated terrain of about 1 million triangles: the decimation of a
// merged mesh's arrays to each error (0.01 leaves the terrain almost whole, 0.1 halves it, 1 keeps about a
// fifth), of the same terrain in terraces (flat steps, where priorities tie and the tie-break
// decides) at the middle error and to 2 triangles, and the whole after-packing path over a merged
// mesh (fill, decimate, rebuild) at the middle error. Prints wall time, CPU time, input triangles
// per second, a hash of each result, so that a faster form can be checked to leave the same mesh,
// and what each decimation holds at its peak beyond what the process held before it (where Linux
// lets the peak be reset), and the peak resident set size. On a shared machine, -r repeats each decimation and prints the
// fastest run and the median; -t decimates the terrain only.
//
//   bench_simplify [-r runs, default 1] [-t] [quads per side, default 708] [error e ..., default 0.01 0.1 1] >/dev/null

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/HugePageHeap.h"
#include "tiling/PackedMesh.h"
#include "tiling/Simplify.h"
#include "tiling/SubScenePacker.h"

#include "bench/BenchClock.h"

using namespace QUVA;

namespace {

using bench::cpuSeconds;
using bench::peakRssKiB;
using bench::seconds;

double height(int x, int y) {
    return 3.0 * std::sin(x * 0.05) * std::cos(y * 0.07) + 0.2 * std::sin(x * 0.9 + y * 0.4);
}

// Heights rounded to whole steps of 0.5 m.
double terrace(int x, int y) {
    return 0.5 * std::floor(height(x, y) / 0.5);
}

// n x n quads, 0.5 m apart, as a merged mesh with texture coordinates and batch ids.
std::shared_ptr<PackedMesh> makeTerrain(int n, double (*heightAt)(int, int) = height) {
    auto p = std::make_shared<PackedMesh>();
    const int side = n + 1;
    p->positions.reserve(size_t(side) * side);
    p->texcoords.reserve(size_t(side) * side);
    p->batchIds.reserve(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            p->positions.push_back({float(x * 0.5), float(y * 0.5), float(heightAt(x, y))});
            p->texcoords.push_back({float(x) / n, float(y) / n});
            p->batchIds.push_back(0);
        }
    p->indices.reserve(size_t(n) * n * 6);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint32_t a = uint32_t(y * side + x), b = a + 1, c = a + side + 1, d = a + side;
            p->indices.insert(p->indices.end(), {a, b, c, a, c, d});
        }
    return p;
}

// FNV-1a over the triangles' corner positions (as the decimation's doubles), in order.
uint64_t meshHash(const PackedMesh& p, const std::vector<uint32_t>& corners) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t v : corners) {
        const double position[3] = {p.positions[v][0], p.positions[v][1], p.positions[v][2]};
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(position);
        for (size_t k = 0; k < sizeof position; ++k) h = (h ^ bytes[k]) * 1099511628211ull;
    }
    return h;
}

// A field of /proc/self/status in KiB, -1 when not there.
long statusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
    std::fclose(f);
    return kib;
}

// The process's peak resident set before the last reset, KiB.
long peakBeforeReset = 0;

// Resets the process's peak resident set to what it holds now; false where Linux does not allow it.
bool resetPeak() {
    peakBeforeReset = std::max({peakBeforeReset, peakRssKiB(), statusKiB("VmHWM")});
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Decimates a working mesh filled from p to e (to 2 triangles for kTwoTriangles), runs times, and
// prints the fastest run, the median and the result's hash.
constexpr double kTwoTriangles = -1;
void decimate(const char* label, const PackedMesh& p, double e, int runs) {
    const size_t triangles = p.indices.size() / 3;
    std::vector<double> walls;
    double fastestCpu = 0;
    int left = 0;
    uint64_t hash = 0;
    long held = -1;
    for (int run = 0; run < runs; ++run) {
        const long before = resetPeak() ? statusKiB("VmRSS") : -1;
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpuSeconds();
        const std::vector<uint32_t> corners = decimatePackedTriangles(p, e == kTwoTriangles ? 0 : e, e == kTwoTriangles);
        const double wall = seconds(t0), cpu = cpuSeconds() - c0;
        if (before >= 0) held = std::max(held, statusKiB("VmHWM") - before);
        left = int(corners.size() / 3);
        if (walls.empty() || wall < *std::min_element(walls.begin(), walls.end())) fastestCpu = cpu;
        walls.push_back(wall);
        const uint64_t h = meshHash(p, corners);
        if (run > 0 && h != hash) std::fprintf(stderr, "%s run %d gave another mesh\n", label, run + 1);
        hash = h;
    }
    std::vector<double> sorted = walls;
    std::sort(sorted.begin(), sorted.end());
    const double fastest = sorted.front(), median = sorted[sorted.size() / 2];
    std::fprintf(stderr, "%s %zu -> %d triangles (", label, triangles, left);
    if (e == kTwoTriangles)
        std::fprintf(stderr, "2 triangles");
    else
        std::fprintf(stderr, "e=%g", e);
    std::fprintf(stderr, ") in %.3f s wall, %.3f s CPU, %.0f triangles/s", fastest, fastestCpu, triangles / fastest);
    std::fprintf(stderr, ", hash %016llx", static_cast<unsigned long long>(hash));
    if (held >= 0) std::fprintf(stderr, ", held at peak %.1f MiB", held / 1024.0);
    if (runs > 1) std::fprintf(stderr, " (fastest of %d runs; median %.3f s)", runs, median);
    std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
    QUVA::restartWithHugePageHeap(argv, environ);  // the heap as the program has it
    int runs = 1, first = 1;
    bool terrainOnly = false;
    for (;;) {
        if (argc > first + 1 && std::string(argv[first]) == "-r") {
            runs = std::max(1, std::atoi(argv[first + 1]));
            first += 2;
        } else if (argc > first && std::string(argv[first]) == "-t") {
            terrainOnly = true;
            first += 1;
        } else {
            break;
        }
    }
    const int n = argc > first ? std::atoi(argv[first]) : 708;
    std::vector<double> errors;
    for (int k = first + 1; k < argc; ++k) errors.push_back(std::atof(argv[k]));
    if (errors.empty()) errors = {0.01, 0.1, 1.0};
    auto terrain = makeTerrain(n);
    const size_t triangles = terrain->indices.size() / 3;

    // Decimation alone: the working mesh built from the arrays, the survivors read back.
    for (double e : errors) decimate("decimate:  ", *terrain, e, runs);
    if (terrainOnly) return 0;
    auto terraces = makeTerrain(n, terrace);
    decimate("terraces:  ", *terraces, errors[errors.size() / 2], runs);
    decimate("terraces:  ", *terraces, kTwoTriangles, runs);

    // The whole after-packing path.
    const double e = errors[errors.size() / 2];
    SubScenePacker packer(nullptr, nullptr);
    const long before = resetPeak() ? statusKiB("VmRSS") : -1;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuSeconds();
    packer.simplifyAfterPacker(terrain, e);
    const double after = seconds(t0), afterCpu = cpuSeconds() - c0;
    const long held = before >= 0 ? statusKiB("VmHWM") - before : -1;
    std::fprintf(stderr,
                 "after-pack: %zu -> %zu triangles (e=%g) in %.3f s wall, %.3f s CPU, %.0f triangles/s",
                 triangles, terrain->indices.size() / 3, e, after, afterCpu, triangles / after);
    if (held >= 0) std::fprintf(stderr, ", held at peak %.1f MiB", held / 1024.0);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "peak RSS: %.1f MiB\n", std::max(peakBeforeReset, peakRssKiB()) / 1024.0);
    return 0;
}
