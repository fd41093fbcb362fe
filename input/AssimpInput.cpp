#include "input/AssimpInput.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <glog/logging.h>

#include "driver/StringUtils.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/GeoHelpers.h"
#include "input/MyMesh.h"
#include "input/PropertyFile.h"
#include "input/TextureMemory.h"
#include "input/TilingSettings.h"

namespace QUVA {

namespace {

using nlohmann::json;

// Each reader leaves `value` untouched when the key is missing, of the wrong JSON type or not accepted.

void readBool(const json& entry, const char* key, bool& value) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_boolean()) value = it->get<bool>();
}

template <typename Accept>
void readNumber(const json& entry, const char* key, double& value, Accept accept) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return;
    const double v = it->get<double>();
    if (accept(v)) value = v;
}

// Any string when `accepted` is empty, otherwise one of `accepted` exactly.
void readString(const json& entry, const char* key, std::string& value,
                std::initializer_list<const char*> accepted = {}) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return;
    const std::string& v = it->get_ref<const std::string&>();
    if (accepted.size() == 0) {
        value = v;
        return;
    }
    for (const char* a : accepted) {
        if (v == a) {
            value = v;
            return;
        }
    }
}

// A non-negative integer (no fraction or exponent) that fits 32 bits and is at least `minimum`.
void readUnsigned(const json& entry, const char* key, std::uint32_t& value, std::uint32_t minimum) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return;
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return;
    const std::uint64_t v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max() || v < minimum) return;
    value = static_cast<std::uint32_t>(v);
}

}  // namespace

AssimpInput::AssimpInput() : textureMemory(std::make_shared<TextureMemory>()) {}

// The model itself is deleted by the tiling, never here; textures unload their own images.
AssimpInput::~AssimpInput() = default;

bool AssimpInput::init(const nlohmann::json& entry) {
    // The model path, converted to the code page the file system uses.
    auto fileIt = entry.is_object() ? entry.find("file") : entry.end();
    if (!entry.is_object() || fileIt == entry.end() || !fileIt->is_string()) {
        LOG(ERROR) << "input.file config failed";
        return false;
    }
    return init(entry, utf8ToAnsi(fileIt->get<std::string>()));
}

bool AssimpInput::init(const nlohmann::json& entry, const std::string& nativeFile) {
    if (!entry.is_object()) {
        LOG(ERROR) << "input.file config failed";
        return false;
    }
    file = nativeFile;

    // Settings: each on its own, a bad value keeps the default silently.
    readBool(entry, "customShader", customShader);
    readBool(entry, "nolight", nolight);
    readNumber(entry, "textureGeometricErrorFactor", textureGeometricErrorFactor,
               [](double v) { return v > 1.0 && v <= 100.0; });
    readString(entry, "splitPriority", splitPriority, {"space", "material"});
    readString(entry, "splitUnit", splitUnit, {"mesh", "node", "none", "octree"});
    readBool(entry, "saveobjectname", saveobjectname);
    readBool(entry, "savefilename", savefilename);
    readString(entry, "filename", filename);
    readBool(entry, "encodeGBK", encodeGBK);
    readUnsigned(entry, "splitMaxDataSize", splitMaxDataSize, 20000);
    readString(entry, "simplifyMesh", simplifyMesh, {"none", "before", "after"});
    readNumber(entry, "colorRatio", colorRatio, [](double v) { return v > 0.0 && v < 10.0; });
    readBool(entry, "LOD", LOD);

    // Placement on the globe, then the model.
    if (!initSrs(entry)) return false;
    const bool loadedNow = load();
    if (loadedNow) modelLoaded = true;
    return loadedNow;
}

nlohmann::json AssimpInput::getSceneTree(const TilingSettings& config) const {
    // The tiling deletes the model after the level-1 split; the input still counts as loaded.
    if (!modelLoaded && mesh == nullptr) return nullptr;

    nlohmann::json tree = nlohmann::json::object();
    tree["id"] = filename;
    tree["name"] = filename;

    auto boxIt = boxes.find("");
    if (boxIt == boxes.end()) return tree;
    const osg::BoundingBoxd& box = boxIt->second;

    // Radius in model units: half the box diagonal.
    const double radius = boxHalfDiagonal(box);

    // Centre in ECEF: the property file's placement of the whole model when it has one.
    osg::Vec3d centre;
    osg::Matrixd placement;  // identity
    if (config.property) placement = config.property->getMatrix("");
    if (config.property && !placement.isIdentity()) {
        centre = placement.getTrans();
    } else {
        centre = toEcef((box._min + box._max) / 2.0);
    }

    // A centre the georeferencing could not convert has no place on the globe.
    if (!std::isfinite(centre.x()) || !std::isfinite(centre.y()) || !std::isfinite(centre.z()) ||
        !std::isfinite(radius))
        return tree;
    tree["sphere"] = nlohmann::json::array({centre.x(), centre.y(), centre.z(), radius});
    return tree;
}

void AssimpInput::release() {
    // A texture shared by several materials is released once: the first release clears it.
    for (const auto& material : materials)
        if (material && material->texture) material->texture->releaseBitmap();
    if (textureMemory && !textures.empty())
        LOG(INFO) << "decoded textures: at most " << (textureMemory->peakResident() >> 20) << " MiB held at once (budget "
                  << (textureMemory->budget() >> 20) << " MiB), " << textureMemory->decodesAgain() << " decoded again";
    meshParts.clear();
    materials.clear();
    boxes.clear();
}

}  // namespace QUVA
