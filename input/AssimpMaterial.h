#pragma once
// Material of a model: colours, switches and an optional texture image.

#include <memory>

namespace QUVA {

class AssimpInput;
class AssimpTexture;
struct ObjMaterial;

class AssimpMaterial {
public:
    double diffuse[4] = {0.7, 0.7, 0.7, 1.0};  // RGBA
    double ambient[3] = {0.3, 0.3, 0.3};
    double specular[3] = {0.0, 0.0, 0.0};
    double emissive[3] = {0.0, 0.0, 0.0};  // never set from a model; travels with the record
    bool twoSided = false;
    float shininess = 0.0f;  // never set from a model
    bool customShader = false;
    bool nolight = false;
    std::shared_ptr<AssimpTexture> texture;  // empty: untextured

    // Fills colours (Kd scaled by input.colorRatio, Ka, Ks), twoSided = true and the texture
    // (input.getTexture of the record; empty when it cannot be loaded).
    void fromObjMaterial(const ObjMaterial& record, AssimpInput& input);

    // Same twoSided, the same texture object, same shininess and all 13 colour components exactly
    // equal (NaN never equal). customShader and nolight are not compared.
    bool equals(const AssimpMaterial& other) const;
};

}  // namespace QUVA
