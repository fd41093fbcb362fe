#pragma once
// Small hand-built models for the sub-scene and packer tests: a loaded mesh with wedge texture
// coordinates and texture slots, and an input with one material per slot.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <nlohmann/json.hpp>

#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/MyMesh.h"

namespace QUVA {
namespace testing_support {

struct Corner {
    int v;
    double u, t;
};

struct Face {
    Corner c[3];
    int16_t slot;
};

inline MyMesh* makeLoadedMesh(const std::vector<std::array<double, 3>>& positions,
                              const std::vector<Face>& faces, const std::vector<std::string>& textures) {
    auto* mesh = new MyMesh();
    for (const auto& p : positions) mesh->addVertex(p[0], p[1], p[2]);
    for (const Face& f : faces) {
        const int index = mesh->addFace(f.c[0].v, f.c[1].v, f.c[2].v);
        MyFace& face = mesh->face[index];
        for (int k = 0; k < 3; ++k) {
            mesh->editFaceWedges(size_t(index))[k].u = f.c[k].u;
            mesh->editFaceWedges(size_t(index))[k].v = f.c[k].t;
        }
        face.texIndex = f.slot;
    }
    mesh->textures = textures;
    return mesh;
}

// A texture of w x h pixels; with `withBitmap` a real 24-bit (or 32-bit) FreeImage bitmap.
inline std::shared_ptr<AssimpTexture> makeTexture(const std::string& name, unsigned w, unsigned h,
                                                  uint32_t fileSize = 1000, bool withBitmap = false,
                                                  int bpp = 24) {
    auto texture = std::make_shared<AssimpTexture>(name);
    texture->width = w;
    texture->height = h;
    texture->fileSize = fileSize;
    if (withBitmap) texture->bitmap.reset(FreeImage_Allocate(int(w), int(h), bpp, 0, 0, 0));
    return texture;
}

// An input tiled as "octree" in a local east-north-up frame, with one material per texture.
inline std::shared_ptr<AssimpInput> makeInput(const std::vector<std::shared_ptr<AssimpTexture>>& textures,
                                              const std::string& splitUnit = "octree") {
    auto input = std::make_shared<AssimpInput>();
    input->initSrs(nlohmann::json{{"srs", "ENU:39.90691,116.39123"}});
    input->splitUnit = splitUnit;
    for (size_t i = 0; i < textures.size(); ++i) {
        auto material = std::make_shared<AssimpMaterial>();
        material->twoSided = true;
        material->diffuse[0] = 0.1 * double(i);  // keep materials of the same texture apart
        material->texture = textures[i];
        input->materials.push_back(material);
    }
    return input;
}

}  // namespace testing_support
}  // namespace QUVA
