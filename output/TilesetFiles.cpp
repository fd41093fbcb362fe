#include "output/TilesetFiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "driver/WholeFile.h"
#include "encoding/GltfWriter.h"

namespace QUVA {

const char* const kGenerateTool = "davedudo tiler";

namespace {

bool hasContent(const nlohmann::json& tile) {
    const auto c = tile.find("content");
    return c != tile.end() && !c->is_null();
}

double errorOf(const nlohmann::json& tile) {
    const auto ge = tile.find("geometricError");
    return ge != tile.end() && ge->is_number() ? ge->get<double>() : 0.0;
}

nlohmann::json* childrenOf(nlohmann::json& tile) {
    const auto it = tile.find("children");
    return it != tile.end() && it->is_array() ? &*it : nullptr;
}

// A tile's error before raiseContentlessErrors changed it, to be put back.
struct ErrorChange {
    nlohmann::json* tile;
    bool had;
    nlohmann::json old;
};

void setError(nlohmann::json& tile, double value, std::vector<ErrorChange>* changes) {
    if (changes) {
        const auto it = tile.find("geometricError");
        const bool had = it != tile.end();
        changes->push_back({&tile, had, had ? *it : nlohmann::json()});
    }
    tile["geometricError"] = value;
}

// Deepest first: a content-less tile's error becomes at least its box diagonal and every
// child's error. Returns the tile's error.
double raiseFromBelow(nlohmann::json& tile, std::vector<ErrorChange>* changes) {
    if (!tile.is_object()) return 0.0;
    double largestChild = 0.0;
    if (nlohmann::json* children = childrenOf(tile))
        for (auto& child : *children) largestChild = std::max(largestChild, raiseFromBelow(child, changes));
    const double own = errorOf(tile);
    if (hasContent(tile)) return own;
    const double wanted = std::max(tileBoxDiagonal(tile), largestChild);
    if (wanted <= own) return own;
    setError(tile, wanted, changes);
    return wanted;
}

// Top down: a content-less tile keeps within its parent's error.
void capFromAbove(nlohmann::json& tile, double parentError, std::vector<ErrorChange>* changes) {
    if (!tile.is_object()) return;
    if (!hasContent(tile) && errorOf(tile) > parentError) setError(tile, parentError, changes);
    if (nlohmann::json* children = childrenOf(tile))
        for (auto& child : *children) capFromAbove(child, errorOf(tile), changes);
}

void raise(nlohmann::json& root, std::vector<ErrorChange>* changes) {
    raiseFromBelow(root, changes);
    if (nlohmann::json* children = childrenOf(root))
        for (auto& child : *children) capFromAbove(child, errorOf(root), changes);
}

// Arrays with at least this many elements are written side by side.
constexpr size_t kSideBySide = 64;

// gltfJsonText's text of v, the elements of large arrays written on the threads.
void appendText(std::string& out, const nlohmann::json& v, const ParallelFor& parallelFor) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            out += gltfJsonText(nlohmann::json(it.key()));
            out += ':';
            appendText(out, it.value(), parallelFor);
        }
        out += '}';
        return;
    }
    if (!v.is_array()) {
        out += gltfJsonText(v);
        return;
    }
    std::vector<std::string> parts;
    if (parallelFor && v.size() >= kSideBySide) {
        parts.resize(v.size());
        // The first failure goes on from this thread, whatever the threads do with one.
        std::mutex failureMutex;
        std::exception_ptr failure;
        parallelFor(v.size(), [&](size_t i) {
            try {
                parts[i] = gltfJsonText(v[i]);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure) failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    }
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        if (parts.empty()) appendText(out, v[i], parallelFor);
        else out += parts[i];
    }
    out += ']';
}

}  // namespace

double tileBoxDiagonal(const nlohmann::json& tile) {
    if (!tile.is_object()) return 0.0;
    const auto bv = tile.find("boundingVolume");
    if (bv == tile.end() || !bv->is_object()) return 0.0;
    const auto box = bv->find("box");
    if (box == bv->end() || !box->is_array() || box->size() != 12) return 0.0;
    double b[12];
    for (size_t i = 0; i < 12; ++i) {
        if (!(*box)[i].is_number()) return 0.0;
        b[i] = (*box)[i].get<double>();
    }
    // The half-axes u, v, w: the longest diagonal is twice the longest of u + v ± w, u - v ± w.
    double longest = 0.0;
    for (const double sv : {1.0, -1.0})
        for (const double sw : {1.0, -1.0}) {
            double sq = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double d = b[3 + k] + sv * b[6 + k] + sw * b[9 + k];
                sq += d * d;
            }
            longest = std::max(longest, 2.0 * std::sqrt(sq));
        }
    return std::isfinite(longest) ? longest : 0.0;
}

void raiseContentlessErrors(nlohmann::json& root) { raise(root, nullptr); }

bool writeTilesetFile(const std::string& path, const nlohmann::json& root) {
    nlohmann::json tree = root;
    return writeTilesetFile(path, tree, ParallelFor());
}

bool writeTilesetFile(const std::string& path, nlohmann::json& root, const ParallelFor& parallelFor) {
    // The tree is raised where it stands and put back once written, rather than copied.
    std::vector<ErrorChange> changes;
    struct PutBack {
        std::vector<ErrorChange>& changes;
        ~PutBack() {
            for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
                if (it->had) (*it->tile)["geometricError"] = std::move(it->old);
                else it->tile->erase("geometricError");
            }
        }
    } putBack{changes};
    raise(root, &changes);
    // The tileset's own error is the error of drawing nothing: at least the root box's
    // diagonal, so that a viewer draws the model while its box covers more than a few pixels.
    nlohmann::json tileset;
    tileset["asset"] = {{"generatetool", kGenerateTool}, {"gltfUpAxis", "Z"}, {"version", "1.0"}};
    tileset["geometricError"] = std::max(errorOf(root), tileBoxDiagonal(root));
    // Render first: text that cannot be written must not leave a half file behind. "root" is the
    // last key: its text goes in place of the null written for it.
    std::string text;
    try {
        tileset["root"] = nullptr;
        text = gltfJsonText(tileset);
        const std::string tail = "\"root\":null}", rootText = "null}";
        if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
        text.resize(text.size() - rootText.size());
        appendText(text, root, parallelFor);
        text += "}\n";
    } catch (const nlohmann::json::exception&) {
        return false;
    }

    return writeWholeFile(path, false, [&](std::ostream& out) {
               out.write(text.data(), static_cast<std::streamsize>(text.size()));
           }) == WholeFile::Written;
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

nlohmann::json makeExternalTileset(const std::string& dir, const std::string& name, nlohmann::json tile,
                                   const ParallelFor& parallelFor) {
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

    // 3. The sub-tileset beside the tile folders; the written tree is let go of on the threads.
    if (writeTilesetFile(dir + "/" + name, tile, parallelFor)) {
        nlohmann::json* children = childrenOf(tile);
        if (parallelFor && children && children->size() >= kSideBySide)
            parallelFor(children->size(), [children](size_t i) { (*children)[i] = nullptr; });
        return ref;
    }

    // 4. Keep the subtree inline as it was.
    LOG(ERROR) << "保存tileset" << name << "失败";
    if (hadTransform) tile["transform"] = transform;
    LOG(WARNING) << "child[\"transform\"]" << gltfJsonText(transform);
    return tile;
}

}  // namespace QUVA
