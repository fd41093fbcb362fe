#pragma once
// What a packed tile hands to the glTF builder: merged meshes (one per material and attribute
// layout) in the tile frame, and de-duplicated materials.

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace QUVA {

// One merged mesh of one material. Positions are in the tile frame (x east, y north, z up, metres).
struct PackedMesh {
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 3>> normals;    // never filled by the merge
    std::vector<std::array<float, 2>> texcoords;  // atlas coordinates, measured from the image's top
    std::vector<uint32_t> colors;                 // never filled by the merge
    std::vector<uint16_t> batchIds;               // index into SubScenePacker::objectNames; may be empty
    std::vector<uint32_t> indices;                // three per triangle
    float min[3] = {0, 0, 0};                     // box of the positions
    float max[3] = {0, 0, 0};
    int32_t materialIndex = -1;                   // position in SubScenePacker::packedMaterials
};

// One de-duplicated material of a tile.
class PackedMaterial {
public:
    double diffuse[4] = {0, 0, 0, 1.0};
    double ambient[3] = {0, 0, 0};
    double specular[3] = {0, 0, 0};
    double emissive[3] = {0, 0, 0};
    bool doubleSided = false;
    float shininess = 0;
    bool customShader = false;
    bool nolight = false;
    int32_t textureIndex = -1;     // position in SubScenePacker::textures; -1 untextured
    bool textureHasAlpha = false;  // that image has 32 bits per pixel
};

}  // namespace QUVA
