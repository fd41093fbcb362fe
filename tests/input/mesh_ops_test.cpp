// MyMesh operations the clipping, splitting and simplification build on.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "input/MyMesh.h"

namespace {

//  3 ---- 2
//  | \  1 |      faces: 0 = (0,1,3), 1 = (1,2,3)
//  | 0  \ |
//  0 ---- 1
MyMesh twoTriangles() {
  MyMesh m;
  m.addVertex(0, 0, 0);
  m.addVertex(1, 0, 0);
  m.addVertex(1, 1, 0);
  m.addVertex(0, 1, 0);
  m.addFace(0, 1, 3);
  m.addFace(1, 2, 3);
  return m;
}

TEST(MyMesh, DefaultsOfNewElements) {
  MyMesh m;
  m.addVertices(1);
  m.addFaces(1);
  const MyVertex& v = m.vert[0];
  EXPECT_EQ(v.C.r, 255);
  EXPECT_EQ(v.C.a, 255);
  EXPECT_EQ(v.T.n, 0);
  EXPECT_EQ(v.flags, 0u);
  EXPECT_EQ(v.Q, 0.0f);
  EXPECT_EQ(m.face[0].texIndex, 0);
  EXPECT_EQ(m.face[0].V[0], -1);
  EXPECT_EQ(m.vn, 1);
  EXPECT_EQ(m.fn, 1);
}

TEST(MyMesh, CompactKeepsOrderAndRemapsReferencesAndAttributes) {
  MyMesh m = twoTriangles();
  auto& index = m.vertexIntAttribute("index");
  for (int i = 0; i < 4; ++i) index[i] = 10 + i;
  m.deleteVertex(0);
  m.deleteFace(0);
  m.deleteFace(0);  // twice: counted once
  EXPECT_EQ(m.fn, 1);
  m.compact();
  ASSERT_EQ(m.vert.size(), 3u);
  ASSERT_EQ(m.face.size(), 1u);
  EXPECT_EQ(m.face[0].V[0], 0);
  EXPECT_EQ(m.face[0].V[1], 1);
  EXPECT_EQ(m.face[0].V[2], 2);
  EXPECT_DOUBLE_EQ(m.vert[0].P[0], 1.0);
  EXPECT_EQ(*m.findVertexIntAttribute("index"), (std::vector<int>{11, 12, 13}));
  EXPECT_EQ(m.vn, 3);
  EXPECT_EQ(m.fn, 1);
}

// Wedges and normals live beside the elements: every operation that moves, adds or copies
// elements takes them along, and a mesh that has none holds none. Set values are 1 and up, so an
// expected 0 is an element without its own.
MyMesh twoTrianglesWithWedgesAndNormals() {
  MyMesh m = twoTriangles();
  for (std::size_t f = 0; f < 2; ++f)
    for (int c = 0; c < 3; ++c) m.editFaceWedges(f)[c] = MyWedgeTex{10.0 * f + c + 1, 0.5};
  for (std::size_t v = 0; v < 4; ++v) m.editVertexNormal(v) = {double(v) + 1, 0.5, -1.0};
  return m;
}

TEST(MyMesh, WedgesAndNormalsFollowTheirElements) {
  struct Case {
    const char* name;
    bool withLists;
    void (*change)(MyMesh&);
    std::vector<double> wedge0;   // per face, u of corner 0
    std::vector<double> normalX;  // per vertex
  };
  const Case cases[] = {
      {"untouched", true, [](MyMesh&) {}, {1, 11}, {1, 2, 3, 4}},
      {"compact drops face 0 and vertex 0", true,
       [](MyMesh& m) {
         m.deleteFace(0);
         m.deleteVertex(0);
         m.compact();
       },
       {11}, {2, 3, 4}},
      {"added elements have none", true,
       [](MyMesh& m) {
         m.addVertex(5, 5, 5);
         m.addFace(0, 1, 4);
       },
       {1, 11, 0}, {1, 2, 3, 4, 0}},
      {"copy of the live elements", true,
       [](MyMesh& m) {
         m.deleteFace(0);
         m.deleteVertex(0);
         MyMesh copy;
         MyMesh::copy(copy, m);
         m = copy;
       },
       {11}, {2, 3, 4}},
      {"appended to a mesh without lists", true,
       [](MyMesh& m) {
         MyMesh plain = twoTriangles();
         plain.append(m);
         m = plain;
       },
       {0, 0, 1, 11}, {0, 0, 0, 0, 1, 2, 3, 4}},
      {"a mesh without lists keeps none", false,
       [](MyMesh& m) {
         m.deleteFace(0);
         m.compact();
         m.addVertex(5, 5, 5);
         m.addFace(0, 1, 4);
         MyMesh copy;
         MyMesh::copy(copy, m);
         m = copy;
       },
       {0, 0}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MyMesh m = c.withLists ? twoTrianglesWithWedgesAndNormals() : twoTriangles();
    c.change(m);
    ASSERT_EQ(m.face.size(), c.wedge0.size());
    ASSERT_EQ(m.vert.size(), c.normalX.size());
    EXPECT_EQ(m.wedges.size(), c.withLists ? m.face.size() : 0u);
    EXPECT_EQ(m.normals.size(), c.withLists ? m.vert.size() : 0u);
    for (std::size_t f = 0; f < m.face.size(); ++f) {
      const MyFaceWedges& w = m.faceWedges(f);
      const bool set = c.wedge0[f] != 0;
      EXPECT_EQ(w[0].u, c.wedge0[f]) << "face " << f;
      EXPECT_EQ(w[2].u, set ? c.wedge0[f] + 2 : 0.0) << "face " << f;
      EXPECT_EQ(w[1].v, set ? 0.5 : 0.0) << "face " << f;
    }
    for (std::size_t v = 0; v < m.vert.size(); ++v) {
      const MyNormal& n = m.vertexNormal(v);
      const bool set = c.normalX[v] != 0;
      EXPECT_EQ(n[0], c.normalX[v]) << "vertex " << v;
      EXPECT_EQ(n[1], set ? 0.5 : 0.0) << "vertex " << v;
      EXPECT_EQ(n[2], set ? -1.0 : 0.0) << "vertex " << v;
    }
  }
}

// The records of the meshes that hold every triangle of a model several times over.
TEST(MyMesh, ElementRecordsStaySmall) {
  EXPECT_LE(sizeof(MyFace), 20u);
  EXPECT_LE(sizeof(MyVertex), 64u);
}

TEST(MyMesh, RemoveUnreferencedVertices) {
  MyMesh m = twoTriangles();
  m.addVertex(5, 5, 5);  // no face
  m.addVertex(6, 6, 6);  // used by an edge only
  const int e = m.addEdges(1);
  m.edge[e].V[0] = 5;
  m.edge[e].V[1] = 0;
  m.deleteFace(1);  // vertex 2 loses its only face
  EXPECT_EQ(m.removeUnreferencedVertices(), 2);
  EXPECT_TRUE(m.vert[2].isDeleted());
  EXPECT_TRUE(m.vert[4].isDeleted());
  EXPECT_FALSE(m.vert[5].isDeleted());
  EXPECT_EQ(m.vn, 4);
}

TEST(MyMesh, RemoveDuplicateVerticesMergesIntoLowestIndexAndDropsDegenerateFaces) {
  MyMesh m = twoTriangles();
  const int dup = m.addVertex(1, 1, 0);        // same as vertex 2
  const int nan = m.addVertex(std::nan(""), 0, 0);
  m.addVertex(std::nan(""), 0, 0);             // NaN never matches
  m.addVertex(-0.0, 0, 0);                     // -0 equals +0: same as vertex 0
  m.addFace(1, dup, 3);                        // becomes (1,2,3): kept
  m.addFace(2, dup, 3);                        // becomes (2,2,3): removed
  m.vert[dup].C.r = 7;
  EXPECT_EQ(m.removeDuplicateVertices(), 2);
  EXPECT_TRUE(m.vert[dup].isDeleted());
  EXPECT_FALSE(m.vert[nan].isDeleted());
  EXPECT_FALSE(m.vert[nan + 1].isDeleted());
  EXPECT_TRUE(m.vert[nan + 2].isDeleted());
  EXPECT_EQ(m.vert[2].C.r, 255);  // the survivor keeps its own attributes
  EXPECT_EQ(m.face[2].V[1], 2);
  EXPECT_FALSE(m.face[2].isDeleted());
  EXPECT_TRUE(m.face[3].isDeleted());
  EXPECT_EQ(m.fn, 3);
}

TEST(MyMesh, HasDuplicateVerticesAsksWithoutChanging) {
  MyMesh m = twoTriangles();
  EXPECT_FALSE(m.hasDuplicateVertices());
  const int dup = m.addVertex(1, 1, 0);  // same as vertex 2
  EXPECT_TRUE(m.hasDuplicateVertices());
  EXPECT_FALSE(m.vert[dup].isDeleted());
  m.deleteVertex(dup);  // deleted vertices take no part
  EXPECT_FALSE(m.hasDuplicateVertices());
}

TEST(MyMesh, AppendMergesTextureNamesAndRemapsSlots) {
  MyMesh dst;
  dst.textures = {"b.jpg"};
  MyMesh src = twoTriangles();
  src.textures = {"a.jpg", "b.jpg"};
  src.face[0].texIndex = 1;
  src.face[1].texIndex = -1;
  src.vert[2].T.n = 0;
  src.deleteVertex(0);
  src.deleteFace(0);
  src.setMeshAttribute("matidx", 1);
  src.vertexIntAttribute("index")[3] = 9;
  dst.vertexIntAttribute("index");
  dst.append(src);
  EXPECT_EQ(dst.textures, (std::vector<std::string>{"b.jpg", "a.jpg"}));
  ASSERT_EQ(dst.vert.size(), 3u);
  ASSERT_EQ(dst.face.size(), 1u);
  EXPECT_EQ(dst.face[0].texIndex, -1);  // outside the list: kept
  EXPECT_EQ(dst.vert[1].T.n, 1);        // a.jpg moved to slot 1
  EXPECT_EQ(dst.face[0].V[0], 0);
  EXPECT_EQ((*dst.findVertexIntAttribute("index"))[2], 9);
  EXPECT_FALSE(dst.findMeshAttribute("matidx", nullptr));  // per-mesh attributes stay behind
  EXPECT_DOUBLE_EQ(dst.bboxMin[0], 0.0);
  EXPECT_DOUBLE_EQ(dst.bboxMax[1], 1.0);

  MyMesh copy;
  copy.setMeshAttribute("x", 1);
  MyMesh::copy(copy, src);
  EXPECT_EQ(copy.vert.size(), 3u);
  EXPECT_EQ(copy.meshAttributes.size(), 0u);
  EXPECT_EQ(copy.findVertexIntAttribute("index"), nullptr);
}

TEST(MyMesh, FaceFaceAdjacency) {
  MyMesh m = twoTriangles();
  // A third face on edge 1-3 makes that edge a ring of three.
  const int extra = m.addVertex(0.5, 0.5, 1);
  m.addFace(3, 1, extra);
  m.updateFaceFace();
  // Face 0 edge 0 (0-1) is a border: points to itself.
  EXPECT_EQ(m.ffFace[0], 0);
  EXPECT_EQ(m.ffEdge[0], 0);
  // Edge 1-3: face 0 edge 1, face 1 edge 2, face 2 edge 0 form a ring in face order.
  EXPECT_EQ(m.ffFace[3 * 0 + 1], 1);
  EXPECT_EQ(m.ffEdge[3 * 0 + 1], 2);
  EXPECT_EQ(m.ffFace[3 * 1 + 2], 2);
  EXPECT_EQ(m.ffFace[3 * 2 + 0], 0);
  EXPECT_EQ(m.ffEdge[3 * 2 + 0], 1);
  m.updateFaceBorderFromFF();
  EXPECT_TRUE(m.face[0].isBorder(0));
  EXPECT_FALSE(m.face[0].isBorder(1));
  // Deleted faces take no part.
  m.deleteFace(2);
  m.updateFaceFace();
  EXPECT_EQ(m.ffFace[3 * 0 + 1], 1);
  EXPECT_EQ(m.ffFace[3 * 1 + 2], 0);
  EXPECT_EQ(m.ffFace[3 * 2 + 0], -1);
}

TEST(MyMesh, FaceFaceEdgeWithVertexOutOfRangeIsBorder) {
  MyMesh m = twoTriangles();
  const int bad = m.addFace(1, 3, 99);
  m.addFace(3, 1, 99);  // shares the out-of-range edges with the face above
  m.updateFaceFace();
  EXPECT_EQ(m.ffFace[3 * bad + 1], bad);
  EXPECT_EQ(m.ffEdge[3 * bad + 1], 1);
  EXPECT_EQ(m.ffFace[3 * bad + 2], bad);
  // Its valid edge 1-3 still joins the ring of that edge.
  EXPECT_NE(m.ffFace[3 * bad + 0], bad);
}

TEST(MyMesh, VertexFaceListsRunInDecreasingFaceOrder) {
  MyMesh m = twoTriangles();
  m.updateVertexFace();
  // Vertex 3 is corner 2 of face 0 and corner 2 of face 1: list (1,2) -> (0,2).
  EXPECT_EQ(m.vfFace[3], 1);
  EXPECT_EQ(m.vfCorner[3], 2);
  EXPECT_EQ(m.vfNextFace[3 * 1 + 2], 0);
  EXPECT_EQ(m.vfNextCorner[3 * 1 + 2], 2);
  EXPECT_EQ(m.vfNextFace[3 * 0 + 2], -1);
  EXPECT_EQ(m.vfFace[2], 1);
  EXPECT_EQ(m.vfNextFace[3 * 1 + 1], -1);
}

TEST(MyMesh, SelectFacesFromVerticesStrictAndAttributes) {
  MyMesh m = twoTriangles();
  for (int v : {1, 2, 3}) m.vert[v].setFlag(MyFlags::SELECTED, true);
  m.face[0].setFlag(MyFlags::SELECTED, true);
  EXPECT_EQ(m.selectFacesFromVerticesStrict(), 1);
  EXPECT_FALSE(m.face[0].isSelected());
  EXPECT_TRUE(m.face[1].isSelected());

  int id = 0;
  EXPECT_FALSE(m.findMeshAttribute("matidx", &id));
  m.setMeshAttribute("matidx", -1);
  m.setMeshAttribute("matidx", 3);
  EXPECT_TRUE(m.findMeshAttribute("matidx", &id));
  EXPECT_EQ(id, 3);
  m.removeMeshAttribute("matidx");
  EXPECT_FALSE(m.findMeshAttribute("matidx", &id));

  m.vertexIntAttribute("index");
  m.addVertices(2);
  EXPECT_EQ(m.findVertexIntAttribute("index")->size(), 6u);
}

}  // namespace
