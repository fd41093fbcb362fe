#pragma once
// The glTF 2.0 document of one packed tile: one buffer, one mesh with a primitive per packed
// mesh (untextured first, draco-compressed on request), an image, sampler and texture per encoded
// texture, a PBR or "KHR_techniques_webgl" material per packed material.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tiny_gltf.h>

namespace QUVA {

struct TilingSettings;
class SubScenePacker;
struct PackedMesh;

// Builds the tile's document; buffer 0's bytes go to `bin`, the compact JSON text to `json`.
// Consumes the packer: packed meshes are left with empty arrays, textures without image or data,
// black diffuse colours made white. False when `bin` failed while taking the buffer's bytes.
bool exportGltf(const TilingSettings& config, std::shared_ptr<SubScenePacker> packer, std::ostream& bin,
                std::string& json);

class Scene2Gltf {
public:
    Scene2Gltf(std::ostream* bin, SubScenePacker* packer, const TilingSettings* config);

    // Builds the document and returns its JSON, null members removed. Called once.
    nlohmann::json convert();

    // Appends one primitive for the mesh to _mesh and its bytes to `buffer`, emptying the mesh's
    // arrays. False (WARNING "empty packed mesh") when it has no positions or no indices.
    bool addPackedMesh(const std::shared_ptr<PackedMesh>& mesh, tinygltf::Buffer& buffer);

    // Appends `length` bytes as a new view on buffer 0 (zero-padded to a multiple of 4 after them).
    // target 0 gives a view without target.
    void addBufferView(tinygltf::Buffer& buffer, const void* bytes, size_t length, int target);

    // Erases null members and null array elements at every depth; emptied containers stay.
    static void removeNullValues(nlohmann::json& json);

    // Technique materials ("KHR_techniques_webgl").
    // The document's single technique: the built-in lit or unlit shader pair in buffer 0, their
    // program and the technique. Returns the technique index.
    int createTechnique(bool lit);
    // One material drawing with the technique; texture -1 gives a material without texture value.
    void addTechniqueMaterial(bool lit, int texture, int technique, bool doubleSided, bool blend,
                              const double diffuse[4], const double ambient[3], const double specular[3]);
    // Adds the extension to extensionsUsed and the document extension.
    void declareTechniquesExtension();
    // Appends the text to buffer 0 (no padding) as a view without target; returns the view index.
    int addShaderSource(const std::string& text);
    // Append to the extension's "shaders", "programs" or "techniques"; return the new index.
    int addShader(const nlohmann::json& shader);
    int addProgram(int vertexShader, int fragmentShader);
    int addTechnique(const nlohmann::json& technique);
    // Parses a material from its JSON and appends it to the document's materials.
    void addMaterial(const nlohmann::json& material);

private:
    // A new view of `length` bytes (zero-padded after) at the end of the buffer; returns where
    // its bytes go.
    unsigned char* appendView(tinygltf::Buffer& buffer, size_t length, int target);

    // Steps of convert. addTextures encodes every texture that has an image into an image, a
    // sampler and a texture (releasing the packer's image and bytes) and returns the glTF texture
    // index of each packer position (-1: skipped), adding the padded image sizes to imageBytes.
    std::vector<int> addTextures(size_t& imageBytes);
    void addPrimitives(tinygltf::Buffer& buffer, size_t trailingBytes);
    void addSceneGraph();
    void addMaterials(const std::vector<int>& gltfTexture);
    void addImageViews(tinygltf::Buffer& buffer);
    void streamOut();
    int appendToTechniquesExtension(const char* member, const nlohmann::json& part);

    tinygltf::Model _model;
    tinygltf::Mesh _mesh;
    std::ostream* _bin;                 // not owned
    SubScenePacker* _packer;            // not owned
    const TilingSettings* _config;   // not owned
};

}  // namespace QUVA
