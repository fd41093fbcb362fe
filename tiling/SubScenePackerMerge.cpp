// Material records of the copied meshes and the merge of those meshes into packed meshes with
// batch ids and texture coordinates mapped into the packed images. Linear in the mesh size.

#include <glog/logging.h>

#include <algorithm>
#include <cmath>

#include "driver/StringUtils.h"
#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/MyMesh.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexturePacker.h"

namespace QUVA {

namespace {

// Room for `needed` elements with geometric growth, so that many meshes appended to one packed
// mesh stay linear overall.
template <typename V>
void growFor(V& v, size_t needed) {
    if (v.capacity() < needed) v.reserve(std::max(needed, v.capacity() * 2));
}

// The texture-coordinate range of a texel region, in units of the texture.
struct UnitRegion {
    double umin, vmin, umax, vmax;
};

// Maps a source coordinate into the packed image's rectangle; a region without extent along an
// axis maps every coordinate to its lower end. A single resized texture repeats over the whole
// image and is stored upside down like the atlases, so the OBJ coordinate is used as it is.
std::array<float, 2> mapIntoRect(double u, double v, const UnitRegion& g, const std::array<float, 4>& rect,
                                 bool wholeImage) {
    double tu = u, tv = v;
    if (!wholeImage) {
        tu = std::fabs(g.umax - g.umin) < 1e-6 ? g.umin : (u - g.umin) / (g.umax - g.umin);
        tv = std::fabs(g.vmax - g.vmin) < 1e-6 ? g.vmin : (v - g.vmin) / (g.vmax - g.vmin);
    }
    return {static_cast<float>(rect[0] + double(rect[2]) * tu), static_cast<float>(rect[1] + double(rect[3]) * tv)};
}

// The first packed mesh, in list order, of this material that the merge accepts. Uses the
// material index while packMeshes keeps it, the whole list otherwise; both give the same mesh.
template <typename Accept>
std::shared_ptr<PackedMesh> findMergeTarget(const std::vector<std::shared_ptr<PackedMesh>>& packedMeshes,
                                            const std::vector<std::vector<size_t>>* mergeTargets,
                                            int32_t materialIndex, const Accept& accepts) {
    const int64_t key = int64_t(materialIndex) + 1;
    if (mergeTargets && key >= 0) {
        if (size_t(key) >= mergeTargets->size()) return nullptr;
        for (size_t i : (*mergeTargets)[size_t(key)])
            if (accepts(*packedMeshes[i])) return packedMeshes[i];
        return nullptr;
    }
    for (const std::shared_ptr<PackedMesh>& p : packedMeshes)
        if (p && accepts(*p)) return p;
    return nullptr;
}

void indexMergeTarget(const std::vector<std::shared_ptr<PackedMesh>>& packedMeshes,
                      std::vector<std::vector<size_t>>& mergeTargets, size_t position) {
    const int64_t key = int64_t(packedMeshes[position]->materialIndex) + 1;
    if (key < 0) return;
    if (size_t(key) >= mergeTargets.size()) mergeTargets.resize(size_t(key) + 1);
    mergeTargets[size_t(key)].push_back(position);
}

bool firstTextureNamed(const MeshEntry* entry) {
    return entry && entry->mesh && !entry->mesh->textures.empty() && !entry->mesh->textures.front().empty();
}

}  // namespace

void SubScenePacker::addUsedMaterial(std::shared_ptr<SimpledMesh> mesh) {
    UsedMaterial r;
    if (mesh) {
        if (mesh->entry) {
            r.material = mesh->entry->material;
            r.uvInRange = mesh->entry->uvInRange;
            if (r.uvInRange) r.period = mesh->entry->uvPeriod;
        }
        r.textureScale = mesh->textureScale;
        r.texelBox = mesh->texelBox;
        // A mesh within one repeat of its texture is packed like one within 0..1: its texel box
        // and, in the merge, its coordinates lose the whole repeats.
        const AssimpTexture* texture = r.material ? r.material->texture.get() : nullptr;
        if (texture && (r.period[0] != 0 || r.period[1] != 0) && r.texelBox.valid()) {
            const osg::Vec3d shift(r.period[0] * double(texture->width), r.period[1] * double(texture->height), 0);
            r.texelBox.set(r.texelBox._min - shift, r.texelBox._max - shift);
        }
    }
    usedMaterials.push_back(r);
}

UsedMaterial SubScenePacker::findUsedMaterial(std::shared_ptr<SimpledMesh> mesh) {
    if (mesh && mesh->usedMaterialIndex >= 0 && size_t(mesh->usedMaterialIndex) < usedMaterials.size())
        return usedMaterials[size_t(mesh->usedMaterialIndex)];
    LOG(ERROR) << "empty usedmaterial ";
    return UsedMaterial{};
}

void SubScenePacker::packMeshes() {
    if (!simpledScene) return;
    // Index the packed meshes by material for the merge targets; a mesh with a material index
    // below -1 would escape the index, so such a list is scanned instead.
    std::vector<std::vector<size_t>> mergeTargets;
    bool indexed = true;
    for (size_t i = 0; i < packedMeshes.size(); ++i) {
        if (!packedMeshes[i] || packedMeshes[i]->materialIndex < -1) {
            indexed = false;
            break;
        }
        indexMergeTarget(packedMeshes, mergeTargets, i);
    }
    for (const std::shared_ptr<SimpledMesh>& mesh : simpledScene->meshes) {
        int32_t batchId = -1;
        if (input && input->saveobjectname) {
            // Every mesh of an OBJ model belongs to the object with the empty name.
            std::string name;
            if (input->encodeGBK) name = ansiToUtf8(name);
            size_t pos = 0;
            while (pos < objectNames.size() && objectNames[pos] != name) ++pos;
            if (pos == objectNames.size()) {
                objectNames.push_back(name);
                if (input->savefilename) fileNames.push_back(input->filename);
            }
            batchId = int32_t(pos);
        } else if (input && input->savefilename) {
            if (fileNames.empty()) fileNames.push_back(input->filename);
            batchId = 0;
        }
        packMeshInto(mesh, batchId, indexed ? &mergeTargets : nullptr);
    }
    LOG(INFO) << "packed mesh:" << simpledScene->meshes.size() << "/" << packedMeshes.size();
}

bool SubScenePacker::packMesh(std::shared_ptr<SimpledMesh> mesh, int32_t batchId) {
    return packMeshInto(std::move(mesh), batchId, nullptr);
}

bool SubScenePacker::packMeshInto(std::shared_ptr<SimpledMesh> mesh, int32_t batchId,
                                  std::vector<std::vector<size_t>>* mergeTargets) {
    if (!mesh) return true;
    // 1. The mesh's record; without a material (no record) the mesh cannot be merged.
    const UsedMaterial r = findUsedMaterial(mesh);
    const AssimpMaterial* m = r.material;
    if (!m) return true;
    const AssimpTexture* texture = m->texture.get();

    // 2. Target: the first packed mesh of the record's material whose having texture coordinates
    // agrees with the piece's texture name (for textured materials).
    const bool wantTexcoords = firstTextureNamed(mesh->entry);
    auto accepts = [&](const PackedMesh& p) {
        return p.materialIndex == r.packedMaterialIndex && (!texture || !p.texcoords.empty() == wantTexcoords);
    };
    std::shared_ptr<PackedMesh> target = findMergeTarget(packedMeshes, mergeTargets, r.packedMaterialIndex, accepts);

    // 3. Without a target, a new packed mesh of that material.
    if (!target) {
        target = std::make_shared<PackedMesh>();
        target->materialIndex = r.packedMaterialIndex;
        packedMeshes.push_back(target);
        if (mergeTargets) indexMergeTarget(packedMeshes, *mergeTargets, packedMeshes.size() - 1);
    }

    // 4.-5. Vertices: positions with the box, batch ids, packed texture coordinates.
    const size_t base = target->positions.size();
    const size_t n = mesh->vertices.size();
    growFor(target->positions, base + n);
    if (batchId >= 0) growFor(target->batchIds, target->batchIds.size() + n);
    UnitRegion region{};
    const MyMesh* source = mesh->entry ? mesh->entry->mesh : nullptr;
    // A single resized texture has no free rectangles; its meshes keep their own coordinates.
    const bool wholeImage = r.textureIndex >= 0 && size_t(r.textureIndex) < textures.size() &&
                            textures[size_t(r.textureIndex)] && !textures[size_t(r.textureIndex)]->tree;
    if (texture) {
        growFor(target->texcoords, target->texcoords.size() + n);
        const double W = texture->width, H = texture->height;
        region = {r.texelBox.xMin() / W, r.texelBox.yMin() / H, r.texelBox.xMax() / W, r.texelBox.yMax() / H};
    }
    for (const SimpledVertex& v : mesh->vertices) {
        const std::array<float, 3> p{v.x, v.y, v.z};
        if (target->positions.empty()) {
            for (int k = 0; k < 3; ++k) target->min[k] = target->max[k] = p[k];
        } else {
            for (int k = 0; k < 3; ++k) {
                target->min[k] = std::min(target->min[k], p[k]);
                target->max[k] = std::max(target->max[k], p[k]);
            }
        }
        target->positions.push_back(p);
        if (batchId >= 0) target->batchIds.push_back(static_cast<uint16_t>(batchId));
        if (texture) {
            double u = 0, w = 0;
            if (!mesh->texcoords.empty()) {
                if (v.srcidx < mesh->texcoords.size()) {
                    u = mesh->texcoords[v.srcidx][0];
                    w = mesh->texcoords[v.srcidx][1];
                }
            } else if (source && v.srcidx < source->vert.size()) {
                u = source->vert[v.srcidx].T.u;
                w = source->vert[v.srcidx].T.v;
            }
            target->texcoords.push_back(mapIntoRect(u - r.period[0], w - r.period[1], region, r.uvRect, wholeImage));
        }
    }

    // 6. Triangles, offset by the vertices the target held before.
    growFor(target->indices, target->indices.size() + 3 * mesh->faces.size());
    for (const std::array<uint32_t, 3>& f : mesh->faces) {
        target->indices.push_back(uint32_t(base + f[0]));
        target->indices.push_back(uint32_t(base + f[1]));
        target->indices.push_back(uint32_t(base + f[2]));
    }
    return true;
}

}  // namespace QUVA
