#pragma once
// A tile's meshes copied into the tile frame, before simplification and packing.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <osg/BoundingBox>

#include "input/MeshVector.h"

namespace QUVA {

struct MeshEntry;

struct SimpledVertex {
    float x = 0, y = 0, z = 0;  // tile frame
    uint32_t srcidx = 0;        // position in the source mesh's vertex list (its indices are 32-bit)
};

// Grown unset by the copy, which writes every element once on the tile's threads.
using SimpledVertices = MeshVector<SimpledVertex>;
using SimpledFaces = MeshVector<std::array<uint32_t, 3>>;

struct SimpledMesh {
    SimpledVertices vertices;                           // source order
    SimpledFaces faces;                                 // indices into vertices
    std::vector<std::array<float, 2>> texcoords;        // per source vertex; clipped copies only
    osg::BoundingBoxd texelBox;                         // (u*W, v*H, 0) over every triangle corner
    const MeshEntry* entry = nullptr;                   // source entry, not owned
    double textureScale = 0;                            // atlas scale; 0 for an untextured mesh
    int usedMaterialIndex = 0;                          // position in SubScenePacker::usedMaterials
};

struct SimpledSubScene {
    std::vector<std::shared_ptr<SimpledMesh>> meshes;   // inside meshes first, then clipped copies
};

}  // namespace QUVA
