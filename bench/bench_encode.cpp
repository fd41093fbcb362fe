// Encodes one packed tile of about a million vertices with two texture atlases into a b3dm
// (glTF document, GLB framing, b3dm layout) and prints wall time, throughput and peak RSS.
//
//   bench_encode [vertices] [draco]   (default 1000000; "draco": with draco mesh compression)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include <FreeImage.h>

#include "driver/HugePageHeap.h"
#include "encoding/B3dm.h"
#include "encoding/Scene2Gltf.h"
#include "output/SceneOutputConfig.h"
#include "tiling/PackedMesh.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexturePacker.h"

using namespace QUVA;

namespace {

// Returns the highest resident set size the process has reached so far, which Linux reports in
// KiB; the value never falls, so a later reading also covers every earlier peak.
long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A grid of side x side vertices (two triangles per cell), optionally with texture coordinates.
std::shared_ptr<PackedMesh> gridMesh(uint32_t side, bool textured, int material, float offset) {
    // Every vertex gets batch id 0, so the whole grid belongs to the single batch that main
    // declares in the b3dm.
    auto m = std::make_shared<PackedMesh>();
    const size_t n = size_t(side) * side;
    m->positions.reserve(n);
    m->batchIds.assign(n, 0);
    if (textured) m->texcoords.reserve(n);
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            m->positions.push_back({offset + x * 0.1f, y * 0.1f, std::sin(x * 0.05f) * std::cos(y * 0.05f)});
            if (textured) m->texcoords.push_back({float(x) / side, float(y) / side});
        }
    m->indices.reserve(size_t(side - 1) * (side - 1) * 6);
    for (uint32_t y = 0; y + 1 < side; ++y)
        for (uint32_t x = 0; x + 1 < side; ++x) {
            // a and b lie on row y and c and d on row y+1; the triangles (a, b, d) and (a, d, c)
            // split each cell along its a–d diagonal.
            const uint32_t a = y * side + x, b = a + 1, c = a + side, d = c + 1;
            m->indices.insert(m->indices.end(), {a, b, d, a, d, c});
        }
    // Heights are sin·cos products, so z stays within -1..1; x is shifted by offset so that the
    // grids sit next to one another.
    m->min[0] = offset, m->min[1] = 0, m->min[2] = -1;
    m->max[0] = offset + (side - 1) * 0.1f, m->max[1] = (side - 1) * 0.1f, m->max[2] = 1;
    m->materialIndex = material;
    return m;
}

// A 2048 x 2048 atlas of noisy colour, so the encoders do realistic work.
std::shared_ptr<TexturePacker> atlas(bool alpha, unsigned seed) {
    auto t = std::make_shared<TexturePacker>(2048, 2048);
    const unsigned bpp = alpha ? 32 : 24;
    t->image.reset(FreeImage_Allocate(2048, 2048, bpp));
    t->hasAlpha = alpha;
    std::mt19937 rng(seed);
    for (unsigned y = 0; y < 2048; ++y) {
        BYTE* line = FreeImage_GetScanLine(t->image.get(), y);
        // A row holds 2048 · bpp / 8 bytes, which is 6144 for 24 bits and 8192 for 32; each byte
        // is a diagonal ramp plus 0..15 of noise, wrapped into a BYTE.
        for (unsigned x = 0; x < 2048 * bpp / 8; ++x)
            line[x] = static_cast<BYTE>((x * 7 + y * 3) / 16 + (rng() & 15));
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    QUVA::restartWithHugePageHeap(argv, environ);  // the heap as the program has it
    const uint32_t vertices = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1000000u;
    const bool draco = argc > 2 && std::string(argv[2]) == "draco";
    // Four grids of side² vertices share the requested total: for 1000000, side = √250000 = 500,
    // and 4 · 500² gives exactly 1000000.
    const uint32_t side = static_cast<uint32_t>(std::sqrt(vertices / 4.0));

    // Four merged meshes: two untextured (one per atlas-less material), two on the two atlases.
    auto packer = std::make_shared<SubScenePacker>(nullptr, nullptr);
    // Grid k starts at k · side · 0.1, while a grid spans only (side - 1) · 0.1, so neighbouring
    // grids leave a 0.1 gap; grids 2 and 3 carry texture coordinates.
    for (int k = 0; k < 4; ++k) packer->packedMeshes.push_back(gridMesh(side, k >= 2, k, k * side * 0.1f));
    for (int k = 0; k < 4; ++k) {
        auto m = std::make_shared<PackedMaterial>();
        m->diffuse[0] = m->diffuse[1] = m->diffuse[2] = 0.8;
        // Materials 2 and 3 point at atlases 0 and 1; -1 leaves materials 0 and 1 untextured.
        m->textureIndex = k >= 2 ? k - 2 : -1;
        m->textureHasAlpha = k == 3;
        packer->packedMaterials.push_back(m);
    }
    // Only atlas 1 has alpha, which matches material 3, the one material flagged textureHasAlpha.
    packer->textures = {atlas(false, 1), atlas(true, 2)};
    size_t totalVertices = 0, totalTriangles = 0;
    for (const auto& m : packer->packedMeshes) {
        totalVertices += m->positions.size();
        totalTriangles += m->indices.size() / 3;
    }
    // Read before encoding starts, so the report can set the cost of the packed input apart from
    // the final peak.
    const long rssInput = peakRssKb();

    SceneOutputConfig config;
    config.dracoCompression = draco;
    const auto start = std::chrono::steady_clock::now();
    std::stringstream bin;
    std::string json;
    exportGltf(config, packer, bin, json);
    const auto gltfDone = std::chrono::steady_clock::now();
    const std::string glb = frameGlb(json, bin.str());
    // Replacing the stream releases the binary buffer, so it is not held next to the GLB while the
    // b3dm is written.
    bin = std::stringstream();
    const auto glbDone = std::chrono::steady_clock::now();
    B3dm b3dm;
    // One batch whose "name" array holds one empty string; the array length must equal
    // batchLength.
    b3dm.batchLength = 1;
    auto names = std::make_shared<B3dm::BatchData>();
    names->name = "name";
    names->value = nlohmann::json::array({""});
    b3dm.batches.push_back(names);
    std::ostringstream tile;
    b3dm.save(tile, glb);
    const auto end = std::chrono::steady_clock::now();

    const double seconds = std::chrono::duration<double>(end - start).count();
    const double gltfSeconds = std::chrono::duration<double>(gltfDone - start).count();
    const double glbSeconds = std::chrono::duration<double>(glbDone - gltfDone).count();
    const double mb = tile.str().size() / 1048576.0;
    std::printf("bench_encode: %zu vertices, %zu triangles, 2 atlases 2048x2048%s\n", totalVertices, totalTriangles,
                draco ? ", draco" : "");
    std::printf("  wall time      %.3f s (exportGltf %.3f s, GLB framing %.3f s, b3dm %.3f s)\n", seconds,
                gltfSeconds, glbSeconds, seconds - gltfSeconds - glbSeconds);
    std::printf("  throughput     %.2f M vertices/s, %.1f MB/s of tile\n", totalVertices / seconds / 1e6, mb / seconds);
    std::printf("  tile size      %.1f MB (JSON %zu bytes)\n", mb, json.size());
    std::printf("  peak RSS       %.1f MB (%.1f MB after building the packed input)\n", peakRssKb() / 1024.0,
                rssInput / 1024.0);
    return 0;
}
