#include "tiling/SubScene.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include <glog/logging.h>

#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/GeoHelpers.h"
#include "input/MyMesh.h"
#include "tiling/NearFaceIndex.h"

namespace QUVA {

namespace {

// Wedge coordinates closer than this on both axes are the same texture position.
constexpr double kSeamTolerance = 1e-5;

bool sameWedge(const MyWedgeTex& a, const MyWedgeTex& b) {
    return std::fabs(a.u - b.u) <= kSeamTolerance && std::fabs(a.v - b.v) <= kSeamTolerance;
}

// Whether the texture coordinates of face f and its neighbour g (across f's edge i, which is g's
// edge k) agree at one vertex of the common edge: f's vertex i when g has it on that edge, else f's
// vertex i+1, else f's wedge i against g's wedge at the start of the common edge.
bool continuousAcross(const MyFace& f, const MyFaceWedges& fw, int i, const MyFace& g, const MyFaceWedges& gw,
                      int k) {
    const int k1 = (k + 1) % 3;
    const int i1 = (i + 1) % 3;
    for (int c : {k, k1}) {
        if (g.V[c] == f.V[i]) return sameWedge(fw[i], gw[c]);
    }
    for (int c : {k, k1}) {
        if (g.V[c] == f.V[i1]) return sameWedge(fw[i1], gw[c]);
    }
    return sameWedge(fw[i], gw[k]);
}

// Whether the coordinates lo..hi of a texture side of `size` texels stay within one repeat
// [k, k + 1] of it, compared in texels; k is the repeat, 0 whenever 0..1 holds them. Such a piece
// uses one copy of the texture like a piece within 0..1, its coordinates moved by k.
bool withinOneRepeat(double lo, double hi, double size, int32_t& k) {
    k = 0;
    if (lo * size >= 0 && hi * size <= size) return true;
    const double whole = std::floor(lo);
    if (!(std::fabs(whole) < double(1 << 30))) return false;
    k = int32_t(whole);
    return (hi - whole) * size <= size;
}


// A piece's estimates as addMesh records them; partial sums over a range of faces merge exactly
// (minima, maxima and boxes), so a large piece is measured in chunks side by side.
struct MeasuredPiece {
    MeshEntry entry;
    osg::BoundingBoxd uvRange;
    bool accepted = false;
};

struct PieceStats {
    osg::BoundingBoxd box;
    osg::BoundingBoxd uvRange;
    double maxFaceRadius = 0;
    double error = FLT_MAX;

    void merge(const PieceStats& other) {
        widenBy(box, other.box);
        widenBy(uvRange, other.uvRange);
        maxFaceRadius = std::max(maxFaceRadius, other.maxFaceRadius);
        error = std::min(error, other.error);
    }
};

// Estimates over faces [begin, end) of the piece.
PieceStats measureFaces(const MyMesh& mesh, size_t begin, size_t end, const AssimpTexture* texture,
                        double textureFactor) {
    const double W = texture ? double(texture->width) : 0.0;
    const double H = texture ? double(texture->height) : 0.0;
    PieceStats stats;
    const int vertexCount = int(mesh.vert.size());
    for (size_t fi = begin; fi < end; ++fi) {
        const MyFace& face = mesh.face[fi];
        if (face.isDeleted()) continue;
        const MyVertex* corner[3];
        bool valid = true;
        for (int c = 0; c < 3; ++c) {
            valid = valid && face.V[c] >= 0 && face.V[c] < vertexCount;
            corner[c] = valid ? &mesh.vert[face.V[c]] : nullptr;
        }
        if (!valid) continue;

        osg::BoundingBoxd triangle;
        for (const MyVertex* v : corner) triangle.expandBy(osg::Vec3d(v->P[0], v->P[1], v->P[2]));
        stats.box.expandBy(triangle);

        const double R = boxHalfDiagonal(triangle);
        if (!(R > 0)) continue;
        stats.maxFaceRadius = std::max(stats.maxFaceRadius, R);
        stats.error = std::min(stats.error, R);

        if (!texture) continue;
        osg::BoundingBoxd texels;
        for (const MyVertex* v : corner) {
            const double u = v->T.u, t = v->T.v;
            stats.uvRange.expandBy(osg::Vec3d(u, t, 0));
            texels.expandBy(osg::Vec3d(u * W, t * H, 0));
        }
        const double Y = boxHalfDiagonal(texels);
        if (Y > 0) stats.error = std::min(stats.error, R * textureFactor / Y);
    }
    return stats;
}

// The entry of a piece from its merged estimates; not accepted without a triangle of positive radius.
MeasuredPiece finishMeasure(MyMesh* mesh, AssimpMaterial* material, const PieceStats& stats) {
    MeasuredPiece measured;
    MeshEntry& entry = measured.entry;
    const AssimpTexture* texture = material ? material->texture.get() : nullptr;
    entry.mesh = mesh;
    entry.material = material;
    entry.box = stats.box;
    entry.maxFaceRadius = stats.maxFaceRadius;
    entry.error = stats.error;
    measured.uvRange = stats.uvRange;
    if (entry.error == FLT_MAX) return measured;
    entry.clipIndex = std::make_shared<NearFaceIndexSlot>();
    if (texture && stats.uvRange.valid()) {
        const double W = double(texture->width), H = double(texture->height);
        entry.uvInRange = withinOneRepeat(stats.uvRange.xMin(), stats.uvRange.xMax(), W, entry.uvPeriod[0]) &&
                          withinOneRepeat(stats.uvRange.yMin(), stats.uvRange.yMax(), H, entry.uvPeriod[1]);
        if (!entry.uvInRange) entry.uvPeriod = {0, 0};
    }
    entry.dataSize = 38ull * uint64_t(mesh->vert.size());
    measured.accepted = true;
    return measured;
}

const AssimpTexture* textureOf(const AssimpMaterial* material) {
    return material ? material->texture.get() : nullptr;
}

MeasuredPiece measurePiece(MyMesh* mesh, AssimpMaterial* material, double textureFactor) {
    return finishMeasure(mesh, material, measureFaces(*mesh, 0, mesh->face.size(), textureOf(material), textureFactor));
}

// Records an accepted piece as an inside mesh of the scene, with its log lines.
void recordPiece(SubScene& scene, const MeasuredPiece& measured) {
    const MeshEntry& entry = measured.entry;
    const AssimpTexture* texture = entry.material ? entry.material->texture.get() : nullptr;
    if (texture) {
        const osg::BoundingBoxd& uv = measured.uvRange;
        std::printf("%s minu:%f,maxu:%f minv:%f maxv:%f \n", texture->name.c_str(), uv.xMin(), uv.xMax(), uv.yMin(),
                    uv.yMax());
    }
    scene.meshes.push_back(entry);
    const double centreX = (entry.box.xMin() + entry.box.xMax()) * 0.5;
    if (centreX < -10000.0) LOG(INFO) << "bigMesh:" << centreX;
}


// ---------------------------------------------------------------------------------------------
// The level-1 pieces

constexpr size_t kFaceGrain = 65536;

// The faces of every piece in walk order, piece after piece: piece p holds
// faces[begin[p] .. begin[p + 1]).
struct PieceWalk {
    std::vector<int32_t> faces;
    std::vector<size_t> begin{0};
    size_t pieceCount() const { return begin.size() - 1; }
};

// Face across each edge of a face (see faceAcross), in arrays of its own.
struct FaceAcross {
    std::unique_ptr<int32_t[]> face;
    std::unique_ptr<int8_t[]> edge;
};

// MyMesh::updateFaceFace side by side, with the same result: for face f and edge j, the face across
// it and that face's edge (f and j on a border; -1 for a deleted face); three or more faces on one
// edge form a ring in (face, edge) order. Edges are bucketed by their lower vertex, each bucket
// sorted by (higher vertex, face, edge), which is the order the one-thread fill and its stable sort give.
// Every array is left unset until the threads write it: at 5M faces, filling them first on one thread
// took as long as the rest.
FaceAcross faceAcross(const MyMesh& mesh, const ParallelFor& parallelFor) {
    const size_t faceCount = mesh.face.size();
    const size_t vertexCount = mesh.vert.size();
    FaceAcross across{std::unique_ptr<int32_t[]>(new int32_t[faceCount * 3]),
                      std::unique_ptr<int8_t[]>(new int8_t[faceCount * 3])};
    int32_t* const ffFace = across.face.get();
    int8_t* const ffEdge = across.edge.get();
    auto valid = [&](int32_t v) { return v >= 0 && size_t(v) < vertexCount; };

    std::unique_ptr<std::atomic<uint32_t>[]> count(new std::atomic<uint32_t>[vertexCount + 1]);
    forChunks(vertexCount + 1, kFaceGrain, parallelFor, [&](size_t begin, size_t end) {
        for (size_t v = begin; v < end; ++v) count[v].store(0, std::memory_order_relaxed);
    });
    forChunks(faceCount, kFaceGrain, parallelFor, [&](size_t begin, size_t end) {
        for (size_t fi = begin; fi < end; ++fi) {
            const MyFace& f = mesh.face[fi];
            const bool live = !f.isDeleted();
            for (int j = 0; j < 3; ++j) {
                // Border until a partner is found; nothing across a deleted face's edges.
                ffFace[3 * fi + j] = live ? int32_t(fi) : -1;
                ffEdge[3 * fi + j] = live ? int8_t(j) : int8_t(-1);
                const int32_t a = f.V[j], b = f.V[(j + 1) % 3];
                if (live && valid(a) && valid(b))
                    count[size_t(std::min(a, b)) + 1].fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    std::vector<uint32_t> start(vertexCount + 1, 0);
    for (size_t v = 0; v < vertexCount; ++v) start[v + 1] = start[v] + count[v + 1].load(std::memory_order_relaxed);
    // The counters become each bucket's next free place.
    forChunks(vertexCount, kFaceGrain, parallelFor, [&](size_t begin, size_t end) {
        for (size_t v = begin; v < end; ++v) count[v].store(start[v], std::memory_order_relaxed);
    });

    struct EdgeRef {
        int32_t other;  // higher vertex of the edge
        int32_t f;
        int8_t j;
    };
    const std::unique_ptr<EdgeRef[]> refs(new EdgeRef[start[vertexCount]]);
    forChunks(faceCount, kFaceGrain, parallelFor, [&](size_t begin, size_t end) {
        for (size_t fi = begin; fi < end; ++fi) {
            const MyFace& f = mesh.face[fi];
            if (f.isDeleted()) continue;
            for (int j = 0; j < 3; ++j) {
                const int32_t a = f.V[j], b = f.V[(j + 1) % 3];
                if (!valid(a) || !valid(b)) continue;
                const uint32_t at = count[size_t(std::min(a, b))].fetch_add(1, std::memory_order_relaxed);
                refs[at] = {std::max(a, b), int32_t(fi), int8_t(j)};
            }
        }
    });
    count.reset();

    forChunks(vertexCount, kFaceGrain, parallelFor, [&](size_t begin, size_t end) {
        for (size_t v = begin; v < end; ++v) {
            EdgeRef* const first = refs.get() + start[v];
            EdgeRef* const last = refs.get() + start[v + 1];
            std::sort(first, last, [](const EdgeRef& x, const EdgeRef& y) {
                if (x.other != y.other) return x.other < y.other;
                return x.f != y.f ? x.f < y.f : x.j < y.j;
            });
            // Faces sharing an edge form a ring in (face, edge) order.
            for (EdgeRef* group = first; group != last;) {
                EdgeRef* groupEnd = group + 1;
                while (groupEnd != last && groupEnd->other == group->other) ++groupEnd;
                for (EdgeRef* k = group; k != groupEnd; ++k) {
                    const EdgeRef& partner = (k + 1 != groupEnd) ? *(k + 1) : *group;
                    ffFace[3 * size_t(k->f) + size_t(k->j)] = partner.f;
                    ffEdge[3 * size_t(k->f) + size_t(k->j)] = partner.j;
                }
                group = groupEnd;
            }
        }
    });
    return across;
}

// The pieces of a loaded mesh: from each face not yet taken, in face order, a breadth-first walk over
// edges that keep material and texture coordinates continuous. Whether an edge may be crossed
// depends on its two faces alone, so it is found for all faces side by side; the walk, which
// depends on what earlier pieces took, is a cheap pass over those answers.
PieceWalk walkPieces(MyMesh& mesh, const ParallelFor& parallelFor) {
    const int32_t faceCount = int32_t(mesh.face.size());
    // Face across each edge, kept here only: the model does not keep it after the split.
    std::vector<int32_t> plainFace;
    std::vector<int8_t> plainEdge;
    FaceAcross threaded;
    if (parallelFor) {
        threaded = faceAcross(mesh, parallelFor);
    } else {
        mesh.updateFaceFace();
        plainFace = std::move(mesh.ffFace);
        plainEdge = std::move(mesh.ffEdge);
        mesh.ffFace.clear();
        mesh.ffEdge.clear();
    }
    const int32_t* const across = parallelFor ? threaded.face.get() : plainFace.data();
    const int8_t* const acrossEdge = parallelFor ? threaded.edge.get() : plainEdge.data();

    // Bit i: the walk goes on from face f across its edge i (to a live face of the same slot whose
    // coordinates agree); bit 3: the face is taken.
    constexpr uint8_t kTaken = 8;
    std::vector<uint8_t> link(size_t(faceCount), 0);
    forChunks(size_t(faceCount), kFaceGrain, parallelFor, [&](size_t begin, size_t end) {
        for (size_t f = begin; f < end; ++f) {
            const MyFace& face = mesh.face[f];
            if (face.isDeleted()) continue;
            uint8_t bits = 0;
            for (int i = 0; i < 3; ++i) {
                const int32_t g = across[3 * f + i];
                if (g == int32_t(f) || g < 0 || g >= faceCount) continue;
                const MyFace& other = mesh.face[g];
                if (other.isDeleted() || other.texIndex != face.texIndex) continue;
                const int k = acrossEdge[3 * f + i];
                if (k < 0 || k > 2) continue;
                if (continuousAcross(face, mesh.faceWedges(f), i, other, mesh.faceWedges(size_t(g)), k))
                    bits |= uint8_t(1u << i);
            }
            link[f] = bits;
        }
    });

    // Faces are taken when queued: the same order as taking them when reached in the queue.
    PieceWalk walk;
    walk.faces.reserve(size_t(faceCount));
    for (int32_t start = 0; start < faceCount; ++start) {
        if (mesh.face[start].isDeleted() || (link[start] & kTaken)) continue;
        link[start] |= kTaken;
        walk.faces.push_back(start);
        for (size_t head = walk.begin.back(); head < walk.faces.size(); ++head) {
            const int32_t f = walk.faces[head];
            const uint8_t bits = link[f];
            for (int i = 0; i < 3; ++i) {
                if (!(bits & (1u << i))) continue;
                const int32_t g = across[3 * size_t(f) + i];
                if (link[g] & kTaken) continue;
                link[g] |= kTaken;
                walk.faces.push_back(g);
            }
        }
        walk.begin.push_back(walk.faces.size());
    }
    return walk;
}

// Loaded vertex -> piece vertex maps, all -1 between uses, one per thread building a piece at once.
class VertexMaps {
public:
    explicit VertexMaps(size_t vertexCount) : vertexCount_(vertexCount) {}

    std::unique_ptr<std::vector<int32_t>> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                auto map = std::move(free_.back());
                free_.pop_back();
                return map;
            }
        }
        return std::make_unique<std::vector<int32_t>>(vertexCount_, -1);
    }
    void giveBack(std::unique_ptr<std::vector<int32_t>> map) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(map));
    }

private:
    size_t vertexCount_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<int32_t>>> free_;
};

// A piece's vertex copied from loaded vertex `src`, with the wedge coordinate of its first corner.
void setPieceVertex(MyVertex& pv, const MyVertex& src, const MyWedgeTex& wedge) {
    pv.P[0] = src.P[0];
    pv.P[1] = src.P[1];
    pv.P[2] = src.P[2];
    pv.T.u = wedge.u;
    pv.T.v = wedge.v;
}

bool validCorners(const MyFace& face, int32_t vertexCount) {
    for (int c = 0; c < 3; ++c)
        if (face.V[c] < 0 || face.V[c] >= vertexCount) return false;
    return true;
}

// The piece's vertex and face arrays at their full size, every element constructed by the caller
// (one write per element, not a default first).
void growPiece(MyMesh& piece, size_t vertices, size_t faces) {
    growUnset(piece.vert, vertices);
    piece.vn = int(vertices);
    growUnset(piece.face, faces);
    piece.fn = int(faces);
}

// Faces [first, last) of a piece, built on one thread: each vertex the first time a corner names it.
void fillPiece(MyMesh& piece, const MyMesh& mesh, const int32_t* first, const int32_t* last,
               std::vector<int32_t>& pieceVertexOf) {
    const int32_t vertexCount = int32_t(mesh.vert.size());
    std::vector<int32_t> usedVertices;  // loaded vertices of the piece, in first-use order
    std::vector<const MyWedgeTex*> usedWedges;
    size_t validFaces = 0;
    for (const int32_t* f = first; f != last; ++f) {
        const MyFace& face = mesh.face[*f];
        for (int c = 0; c < 3; ++c) {
            const int32_t v = face.V[c];
            if (v < 0 || v >= vertexCount || pieceVertexOf[v] >= 0) continue;
            pieceVertexOf[v] = int32_t(usedVertices.size());
            usedVertices.push_back(v);
            usedWedges.push_back(&mesh.faceWedges(size_t(*f))[c]);
        }
        validFaces += validCorners(face, vertexCount) ? 1 : 0;
    }
    growPiece(piece, usedVertices.size(), validFaces);
    for (size_t k = 0; k < usedVertices.size(); ++k)
        setPieceVertex(*new (&piece.vert[k]) MyVertex(), mesh.vert[usedVertices[k]], *usedWedges[k]);
    size_t target = 0;
    for (const int32_t* f = first; f != last; ++f) {
        const MyFace& face = mesh.face[*f];
        if (!validCorners(face, vertexCount)) continue;
        MyFace& pf = *new (&piece.face[target++]) MyFace();
        for (int c = 0; c < 3; ++c) pf.V[c] = pieceVertexOf[face.V[c]];
    }
    for (int32_t v : usedVertices) pieceVertexOf[v] = -1;
}

// The same on the threads, in runs of faces: each loaded vertex first learns its first corner (the
// smallest corner position naming it), then each run numbers the vertices whose first corner it
// holds, from where the runs before it end; the order is that of one thread.
void fillPieceInRuns(MyMesh& piece, const MyMesh& mesh, const int32_t* first, size_t count,
                     std::vector<int32_t>& pieceVertexOf, const ParallelFor& parallelFor) {
    const int32_t vertexCount = int32_t(mesh.vert.size());
    // Between uses every entry is -1, which as unsigned is above every corner position.
    uint32_t* const firstCorner = reinterpret_cast<uint32_t*>(pieceVertexOf.data());
    const size_t runs = (count + kFaceGrain - 1) / kFaceGrain;
    auto forRuns = [&](const std::function<void(size_t, const int32_t*, const int32_t*, uint32_t)>& body) {
        forEachItem(runs, parallelFor, [&](size_t r) {
            const size_t begin = r * kFaceGrain, end = std::min(count, begin + kFaceGrain);
            body(r, first + begin, first + end, uint32_t(3 * begin));
        });
    };
    forRuns([&](size_t, const int32_t* f, const int32_t* end, uint32_t corner) {
        for (; f != end; ++f, corner += 3) {
            const MyFace& face = mesh.face[*f];
            for (uint32_t c = 0; c < 3; ++c) {
                const int32_t v = face.V[c];
                if (v < 0 || v >= vertexCount) continue;
                uint32_t seen = __atomic_load_n(&firstCorner[v], __ATOMIC_RELAXED);
                while (corner + c < seen &&
                       !__atomic_compare_exchange_n(&firstCorner[v], &seen, corner + c, true, __ATOMIC_RELAXED,
                                                    __ATOMIC_RELAXED)) {
                }
            }
        }
    });
    // Each run's new vertices and kept faces counted, then where each run starts.
    std::vector<size_t> vertexStart(runs + 1, 0), faceStart(runs + 1, 0);
    forRuns([&](size_t r, const int32_t* f, const int32_t* end, uint32_t corner) {
        size_t vertices = 0, faces = 0;
        for (; f != end; ++f, corner += 3) {
            const MyFace& face = mesh.face[*f];
            for (uint32_t c = 0; c < 3; ++c) {
                const int32_t v = face.V[c];
                vertices += v >= 0 && v < vertexCount && firstCorner[v] == corner + c;
            }
            faces += validCorners(face, vertexCount) ? 1 : 0;
        }
        vertexStart[r + 1] = vertices;
        faceStart[r + 1] = faces;
    });
    for (size_t r = 0; r < runs; ++r) {
        vertexStart[r + 1] += vertexStart[r];
        faceStart[r + 1] += faceStart[r];
    }
    const size_t vertices = vertexStart[runs];
    const std::unique_ptr<int32_t[]> usedVertices(new int32_t[vertices]);
    growPiece(piece, vertices, faceStart[runs]);
    forRuns([&](size_t r, const int32_t* f, const int32_t* end, uint32_t corner) {
        size_t k = vertexStart[r];
        for (; f != end; ++f, corner += 3) {
            const MyFace& face = mesh.face[*f];
            for (uint32_t c = 0; c < 3; ++c) {
                const int32_t v = face.V[c];
                if (v < 0 || v >= vertexCount || firstCorner[v] != corner + c) continue;
                setPieceVertex(*new (&piece.vert[k]) MyVertex(), mesh.vert[v], mesh.faceWedges(size_t(*f))[c]);
                usedVertices[k++] = v;
            }
        }
    });
    // First corners become piece vertex numbers, and after the faces -1 again.
    forChunks(vertices, kFaceGrain, parallelFor, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) pieceVertexOf[usedVertices[k]] = int32_t(k);
    });
    forRuns([&](size_t r, const int32_t* f, const int32_t* end, uint32_t) {
        size_t target = faceStart[r];
        for (; f != end; ++f) {
            const MyFace& face = mesh.face[*f];
            if (!validCorners(face, vertexCount)) continue;
            MyFace& pf = *new (&piece.face[target++]) MyFace();
            for (int c = 0; c < 3; ++c) pf.V[c] = pieceVertexOf[face.V[c]];
        }
    });
    forChunks(vertices, kFaceGrain, parallelFor, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) pieceVertexOf[usedVertices[k]] = -1;
    });
}

// Piece p of the walk as a mesh of its own: its vertices in first-use order, each with its first
// corner's wedge coordinate; triangles naming a vertex the model does not have are left out. A
// large piece is built on the threads.
std::shared_ptr<MyMesh> buildPiece(const MyMesh& mesh, const PieceWalk& walk, size_t p, VertexMaps& maps,
                                   const ParallelFor& parallelFor) {
    const int32_t* first = walk.faces.data() + walk.begin[p];
    const size_t count = walk.begin[p + 1] - walk.begin[p];

    // One material slot per piece; -1 (untextured) and slots outside the list have no name.
    const int16_t slot = mesh.face[*first].texIndex;
    auto piece = std::make_shared<MyMesh>();
    piece->textures.push_back((slot >= 0 && size_t(slot) < mesh.textures.size()) ? mesh.textures[slot]
                                                                                : std::string());
    piece->setMeshAttribute("matidx", slot);

    auto map = maps.take();
    // Corner positions must stay below the unsigned -1 that marks a vertex not yet seen.
    if (parallelFor && count >= 2 * kFaceGrain && count < size_t(0xffffffffu) / 3)
        fillPieceInRuns(*piece, mesh, first, count, *map, parallelFor);
    else
        fillPiece(*piece, mesh, first, first + count, *map);
    maps.giveBack(std::move(map));
    return piece;
}

// The estimates of every piece with a material looked up; chunks of a large piece run side by side
// and merge in chunk order.
void measurePieces(const std::vector<std::shared_ptr<MyMesh>>& pieces, const std::vector<AssimpMaterial*>& materials,
                   double textureFactor, const ParallelFor& parallelFor, std::vector<MeasuredPiece>& measured) {
    struct Chunk {
        size_t piece, begin, end;
    };
    std::vector<Chunk> chunks;
    std::vector<size_t> firstChunk(pieces.size() + 1, 0);
    for (size_t p = 0; p < pieces.size(); ++p) {
        firstChunk[p] = chunks.size();
        if (pieces[p]->vert.empty()) continue;  // refused unmeasured, as addMesh does
        const size_t faces = pieces[p]->face.size();
        for (size_t b = 0; b == 0 || b < faces; b += kFaceGrain)
            chunks.push_back({p, b, std::min(faces, b + kFaceGrain)});
    }
    firstChunk[pieces.size()] = chunks.size();
    std::vector<PieceStats> partial(chunks.size());
    forEachItem(chunks.size(), parallelFor, [&](size_t c) {
        const Chunk& chunk = chunks[c];
        partial[c] = measureFaces(*pieces[chunk.piece], chunk.begin, chunk.end, textureOf(materials[chunk.piece]),
                                  textureFactor);
    });
    forEachItem(pieces.size(), parallelFor, [&](size_t p) {
        if (firstChunk[p] == firstChunk[p + 1]) return;
        PieceStats stats = partial[firstChunk[p]];
        for (size_t c = firstChunk[p] + 1; c < firstChunk[p + 1]; ++c) stats.merge(partial[c]);
        measured[p] = finishMeasure(pieces[p].get(), materials[p], stats);
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SubScene

SubScene::SubScene(AssimpInput* source) : input(source) {}

SubScene::~SubScene() = default;

bool SubScene::addMesh(MyMesh* mesh) {
    if (mesh == nullptr || mesh->vert.empty() || input == nullptr) return false;
    MeasuredPiece measured = measurePiece(mesh, input->getMaterial(mesh).get(), input->textureGeometricErrorFactor);
    if (!measured.accepted) return false;
    recordPiece(*this, measured);
    return true;
}

void SubScene::updateStats() {
    dataSize = 0;
    materials.clear();
    maxFaceRadius = 0;
    error = FLT_MAX;
    box.init();
    for (const MeshEntry& entry : meshes) {
        materials.insert(entry.material);
        dataSize += entry.dataSize;
        box.expandBy(entry.box);
        error = std::min(error, entry.error);
        maxFaceRadius = std::max(maxFaceRadius, entry.maxFaceRadius);
    }
    // A texture shared by several pieces of one material counts once.
    for (AssimpMaterial* material : materials) {
        if (material && material->texture) dataSize += material->texture->fileSize;
    }
}

std::shared_ptr<SubScene> SubScene::entriesCopy() const {
    auto copy = std::make_shared<SubScene>(input);
    copy->meshes = meshes;
    copy->interact_meshes = interact_meshes;
    copy->box = box;
    copy->dataSize = dataSize;
    copy->materials = materials;
    copy->error = error;
    copy->maxFaceRadius = maxFaceRadius;
    copy->level = level;
    copy->name = name;
    copy->cannotSplit = cannotSplit;
    copy->fullResolution = fullResolution;
    copy->clipsPending = clipsPending;
    return copy;
}

void SubScene::clear() {
    meshes.clear();
    interact_meshes.clear();
    interact_vcgmeshes.clear();
    materials.clear();
}

// Only the unit "octree" divides tiles; split() applies the limits.
bool SubScene::canSplit() { return input != nullptr && input->splitUnit == "octree"; }

// ---------------------------------------------------------------------------------------------
// SubSceneSplitor

bool SubSceneSplitor::inputMesh(AssimpInput* in) {
    if (in == nullptr || in->mesh == nullptr) return false;
    input = in;
    // Nothing reads the loaded model after this step, whatever the unit: it goes when the step ends,
    // so that a task of many inputs does not hold every one of them.
    const std::unique_ptr<MyMesh> model = std::move(in->mesh);

    if (in->splitUnit == "octree") {
        auto scene = std::make_shared<SubScene>(in);
        addMeshComponents(model.get(), scene);
        scene->updateStats();
        treesplit(scene);
    } else if (in->splitUnit == "none") {
        auto scene = std::make_shared<SubScene>(in);
        scene->updateStats();
        scenes.push_back(scene);
    } else if (in->splitUnit == "mesh") {
        treesplit(std::make_shared<SubScene>(in));
    }
    // "node": no sub-scene at all.

    osg::BoundingBoxd all;
    for (const auto& scene : scenes) {
        LOG(INFO) << "  subscene mesh count:" << scene->meshes.size() << " datasize:" << scene->dataSize
                  << " error:" << scene->error << " radius:" << boxHalfDiagonal(scene->box);
        all.expandBy(scene->box);
    }
    LOG(INFO) << "split input subscene count:" << scenes.size() << " radius:" << boxHalfDiagonal(all);
    return !scenes.empty();
}

bool SubSceneSplitor::addMeshComponents(MyMesh* mesh, std::shared_ptr<SubScene>& scene) {
    if (mesh == nullptr || !scene) return false;
    AssimpInput* owner = input ? input : scene->input;

    // 1. Which edges the walk may cross, and the walk itself: the pieces' faces in walk order.
    const PieceWalk walk = walkPieces(*mesh, parallelFor);
    const size_t count = walk.pieceCount();

    // 2. The pieces, side by side; each reads the loaded model only.
    std::vector<std::shared_ptr<MyMesh>> pieces(count);
    VertexMaps maps(mesh->vert.size());
    forEachItem(count, parallelFor, [&](size_t p) { pieces[p] = buildPiece(*mesh, walk, p, maps, parallelFor); });

    // 3. Their materials in piece order (looking one up may add the input's default material).
    std::vector<AssimpMaterial*> materials(count, nullptr);
    if (owner != nullptr && scene->input != nullptr) {
        for (size_t p = 0; p < count; ++p)
            if (!pieces[p]->vert.empty()) materials[p] = scene->input->getMaterial(pieces[p].get()).get();
    }

    // 4. Their estimates, a large piece in several chunks, merged in piece order.
    std::vector<MeasuredPiece> measured(count);
    if (owner != nullptr && scene->input != nullptr)
        measurePieces(pieces, materials, scene->input->textureGeometricErrorFactor, parallelFor, measured);

    // 5. Recorded in piece order, as the walk made them. A refused piece stays a piece of the input.
    if (owner != nullptr) {
        for (size_t p = 0; p < count; ++p) {
            if (measured[p].accepted) recordPiece(*scene, measured[p]);
            owner->meshParts.push_back(std::move(pieces[p]));
        }
    }
    return !scene->meshes.empty();
}

void SubSceneSplitor::treesplit(std::shared_ptr<SubScene> scene) {
    LOG(WARNING) << "SubSceneSplitor::treesplit(shared_ptr<SubScene> scene)";
    if (!scene || scene->meshes.empty()) return;
    if (scene->input && scene->dataSize > uint64_t(scene->input->splitMaxDataSize)) {
        LOG(WARNING) << "octree模式，直接先增加根节点，postproceee阶段进行划分";
    }
    // The level-1 sub-scene stays whole; cells are made tile by tile.
    scenes.push_back(scene);
}

}  // namespace QUVA
