#pragma once
// The system's triangle mesh: vertices and faces as small POD records in plain vectors, referring to
// each other by index. Deletion only flags an element; compact() removes flagged elements and remaps
// every reference. Adjacency (face-face, vertex-face) is built on demand into arrays of its own and is
// stale after any change of the element vectors until rebuilt. Per-step scratch (marks, quadrics)
// belongs in arrays of that step, indexed like `vert` or `face`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "input/MeshVector.h"

// A texture coordinate with the texture index it refers to (slot in MyMesh::textures, -1 none).
struct MyTexCoord {
    double u = 0.0;
    double v = 0.0;
    std::int16_t n = 0;
};

// RGBA, 8 bits per channel.
struct MyColor {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

// Bit flags shared by vertices and faces.
struct MyFlags {
    enum : std::uint32_t {
        DELETED = 1u << 0,
        NOTREAD = 1u << 1,
        NOTWRITE = 1u << 2,
        MODIFIED = 1u << 3,
        VISITED = 1u << 4,
        SELECTED = 1u << 5,
        BORDER = 1u << 6,  // vertex: lies on a border edge
        // Faces: edge j (corner j -> corner j+1) is a border edge / an interior edge of a split polygon.
        BORDER0 = 1u << 7,
        BORDER1 = 1u << 8,
        BORDER2 = 1u << 9,
        FAUX0 = 1u << 10,
        FAUX1 = 1u << 11,
        FAUX2 = 1u << 12,
        USER0 = 1u << 16,  // bits 16..31 are free for a step's own temporary marks
    };
};

// A vertex normal as the model gives it (never recomputed).
using MyNormal = std::array<double, 3>;

// The normal is held by the mesh (MyMesh::vertexNormal), not here: only a loaded model that gives
// normals has any, and nothing the tiling copies carries them.
struct MyVertex {
    double P[3] = {0.0, 0.0, 0.0};  // position, model units
    MyTexCoord T;                   // per-vertex texture coordinate
    MyColor C;                      // colour, opaque white by default
    std::uint32_t flags = 0;
    float Q = 0.0f;  // quality: scratch value of a step (e.g. signed distance to a clip plane)

    bool isDeleted() const { return (flags & MyFlags::DELETED) != 0; }
    bool isSelected() const { return (flags & MyFlags::SELECTED) != 0; }
    bool isReadable() const { return (flags & MyFlags::NOTREAD) == 0; }
    bool isWritable() const { return (flags & MyFlags::NOTWRITE) == 0; }
    bool isRW() const { return (flags & (MyFlags::NOTREAD | MyFlags::NOTWRITE)) == 0; }
    void setFlag(std::uint32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }
};

// Wedge (per-corner) texture coordinate of a face; the texture index is held once per face.
struct MyWedgeTex {
    double u = 0.0;
    double v = 0.0;
};

// The three wedge texture coordinates of a face, corner by corner.
using MyFaceWedges = std::array<MyWedgeTex, 3>;

struct MyFace {
    std::int32_t V[3] = {-1, -1, -1};  // vertex indices into MyMesh::vert
    std::uint32_t flags = 0;
    // Wedge texture coordinates are held by the mesh (MyMesh::faceWedges), not here: only a loaded
    // model has any, and the copies of its pieces would carry 48 bytes of zeros per face.
    // Texture index of all three wedges: the face's texture slot (position in MyMesh::textures),
    // -1 for a material without texture. 0 when the model has no texture coordinates.
    std::int16_t texIndex = 0;

    bool isDeleted() const { return (flags & MyFlags::DELETED) != 0; }
    bool isSelected() const { return (flags & MyFlags::SELECTED) != 0; }
    bool isBorder(int j) const { return (flags & (MyFlags::BORDER0 << j)) != 0; }
    bool isFaux(int j) const { return (flags & (MyFlags::FAUX0 << j)) != 0; }
    void setFlag(std::uint32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }
    // Corner of vertex index v, or -1.
    int cornerOf(std::int32_t v) const { return V[0] == v ? 0 : V[1] == v ? 1 : V[2] == v ? 2 : -1; }
};

// A line segment ("l" statements of an OBJ file); the system itself works on faces only.
struct MyEdge {
    std::int32_t V[2] = {-1, -1};
    std::uint32_t flags = 0;
    bool isDeleted() const { return (flags & MyFlags::DELETED) != 0; }
};

class MyMesh {
public:
    // --- elements (use the operations below to add or delete, so that counts and attributes follow) ---
    MeshVector<MyVertex> vert;
    MeshVector<MyFace> face;
    MeshVector<MyEdge> edge;
    int vn = 0;  // live (not deleted) vertices
    int fn = 0;  // live faces
    int en = 0;  // live edges

    // Wedge texture coordinates, one entry per face and in the order of `face`, or empty when every
    // wedge is (0, 0) (pieces, clipped copies, working meshes). Read them through faceWedges(); the
    // operations below keep a non-empty list the size of `face`.
    MeshVector<MyFaceWedges> wedges;
    // Vertex normals, one entry per vertex and in the order of `vert`, or empty when every normal is
    // (0, 0, 0). Read them through vertexNormal(); kept like `wedges`.
    MeshVector<MyNormal> normals;

    // Texture names; a face's texIndex indexes this list.
    std::vector<std::string> textures;

    // Box of the vertex positions (updateBox); empty = min > max.
    double bboxMin[3] = {1.0, 1.0, 1.0};
    double bboxMax[3] = {-1.0, -1.0, -1.0};

    // --- adjacency, built on demand ---
    // Face-face: for face f and edge j, ffFace[3f+j] is the adjacent face across edge j (f itself on a
    // border edge) and ffEdge[3f+j] the edge index in that face. With three or more faces on one edge,
    // they form a ring. Empty until updateFaceFace().
    std::vector<std::int32_t> ffFace;
    std::vector<std::int8_t> ffEdge;
    // Vertex-face: a singly linked list per vertex of (face, corner) entries. vfFace[v], vfCorner[v] is
    // the head (-1 when none); vfNextFace[3f+z], vfNextCorner[3f+z] continue the list from face f whose
    // corner z is that vertex. Empty until updateVertexFace().
    std::vector<std::int32_t> vfFace;
    std::vector<std::int8_t> vfCorner;
    std::vector<std::int32_t> vfNextFace;
    std::vector<std::int8_t> vfNextCorner;

    // --- named attributes ---
    // Per-mesh attributes: a name with an integer id (e.g. "matidx": the material slot of a piece).
    std::vector<std::pair<std::string, int>> meshAttributes;
    // Per-vertex integer attributes, kept the size of `vert` by the operations below.
    std::vector<std::pair<std::string, std::vector<int>>> vertexIntAttributes;

    MyMesh() = default;
    MyMesh(const MyMesh&) = default;
    MyMesh& operator=(const MyMesh&) = default;
    MyMesh(MyMesh&&) noexcept = default;
    MyMesh& operator=(MyMesh&&) noexcept = default;

    // Empties everything: elements, textures, adjacency, attributes, box.
    void clear();

    // Appends n default vertices / faces / edges; returns the index of the first one.
    int addVertices(int n);
    int addFaces(int n);
    int addEdges(int n);
    // Appends one face with these vertex indices (default wedges, texIndex 0); returns its index.
    int addFace(std::int32_t v0, std::int32_t v1, std::int32_t v2);
    // Appends a vertex at p; returns its index.
    int addVertex(double x, double y, double z);

    // The wedges of face f: (0, 0) at every corner when the mesh holds none for it.
    const MyFaceWedges& faceWedges(std::size_t f) const { return sideEntry(wedges, f); }
    // The wedges of face f to write; sizes `wedges` to `face` (zeros) on the first call.
    MyFaceWedges& editFaceWedges(std::size_t f) { return editSideEntry(wedges, face.size(), f); }

    // The normal of vertex v: (0, 0, 0) when the mesh holds none for it.
    const MyNormal& vertexNormal(std::size_t v) const { return sideEntry(normals, v); }
    // The normal of vertex v to write; sizes `normals` to `vert` (zeros) on the first call.
    MyNormal& editVertexNormal(std::size_t v) { return editSideEntry(normals, vert.size(), v); }

    // Flag an element deleted (no effect on an already deleted one).
    void deleteVertex(int v);
    void deleteFace(int f);
    void deleteEdge(int e);

    // Removes every deleted vertex, edge and face, keeping the relative order of the live ones, and
    // remaps face and edge vertex references and per-vertex attributes. Adjacency is dropped (rebuild it).
    void compact();

    // Flags deleted every live vertex that no live face or edge uses. Returns how many. Does not compact.
    int removeUnreferencedVertices();
    // Merges live vertices with exactly equal positions (NaN never matches, -0 equals +0) into the one
    // of lowest index (its attributes win), re-points faces and edges to it, and (removeDegenerate)
    // deletes faces and edges that thereby name one vertex twice. Linear time (hashing). Returns the
    // number of vertices merged. Does not compact.
    int removeDuplicateVertices(bool removeDegenerate = true);
    // Whether removeDuplicateVertices would merge anything.
    bool hasDuplicateVertices() const;

    // Adds the names not in `textures` yet (by name, in order) and returns the slot of each name.
    std::vector<std::int16_t> mergeTextureNames(const std::vector<std::string>& names);
    // A texture index through the slots mergeTextureNames returned; an index outside them is kept.
    static std::int16_t textureSlot(const std::vector<std::int16_t>& slots, std::int16_t n) {
        return (n >= 0 && static_cast<std::size_t>(n) < slots.size()) ? slots[n] : n;
    }

    // Appends the live elements of src (vertex references remapped). Texture names are merged by
    // name, and the face/vertex texture indices remapped (an index outside src's list is kept as is).
    // Per-vertex attributes are copied where both meshes have one of the same name; per-mesh
    // attributes and adjacency are not copied. The box is recomputed.
    void append(const MyMesh& src);
    // clear() then append(src): a compact copy of src's live elements without per-mesh attributes.
    static void copy(MyMesh& dst, const MyMesh& src);

    // Recomputes bboxMin/bboxMax over the live vertices.
    void updateBox();
    bool boxIsEmpty() const { return bboxMin[0] > bboxMax[0]; }

    // Builds ffFace/ffEdge over the live faces (edges keyed by their vertex pair) in linear time. An edge
    // with a vertex index out of range is a border.
    void updateFaceFace();
    // Builds the vertex-face lists over the live faces; each list runs in decreasing face index order.
    void updateVertexFace();
    // Sets the face BORDERj flags from face-face adjacency (edge j is a border when it points back to f).
    void updateFaceBorderFromFF();

    // Selects exactly the live faces whose three vertices are selected; returns their number.
    int selectFacesFromVerticesStrict();

    // Per-mesh attribute: set (adds or replaces), find (false when absent), remove.
    void setMeshAttribute(const std::string& name, int id);
    bool findMeshAttribute(const std::string& name, int* id) const;
    void removeMeshAttribute(const std::string& name);

    // Per-vertex integer attribute, sized to vert; made (all 0) when absent. The reference stays valid
    // until another attribute is made.
    std::vector<int>& vertexIntAttribute(const std::string& name);
    // Null when absent.
    const std::vector<int>* findVertexIntAttribute(const std::string& name) const;
    std::vector<int>* findVertexIntAttribute(const std::string& name);

    // Number of bytes held by the element vectors (capacity), for memory accounting.
    std::size_t memoryBytes() const;

private:
    // Entry k of a list kept beside `vert` or `face`, or a zero value when the list is empty.
    template <class T>
    static const T& sideEntry(const MeshVector<T>& list, std::size_t k) {
        static const T zero{};
        return k < list.size() ? list[k] : zero;
    }
    template <class T>
    static T& editSideEntry(MeshVector<T>& list, std::size_t elements, std::size_t k) {
        if (list.size() < elements) list.resize(elements);
        return list[k];
    }
};
