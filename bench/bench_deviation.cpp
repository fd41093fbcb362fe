// How far a decimated terrain lies from its source: the surface deviation a tile measures after its
// decimation, on a generated terrain of about 1 million triangles decimated to each error, with a
// coarse and a fine floor; and the nearest-triangle index over the source alone. Prints wall and
// CPU time and the value in hexadecimal, so that a faster form can be checked to give the same
// number bit for bit; -r repeats each measurement and prints the fastest run; -t spreads the work
// over that many threads as the tile pool would (default 1: no threads handed over).
//
//   bench_deviation [-r runs, default 1] [-t threads, default 1] [quads per side, default 708]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "driver/HugePageHeap.h"
#include "tiling/NearestTriangle.h"
#include "tiling/PackedMesh.h"
#include "tiling/Simplify.h"
#include "tiling/SurfaceDeviation.h"

#include "bench/BenchClock.h"

using namespace QUVA;

namespace {

double height(int x, int y) {
    return 3.0 * std::sin(x * 0.05) * std::cos(y * 0.07) + 0.2 * std::sin(x * 0.9 + y * 0.4);
}

// n x n quads, 0.5 m apart.
PackedMesh makeTerrain(int n) {
    PackedMesh p;
    const int side = n + 1;
    p.positions.reserve(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) p.positions.push_back({float(x * 0.5), float(y * 0.5), float(height(x, y))});
    p.indices.reserve(size_t(n) * n * 6);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint32_t a = uint32_t(y * side + x), b = a + 1, c = a + side + 1, d = a + side;
            p.indices.insert(p.indices.end(), {a, b, c, a, c, d});
        }
    return p;
}

TriangleSurface surfaceOf(const PackedMesh& p) {
    TriangleSurface s;
    s.positions = p.positions;
    for (size_t i = 0; i + 2 < p.indices.size(); i += 3)
        s.triangles.push_back({p.indices[i], p.indices[i + 1], p.indices[i + 2]});
    return s;
}

// body(0 .. count - 1) on `threads` threads of its own.
ParallelFor threadsOf(int threads) {
    if (threads <= 1) return {};
    return [threads](size_t count, const std::function<void(size_t)>& body) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&] {
                for (size_t i = next++; i < count; i = next++) body(i);
            });
        for (std::thread& t : running) t.join();
    };
}

// Fastest wall and its CPU time of `runs` runs of work.
template <class Work>
std::pair<double, double> fastestOf(int runs, const Work& work) {
    double fastest = 0, fastestCpu = 0;
    for (int run = 0; run < runs; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = bench::cpuSeconds();
        work();
        const double wall = bench::seconds(t0), cpu = bench::cpuSeconds() - c0;
        if (run == 0 || wall < fastest) {
            fastest = wall;
            fastestCpu = cpu;
        }
    }
    return {fastest, fastestCpu};
}

}  // namespace

int main(int argc, char** argv) {
    QUVA::restartWithHugePageHeap(argv, environ);  // the heap as the program has it
    int runs = 1, threads = 1, n = 708;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-r" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "-t" && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else
            n = std::atoi(a.c_str());
    }
    const PackedMesh source = makeTerrain(n);
    const TriangleSurface before = surfaceOf(source);
    const ParallelFor parallelFor = threadsOf(threads);
    const char* fastestNote = runs > 1 ? " (fastest)" : "";
    double total = 0;
    for (double e : {0.1, 1.0}) {
        PackedMesh simplified = source;
        simplifyPackedMesh(simplified, e);
        const TriangleSurface after = surfaceOf(simplified);
        for (double floor : {0.05, 1.0}) {
            double value = 0;
            const auto timing = fastestOf(runs, [&] { value = surfaceDeviation(before, after, floor, parallelFor); });
            total += timing.first;
            std::printf("deviation: %zu -> %zu triangles (e=%g), floor %g: %a (%.6g) in %.3f s wall, %.3f s CPU%s\n",
                        before.triangles.size(), after.triangles.size(), e, floor, value, value, timing.first,
                        timing.second, fastestNote);
        }
    }
    const auto index = fastestOf(runs, [&] { NearestTriangle(before.positions, before.triangles, parallelFor); });
    std::printf("index: %zu triangles in %.3f s wall, %.3f s CPU, %d thread(s)%s\n", before.triangles.size(),
                index.first, index.second, threads, fastestNote);
    std::printf("total %.3f s; peak RSS %.1f MiB\n", total, bench::peakRssKiB() / 1024.0);
    return 0;
}
