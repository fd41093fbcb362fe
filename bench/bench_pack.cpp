// Packs the level-1 tile of a generated textured model of about 1 million triangles and prints the
// time of each step (level-1 split, global box, copy, texture placement, merge, whole pack) and
// the peak resident set size.
//
//   bench_pack [quads per side, default 708] [quads per UV island side, default 16] [threads, default 1]
//              >/dev/null
//
// With more than one thread the level-1 split and the cell split run on a pool of that many.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <nlohmann/json.hpp>

#include "driver/HugePageHeap.h"
#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/GeoHelpers.h"
#include "input/MyMesh.h"
#include "output/SceneOutputConfig.h"
#include "output/TaskPool.h"
#include "tiling/SubScene.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexturePacker.h"

#include "bench/BenchClock.h"

using namespace QUVA;

namespace {

constexpr int kTextures = 4;
constexpr int kTextureSide = 2048;
constexpr int kIslandsPerTextureSide = 8;  // an island uses 1/8 x 1/8 of its texture

using bench::cpuSeconds;
using bench::peakRssKiB;
using bench::seconds;

// A terrain-like grid of n x n quads; every island x island block of quads is one UV island
// (a texture seam all around it) in one of the textures.
std::unique_ptr<MyMesh> makeModel(int n, int island) {
    auto mesh = std::make_unique<MyMesh>();
    const int side = n + 1;
    mesh->vert.reserve(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            mesh->addVertex(x * 0.5, y * 0.5, 3.0 * std::sin(x * 0.05) * std::cos(y * 0.07));
    mesh->face.reserve(size_t(n) * n * 2);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const int ix = x / island, iy = y / island;
            const int16_t slot = int16_t((ix + iy) % kTextures);
            const int cell = (ix * 7 + iy * 3) % (kIslandsPerTextureSide * kIslandsPerTextureSide);
            const double u0 = double(cell % kIslandsPerTextureSide) / kIslandsPerTextureSide;
            const double v0 = double(cell / kIslandsPerTextureSide) / kIslandsPerTextureSide;
            const double step = 1.0 / kIslandsPerTextureSide / island;
            auto uvOf = [&](int vx, int vy) {
                return MyWedgeTex{u0 + (vx - ix * island) * step, v0 + (vy - iy * island) * step};
            };
            const int a = y * side + x, b = a + 1, c = a + side + 1, d = a + side;
            const int f0 = mesh->addFace(a, b, c);
            const int f1 = mesh->addFace(a, c, d);
            const MyWedgeTex ta = uvOf(x, y), tb = uvOf(x + 1, y), tc = uvOf(x + 1, y + 1), td = uvOf(x, y + 1);
            mesh->editFaceWedges(size_t(f0)) = {ta, tb, tc};
            mesh->editFaceWedges(size_t(f1)) = {ta, tc, td};
            mesh->face[f0].texIndex = mesh->face[f1].texIndex = slot;
        }
    }
    for (int t = 0; t < kTextures; ++t) mesh->textures.push_back("tex" + std::to_string(t) + ".jpg");
    return mesh;
}

std::shared_ptr<AssimpInput> makeInput(std::unique_ptr<MyMesh> mesh) {
    auto input = std::make_shared<AssimpInput>();
    input->initSrs(nlohmann::json{{"srs", "ENU:39.90691,116.39123"}});
    input->splitUnit = "octree";
    input->mesh = std::move(mesh);
    for (int t = 0; t < kTextures; ++t) {
        auto texture = std::make_shared<AssimpTexture>(input->mesh->textures[t]);
        texture->width = texture->height = kTextureSide;
        texture->fileSize = 1u << 20;
        texture->bitmap.reset(FreeImage_Allocate(kTextureSide, kTextureSide, 24, 0, 0, 0));
        auto material = std::make_shared<AssimpMaterial>();
        material->twoSided = true;
        material->texture = texture;
        input->materials.push_back(material);
        input->textures.push_back(texture);
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    QUVA::restartWithHugePageHeap(argv, environ);  // the heap as the program has it
    const int n = argc > 1 ? std::atoi(argv[1]) : 708;
    const int island = argc > 2 ? std::atoi(argv[2]) : 16;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    if (n < 1 || island < 1 || threads < 1) {
        std::fprintf(stderr, "usage: bench_pack [quads per side] [quads per UV island side] [threads]\n");
        return 1;
    }
    TaskPool pool(static_cast<size_t>(threads));
    std::function<void(size_t, const std::function<void(size_t)>&)> runner;
    if (threads > 1)
        runner = [&pool](size_t count, const std::function<void(size_t)>& body) { pool.parallelFor(count, body); };
    // Figures go to standard error; standard output carries the per-piece lines of the split.
    FILE* out = stderr;

    auto t = std::chrono::steady_clock::now();
    auto input = makeInput(makeModel(n, island));
    const size_t triangles = input->mesh->face.size();
    std::fprintf(out, "model: %zu triangles, %zu vertices, %d textures of %d^2, built in %.3f s\n", triangles,
                 input->mesh->vert.size(), kTextures, kTextureSide, seconds(t));

    t = std::chrono::steady_clock::now();
    double c = cpuSeconds();
    SubSceneSplitor splitor;
    splitor.parallelFor = runner;
    if (!splitor.inputMesh(input.get())) {
        std::fprintf(out, "level-1 step found nothing\n");
        return 1;
    }
    const double splitTime = seconds(t), splitCpu = cpuSeconds() - c;
    std::shared_ptr<SubScene> scene = splitor.scenes[0];
    std::fprintf(out, "level-1 split:          %7.3f s wall %7.3f s cpu  %6.2f Mtri/s  (%zu pieces)\n", splitTime,
                 splitCpu, triangles / splitTime / 1e6, scene->meshes.size());

    SceneOutputConfig config;
    const double errorLevel = 50.0;

    // The steps of pack one by one on a first packer.
    {
        t = std::chrono::steady_clock::now();
        c = cpuSeconds();
        SubScenePacker packer(&config, scene);
        std::fprintf(out, "global box:             %7.3f s wall %7.3f s cpu\n", seconds(t), cpuSeconds() - c);

        t = std::chrono::steady_clock::now();
        c = cpuSeconds();
        packer.globleBoxCenterENU = enuFromEcef(packer.globleBox.center());
        packer.globleBoxCenterENUInverse = osg::Matrixd::inverse(packer.globleBoxCenterENU);
        packer.simpledScene = packer.copySrc(scene, errorLevel, &config);
        const double copyTime = seconds(t);
        std::fprintf(out, "frame + copySrc:        %7.3f s wall %7.3f s cpu  %6.2f Mtri/s\n", copyTime,
                     cpuSeconds() - c, triangles / copyTime / 1e6);

        t = std::chrono::steady_clock::now();
        c = cpuSeconds();
        packer.packTextures();
        const double texTime = seconds(t), texCpu = cpuSeconds() - c;
        t = std::chrono::steady_clock::now();
        c = cpuSeconds();
        packer.packMeshes();
        const double mergeTime = seconds(t), mergeCpu = cpuSeconds() - c;
        size_t packedVertices = 0;
        for (const auto& m : packer.packedMeshes) packedVertices += m->positions.size();
        std::fprintf(out, "section 2 packTextures: %7.3f s wall %7.3f s cpu  (%zu images)\n", texTime, texCpu,
                     packer.textures.size());
        std::fprintf(out, "section 2 packMeshes:   %7.3f s wall %7.3f s cpu  %6.2f Mtri/s  (%zu packed meshes, %zu vertices)\n",
                     mergeTime, mergeCpu, triangles / mergeTime / 1e6, packer.packedMeshes.size(), packedVertices);
        packer.clear();
    }

    // The whole pack on a second packer (sections 1 and 3 included, and the clean-up).
    t = std::chrono::steady_clock::now();
    c = cpuSeconds();
    SubScenePacker packer(&config, scene);
    const bool reduced = packer.pack(errorLevel, &config);
    const double packTime = seconds(t);
    std::fprintf(out, "whole pack (box, frame, copy, 3 sections, clean-up): %.3f s wall %.3f s cpu  %.2f Mtri/s  reduced=%d\n",
                 packTime, cpuSeconds() - c, triangles / packTime / 1e6, int(reduced));

    // The cell split of the level-1 tile: hand-out of the pieces to the cells, then the clips.
    t = std::chrono::steady_clock::now();
    c = cpuSeconds();
    std::vector<std::shared_ptr<SubScene>> children;
    scene->parallelFor = runner;
    scene->split(children);
    // Each child cuts its clips when it starts: here all of them side by side.
    auto cut = [&](size_t i) { children[i]->cutPendingClips(); };
    if (runner) runner(children.size(), cut);
    else for (size_t i = 0; i < children.size(); ++i) cut(i);
    std::fprintf(out, "cell split (hand-out and clips): %.3f s wall %.3f s cpu  (%zu children)\n", seconds(t),
                 cpuSeconds() - c, children.size());
    children.clear();
    std::fprintf(out, "peak RSS: %ld MiB\n", peakRssKiB() / 1024);
    input->release();
    return 0;
}
