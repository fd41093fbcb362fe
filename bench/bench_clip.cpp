// Clipping of one large piece to the cells of a tile tree, as the cell split does it: columns of at
// most 80 units, then quadrants, three levels deep, every cell clipped from the full piece. Runs
// terrains of 0.5M to 4M triangles through the piece's index, and the smaller ones also with the
// full scan of every face per cell, and prints wall time, CPU time, time per million triangles
// and peak RSS: with the index the time per triangle stays flat as the piece grows.
//
//   bench_clip [largest size in millions of triangles, default 4] [scan up to, default 1]

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <osg/BoundingBox>

#include "bench/BenchClock.h"
#include "driver/HugePageHeap.h"
#include "input/MyMesh.h"
#include "tiling/MeshClip.h"
#include "tiling/NearFaceIndex.h"

namespace {

using bench::cpuSeconds;
using bench::peakRssKiB;
using bench::seconds;

// n x n quads 1 unit apart with a gentle relief and per-vertex texture coordinates.
std::unique_ptr<MyMesh> makeTerrain(int n) {
    auto m = std::make_unique<MyMesh>();
    m->vert.reserve(size_t(n + 1) * (n + 1));
    m->face.reserve(size_t(n) * n * 2);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const int v = m->addVertex(i, j, 3.0 * std::sin(i * 0.05) * std::cos(j * 0.07));
            m->vert[v].T.u = double(i) / n;
            m->vert[v].T.v = double(j) / n;
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            m->addFace(a, b, d);
            m->addFace(a, d, c);
        }
    m->textures.push_back("t.jpg");
    m->updateBox();
    return m;
}

struct Totals {
    size_t clips = 0;
    size_t faces = 0;  // faces of all clipped copies
};

// The cells of a box as the split makes them for a flat model: columns when wider than 160
// units, quadrants otherwise.
std::vector<osg::BoundingBoxd> cellsOf(const osg::BoundingBoxd& box) {
    std::vector<osg::BoundingBoxd> cells;
    const double hx = (box.xMax() - box.xMin()) / 2, hy = (box.yMax() - box.yMin()) / 2;
    int nx = 2, ny = 2;
    if (2 * std::max(hx, hy) > 160.0) {
        nx = int(2 * hx / 80.0 + 1.0);
        ny = int(2 * hy / 80.0 + 1.0);
    }
    const double sx = 2 * hx / nx, sy = 2 * hy / ny;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            cells.emplace_back(box.xMin() + i * sx, box.yMin() + j * sy, box.zMin(), box.xMin() + i * sx + sx,
                               box.yMin() + j * sy + sy, box.zMax());
    return cells;
}

void clipTree(const MyMesh& piece, QUVA::NearFaceIndexSlot* slot, const osg::BoundingBoxd& box, int level,
              Totals& totals) {
    const double dx = box.xMax() - box.xMin(), dy = box.yMax() - box.yMin(), dz = box.zMax() - box.zMin();
    if (level >= 3 || std::sqrt((dx * dx + dy * dy + dz * dz) * 0.25) < 20.0) return;
    for (const osg::BoundingBoxd& cell : cellsOf(box)) {
        MyMesh copy;
        ++totals.clips;
        if (!QUVA::clipMeshToBox(&piece, &copy, cell, slot) || copy.vert.empty()) continue;
        totals.faces += copy.face.size();
        clipTree(piece, slot, cell, level + 1, totals);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QUVA::restartWithHugePageHeap(argv, environ);  // the heap as the program has it
    const double largest = argc > 1 ? std::atof(argv[1]) : 4.0;
    const double scanUpTo = argc > 2 ? std::atof(argv[2]) : 1.0;
    std::printf("%-8s %-6s %10s %10s %12s %8s %10s %12s\n", "Mtri", "mode", "wall s", "cpu s", "s per Mtri",
                "clips", "copied", "peak RSS MB");
    for (double millions : {0.5, 1.0, 2.0, 4.0}) {
        if (millions > largest) break;
        const int n = int(std::lround(std::sqrt(millions * 1e6 / 2)));
        std::unique_ptr<MyMesh> piece = makeTerrain(n);
        const double triangles = double(piece->face.size());
        osg::BoundingBoxd box(piece->bboxMin[0], piece->bboxMin[1], piece->bboxMin[2], piece->bboxMax[0],
                              piece->bboxMax[1], piece->bboxMax[2]);
        for (int indexed = 1; indexed >= 0; --indexed) {
            if (!indexed && millions > scanUpTo) continue;
            QUVA::NearFaceIndexSlot slot;
            Totals totals;
            const auto t = std::chrono::steady_clock::now();
            const double c = cpuSeconds();
            clipTree(*piece, indexed ? &slot : nullptr, box, 0, totals);
            const double wall = seconds(t), cpu = cpuSeconds() - c;
            std::printf("%-8.2f %-6s %10.2f %10.2f %12.2f %8zu %10zu %12.1f\n", triangles / 1e6,
                        indexed ? "index" : "scan", wall, cpu, wall / (triangles / 1e6), totals.clips, totals.faces,
                        peakRssKiB() / 1024.0);
            std::fflush(stdout);
        }
    }
    return 0;
}
