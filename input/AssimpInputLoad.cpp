// Model loading of AssimpInput: the OBJ model, its box, its materials and their texture images.

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "driver/ProgressHelper.h"
#include "driver/StringUtils.h"
#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/AssimpTextureLoads.h"
#include "input/MyMesh.h"
#include "input/ObjImporter.h"

namespace QUVA {
namespace {

// The record that gives texture slot `slot` its colours: the first MTL material ending on that slot.
// A slot no material ends on (its name was replaced by a later map statement) gets a default record
// naming its image, so that later slots keep their positions.
ObjMaterial recordForSlot(const std::vector<ObjMaterial>& records, const MyMesh& mesh, int slot) {
    for (const auto& r : records)
        if (r.textureSlot == slot) return r;
    ObjMaterial r;
    r.texture = mesh.textures[slot];
    r.textureSlot = slot;
    return r;
}

// A path in the model folder; a model given without a folder has its files in the current folder.
std::string inModelFolder(const std::string& directory, const std::string& rest) {
    if (!directory.empty()) return joinPath(directory, rest);
    std::size_t skip = 0;
    while (skip < rest.size() && rest[skip] == '/') ++skip;
    return rest.substr(skip);
}

// The texture name of an MTL record as the file system spells it: converted from UTF-8 unless the
// input's names are in the system code page already.
std::string textureNameOf(const AssimpInput& input, const std::string& recorded) {
    return input.encodeGBK ? recorded : utf8ToAnsi(recorded);
}

// The distinct texture names of the slots' records, in the order the materials ask for them.
std::vector<std::string> textureNames(const AssimpInput& input, const std::vector<ObjMaterial>& records,
                                      const MyMesh& mesh) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (int i = 0; i < static_cast<int>(mesh.textures.size()); ++i) {
        const ObjMaterial record = recordForSlot(records, mesh, i);
        if (record.texture.empty()) continue;
        std::string name = textureNameOf(input, record.texture);
        if (seen.insert(name).second) names.push_back(std::move(name));
    }
    return names;
}

// The texture of a name, its image found in the model folder (null when no path loads).
std::shared_ptr<AssimpTexture> loadTexture(const AssimpInput& input, const std::string& name) {
    auto texture = std::make_shared<AssimpTexture>(name);
    if (input.textureMemory) texture->useMemory(input.textureMemory);
    // A backslash separates folders in names written on Windows ("TX_scene\stone.jpg"); it does
    // here too, so a texture in a subfolder of the model is found at once.
    std::string separated = name;
    for (char& c : separated)
        if (c == '\\') c = '/';
    const std::string first = isAbsolutePath(name) ? separated : inModelFolder(input.directory, separated);
    if (texture->load(first)) return texture;
    // Retry with the bare file name in the model folder: names written on another machine carry
    // folders (absolute, or with "\" separators) that do not exist here.
    std::string second = first;
    for (char& c : second)
        if (c == '\\') c = '/';
    const std::size_t last = second.rfind('/');
    if (last != std::string::npos)
        second = inModelFolder(input.directory, second.substr(last));
    else
        second = first;
    if (texture->load(second)) return texture;
    return nullptr;
}

// Threads for the texture loads: the task's threadnum, or the hardware's for 0 or less.
std::size_t loadThreadCount(int threadnum) {
    if (threadnum >= 1) return static_cast<std::size_t>(threadnum);
    return std::max(1u, std::thread::hardware_concurrency());
}

// Points the input at the loads running ahead while it lives.
class LoadsAhead {
public:
    LoadsAhead(AssimpTextureLoads*& slot, AssimpTextureLoads& loads) : slot_(slot) { slot_ = &loads; }
    ~LoadsAhead() { slot_ = nullptr; }
    LoadsAhead(const LoadsAhead&) = delete;
    LoadsAhead& operator=(const LoadsAhead&) = delete;

private:
    AssimpTextureLoads*& slot_;
};

}  // namespace

bool AssimpInput::load() {
    if (file.empty()) return false;

    std::vector<ObjMaterial> records;
    {
        ProgressHelper stage("load " + file, 1, 0.5);
        mesh = std::make_unique<MyMesh>();
        ObjReadOptions reading;
        // Above the hardware threads more would only take turns on the cores.
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        reading.threads = loadThreads >= 1 ? std::min(static_cast<unsigned>(loadThreads), hardware) : 0;
        const ObjImportResult imported = importObj(file, *mesh, records, reading);
        if (!imported.ok) {
            LOG(ERROR) << "load " << file << " failed";
            LOG(ERROR) << imported.error;  // why: the reader's line and fault
            mesh.reset();
            return false;
        }
        if (mesh->vert.empty()) {
            LOG(ERROR) << "load " << file << "  empty scene";
            mesh.reset();
            return false;
        }
        modelLoaded = true;
        LOG(INFO) << "load :" << file << " datasize:" << getFileSize(file);
        directory = getDirectory(file.c_str());
    }

    {
        ProgressHelper stage("bakeTransform " + file, 1, 0.3);
        bakeTransform(mesh.get());
    }

    const int slots = static_cast<int>(mesh->textures.size());
    ProgressHelper stage("load material " + file, slots, 0.2);
    // The texture files load ahead on the input's threads; each material takes its texture in turn.
    AssimpTextureLoads ahead(
        textureNames(*this, records, *mesh), [this](const std::string& name) { return loadTexture(*this, name); },
        loadThreadCount(loadThreads));
    const LoadsAhead loading(textureLoads_, ahead);
    int textured = 0;
    std::uint32_t textureBytes = 0;  // unsigned 32-bit sum, as reported
    for (int i = 0; i < slots; ++i) {
        auto material = std::make_shared<AssimpMaterial>();
        material->fromObjMaterial(recordForSlot(records, *mesh, i), *this);
        material->customShader = customShader;
        material->nolight = nolight;
        materials.push_back(material);
        if (material->texture) {
            ++textured;
            textureBytes += material->texture->fileSize;
        }
        if (g_taskReporter) g_taskReporter->skip(i + 1);
    }
    LOG(INFO) << " material:" << materials.size() << " texture:" << textured << " textureDatasize:" << textureBytes;
    return true;
}

osg::BoundingBoxd AssimpInput::bakeTransform(MyMesh* m) {
    osg::BoundingBoxd box;
    if (!m) return box;
    const double big = FLT_MAX;
    box._min.set(big, big, big);
    box._max.set(-big, -big, -big);
    for (const MyVertex& v : m->vert) {
        for (int k = 0; k < 3; ++k) {
            if (box._min[k] > v.P[k]) box._min[k] = v.P[k];
            if (box._max[k] < v.P[k]) box._max[k] = v.P[k];
        }
    }
    boxes[""] = box;
    return box;
}

std::shared_ptr<AssimpMaterial> AssimpInput::getMaterial(MyMesh* piece) {
    int slot = -1;
    if (piece) piece->findMeshAttribute("matidx", &slot);

    std::shared_ptr<AssimpMaterial> candidate;
    if (slot >= 0 && static_cast<std::size_t>(slot) < materials.size()) {
        candidate = materials[slot];
    } else {
        candidate = std::make_shared<AssimpMaterial>();
        candidate->customShader = customShader;
        candidate->nolight = nolight;
    }
    for (const auto& m : materials)
        if (m->equals(*candidate)) return m;
    materials.push_back(candidate);
    return candidate;
}

std::shared_ptr<AssimpTexture> AssimpInput::getTexture(const ObjMaterial* record) {
    if (!record || record->texture.empty()) return nullptr;
    const std::string name = textureNameOf(*this, record->texture);
    for (const auto& t : textures)
        if (t->name == name) return t;

    // A name that failed is not cached: each request fails again, its load's lines logged again.
    std::shared_ptr<AssimpTexture> texture =
        textureLoads_ && textureLoads_->has(name) ? textureLoads_->take(name) : loadTexture(*this, name);
    if (texture) textures.push_back(texture);
    return texture;
}

}  // namespace QUVA
