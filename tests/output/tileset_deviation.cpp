// tileset_deviation TILESET.json MODEL.obj SRS [SPACING] [EVERY]: per level of a written tileset
// (plain tiles, an "ENU:lat,lon" or other srs that the program accepts), the declared geometric
// errors against how far each tile's triangles lie from the source (both ways, at points SPACING
// times the tile's diagonal / 72 apart, 0.25 by default; every EVERY-th tile of a level, 1 by
// default), and whether the leaves hold the source. One JSON line per level, then one for the leaves.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "input/AssimpInput.h"
#include "tileset_geometry.h"

namespace {

// Positions and triangles of an OBJ file: "v" lines and the first three corners of "f" lines.
QUVA::TriangleSurface readObj(const std::string& file, const std::string& srs, const outtest::Point& origin) {
    QUVA::AssimpInput input;
    input.initSrs(nlohmann::json{{"srs", srs}});
    QUVA::TriangleSurface s;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string key;
        row >> key;
        if (key == "v") {
            double p[3] = {0, 0, 0};
            row >> p[0] >> p[1] >> p[2];
            const osg::Vec3d w = input.toEcef(osg::Vec3d(p[0], p[1], p[2]));
            s.positions.push_back({float(w.x() - origin[0]), float(w.y() - origin[1]), float(w.z() - origin[2])});
        } else if (key == "f") {
            std::array<uint32_t, 3> t{};
            for (uint32_t& c : t) {
                std::string corner;
                row >> corner;
                const long v = std::atol(corner.c_str());
                c = uint32_t(v > 0 ? v - 1 : long(s.positions.size()) + v);
            }
            s.triangles.push_back(t);
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tileset_deviation TILESET.json MODEL.obj SRS [SPACING] [EVERY]\n");
        return 2;
    }
    const double fraction = argc > 4 ? std::atof(argv[4]) : 0.25;
    const int every = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
    const outtest::TilesetGeometry g = outtest::readTilesetGeometry(argv[1]);
    const QUVA::TriangleSurface source = readObj(argv[2], argv[3], g.origin);
    const QUVA::NearestTriangle sourceIndex(source.positions, source.triangles);

    struct Level {
        int tiles = 0, measuredTiles = 0;
        size_t triangles = 0;
        double declaredMax = 0, measuredMax = 0, overMin = 1e300, overMax = 0;
    };
    std::map<int, Level> levels;
    const outtest::LevelSurfaces cuts(g);
    for (size_t t = 0; t < g.tiles.size(); ++t) {
        const outtest::TileGeometry& tile = g.tiles[t];
        Level& L = levels[tile.depth];
        const bool measure = tile.children.size() > 0 && L.tiles % every == 0;
        ++L.tiles;
        L.triangles += tile.surface.triangles.size();
        L.declaredMax = std::max(L.declaredMax, tile.geometricError);
        if (!measure) continue;
        const double floor = tile.boxDiagonal / 72;
        const outtest::TileDeviation d = outtest::tileDeviation(g, int(t), sourceIndex, cuts.indexes[size_t(tile.depth)],
                                                                floor * fraction);
        const double measured = d.level;
        ++L.measuredTiles;
        if (std::getenv("TILESET_DEVIATION_VERBOSE")) {
            // Each way, and the farthest point of the leaves below from the tile.
            const QUVA::NearestTriangle own(tile.surface.positions, tile.surface.triangles);
            const QUVA::TriangleSurface below = outtest::merged(g, outtest::leavesUnder(g, int(t)));
            double far = 0;
            outtest::Point where{};
            for (const auto& tri : below.triangles) {
                outtest::Point c[3];
                for (int i = 0; i < 3; ++i)
                    for (int k = 0; k < 3; ++k) c[i][k] = below.positions[tri[i]][k];
                outtest::forEachSample(c[0], c[1], c[2], floor * fraction, [&](const outtest::Point& p) {
                    const double away = own.distance(p.data());
                    if (away > far) far = away, where = p;
                });
            }
            std::printf("%s declared %.6g measured %.6g (own %.6g) diagonal/72 %.6g; tile to source %.6g, below to "
                        "tile %.6g at %.3f %.3f %.3f\n",
                        tile.uri.c_str(), tile.geometricError, measured, d.own, floor,
                        outtest::largestDistance(tile.surface, sourceIndex, floor * fraction), far, where[0], where[1],
                        where[2]);
            // Where that point lies in the tile's box: its coordinates along the box's half axes.
            const auto& F = tile.frame;
            double local[3];
            for (int r = 0; r < 3; ++r) {
                const double v[3] = {where[0] + g.origin[0] - F[12], where[1] + g.origin[1] - F[13],
                                     where[2] + g.origin[2] - F[14]};
                local[r] = F[4 * r] * v[0] + F[4 * r + 1] * v[1] + F[4 * r + 2] * v[2];  // rigid frame
            }
            double along[3];
            for (int a = 0; a < 3; ++a) {
                const double* h = &tile.box[size_t(3 + 3 * a)];
                const double len2 = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
                along[a] = ((local[0] - tile.box[0]) * h[0] + (local[1] - tile.box[1]) * h[1] +
                            (local[2] - tile.box[2]) * h[2]) / len2;
            }
            std::printf("  in the box at %.4f %.4f %.4f (inside within +-1)\n", along[0], along[1], along[2]);
        }
        L.measuredMax = std::max(L.measuredMax, measured);
        // declared / measured: below 1 the tile understates its error; well above 1 it overstates it
        // (measured with its own triangles alone, where that is above the floor).
        L.overMin = std::min(L.overMin, measured > 0 ? tile.geometricError / measured : 1e300);
        if (d.own > floor) L.overMax = std::max(L.overMax, tile.geometricError / d.own);
    }
    for (const auto& [depth, L] : levels)
        std::printf("{\"depth\": %d, \"tiles\": %d, \"triangles\": %zu, \"declaredMax\": %.4g, \"measuredTiles\": %d, "
                    "\"measuredMax\": %.4g, \"declaredOverMeasuredMin\": %.4g, "
                    "\"declaredOverMeasuredMaxAboveFloor\": %.4g}\n",
                    depth, L.tiles, L.triangles, L.declaredMax, L.measuredTiles, L.measuredMax,
                    L.overMin == 1e300 ? 0.0 : L.overMin, L.overMax);

    const std::vector<int> leaves = outtest::leavesUnder(g, -1);
    const QUVA::TriangleSurface leafSurface = outtest::merged(g, leaves);
    const QUVA::NearestTriangle leafIndex(leafSurface.positions, leafSurface.triangles);
    double nonZero = 0;
    for (int t : leaves) nonZero += g.tiles[size_t(t)].geometricError != 0;
    std::printf("{\"leaves\": %zu, \"leafTriangles\": %zu, \"sourceTriangles\": %zu, \"leavesWithError\": %.0f, "
                "\"sourceToLeaves\": %.4g, \"leavesToSource\": %.4g}\n",
                leaves.size(), leafSurface.triangles.size(), source.triangles.size(), nonZero,
                outtest::largestDistance(source, leafIndex, 0.5), outtest::largestDistance(leafSurface, sourceIndex, 0.5));
    return 0;
}
