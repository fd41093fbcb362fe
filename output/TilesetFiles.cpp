#include "output/TilesetFiles.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <glog/logging.h>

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

    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    const bool written = static_cast<bool>(out);
    out.close();
    if (!written || out.fail()) {
        // A full disk must not leave a truncated tileset that looks written.
        std::remove(path.c_str());
        return false;
    }
    return true;
}

void removeTilesetFiles(const std::string& dir) {
    namespace fs = std::filesystem;
    auto ours = [](const std::string& name) {
        if (name == "tileset.json" || name == "scenetree.json") return true;
        const bool sub = name.compare(0, 6, "kiv_a_") == 0 || name.compare(0, 6, "kiv_b_") == 0;
        return sub && name.size() > 11 && name.compare(name.size() - 5, 5, ".json") == 0;
    };
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        // Links and folders of these names were not written by a run.
        const fs::file_status status = it->symlink_status(typeError);
        if (!typeError && fs::is_regular_file(status) && ours(it->path().filename().string()))
            found.push_back(it->path());
    }
    for (const fs::path& file : found) {
        std::error_code removeError;
        if (!fs::remove(file, removeError) && removeError)
            LOG(ERROR) << "remove " << file.string() << " failed: " << removeError.message();
    }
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
