/*
 * Writes a test terrain: one checker PNG per material, an MTL naming each texture, and an OBJ grid
 * of nx by ny quads centred on the origin and split into bands of columns, one band per material.
 * Each band writes its own vertex block, then a texture-coordinate block in the same order, then
 * two triangles per quad. vbase carries the 1-based OBJ number of the band's first vertex from one
 * band to the next, so the faces index the band's own vertices.
 */
#include "testsupport/TerrainFixture.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include <stb/stb_image_write.h>

namespace testsupport {

bool writeTexture(const std::filesystem::path& file, int size, int seed) {
    std::vector<uint8_t> rgb(static_cast<size_t>(size) * size * 3);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Squares of 8 pixels alternate between dark and light.
            const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
            uint8_t* p = &rgb[(static_cast<size_t>(y) * size + x) * 3];
            // The tint adds 0 to 49 here (seed 1: 37; seed 2: 74 % 50 = 24), so with a base of at
            // most 200 the channel stays within a byte; the other channels likewise stay below
            // 256.
            p[0] = static_cast<uint8_t>((dark ? 60 : 200) + seed * 37 % 50);
            p[1] = static_cast<uint8_t>((dark ? 80 : 180) + seed * 53 % 60);
            p[2] = static_cast<uint8_t>((dark ? 40 : 160) + seed * 71 % 80);
        }
    // Rows are packed at size * 3 bytes; stbi_write_png returns nonzero on success.
    return stbi_write_png(file.string().c_str(), size, size, 3, rgb.data(), size * 3) != 0;
}

std::filesystem::path writeTerrain(const std::filesystem::path& dir, const std::string& name,
                                   const TerrainSpec& spec) {
    std::filesystem::create_directories(dir);
    std::ofstream mtl(dir / (name + ".mtl"));
    for (int m = 0; m < spec.materials; ++m) {
        const std::string tex = name + "_tex" + std::to_string(m) + ".png";
        writeTexture(dir / tex, spec.textureSize, m + 1);
        mtl << "newmtl mat" << m << "\nKa 0.2 0.2 0.2\nKd 1.0 1.0 1.0\nmap_Kd " << tex << "\n\n";
    }
    mtl.close();

    std::ofstream obj(dir / (name + ".obj"));
    obj << "mtllib " << name << ".mtl\no " << name << "\n";
    // x0 and y0 centre the grid: nx = 8 and cell = 2 give x0 = -8.
    const double x0 = -spec.nx * spec.cell * 0.5, y0 = -spec.ny * spec.cell * 0.5;
    auto height = [&](double x, double y) {
        return spec.amplitude * std::sin(x * 0.07) * std::cos(y * 0.05);
    };
    char line[320];
    long vbase = 1;
    for (int m = 0; m < spec.materials; ++m) {
        // Bands split the columns as evenly as integers allow: nx = 8 and materials = 3 give
        // columns 0..2, 2..5 and 5..8. A band is empty when materials exceed nx.
        const int i0 = spec.nx * m / spec.materials, i1 = spec.nx * (m + 1) / spec.materials;
        const int w = i1 - i0;
        if (w <= 0) continue;
        // Each band has its own vertices so that its texture coordinates span [0, 1].
        for (int j = 0; j <= spec.ny; ++j)
            for (int i = i0; i <= i1; ++i) {
                const double x = x0 + i * spec.cell, y = y0 + j * spec.cell;
                std::snprintf(line, sizeof line, "v %.4f %.4f %.4f\n", x, y, height(x, y));
                obj << line;
            }
        for (int j = 0; j <= spec.ny; ++j)
            for (int i = i0; i <= i1; ++i) {
                std::snprintf(line, sizeof line, "vt %.6f %.6f\n", double(i - i0) / w,
                              double(j) / spec.ny);
                obj << line;
            }
        obj << "usemtl mat" << m << "\n";
        for (int j = 0; j < spec.ny; ++j)
            for (int i = 0; i < w; ++i) {
                // a is the quad's lower-left corner in a band grid of w + 1 columns; b is right of
                // it, c is up-right and d is up. The vt indices equal the v indices because both
                // blocks have the same count and order. Example: w = 3 and vbase = 1 at j = 0, i =
                // 0 give a = 1, b = 2, c = 6, d = 5.
                const long a = vbase + j * (w + 1) + i, b = a + 1, c = a + (w + 1) + 1, d = a + (w + 1);
                std::snprintf(line, sizeof line, "f %ld/%ld %ld/%ld %ld/%ld\nf %ld/%ld %ld/%ld %ld/%ld\n",
                              a, a, b, b, c, c, a, a, c, c, d, d);
                obj << line;
            }
        // Steps past this band's (ny + 1) * (w + 1) vertices.
        vbase += static_cast<long>(spec.ny + 1) * (w + 1);
    }
    return dir / (name + ".obj");
}

}  // namespace testsupport
