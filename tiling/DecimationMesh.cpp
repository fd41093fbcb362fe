#include "tiling/DecimationMesh.h"

#include "input/MyMesh.h"
#include "tiling/Prefetch.h"

namespace QUVA {

namespace {

constexpr uint32_t kMeshBorders = MyFlags::BORDER0 | MyFlags::BORDER1 | MyFlags::BORDER2;

}  // namespace

void DecimationMesh::build(const MyMesh& m) {
    copy(m);
    finish();
}

void DecimationMesh::start(std::size_t vertices, std::size_t faces) {
    verts_.assign(vertices, Vertex());
    vstate_.assign(vertices, uint8_t(kLive | kRW | kReadable | kWritable));
    stamp_.assign(vertices, 0);
    faces_.clear();
    faces_.reserve(faces);
    liveFaces_ = 0;
}

void DecimationMesh::finish() {
    buildVertexFace();
    flagBorders();
}

HugeVector<DecimationMesh::Face> DecimationMesh::takeFaces() {
    HugeVector<Face> out;
    out.swap(faces_);
    liveFaces_ = 0;
    return out;
}

// Positions, vertex flags and face corners, in one pass over the mesh's elements.
void DecimationMesh::copy(const MyMesh& m) {
    const std::size_t nv = m.vert.size();
    verts_.assign(nv, Vertex());
    vstate_.assign(nv, 0);
    stamp_.assign(nv, 0);
    for (std::size_t v = 0; v < nv; ++v) {
        const MyVertex& vert = m.vert[v];
        for (int c = 0; c < 3; ++c) verts_[v].p[c] = vert.P[c];
        vstate_[v] = uint8_t((vert.isDeleted() ? 0 : kLive) | (vert.isRW() ? kRW : 0) |
                             (vert.isReadable() ? kReadable : 0) | (vert.isWritable() ? kWritable : 0));
        if (vert.isDeleted()) stamp_[v] = kGone;
    }
    faces_.assign(m.face.size(), Face());
    liveFaces_ = 0;
    for (std::size_t f = 0; f < m.face.size(); ++f) {
        const MyFace& face = m.face[f];
        for (int c = 0; c < 3; ++c) faces_[f].v[c] = face.V[c];
        faces_[f].state = face.isDeleted() ? 0 : kFaceLive;
        liveFaces_ += face.isDeleted() ? 0 : 1;
    }
}

// Each vertex's corner slots, newest face first (decreasing face order). Vertex numbers out of
// range are left out, as the mesh does.
void DecimationMesh::buildVertexFace() {
    const std::size_t nv = verts_.size();
    std::vector<int32_t> fill(nv, 0);
    std::size_t corners = 0;
    for (const Face& f : faces_) {
        if (!(f.state & kFaceLive)) continue;
        for (int32_t v : f.v)
            if (v >= 0 && std::size_t(v) < nv) ++fill[std::size_t(v)], ++corners;
    }
    lists_.clear(3 * faces_.size(), 2 * corners + 3 * nv);
    for (std::size_t v = 0; v < nv; ++v) verts_[v].list = fill[v] > 0 ? lists_.create(std::size_t(fill[v])) : -1;
    for (std::size_t f = 0; f < faces_.size(); ++f) {
        const Face& face = faces_[f];
        if (!(face.state & kFaceLive)) continue;
        for (int z = 0; z < 3; ++z) {
            const int32_t v = face.v[z];
            if (v < 0 || std::size_t(v) >= nv) continue;
            lists_.pushFrontInPlace(verts_[std::size_t(v)].list, int32_t(3 * f) + z);
        }
    }
    for (std::size_t v = 0; v < nv; ++v) updateBigStar(int32_t(v));
}

// An edge is a border when an odd number of faces share it (1 or 3 faces: border; 2: interior).
void DecimationMesh::flagBorders() {
    // Per neighbour: 2 * (v + 1) while counting around v, plus the parity of its faces there.
    std::vector<uint32_t> odd(verts_.size(), 0);
    auto walk = [&](int32_t v, auto&& fn) {
        forEachCorner(v, [&](int32_t s) {
            const Face& face = faces_[std::size_t(slotFace(s))];
            const int z = slotCorner(s);
            fn(slotFace(s), z, face.v[kNext1[z]], face.v[kNext2[z]]);
        });
    };
    for (int32_t v = 0; v < int32_t(verts_.size()); ++v) {
        if (!(vstate_[std::size_t(v)] & kLive)) continue;
        const uint32_t around = 2 * (uint32_t(v) + 1);
        auto flip = [&](int32_t w) {
            uint32_t& c = odd[std::size_t(w)];
            c = (c & ~1u) == around ? c ^ 1u : around | 1u;
        };
        walk(v, [&](int32_t, int, int32_t A, int32_t B) {
            flip(A);
            flip(B);
        });
        walk(v, [&](int32_t f, int z, int32_t A, int32_t B) {
            uint8_t& state = faces_[std::size_t(f)].state;
            if (odd[std::size_t(A)] & 1) state |= uint8_t(kFaceBorder0 << z);
            if (odd[std::size_t(B)] & 1) state |= uint8_t(kFaceBorder0 << kNext2[z]);
        });
    }
}

inline void DecimationMesh::updateBigStar(int32_t v) {
    uint8_t& state = vstate_[std::size_t(v)];
    state = uint8_t(lists_.size(verts_[std::size_t(v)].list) > kBigStarFaces ? state | kBigStar : state & ~kBigStar);
}

void DecimationMesh::setFaceBad(int32_t f, bool bad) {
    Face& face = faces_[std::size_t(f)];
    if (bool(face.state & kFaceBad) == bad) return;
    face.state = uint8_t(bad ? face.state | kFaceBad : face.state & ~kFaceBad);
    const int32_t delta = bad ? 1 : -1;
    for (int32_t v : face.v) verts_[std::size_t(v)].badFaces += delta;
}

void DecimationMesh::collapse(int32_t a, int32_t b, std::vector<int32_t>& moved) {
    // The lists that lose a face on the edge, loaded side by side rather than one erase after
    // another.
    forEachCorner(a, [&](int32_t s) {
        const Face& face = faces_[std::size_t(slotFace(s))];
        const int z = slotCorner(s);
        const int32_t A = face.v[kNext1[z]], B = face.v[kNext2[z]];
        if (A == b || B == b) prefetch(lists_.data(verts_[std::size_t(A == b ? B : A)].list));
    });
    // Faces on the edge leave the lists of b and of their third vertex. a's own list is not edited,
    // so its values stay in place for the second pass.
    forEachCorner(a, [&](int32_t s) {
        const int32_t f = slotFace(s);
        Face& face = faces_[std::size_t(f)];
        const int z = slotCorner(s);
        if (face.v[kNext1[z]] != b && face.v[kNext2[z]] != b) return;
        for (int k : {kNext1[z], kNext2[z]}) {
            lists_.erase(verts_[std::size_t(face.v[k])].list, 3 * f + k);
            updateBigStar(face.v[k]);
        }
        setFaceBad(f, false);
        face.state &= uint8_t(~kFaceLive);
        --liveFaces_;
    });
    // a's other faces, in a's list order, take b and go to the front of b's list.
    scratch_.clear();
    moved.clear();
    forEachCorner(a, [&](int32_t s) {
        const int32_t f = slotFace(s);
        Face& face = faces_[std::size_t(f)];
        if (!(face.state & kFaceLive)) return;
        setFaceBad(f, false);
        face.v[slotCorner(s)] = b;
        scratch_.push_back(s);
        moved.push_back(f);
    });
    verts_[std::size_t(b)].list = lists_.pushFront(verts_[std::size_t(b)].list, scratch_.data(), scratch_.size());
    updateBigStar(b);
    lists_.release(verts_[std::size_t(a)].list);
    verts_[std::size_t(a)].list = -1;
    vstate_[std::size_t(a)] &= uint8_t(~kLive);
    stamp_[std::size_t(a)] = kGone;
}

void DecimationMesh::writeBack(MyMesh& m) const {
    for (std::size_t f = 0; f < faces_.size() && f < m.face.size(); ++f) {
        MyFace& face = m.face[f];
        face.flags = (face.flags & ~kMeshBorders) | uint32_t(faces_[f].state / kFaceBorder0 & 7) * MyFlags::BORDER0;
        if (face.isDeleted()) continue;
        for (int c = 0; c < 3; ++c) face.V[c] = faces_[f].v[c];
        if (!(faces_[f].state & kFaceLive)) m.deleteFace(int(f));
    }
    for (std::size_t v = 0; v < verts_.size() && v < m.vert.size(); ++v)
        if (!(vstate_[v] & kLive)) m.deleteVertex(int(v));
    // The mesh's vertex-face lists describe the faces before the collapses: dropped, as compact
    // drops them.
    m.vfFace.clear();
    m.vfCorner.clear();
    m.vfNextFace.clear();
    m.vfNextCorner.clear();
}

}  // namespace QUVA
