#pragma once
// Task-level tiling settings, the optional property file and what the tiling of all inputs
// collects for the post-processing (level-1 tiles and scene-tree entries).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <osg/Vec3d>

#include "input/TilingSettings.h"

namespace QUVA {

class AssimpInput;
class PostProcessTile;

// The lower layers read the tiling settings it derives from; the names stay those of the task keys.
class SceneOutputConfig : public TilingSettings {
public:
    SceneOutputConfig() = default;

    // Reads "output"."path" and the tiling keys from the top level of the task JSON.
    // A tiling key of the wrong type or out of range is ignored (default kept).
    // False, with a logged error, when the output folder is missing or empty.
    bool init(const nlohmann::json& task);

    // Tiles one loaded input; false when the input could not be split at all, or when a tile's
    // cell split was refused (none of its tiles is then kept for the post-processing). A tile that
    // throws fails the input the same way, and the exception is passed on.
    bool writeTileset(std::shared_ptr<AssimpInput> input, size_t inputIndex);

    // Builds the octree over all level-1 tiles and writes tileset.json and scenetree.json.
    // False when there is no tile or tileset.json cannot be written.
    bool postProcess();

    // Places a point of the named object (relative to the object's box, y-up) through the
    // property file. False, point untouched, without a property file or for an identity placement.
    bool transformByProperty(const std::string& name, osg::Vec3d& point) const;

    std::string path;                      // output folder, system code page
    // Where the tile files go when not straight into `path` (messages still name `path`).
    std::string stagingPath;
    const std::string& writeRoot() const { return stagingPath.empty() ? path : stagingPath; }
    double nextGeometricErrorFactor = 0.25;
    double minGeometricError = 0.01;
    double boxRadius2GeometricError = 1.0;
    int16_t threadnum = 1;                 // 1: no worker threads; at most the hardware threads
    uint32_t tileMaxDataSize = 20000;      // read and kept; no effect on octree tiling
    double filterFactor = 0.1;             // read and kept; no effect on octree tiling
    std::vector<std::shared_ptr<PostProcessTile>> tiles;  // written level-1 tiles, in order
    std::vector<nlohmann::json> scenes;                   // one scene-tree entry per tiled input

    // Counted on every worker: tiles left without content because their file could not be
    // written or their frame or box was not finite, and cell splits refused for a box too wide
    // or not finite (the input then fails).
    std::atomic<uint64_t> failedTileWrites{0};
    std::atomic<uint64_t> refusedSplits{0};
    // Tiles whose processing threw (a failed allocation, a failed image operation): each fails its
    // input, at every threadnum.
    std::atomic<uint64_t> failedTiles{0};

    // Start the level-1 tile's children while it packs (on a pool). Tests turn it off, or add
    // an offset to the predicted error to force a wrong prediction.
    bool speculateChildren = true;
    double speculationErrorOffset = 0;
    // How the started speculations ended.
    std::atomic<uint64_t> speculationsKept{0};
    std::atomic<uint64_t> speculationsDiscarded{0};
};

}  // namespace QUVA
