#pragma once
// Tile files written by the encoding tests, and the external validator's judgement of them. A test
// hands its tiles over (expectValidTile); EncodingTileChecks runs the tests again, collects the
// tiles and validates them all in one process (tile_checks_support.h).

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/TileChecks.h"
#include "tile_checks_support.h"

namespace tiletest {

inline std::filesystem::path tileFolder() {
    const auto dir = tilechecks::scratchRoot() / "encoding-tiles";
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string writeTileFile(const std::string& name, const std::string& bytes) {
    const auto path = tileFolder() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    EXPECT_TRUE(out) << "cannot write " << path;
    return path.string();
}

struct ValidatorReport {
    int exitCode = -1;
    nlohmann::json report;                 // the validator's --json output
    std::vector<std::string> remarks;      // every warning, info and hint
};

// One file's result from testsupport::validateFiles.
inline ValidatorReport validatorReportOf(const nlohmann::json& result) {
    ValidatorReport r;
    r.exitCode = result.value("exitCode", -1);
    r.report = result.value("report", nlohmann::json());
    if (!r.report.is_object()) {
        r.remarks.push_back("unreadable validator output: " + result.value("output", std::string()));
        return r;
    }
    for (const auto& w : r.report.value("warnings", nlohmann::json::array())) r.remarks.push_back(w.get<std::string>());
    for (const char* part : {"gltf", "dracoDecoded"}) {
        const auto& g = r.report[part];
        if (!g.is_object()) continue;
        for (const auto& m : g.value("messages", nlohmann::json::array())) {
            const auto s = m.get<std::string>();
            if (s.rfind("ERROR", 0) != 0) r.remarks.push_back(s);
        }
    }
    return r;
}

// validate-b3dm.mjs on each file, all in one process. Needs TILE_CHECKS_DIR.
inline std::vector<ValidatorReport> runValidator(const std::vector<std::string>& paths) {
    testsupport::CommandResult run;
    const nlohmann::json results = testsupport::validateFiles(paths, &run);
    std::vector<ValidatorReport> reports;
    for (size_t k = 0; k < paths.size(); ++k) {
        if (results.is_array()) {
            reports.push_back(validatorReportOf(results[k]));
        } else {
            reports.emplace_back();
            reports.back().remarks.push_back("validator runner failed (" + std::to_string(run.status) + "): " + run.output);
        }
    }
    return reports;
}

// The sampler's "wrapR" is written on purpose; the validator reports it as an unexpected property.
// Atlases are cropped to what they hold, so their sides need not be powers of two: an INFO only.
inline bool isExpectedRemark(const std::string& remark) {
    if (remark.find("INFO IMAGE_NPOT_DIMENSIONS") != std::string::npos) return true;
    return remark.find("/samplers/") != std::string::npos && remark.find("wrapR") != std::string::npos;
}

// The validator does not know "KHR_techniques_webgl": it says so, and takes what only the
// technique uses (shader views, textures, texture coordinates) for unused objects; so does it for
// the images of those textures in the draco-decoded copy, which glTF-Transform writes without them.
inline bool isTechniqueRemark(const std::string& remark) {
    const auto has = [&](const char* s) { return remark.find(s) != std::string::npos; };
    if (has("UNSUPPORTED_EXTENSION")) return has("'KHR_techniques_webgl'");
    return has("UNUSED_OBJECT") && (has(" /bufferViews/") || has(" /textures/") || has(" /images/") ||
                                    has("/attributes/TEXCOORD_0 "));
}

// Nor does it decode "KHR_draco_mesh_compression" (the checks decode it themselves): it says so,
// and takes the stream views for unused objects.
inline bool isDracoRemark(const std::string& remark) {
    const auto has = [&](const char* s) { return remark.find(s) != std::string::npos; };
    if (has("UNSUPPORTED_EXTENSION")) return has("'KHR_draco_mesh_compression'");
    return has("UNUSED_OBJECT") && has(" /bufferViews/");
}

// The validator reads a tile through glTF-Transform, which refuses any required extension it does
// not know, "KHR_techniques_webgl" included. This copy of a tile differs only in that extension no
// longer being required (it stays used); the file keeps its size, the JSON being padded with spaces.
inline std::string copyWithoutRequiredTechniques(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto u32 = [&](size_t at) {
        uint32_t v = 0;
        if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
        return size_t(v);
    };
    const size_t glb = bytes.compare(0, 4, "b3dm") == 0 ? 28 + u32(12) + u32(16) + u32(20) + u32(24) : 0;
    const size_t jsonStart = glb + 20, jsonLength = u32(glb + 12);
    EXPECT_LE(jsonStart + jsonLength, bytes.size()) << path;
    if (jsonStart + jsonLength > bytes.size()) return path;
    std::string text = bytes.substr(jsonStart, jsonLength);

    const std::string key = "\"extensionsRequired\":";
    size_t from = text.find(key);
    if (from == std::string::npos) return path;
    const size_t open = from + key.size(), close = text.find(']', open);
    nlohmann::json required = nlohmann::json::parse(text.substr(open, close + 1 - open), nullptr, false);
    if (!required.is_array()) return path;
    required.erase(std::remove(required.begin(), required.end(), "KHR_techniques_webgl"), required.end());
    size_t to = close + 1;
    std::string member;
    if (required.empty()) {
        // An empty list is not allowed: the member goes, with one of its commas.
        if (to < text.size() && text[to] == ',') ++to;
        else if (from > 0 && text[from - 1] == ',') --from;
    } else {
        member = key + required.dump();
    }
    member.resize(to - from, ' ');
    text.replace(from, to - from, member);
    bytes.replace(jsonStart, jsonLength, text);

    const auto copy = std::filesystem::path(path).replace_extension(
        ".techniques-optional" + std::filesystem::path(path).extension().string());
    std::ofstream(copy, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    return copy.string();
}

// Hands a written tile to the validator (EncodingTileChecks). It must have no errors, and no warning
// or info other than the sampler's "wrapR" (and, for a tile with technique materials or draco
// streams, the remarks above). A tile with technique materials is read as written only as far as
// the validator can (its one error is the unknown required extension), and in full through the copy
// above.
inline void expectValidTile(const std::string& written, bool techniques = false) {
    tilechecks::handOverTile(written, techniques);
}

// The validator's judgement of handed-over tiles ({"path", "techniques"} entries), all in one process.
inline void expectValidTiles(const std::vector<nlohmann::json>& tiles) {
    std::vector<std::string> files;
    for (const auto& tile : tiles) {
        files.push_back(tile["path"]);
        if (tile.value("techniques", false)) files.push_back(copyWithoutRequiredTechniques(tile["path"]));
    }
    const std::vector<ValidatorReport> reports = runValidator(files);
    size_t next = 0;
    for (const auto& tile : tiles) {
        const std::string written = tile["path"];
        const bool techniques = tile.value("techniques", false);
        SCOPED_TRACE(written);
        if (techniques) {
            const ValidatorReport& asWritten = reports[next++];
            ASSERT_TRUE(asWritten.report.is_object()) << written;
            EXPECT_EQ(asWritten.report["gltf"].value("errors", -1), 0) << asWritten.report.dump(1);
            for (const auto& e : asWritten.report["errors"])
                EXPECT_NE(e.get<std::string>().find("Missing required extension, \"KHR_techniques_webgl\""),
                          std::string::npos)
                    << written << ": " << e;
        }
        const std::string& path = files[next];
        const ValidatorReport& r = reports[next++];
        ASSERT_TRUE(r.report.is_object()) << path << ": " << r.remarks.front();
        EXPECT_EQ(r.exitCode, 0) << path << "\n" << r.report.dump(1);
        const nlohmann::json none = nlohmann::json::object();
        const auto used = r.report.value("stats", none).value("gltf", none).value("extensionsUsed", nlohmann::json::array());
        const bool draco = std::find(used.begin(), used.end(), "KHR_draco_mesh_compression") != used.end();
        for (const auto& remark : r.remarks) {
            EXPECT_TRUE(isExpectedRemark(remark) || (techniques && isTechniqueRemark(remark)) ||
                        (draco && isDracoRemark(remark)))
                << path << ": " << remark;
        }
    }
}

}  // namespace tiletest
