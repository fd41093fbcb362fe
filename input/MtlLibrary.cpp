/*
 * Parses MTL text into material records and tracks the material in force while an OBJ file is
 * read. MaterialState opens each library through an MtlOpener, parses it once with parseMtl and
 * caches it by name, so a later mtllib only switches the materials in force. usemtl looks a name
 * up in those materials and sets the texture slot, an index into the texture name list shared by
 * all libraries of the mesh.
 */
#include "input/MtlLibrary.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "input/ObjTokens.h"

namespace QUVA {
namespace obj {

// Parses the MTL library `name` into `out` (replacing its materials); texture names are added to
// `textures`. On failure `error` names the library, the line and the fault.
bool parseMtl(ByteSource& src, const std::string& name, MtlState& out, std::vector<std::string>& textures,
              std::string& error) {
    LineReader reader(src);
    auto mtlFail = [&](const std::string& what) {
        error = "material library " + name + ", " + what;
        return false;
    };
    auto atLine = [&](const char* what) { return mtlFail("line " + std::to_string(reader.lineNumber()) + ": " + what); };
    std::vector<std::string_view> tok;
    std::vector<ObjMaterial> mats;
    ObjMaterial cur;
    // Keys before the first newmtl go into cur, which becomes the first material once newmtl names
    // it, or an unnamed material when none does.
    bool first = true;
    std::string_view line;
    auto readColor = [&](float* c) {
        for (int k = 0; k < 3; ++k) c[k] = static_cast<float>(parseNumber(tok[1 + k]));
    };
    while (reader.next(line)) {
        tokenize(line, tok);
        if (tok.empty() || tok[0].front() == '#') continue;
        const std::string_view key = tok[0];
        const std::size_t nv = tok.size() - 1;
        if (key == "newmtl") {
            if (nv < 1) return atLine("newmtl without a name");
            if (!first) {
                mats.push_back(std::move(cur));
                cur = ObjMaterial();
            }
            first = false;
            cur.name = restOfLine(line, "newmtl");
        } else if (key == "Ka" || key == "Kd" || key == "Ks") {
            // Values past the third are ignored.
            if (nv < 3) return atLine("colour with fewer than 3 values");
            readColor(key == "Ka" ? cur.Ka : key == "Kd" ? cur.Kd : cur.Ks);
        } else if (key == "d" || key == "Tr") {
            if (nv < 1) return atLine("transparency without a value");
            cur.Tr = static_cast<float>(parseNumber(tok[1]));
        } else if (key == "Ns") {
            if (nv < 1) return atLine("Ns without a value");
            cur.Ns = static_cast<float>(parseNumber(tok[1]));
        } else if (key == "illum") {
            if (nv < 1) return atLine("illum without a value");
            const double illum = parseNumber(tok[1]);
            // Converting NaN or a value outside int range is undefined, hence the range test.
            cur.illum = illum > -1e9 && illum < 1e9 ? static_cast<int>(illum) : 0;  // NaN and huge: 0
        } else if (key == "map_Kd" || key == "map_Ka") {
            if (nv < 1) return atLine("texture map without a name");
            // map_Kd and map_Ka share one texture field; the later line wins.
            cur.texture = std::string(tok[1]);
            // Linear search over the names of every library read, so a name keeps the slot it
            // first got.
            auto it = std::find(textures.begin(), textures.end(), cur.texture);
            if (it == textures.end()) {
                // Slots are 16-bit texture indices on the faces.
                if (textures.size() >= static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
                    return atLine("more than 32767 texture names");
                textures.push_back(cur.texture);
                it = textures.end() - 1;
            }
            cur.textureSlot = static_cast<int>(it - textures.begin());
        }
    }
    // On a read fault out is left untouched.
    if (reader.failed()) return mtlFail(faultText(reader));
    // The last material is always pushed, so a parsed library has at least one material, which
    // useLibrary relies on through front().
    mats.push_back(std::move(cur));
    out.materials = std::move(mats);
    out.byName.clear();
    for (std::size_t i = 0; i < out.materials.size(); ++i)
        out.byName.emplace(out.materials[i].name, static_cast<int>(i));
    return true;
}

std::unique_ptr<ByteSource> FileMtlOpener::open(const std::string& name, std::string& reason) {
    if (auto s = openFileSource(name, reason)) return s;
    // Next to the OBJ file: its path up to and including the last separator, then the name.
    const std::size_t sep = objPath_.find_last_of("/\\");
    const std::string prefix = sep == std::string::npos ? std::string() : objPath_.substr(0, sep + 1);
    std::string besideReason;
    if (auto s = openFileSource(prefix + name, besideReason)) return s;
    // A library that exists but is no regular file says more than a second "not found".
    if (reason != kNotRegular) reason = besideReason;
    return nullptr;
}

std::unique_ptr<ByteSource> FileMtlOpener::openSibling() {
    if (objPath_.size() < 4) return nullptr;
    std::string reason;
    // The last four characters give way to ".mtl": "dir/a.obj" becomes "dir/a.mtl"; the failure
    // reason is dropped.
    return openFileSource(objPath_.substr(0, objPath_.size() - 4) + ".mtl", reason);
}

std::unique_ptr<ByteSource> MemoryMtlOpener::open(const std::string&, std::string& reason) {
    // The reason is set first so the caller has it whenever null is returned; the name is not
    // used.
    reason = "no library text";
    if (!text_) return nullptr;
    return std::make_unique<MemorySource>(text_->data(), text_->size());
}

MaterialState::MaterialState(MtlOpener& opener, std::vector<std::string>& textures)
    : opener_(opener), textures_(textures) {
    // One default material under the empty name stands in until a library is read.
    auto builtIn = std::make_shared<MtlState>();
    builtIn->materials.assign(1, ObjMaterial());
    builtIn->byName.emplace(std::string(), 0);
    state_ = std::move(builtIn);
}

// Naming a library again puts its materials back in force exactly as a second reading would (its
// texture names already hold their slots).
bool MaterialState::useLibrary(const std::string& name, long line, std::string& error) {
    auto known = libraries_.find(name);
    if (known == libraries_.end()) {
        std::string reason;
        auto src = opener_.open(name, reason);
        if (!src) {
            error = "line " + std::to_string(line) + ": material library " + name + " cannot be opened: " + reason;
            return false;
        }
        auto parsed = std::make_shared<MtlState>();
        // On a parse failure nothing is cached and the materials in force stay as they were; the
        // error names the library, not this OBJ line.
        if (!parseMtl(*src, name, *parsed, textures_, error)) return false;
        known = libraries_.emplace(name, std::move(parsed)).first;
    }
    state_ = known->second;
    libraryRead_ = true;
    slot_ = state_->materials.front().textureSlot;
    return true;
}

bool MaterialState::useMaterial(const std::string& name, long line, std::string& error) {
    if (!libraryRead_) {
        // Some exporters write the library under the OBJ's own name without "mtllib".
        if (auto src = opener_.openSibling()) {
            auto parsed = std::make_shared<MtlState>();
            std::string ignored;
            if (parseMtl(*src, "beside the model", *parsed, textures_, ignored)) {
                state_ = std::move(parsed);
                libraryRead_ = true;
            }
        }
    }
    const std::string at = "line " + std::to_string(line) + ": ";
    if (!libraryRead_) {
        error = at + "usemtl " + name + " without a material library";
        return false;
    }
    auto it = state_->byName.find(name);
    if (it == state_->byName.end()) {
        error = at + "usemtl names an undefined material: " + name;
        return false;
    }
    slot_ = state_->materials[it->second].textureSlot;
    return true;
}

std::vector<ObjMaterial> MaterialState::records() const {
    // A copy of the library's records; the built-in state set by the constructor is never returned
    // from here.
    if (libraryRead_) return state_->materials;
    return std::vector<ObjMaterial>(1, ObjMaterial());
}

}  // namespace obj
}  // namespace QUVA
