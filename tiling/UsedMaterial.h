#pragma once
// The material record of one copied mesh: its source material, the texel region and scale at
// which its texture is packed, where that region landed and which packed material it uses.

#include <array>
#include <cstdint>

#include <osg/BoundingBox>

namespace QUVA {

class AssimpMaterial;

struct UsedMaterial {
    AssimpMaterial* material = nullptr;     // not owned; the input's material
    double textureScale = 0;                // 0: texture not packed
    bool uvInRange = true;                  // all texture coordinates in one repeat: may share an atlas
    std::array<int32_t, 2> period{0, 0};    // whole repeats (u, v) taken off the mesh's coordinates
    int32_t textureIndex = -1;              // position in SubScenePacker::textures
    std::array<float, 4> uvRect{0, 0, 0, 0};  // x, y, w, h in unit coordinates of that image
    osg::BoundingBoxd texelBox;             // texture-coordinate box in texels (u*W, v*H, 0), repeats taken off
    int32_t packedMaterialIndex = -1;       // position in SubScenePacker::packedMaterials
    bool textureHasAlpha = false;           // the holding image has 32 bits per pixel
};

}  // namespace QUVA
