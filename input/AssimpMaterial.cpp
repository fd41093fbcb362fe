/*
 * Fills a material from an OBJ material record and compares two materials field by field, with the
 * texture compared by object identity.
 */
#include "input/AssimpMaterial.h"

#include "input/AssimpInput.h"
#include "input/ObjImporter.h"

namespace QUVA {

// The record's Tr, Ns and illum are not read, so shininess and emissive keep whatever they already
// held.
void AssimpMaterial::fromObjMaterial(const ObjMaterial& record, AssimpInput& input) {
    // Kd scaled without clamping; alpha keeps its default.
    for (int k = 0; k < 3; ++k) diffuse[k] = static_cast<double>(record.Kd[k]) * input.colorRatio;
    for (int k = 0; k < 3; ++k) {
        ambient[k] = record.Ka[k];
        specular[k] = record.Ks[k];
    }
    twoSided = true;
    texture = input.getTexture(&record);
}

bool AssimpMaterial::equals(const AssimpMaterial& other) const {
    if (twoSided != other.twoSided) return false;
    // Textures compare by pointer, so two separate loads of the same file make different
    // materials.
    if (texture.get() != other.texture.get()) return false;
    if (shininess != other.shininess) return false;
    for (int k = 0; k < 4; ++k)
        if (diffuse[k] != other.diffuse[k]) return false;
    for (int k = 0; k < 3; ++k) {
        if (ambient[k] != other.ambient[k]) return false;
        if (specular[k] != other.specular[k]) return false;
        if (emissive[k] != other.emissive[k]) return false;
    }
    return true;
}

}  // namespace QUVA
