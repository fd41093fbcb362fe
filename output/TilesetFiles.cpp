#include "output/TilesetFiles.h"

#include <cstdio>
#include <fstream>

#include <glog/logging.h>

#include "driver/WholeFile.h"
#include "encoding/GltfWriter.h"

namespace QUVA {

const char* const kGenerateTool = "davedudo tiler";

bool writeTilesetFile(const std::string& path, const nlohmann::json& root) {
    nlohmann::json tileset;
    tileset["asset"] = {{"generatetool", kGenerateTool}, {"gltfUpAxis", "Z"}, {"version", "1.0"}};
    const auto ge = root.find("geometricError");
    tileset["geometricError"] =
        (ge != root.end() && ge->is_number()) ? ge->get<double>() : 0.0;
    tileset["root"] = root;
    // Render first: text that cannot be written must not leave a half file behind.
    std::string text;
    try {
        text = gltfJsonText(tileset);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    text += '\n';

    return writeWholeFile(path, false, [&](std::ostream& out) {
               out.write(text.data(), static_cast<std::streamsize>(text.size()));
           }) == WholeFile::Written;
}

int countTileNodes(const nlohmann::json& tile) {
    int n = 1;
    if (!tile.is_object()) return n;
    const auto it = tile.find("children");
    if (it == tile.end() || !it->is_array()) return n;
    for (const auto& child : *it) n += countTileNodes(child);
    return n;
}

nlohmann::json makeExternalTileset(const std::string& dir, const std::string& name,
                                   nlohmann::json tile) {
    // 1. The referencing tile.
    nlohmann::json ref;
    for (const char* key : {"geometricError", "refine", "boundingVolume"}) {
        const auto it = tile.find(key);
        ref[key] = it != tile.end() ? *it : nlohmann::json();
    }
    ref["content"] = {{"uri", name}};

    // 2. The transform moves up: 3D Tiles applies it to the referenced content.
    nlohmann::json transform;
    const bool hadTransform = tile.contains("transform");
    if (hadTransform) {
        transform = std::move(tile["transform"]);
        tile.erase("transform");
        ref["transform"] = transform;
    }
    LOG(WARNING) << "child[\"transform\"]" << gltfJsonText(transform);

    // 3. The sub-tileset beside the tile folders.
    if (writeTilesetFile(dir + "/" + name, tile)) return ref;

    // 4. Keep the subtree inline as it was.
    LOG(ERROR) << "保存tileset" << name << "失败";
    if (hadTransform) tile["transform"] = transform;
    LOG(WARNING) << "child[\"transform\"]" << gltfJsonText(transform);
    return tile;
}

}  // namespace QUVA
