/*
 * Turns one SubScenePacker's packed meshes, textures and materials into a tinygltf model and then
 * into JSON, with all binary data gathered in buffer 0. convert runs the steps in a fixed order.
 * Textures are encoded first so their sizes are known. Primitives fill the buffer, which is
 * reserved once, and the scene graph takes the mesh. Optional draco compression runs next,
 * materials may append technique shader text, and image bytes go last. streamOut then writes the
 * buffer to the caller's stream and leaves only its length in the model. The packer's arrays and
 * images are released as soon as they are copied.
 */
#include "encoding/Scene2Gltf.h"

#include <cstring>
#include <vector>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "encoding/DracoCompression.h"
#include "encoding/GltfWriter.h"
#include "encoding/TechniqueShaders.h"
#include "input/TilingSettings.h"
#include "tiling/PackedMesh.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexturePacker.h"

namespace QUVA {

namespace {

constexpr int kArrayBuffer = TINYGLTF_TARGET_ARRAY_BUFFER;                // 34962
constexpr int kElementArrayBuffer = TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER;  // 34963

// Rounds up to a multiple of 4: 13 gives 16, and 12 stays 12. Vertex, index and image views are
// padded this way, so each one after them starts aligned.
size_t padded4(size_t length) { return (length + 3) / 4 * 4; }

template <typename T>
void release(std::vector<T>& v) {
    // Swapping with an empty vector frees the capacity too, which clear() would keep, so each
    // array's memory is given back as soon as its bytes are in the buffer.
    std::vector<T>().swap(v);
}

// Bytes that addPackedMesh will append for the mesh, padding included.
size_t meshBytes(const PackedMesh& m) {
    // Must mirror addPackedMesh view by view, or the reserve in addPrimitives falls short; a mesh
    // that addPackedMesh rejects counts zero. Example: 100 vertices with normals and 300 indices
    // give 1200 + 1200 + 600 = 3000 bytes, while 3 indices would give 6 bytes, padded to 8.
    if (m.positions.empty() || m.indices.empty()) return 0;
    const size_t n = m.positions.size();
    size_t total = padded4(n * 12);
    if (!m.batchIds.empty()) total += padded4(n * 4);
    if (!m.normals.empty()) total += padded4(n * 12);
    if (!m.colors.empty()) total += padded4(n * 4);
    if (!m.texcoords.empty()) total += padded4(n * 8);
    total += padded4(m.indices.size() * (n <= 65535 ? 2 : 4));
    return total;
}

// Each view holds one attribute or the indices alone, so every accessor starts at offset 0. Min
// and max stay empty unless the caller fills them, as it does for POSITION.
tinygltf::Accessor makeAccessor(int view, int componentType, size_t count, int type) {
    tinygltf::Accessor a;
    a.bufferView = view;
    a.byteOffset = 0;
    a.componentType = componentType;
    a.count = count;
    a.type = type;
    a.normalized = false;
    return a;
}

// Bytes of the shader pair that the packer's first technique material will add.
size_t techniqueSourceBytes(const SubScenePacker& packer) {
    // Mirrors addMaterials, which creates the technique once, from the first non-null material
    // with customShader; that material's nolight picks the unlit or the lit pair. Zero when no
    // material asks for a technique.
    for (const auto& m : packer.packedMaterials)
        if (m && m->customShader)
            return m->nolight ? unlitVertexShader.size() + unlitFragmentShader.size()
                              : litVertexShader.size() + litFragmentShader.size();
    return 0;
}

tinygltf::Parameter numberParameter(double value) {
    tinygltf::Parameter p;
    p.has_number_value = true;
    p.number_value = value;
    return p;
}

}  // namespace

Scene2Gltf::Scene2Gltf(std::ostream* bin, SubScenePacker* packer, const TilingSettings* config)
    : _bin(bin), _packer(packer), _config(config) {}

// The view's offset is the buffer size before the append, and the zero padding goes after its
// bytes, so byteLength stays the unpadded length. The view always names buffer 0, whatever buffer
// is passed. The returned pointer is taken after the resize and stays valid only until the buffer
// grows again, so callers fill it at once.
unsigned char* Scene2Gltf::appendView(tinygltf::Buffer& buffer, size_t length, int target) {
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = buffer.data.size();
    view.byteLength = length;
    view.byteStride = 0;
    view.target = target;
    _model.bufferViews.push_back(std::move(view));
    const size_t start = buffer.data.size();
    buffer.data.resize(padded4(start + length), 0);
    return buffer.data.data() + start;
}

void Scene2Gltf::addBufferView(tinygltf::Buffer& buffer, const void* bytes, size_t length, int target) {
    unsigned char* dest = appendView(buffer, length, target);
    // memcpy is skipped for zero length, where the source may be the null data() of an empty
    // vector.
    if (length != 0) std::memcpy(dest, bytes, length);
}

bool Scene2Gltf::addPackedMesh(const std::shared_ptr<PackedMesh>& mesh, tinygltf::Buffer& buffer) {
    if (!mesh || mesh->positions.empty() || mesh->indices.empty()) {
        LOG(WARNING) << "empty packed mesh";
        return false;
    }
    PackedMesh& m = *mesh;
    const uint32_t n = static_cast<uint32_t>(m.positions.size());
    // Each accessor names the view appended just before it, so every addBufferView or appendView
    // must come before the makeAccessor that uses lastView().
    const auto lastView = [this] { return static_cast<int>(_model.bufferViews.size()) - 1; };
    const auto addAccessor = [this](tinygltf::Accessor a) {
        _model.accessors.push_back(std::move(a));
        return static_cast<int>(_model.accessors.size()) - 1;
    };
    tinygltf::Primitive primitive;

    // POSITION, with its box.
    addBufferView(buffer, m.positions.data(), size_t(n) * 12, kArrayBuffer);
    auto position = makeAccessor(lastView(), TINYGLTF_COMPONENT_TYPE_FLOAT, n, TINYGLTF_TYPE_VEC3);
    position.minValues = {m.min[0], m.min[1], m.min[2]};
    position.maxValues = {m.max[0], m.max[1], m.max[2]};
    primitive.attributes["POSITION"] = addAccessor(std::move(position));
    // Each array is released right after its copy, so the packer's copy and the buffer's copy
    // coexist for one attribute at a time.
    release(m.positions);

    // _BATCHID: every 16-bit id is exact as a float.
    if (!m.batchIds.empty()) {
        // Ids are converted one by one to float rather than copied as bytes, since the accessor is
        // FLOAT; this takes 4 bytes per vertex.
        unsigned char* dest = appendView(buffer, size_t(n) * 4, kArrayBuffer);
        for (uint32_t i = 0; i < n; ++i) {
            const float id = m.batchIds[i];
            std::memcpy(dest + size_t(i) * 4, &id, 4);
        }
        release(m.batchIds);
        primitive.attributes["_BATCHID"] =
            addAccessor(makeAccessor(lastView(), TINYGLTF_COMPONENT_TYPE_FLOAT, n, TINYGLTF_TYPE_SCALAR));
    }
    if (!m.normals.empty()) {
        addBufferView(buffer, m.normals.data(), size_t(n) * 12, kArrayBuffer);
        primitive.attributes["NORMAL"] =
            addAccessor(makeAccessor(lastView(), TINYGLTF_COMPONENT_TYPE_FLOAT, n, TINYGLTF_TYPE_VEC3));
        release(m.normals);
    }
    if (!m.colors.empty()) {
        // Colours take 4 bytes per vertex, copied as they are into one UNSIGNED_INT scalar each.
        addBufferView(buffer, m.colors.data(), size_t(n) * 4, kArrayBuffer);
        primitive.attributes["COLOR"] =
            addAccessor(makeAccessor(lastView(), TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, n, TINYGLTF_TYPE_SCALAR));
        release(m.colors);
    }
    if (!m.texcoords.empty()) {
        addBufferView(buffer, m.texcoords.data(), size_t(n) * 8, kArrayBuffer);
        primitive.attributes["TEXCOORD_0"] =
            addAccessor(makeAccessor(lastView(), TINYGLTF_COMPONENT_TYPE_FLOAT, n, TINYGLTF_TYPE_VEC2));
        release(m.texcoords);
    }

    // Indices: 16-bit (low bits of each index) while every vertex is reachable with them.
    const size_t count = m.indices.size();
    // With n at most 65535, every index below n fits 16 bits, so the mask loses nothing and the
    // index bytes halve: 300 indices take 600 bytes instead of 1200. From 65536 vertices on, say
    // 70000, the 32-bit indices are copied unchanged.
    if (n <= 65535) {
        unsigned char* dest = appendView(buffer, count * 2, kElementArrayBuffer);
        for (size_t i = 0; i < count; ++i) {
            const uint16_t index = static_cast<uint16_t>(m.indices[i] & 0xFFFF);
            std::memcpy(dest + i * 2, &index, 2);
        }
        release(m.indices);
        primitive.indices = addAccessor(
            makeAccessor(lastView(), TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, count, TINYGLTF_TYPE_SCALAR));
    } else {
        addBufferView(buffer, m.indices.data(), count * 4, kElementArrayBuffer);
        primitive.indices = addAccessor(
            makeAccessor(lastView(), TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, count, TINYGLTF_TYPE_SCALAR));
        release(m.indices);
    }

    // materialIndex points into _model.materials, which addMaterials fills in packer order with
    // one entry per packed material, null ones included.
    primitive.material = m.materialIndex;
    primitive.mode = TINYGLTF_MODE_TRIANGLES;
    _mesh.primitives.push_back(std::move(primitive));
    return true;
}

// Recurses into objects and arrays alike. erase returns the next element, so the iterator advances
// only when nothing was removed. Example: {"a":null,"b":[1,null,{}]} becomes {"b":[1,{}]}.
void Scene2Gltf::removeNullValues(nlohmann::json& json) {
    if (!json.is_structured()) return;
    for (auto it = json.begin(); it != json.end();) {
        if (it->is_null()) {
            it = json.erase(it);
        } else {
            removeNullValues(*it);
            ++it;
        }
    }
}

std::vector<int> Scene2Gltf::addTextures(size_t& imageBytes) {
    // crn picks the encoding passed to updateImageData and, below, a sampler without a mipmapped
    // minification filter.
    const bool crn = _config && _config->crnCompression;
    // The -1 stays for null textures, textures without an image and failed encodings, so
    // addMaterials gives those materials no texture. Example: packer textures [A, null, B] map to
    // [0, -1, 1].
    std::vector<int> gltfTexture(_packer->textures.size(), -1);
    for (size_t p = 0; p < _packer->textures.size(); ++p) {
        TexturePacker* texture = _packer->textures[p].get();
        if (!texture || !texture->image) continue;
        texture->updateImageData(crn);
        if (texture->data.empty()) {
            LOG(WARNING) << "updateImageData failed";
        } else {
            tinygltf::Image image;
            image.mimeType = texture->mimeType;
            image.image.assign(texture->data.begin(), texture->data.end());
            // Counted padded, because appendView pads each image view when addImageViews lays them
            // out.
            imageBytes += padded4(image.image.size());
            _model.images.push_back(std::move(image));

            tinygltf::Sampler sampler;
            sampler.magFilter = TINYGLTF_TEXTURE_FILTER_LINEAR;
            sampler.minFilter = crn ? TINYGLTF_TEXTURE_FILTER_LINEAR : TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR;
            sampler.wrapS = texture->clampS ? TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE : TINYGLTF_TEXTURE_WRAP_REPEAT;
            sampler.wrapT = texture->clampT ? TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE : TINYGLTF_TEXTURE_WRAP_REPEAT;
            sampler.extras = tinygltf::Value(TINYGLTF_TEXTURE_WRAP_REPEAT);  // wrapR
            _model.samplers.push_back(std::move(sampler));

            tinygltf::Texture entry;
            entry.sampler = static_cast<int>(_model.samplers.size()) - 1;
            entry.source = static_cast<int>(_model.images.size()) - 1;
            _model.textures.push_back(std::move(entry));
            gltfTexture[p] = static_cast<int>(_model.textures.size()) - 1;
        }
        // Released whether or not encoding succeeded; only a texture skipped above keeps its
        // image.
        texture->image.reset();
        std::string().swap(texture->data);
    }
    return gltfTexture;
}

void Scene2Gltf::addPrimitives(tinygltf::Buffer& buffer, size_t trailingBytes) {
    // Sized once for every vertex block and what follows them, so nothing is copied twice.
    size_t total = trailingBytes;
    for (const auto& mesh : _packer->packedMeshes)
        if (mesh) total += meshBytes(*mesh);
    // With the sum of meshBytes and trailingBytes reserved, appendView's resizes do not reallocate
    // while the vertex blocks and what follows are appended.
    buffer.data.reserve(total);
    // The two passes put every untextured primitive before any textured one, in packer order
    // within each group. Null meshes fall in the first pass, where addPackedMesh logs them and
    // adds nothing.
    for (const auto& mesh : _packer->packedMeshes)
        if (!mesh || mesh->texcoords.empty()) addPackedMesh(mesh, buffer);
    for (const auto& mesh : _packer->packedMeshes)
        if (mesh && !mesh->texcoords.empty()) addPackedMesh(mesh, buffer);
}

void Scene2Gltf::addSceneGraph() {
    // glTF wants at least one primitive in a mesh: a tile without triangles has a node but no mesh.
    tinygltf::Node node;
    // _mesh is moved into the model, so this runs once, after every primitive was added and before
    // draco compression in convert.
    if (!_mesh.primitives.empty()) {
        _model.meshes.push_back(std::move(_mesh));
        node.mesh = static_cast<int>(_model.meshes.size()) - 1;
    }
    _model.nodes.push_back(std::move(node));
    tinygltf::Scene scene;
    // The scene lists every node; here there is exactly one, index 0.
    for (size_t i = 0; i < _model.nodes.size(); ++i) scene.nodes.push_back(static_cast<int>(i));
    _model.scenes.push_back(std::move(scene));
    _model.defaultScene = 0;
}

void Scene2Gltf::addMaterials(const std::vector<int>& gltfTexture) {
    int technique = -1;  // created by the first material that asks for the built-in shaders
    for (const auto& packed : _packer->packedMaterials) {
        // A null material still takes a slot, so the primitives' materialIndex values keep
        // pointing at the right entries.
        if (!packed) {
            _model.materials.emplace_back();
            continue;
        }
        PackedMaterial& pm = *packed;
        // Black diffuse means "no colour given": white, so a texture shows unchanged.
        if (pm.diffuse[0] == 0.0 && pm.diffuse[1] == 0.0 && pm.diffuse[2] == 0.0)
            pm.diffuse[0] = pm.diffuse[1] = pm.diffuse[2] = pm.diffuse[3] = 1.0;
        // Example: diffuse (0,0,0,0.5) was just made (1,1,1,1), so it blends only if the texture
        // has alpha, while (1,0,0,0.5) blends. The rewrite above changes the packer's own
        // material.
        const bool blend = pm.textureHasAlpha || pm.diffuse[3] < 1.0;
        // An index outside the packer's texture list gives -1, as does a texture that addTextures
        // skipped.
        const int texture = pm.textureIndex >= 0 && size_t(pm.textureIndex) < gltfTexture.size()
                                ? gltfTexture[pm.textureIndex]
                                : -1;
        if (pm.customShader) {
            // Every technique material uses the one technique made for the first. Its shader text
            // goes into buffer 0 now, after the primitives and before addImageViews appends the
            // images.
            if (technique < 0) technique = createTechnique(!pm.nolight);
            addTechniqueMaterial(!pm.nolight, texture, technique, pm.doubleSided, blend, pm.diffuse, pm.ambient,
                                 pm.specular);
            continue;
        }
        tinygltf::Material material;
        material.values["baseColorFactor"].number_array = {pm.diffuse[0], pm.diffuse[1], pm.diffuse[2],
                                                           pm.diffuse[3]};
        if (texture >= 0)
            material.values["baseColorTexture"].json_double_value = {{"index", texture}, {"texCoord", 0.0}};
        material.values["metallicFactor"] = numberParameter(0.0);
        material.values["roughnessFactor"] = numberParameter(1.0);
        if (pm.doubleSided) material.additionalValues["doubleSided"].bool_value = true;
        if (blend) material.additionalValues["alphaMode"].string_value = "BLEND";
        _model.materials.push_back(std::move(material));
    }
}

// Each image's bytes move into buffer 0 and the image keeps only its view index, so this runs
// after addTextures and after any shader text, which puts the images last.
void Scene2Gltf::addImageViews(tinygltf::Buffer& buffer) {
    // No target: glTF forbids one on a view that an image uses.
    for (auto& image : _model.images) {
        addBufferView(buffer, image.image.data(), image.image.size(), 0);
        image.bufferView = static_cast<int>(_model.bufferViews.size()) - 1;
        std::vector<unsigned char>().swap(image.image);
    }
}

void Scene2Gltf::streamOut() {
    // clear() resets any earlier error flags, so the fail() check in exportGltf reflects only
    // these writes.
    _bin->clear();
    for (auto& b : _model.buffers) {
        _bin->write(reinterpret_cast<const char*>(b.data.data()), static_cast<std::streamsize>(b.data.size()));
        // The length is taken before the bytes are freed on the next line, and it is the
        // byteLength the writer emits.
        b.extras = tinygltf::Value(static_cast<int>(b.data.size()));  // the length the writer writes
        std::vector<unsigned char>().swap(b.data);
    }
}

nlohmann::json Scene2Gltf::convert() {
    // Images are encoded before the primitives are added, so the buffer knows its full size.
    size_t imageBytes = 0;
    const std::vector<int> gltfTexture = addTextures(imageBytes);
    const bool draco = _config && _config->dracoCompression;

    // Buffer 0: untextured primitives, textured primitives (or their draco streams), the shader
    // sources of a technique, then the images.
    const size_t trailingBytes = techniqueSourceBytes(*_packer) + imageBytes;
    tinygltf::Buffer buffer;
    // With draco, the uncompressed layout is not final, so trailing room is reserved only after
    // compression, below.
    addPrimitives(buffer, draco ? 0 : trailingBytes);
    _model.buffers.push_back(std::move(buffer));
    addSceneGraph();
    if (draco) {
        compressMeshesWithDraco(_model);  // on failure the tile goes out uncompressed
        auto& data = _model.buffers[0].data;
        data.reserve(data.size() + trailingBytes);
    }
    // Runs after the scene graph and draco so that any technique shader text lands after the
    // primitive data, and before addImageViews so the images come last.
    addMaterials(gltfTexture);
    addImageViews(_model.buffers[0]);

    // The bytes go to the caller's stream; the document keeps only their count. glTF wants at least
    // one byte in a buffer: one that got none is left out.
    if (_model.buffers.size() == 1 && _model.buffers[0].data.empty() && _model.bufferViews.empty())
        _model.buffers.clear();
    streamOut();
    _model.asset.generator = "morvek";
    _model.asset.version = "2.0";

    nlohmann::json json;
    serializeGltfModel(_model, json);
    removeNullValues(json);
    return json;
}

bool exportGltf(const TilingSettings& config, std::shared_ptr<SubScenePacker> packer, std::ostream& bin,
                std::string& json) {
    nlohmann::json result;
    {
        // The builder lives in its own block, so its model, with whatever it still holds, is
        // destroyed before the text is built.
        Scene2Gltf builder(&bin, packer.get(), &config);
        result = builder.convert();
    }
    // gltfJsonText throws on a string or key that is not valid UTF-8, and that exception leaves
    // this function.
    json = gltfJsonText(result);
    // A string stream that could not take the buffer only sets its state: the bytes are not all there.
    if (bin.fail()) {
        LOG(ERROR) << "glTF buffer not written whole";
        return false;
    }
    return result.is_object();
}

}  // namespace QUVA
