#pragma once
// Writes a textured terrain-like grid as OBJ + MTL + PNG files: z up, metres, one material and
// one texture per band of columns, heights from a smooth wave. Used by the tests and the benchmarks.

#include <filesystem>
#include <string>

namespace testsupport {

struct TerrainSpec {
    int nx = 8;             // quads along x
    int ny = 8;             // quads along y
    double cell = 2.0;      // quad size, metres
    int materials = 2;      // bands of columns, one material and texture each
    int textureSize = 64;   // texture edge, pixels
    double amplitude = 3.0; // height wave, metres
};

// One PNG with a checker pattern tinted by `seed`.
bool writeTexture(const std::filesystem::path& file, int size, int seed);

// Writes <dir>/<name>.obj, <name>.mtl and the textures; returns the OBJ path.
std::filesystem::path writeTerrain(const std::filesystem::path& dir, const std::string& name,
                                   const TerrainSpec& spec);

}  // namespace testsupport
