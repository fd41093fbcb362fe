/*
 * Implements the mesh operations declared in MyMesh.h: adding elements bumps the live counts and
 * pads any side lists already in use (normals, wedges, per-vertex integer attributes), and
 * deleting only sets a flag and lowers the count. compact() and append() rebuild the element
 * vectors, remap every vertex reference, and clear the adjacency arrays through dropAdjacency().
 * Duplicate-vertex merging hashes exact positions in one pass. Face-face and vertex-face adjacency
 * are built from scratch on request, and updateFaceBorderFromFF() reads the face-face arrays, so
 * updateFaceFace() must run after the last change to the faces.
 */
#include "input/MyMesh.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Drops adjacency arrays: they refer to element positions that just changed.
void dropAdjacency(MyMesh& m) {
    // Empty arrays are the "not built" state: updateFaceBorderFromFF() then finds ffFace too short
    // and leaves every border flag cleared.
    m.ffFace.clear();
    m.ffEdge.clear();
    m.vfFace.clear();
    m.vfCorner.clear();
    m.vfNextFace.clear();
    m.vfNextCorner.clear();
}

// Alternating xor-shifts and multiplications by odd constants spread every input bit over the
// whole word, so positions that differ in a few low mantissa bits land in unrelated slots.
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb93e53ca34b9ull;
    h ^= h >> 33;
    return h;
}

std::uint64_t positionHash(const double* p) {
    std::uint64_t h = 0;
    for (int c = 0; c < 3; ++c) {
        const double x = p[c] + 0.0;  // -0 and +0 compare equal: hash them alike
        std::uint64_t bits;
        // memcpy reads the double's bit pattern without breaking aliasing rules; equal non-zero
        // doubles have equal bits, so equal positions hash alike.
        std::memcpy(&bits, &x, sizeof bits);
        // Chaining h through mix makes the result depend on which coordinate holds which value, so
        // (1,2,3) and (2,1,3) usually differ.
        h = mix(h ^ bits) + std::uint64_t(c);
    }
    return h;
}

// Walks the live vertices in index order and calls match(v, first) for each one whose position an
// earlier live vertex has exactly (first: the lowest such index); stops when match returns false.
// NaN positions never match. A hash table instead of a sort keeps this linear.
template <typename Match>
void forEachCoincidentVertex(const MeshVector<MyVertex>& vert, Match match) {
    const std::size_t count = vert.size();
    if (count == 0) return;
    // Slots are a power of two of at least 16 and at least twice the vertex count, so `& (slots -
    // 1)` is the modulo and the table stays at most half full; for 20 vertices this goes 16, 32,
    // 64.
    std::size_t slots = 16;
    while (slots < count * 2) slots <<= 1;
    std::vector<std::int32_t> table(slots, -1);
    for (std::size_t i = 0; i < count; ++i) {
        const MyVertex& v = vert[i];
        // Skipped vertices never enter the table, so they can neither match nor serve as the first
        // of a group.
        if (v.isDeleted() || std::isnan(v.P[0]) || std::isnan(v.P[1]) || std::isnan(v.P[2])) continue;
        // Linear probing from the hash slot; the loop ends at an empty slot or an equal position,
        // and an empty slot always exists because the table is never more than half full.
        for (std::size_t s = positionHash(v.P) & (slots - 1);; s = (s + 1) & (slots - 1)) {
            if (table[s] < 0) {
                // Only a position's first occurrence is stored, and vertices are visited in index
                // order, so a stored index is the lowest live one with that position.
                table[s] = static_cast<std::int32_t>(i);
                break;
            }
            const double* p = vert[table[s]].P;
            // Comparison by == treats -0 and +0 as equal, matching the hash.
            if (p[0] == v.P[0] && p[1] == v.P[1] && p[2] == v.P[2]) {
                // A matching vertex is not inserted, so every later copy is reported against the
                // same first index.
                if (!match(i, table[s])) return;
                break;
            }
        }
    }
}

// Remaps a vertex reference through `remap`; -1 when it points nowhere valid.
inline std::int32_t remapRef(std::int32_t v, const std::vector<std::int32_t>& remap) {
    // A deleted vertex's entry in remap is -1 as well, so both "out of range" and "deleted" come
    // back as -1.
    return (v >= 0 && static_cast<std::size_t>(v) < remap.size()) ? remap[v] : -1;
}

}  // namespace

// Assigning a default mesh resets counts, side lists, textures, attributes and adjacency, and sets
// the box back to empty (min 1 > max -1).
void MyMesh::clear() { *this = MyMesh(); }

int MyMesh::addVertices(int n) {
    const int first = static_cast<int>(vert.size());
    // For n <= 0 nothing changes and the current size is returned.
    if (n <= 0) return first;
    vert.resize(vert.size() + n);
    // An empty normal list means every normal is zero, so it is grown only when already in use;
    // the same rule applies to wedges in addFaces.
    if (!normals.empty()) normals.resize(vert.size());
    // New elements are live, so the live count grows by n; adjacency arrays are left as they are
    // and go stale.
    vn += n;
    for (auto& attr : vertexIntAttributes) attr.second.resize(vert.size(), 0);
    return first;
}

int MyMesh::addFaces(int n) {
    const int first = static_cast<int>(face.size());
    if (n <= 0) return first;
    face.resize(face.size() + n);
    if (!wedges.empty()) wedges.resize(face.size());
    fn += n;
    return first;
}

int MyMesh::addEdges(int n) {
    const int first = static_cast<int>(edge.size());
    if (n <= 0) return first;
    edge.resize(edge.size() + n);
    en += n;
    return first;
}

// Vertex indices are stored unchecked; out-of-range ones are treated as absent by adjacency,
// selection and compact.
int MyMesh::addFace(std::int32_t v0, std::int32_t v1, std::int32_t v2) {
    const int f = addFaces(1);
    face[f].V[0] = v0;
    face[f].V[1] = v1;
    face[f].V[2] = v2;
    return f;
}

int MyMesh::addVertex(double x, double y, double z) {
    const int v = addVertices(1);
    vert[v].P[0] = x;
    vert[v].P[1] = y;
    vert[v].P[2] = z;
    return v;
}

void MyMesh::deleteVertex(int v) {
    // Faces and edges that still name this vertex are not touched; compact() later turns those
    // references into -1.
    if (vert[v].isDeleted()) return;
    vert[v].flags |= MyFlags::DELETED;
    --vn;
}

void MyMesh::deleteFace(int f) {
    if (face[f].isDeleted()) return;
    face[f].flags |= MyFlags::DELETED;
    --fn;
}

void MyMesh::deleteEdge(int e) {
    if (edge[e].isDeleted()) return;
    edge[e].flags |= MyFlags::DELETED;
    --en;
}

void MyMesh::compact() {
    // Normals and wedges move with their elements; a list shorter than its elements ends in zeros.
    const bool withNormals = !normals.empty();
    // Padding first lets normals[i] and wedges[i] be read for every element index in the loops
    // below.
    if (withNormals) normals.resize(vert.size());
    const bool withWedges = !wedges.empty();
    if (withWedges) wedges.resize(face.size());
    // Vertices first: faces and edges are remapped to the new positions.
    if (static_cast<std::size_t>(vn) != vert.size()) {
        std::vector<std::int32_t> remap(vert.size(), -1);
        std::size_t out = 0;
        for (std::size_t i = 0; i < vert.size(); ++i) {
            if (vert[i].isDeleted()) continue;
            remap[i] = static_cast<std::int32_t>(out);
            // Survivors only ever move down (out <= i), so copying in place never overwrites an
            // unread element.
            if (out != i) {
                vert[out] = vert[i];
                if (withNormals) normals[out] = normals[i];
                for (auto& attr : vertexIntAttributes) attr.second[out] = attr.second[i];
            }
            ++out;
        }
        vert.resize(out);
        if (withNormals) normals.resize(out);
        for (auto& attr : vertexIntAttributes) attr.second.resize(out);
        // All faces, deleted ones too, are remapped before the face pass; a live face that named a
        // deleted vertex stays live with -1 in that corner.
        for (auto& f : face)
            for (auto& v : f.V) v = remapRef(v, remap);
        for (auto& e : edge)
            for (auto& v : e.V) v = remapRef(v, remap);
    }
    if (static_cast<std::size_t>(en) != edge.size()) {
        // remove_if keeps the relative order of the surviving edges.
        edge.erase(std::remove_if(edge.begin(), edge.end(), [](const MyEdge& e) { return e.isDeleted(); }), edge.end());
    }
    if (static_cast<std::size_t>(fn) != face.size()) {
        // A manual loop rather than remove_if, so the wedge entry moves with its face.
        std::size_t out = 0;
        for (std::size_t i = 0; i < face.size(); ++i) {
            if (face[i].isDeleted()) continue;
            if (out != i) {
                face[out] = face[i];
                if (withWedges) wedges[out] = wedges[i];
            }
            ++out;
        }
        face.resize(out);
        if (withWedges) wedges.resize(out);
    }
    // Only live elements remain, so each count equals its vector size.
    vn = static_cast<int>(vert.size());
    en = static_cast<int>(edge.size());
    fn = static_cast<int>(face.size());
    dropAdjacency(*this);
}

int MyMesh::removeUnreferencedVertices() {
    std::vector<char> used(vert.size(), 0);
    auto mark = [&](std::int32_t v) {
        // Negative and out-of-range references are ignored rather than marked.
        if (v >= 0 && static_cast<std::size_t>(v) < used.size()) used[v] = 1;
    };
    for (const auto& f : face)
        if (!f.isDeleted())
            for (auto v : f.V) mark(v);
    for (const auto& e : edge)
        if (!e.isDeleted())
            for (auto v : e.V) mark(v);
    int removed = 0;
    for (std::size_t i = 0; i < vert.size(); ++i) {
        // Already deleted vertices are skipped, so the result counts only newly deleted ones.
        if (!vert[i].isDeleted() && !used[i]) {
            deleteVertex(static_cast<int>(i));
            ++removed;
        }
    }
    return removed;
}

int MyMesh::removeDuplicateVertices(bool removeDegenerate) {
    std::vector<std::int32_t> target;  // made on the first merge
    int merged = 0;
    // Example: vertex 2 at the same position as vertex 0 gives target {0, 1, 0}; a face (0, 1, 2)
    // then becomes (0, 1, 0) and is deleted as degenerate.
    forEachCoincidentVertex(vert, [&](std::size_t v, std::int32_t first) {
        // The identity map is built only once a merge happens, so a mesh without duplicates
        // allocates nothing.
        if (target.empty()) {
            target.resize(vert.size());
            for (std::size_t k = 0; k < target.size(); ++k) target[k] = static_cast<std::int32_t>(k);
        }
        // first was itself inserted into the table, never matched, so target[first] stays first
        // and no chains form.
        target[v] = first;
        deleteVertex(static_cast<int>(v));
        ++merged;
        return true;
    });
    if (merged == 0) return 0;

    // References out of range stay as they are.
    auto remap = [&](std::int32_t& v) {
        if (v >= 0 && static_cast<std::size_t>(v) < target.size()) v = target[v];
    };
    // Deleted faces keep their old references; compact() remaps those anyway.
    for (std::size_t fi = 0; fi < face.size(); ++fi) {
        MyFace& f = face[fi];
        if (f.isDeleted()) continue;
        for (auto& v : f.V) remap(v);
        if (removeDegenerate && (f.V[0] == f.V[1] || f.V[1] == f.V[2] || f.V[2] == f.V[0]))
            deleteFace(static_cast<int>(fi));
    }
    for (std::size_t ei = 0; ei < edge.size(); ++ei) {
        MyEdge& e = edge[ei];
        if (e.isDeleted()) continue;
        remap(e.V[0]);
        remap(e.V[1]);
        if (removeDegenerate && e.V[0] == e.V[1]) deleteEdge(static_cast<int>(ei));
    }
    return merged;
}

bool MyMesh::hasDuplicateVertices() const {
    bool found = false;
    // Returning false stops the walk at the first coincident pair.
    forEachCoincidentVertex(vert, [&](std::size_t, std::int32_t) {
        found = true;
        return false;
    });
    return found;
}

std::vector<std::int16_t> MyMesh::mergeTextureNames(const std::vector<std::string>& names) {
    std::vector<std::int16_t> slots(names.size());
    for (std::size_t t = 0; t < names.size(); ++t) {
        // Linear search per name; a name repeated in `names` gets the same slot both times.
        // Example: textures {"a"} and names {"b", "a"} give textures {"a", "b"} and slots {1, 0}.
        auto it = std::find(textures.begin(), textures.end(), names[t]);
        if (it == textures.end()) {
            textures.push_back(names[t]);
            it = textures.end() - 1;
        }
        slots[t] = static_cast<std::int16_t>(it - textures.begin());
    }
    return slots;
}

void MyMesh::append(const MyMesh& src) {
    if (&src == this) {
        // The copy is taken first because push_back into vert, face and the side lists can
        // reallocate the very storage being read.
        const MyMesh self(src);  // appending to itself would read storage that the appends move
        append(self);
        return;
    }
    const std::vector<std::int16_t> texRemap = mergeTextureNames(src.textures);
    auto mapTex = [&](std::int16_t n) { return textureSlot(texRemap, n); };

    // Live vertices, with per-vertex attributes that both meshes have; normals are held once either
    // mesh has any.
    std::vector<std::int32_t> remap(src.vert.size(), -1);
    const std::size_t firstVert = vert.size();
    // Once either mesh has normals, the destination's existing vertices are padded with zeros and
    // src vertices without normals get zeros through vertexNormal().
    const bool withNormals = !normals.empty() || !src.normals.empty();
    if (withNormals) normals.resize(vert.size());
    vert.reserve(firstVert + src.vn);
    if (withNormals) normals.reserve(firstVert + src.vn);
    for (std::size_t i = 0; i < src.vert.size(); ++i) {
        if (src.vert[i].isDeleted()) continue;
        // remap maps a src index to its new position; deleted src vertices stay -1, which drops
        // any face or edge using them below.
        remap[i] = static_cast<std::int32_t>(vert.size());
        vert.push_back(src.vert[i]);
        vert.back().T.n = mapTex(vert.back().T.n);
        if (withNormals) normals.push_back(src.vertexNormal(i));
    }
    // Only attributes the destination already has are filled; new vertices get 0 where src lacks
    // the name or its list is too short.
    for (auto& attr : vertexIntAttributes) {
        const std::vector<int>* from = src.findVertexIntAttribute(attr.first);
        attr.second.resize(vert.size(), 0);
        if (!from) continue;
        for (std::size_t i = 0; i < src.vert.size(); ++i)
            if (remap[i] >= 0 && i < from->size()) attr.second[remap[i]] = (*from)[i];
    }

    // Live faces and edges that refer to live vertices only; wedges are held once either mesh has any.
    const bool withWedges = !wedges.empty() || !src.wedges.empty();
    if (withWedges) wedges.resize(face.size());
    face.reserve(face.size() + src.fn);
    if (withWedges) wedges.reserve(face.size() + src.fn);
    for (std::size_t fi = 0; fi < src.face.size(); ++fi) {
        const MyFace& f = src.face[fi];
        if (f.isDeleted()) continue;
        MyFace g = f;
        bool ok = true;
        for (auto& v : g.V) {
            v = remapRef(v, remap);
            ok = ok && v >= 0;
        }
        // A face with any corner that is deleted or out of range in src is dropped, not kept with
        // -1.
        if (!ok) continue;
        g.texIndex = mapTex(g.texIndex);
        face.push_back(g);
        // faceWedges() returns zeros for a src face without wedges, so the list stays aligned with
        // `face`.
        if (withWedges) wedges.push_back(src.faceWedges(fi));
    }
    for (const MyEdge& e : src.edge) {
        if (e.isDeleted()) continue;
        MyEdge g = e;
        g.V[0] = remapRef(g.V[0], remap);
        g.V[1] = remapRef(g.V[1], remap);
        if (g.V[0] < 0 || g.V[1] < 0) continue;
        edge.push_back(g);
    }

    // Recount live elements (the destination may hold deleted ones of its own).
    vn = 0;
    // Counted from flags because deleted destination elements are kept in place.
    for (const auto& v : vert) vn += v.isDeleted() ? 0 : 1;
    fn = 0;
    for (const auto& f : face) fn += f.isDeleted() ? 0 : 1;
    en = 0;
    for (const auto& e : edge) en += e.isDeleted() ? 0 : 1;
    dropAdjacency(*this);
    updateBox();
}

void MyMesh::copy(MyMesh& dst, const MyMesh& src) {
    // Copying a mesh onto itself is a no-op.
    if (&dst == &src) return;
    // clear() also empties vertexIntAttributes, so append finds no destination attribute to fill
    // and src's per-vertex attributes are not carried either.
    dst.clear();
    dst.append(src);
}

void MyMesh::updateBox() {
    const double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    bool any = false;
    for (const auto& v : vert) {
        if (v.isDeleted()) continue;
        any = true;
        for (int k = 0; k < 3; ++k) {
            // std::min and std::max return their first argument when the second is NaN, so NaN
            // coordinates never enter the box.
            lo[k] = std::min(lo[k], v.P[k]);
            hi[k] = std::max(hi[k], v.P[k]);
        }
    }
    for (int k = 0; k < 3; ++k) {
        // With no live vertex the box is left empty (min 1 > max -1), which boxIsEmpty() tests.
        bboxMin[k] = any ? lo[k] : 1.0;
        bboxMax[k] = any ? hi[k] : -1.0;
    }
}

void MyMesh::updateFaceFace() {
    const std::size_t faceCount = face.size();
    const std::size_t vertexCount = vert.size();
    // Deleted faces keep -1 in both arrays.
    ffFace.assign(faceCount * 3, -1);
    ffEdge.assign(faceCount * 3, -1);
    auto valid = [&](std::int32_t v) { return v >= 0 && static_cast<std::size_t>(v) < vertexCount; };

    // Edges are bucketed by their lower vertex (counting sort), so the cost stays linear.
    std::vector<std::uint32_t> start(vertexCount + 1, 0);
    for (std::size_t fi = 0; fi < faceCount; ++fi) {
        const MyFace& f = face[fi];
        if (f.isDeleted()) continue;
        for (int j = 0; j < 3; ++j) {
            const std::int32_t a = f.V[j], b = f.V[(j + 1) % 3];
            // Each edge of a live face starts as a border (pointing to itself); a partner found
            // below overwrites this.
            ffFace[3 * fi + j] = static_cast<std::int32_t>(fi);  // border until a partner is found
            ffEdge[3 * fi + j] = static_cast<std::int8_t>(j);
            // Counts are stored one slot up so the prefix sum below turns them into bucket starts.
            // Example: lower vertices 0, 0, 2 with three vertices give counts {0, 2, 0, 1} and
            // starts {0, 2, 2, 3}.
            if (valid(a) && valid(b)) ++start[static_cast<std::size_t>(std::min(a, b)) + 1];
        }
    }
    for (std::size_t v = 0; v < vertexCount; ++v) start[v + 1] += start[v];

    struct EdgeRef {
        std::int32_t other;  // higher vertex of the edge
        std::int32_t f;
        std::int8_t j;
    };
    std::vector<EdgeRef> refs(start[vertexCount]);
    // fill is each bucket's next write position, starting at its start.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t fi = 0; fi < faceCount; ++fi) {  // face order keeps each bucket sorted by (f, j)
        const MyFace& f = face[fi];
        if (f.isDeleted()) continue;
        for (int j = 0; j < 3; ++j) {
            const std::int32_t a = f.V[j], b = f.V[(j + 1) % 3];
            if (valid(a) && valid(b))
                refs[fill[static_cast<std::size_t>(std::min(a, b))]++] = {std::max(a, b), static_cast<std::int32_t>(fi),
                                                                          static_cast<std::int8_t>(j)};
        }
    }

    for (std::size_t v = 0; v < vertexCount; ++v) {
        const auto first = refs.begin() + start[v], last = refs.begin() + start[v + 1];
        // Buckets hold a vertex's few edges: insertion sort, stable, without a buffer.
        for (auto k = first + (first != last); k < last; ++k) {
            const EdgeRef moved = *k;
            auto hole = k;
            for (; hole != first && (hole - 1)->other > moved.other; --hole) *hole = *(hole - 1);
            *hole = moved;
        }
        // Faces sharing an edge form a ring in (face, edge) order.
        for (auto group = first; group != last;) {
            auto end = group + 1;
            while (end != last && end->other == group->other) ++end;
            for (auto k = group; k != end; ++k) {
                // Each entry points to the next and the last back to the first. Example: faces 4,
                // 7, 9 on one edge give 4→7, 7→9, 9→4; two faces point to each other, and a lone
                // face points to itself and stays a border.
                const EdgeRef& partner = (k + 1 != end) ? *(k + 1) : *group;
                ffFace[3 * static_cast<std::size_t>(k->f) + k->j] = partner.f;
                ffEdge[3 * static_cast<std::size_t>(k->f) + k->j] = partner.j;
            }
            group = end;
        }
    }
}

void MyMesh::updateVertexFace() {
    vfFace.assign(vert.size(), -1);
    vfCorner.assign(vert.size(), -1);
    vfNextFace.assign(face.size() * 3, -1);
    vfNextCorner.assign(face.size() * 3, -1);
    for (std::size_t fi = 0; fi < face.size(); ++fi) {
        const MyFace& f = face[fi];
        if (f.isDeleted()) continue;
        for (int z = 0; z < 3; ++z) {
            const std::int32_t v = f.V[z];
            // Out-of-range corners are skipped and keep -1 in the next arrays.
            if (v < 0 || static_cast<std::size_t>(v) >= vert.size()) continue;
            // Prepend: each list ends up in decreasing face order.
            vfNextFace[3 * fi + z] = vfFace[v];
            vfNextCorner[3 * fi + z] = vfCorner[v];
            vfFace[v] = static_cast<std::int32_t>(fi);
            vfCorner[v] = static_cast<std::int8_t>(z);
        }
    }
}

void MyMesh::updateFaceBorderFromFF() {
    for (std::size_t fi = 0; fi < face.size(); ++fi) {
        MyFace& f = face[fi];
        // Bits are cleared on every face, deleted ones included, before any are set again.
        f.flags &= ~(MyFlags::BORDER0 | MyFlags::BORDER1 | MyFlags::BORDER2);
        // Faces beyond the built ffFace (adjacency not built, or faces added since) get no border
        // flag.
        if (f.isDeleted() || ffFace.size() < 3 * (fi + 1)) continue;
        for (int j = 0; j < 3; ++j)
            if (ffFace[3 * fi + j] == static_cast<std::int32_t>(fi)) f.flags |= (MyFlags::BORDER0 << j);
    }
}

int MyMesh::selectFacesFromVerticesStrict() {
    int count = 0;
    for (auto& f : face) {
        if (f.isDeleted()) continue;
        bool all = true;
        // A corner that is negative or out of range counts as unselected, so such a face is
        // deselected.
        for (auto v : f.V) all = all && v >= 0 && static_cast<std::size_t>(v) < vert.size() && vert[v].isSelected();
        // The flag is written both ways, so faces selected earlier lose it when a vertex is not
        // selected; deleted faces are left as they are.
        f.setFlag(MyFlags::SELECTED, all);
        count += all ? 1 : 0;
    }
    return count;
}

void MyMesh::setMeshAttribute(const std::string& name, int id) {
    // Linear search; an existing name keeps its position and only its id changes.
    for (auto& a : meshAttributes) {
        if (a.first == name) {
            a.second = id;
            return;
        }
    }
    meshAttributes.emplace_back(name, id);
}

bool MyMesh::findMeshAttribute(const std::string& name, int* id) const {
    for (const auto& a : meshAttributes) {
        if (a.first == name) {
            // id may be null to test presence only.
            if (id) *id = a.second;
            return true;
        }
    }
    return false;
}

void MyMesh::removeMeshAttribute(const std::string& name) {
    // Removes every entry with that name.
    meshAttributes.erase(std::remove_if(meshAttributes.begin(), meshAttributes.end(),
                                        [&](const std::pair<std::string, int>& a) { return a.first == name; }),
                         meshAttributes.end());
}

std::vector<int>& MyMesh::vertexIntAttribute(const std::string& name) {
    if (auto* found = findVertexIntAttribute(name)) return *found;
    // emplace_back can reallocate vertexIntAttributes, which moves every attribute vector and
    // invalidates references handed out earlier.
    vertexIntAttributes.emplace_back(name, std::vector<int>(vert.size(), 0));
    return vertexIntAttributes.back().second;
}

const std::vector<int>* MyMesh::findVertexIntAttribute(const std::string& name) const {
    for (const auto& a : vertexIntAttributes)
        if (a.first == name) return &a.second;
    return nullptr;
}

std::vector<int>* MyMesh::findVertexIntAttribute(const std::string& name) {
    for (auto& a : vertexIntAttributes)
        if (a.first == name) return &a.second;
    return nullptr;
}

std::size_t MyMesh::memoryBytes() const {
    std::size_t bytes =
        vert.capacity() * sizeof(MyVertex) + face.capacity() * sizeof(MyFace) + edge.capacity() * sizeof(MyEdge) +
        wedges.capacity() * sizeof(MyFaceWedges) + normals.capacity() * sizeof(MyNormal);
    // The int8 arrays count one byte per capacity slot; texture names and attribute names are not
    // counted.
    bytes += ffFace.capacity() * sizeof(std::int32_t) + ffEdge.capacity() + vfFace.capacity() * sizeof(std::int32_t) +
             vfCorner.capacity() + vfNextFace.capacity() * sizeof(std::int32_t) + vfNextCorner.capacity();
    for (const auto& a : vertexIntAttributes) bytes += a.second.capacity() * sizeof(int);
    return bytes;
}
