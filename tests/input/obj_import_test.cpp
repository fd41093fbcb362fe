// OBJ/MTL import rules, on in-memory texts (the one "mtllib" file stands for any library name).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/MyMesh.h"
#include "input/ObjImporter.h"

namespace {

using QUVA::ObjMaterial;

// Holds the outcome of one in-memory import: the success flag and error text copied from the
// result, plus the mesh and material records the importer filled.
struct Imported {
  bool ok = false;
  std::string error;
  MyMesh mesh;
  std::vector<ObjMaterial> materials;
};

// The OBJ text is passed as pointer and size, so it needs no terminating NUL. The mtl text, when
// given, is read for any "mtllib" statement. With null, a named library cannot be read, and the
// last check of MtlStatementsWithoutValuesFailTheInput shows that this fails the import.
Imported importText(const std::string& obj, const std::string* mtl = nullptr) {
  Imported r;
  const QUVA::ObjImportResult res = QUVA::importObjFromMemory(obj.data(), obj.size(), mtl, r.mesh, r.materials);
  r.ok = res.ok;
  r.error = res.error;
  return r;
}

// Four vertices at the corners of the unit square in z = 0, with indices 1 to 4 and no faces; each
// case appends its own statements.
const char* kQuad =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";

// A failing statement must fail the whole input: the flag is false, the error is not empty, and no
// vertices are kept, so a failure never leaves a partly filled mesh.
TEST(ObjImport, MalformedStatementsFailTheInput) {
  const std::string mtl = "newmtl a\nKd 1 1 1\n";
  struct Case {
    const char* name;
    std::string obj;
  };
  // Some cases need a trace. "f 1 2 3 1" fans to (1,2,3) and (1,3,1), and the second triangle
  // repeats vertex 1. "-5" with four vertices points before vertex 1. "f 1 2 3" before the third
  // "v" fails, so indices resolve only against vertices read so far.
  const std::vector<Case> cases = {
      {"v with two numbers", "v 0 0\n"},
      {"vt with one number", std::string(kQuad) + "vt 0\n"},
      {"vn with two numbers", std::string(kQuad) + "vn 0 0\n"},
      {"vn with four numbers", std::string(kQuad) + "vn 0 0 1 0\n"},
      {"face of two corners", std::string(kQuad) + "f 1 2\n"},
      {"face naming a vertex twice", std::string(kQuad) + "f 1 2 2\n"},
      {"quad whose fan repeats a vertex", std::string(kQuad) + "f 1 2 3 1\n"},
      {"index past the last vertex", std::string(kQuad) + "f 1 2 5\n"},
      {"index 0", std::string(kQuad) + "f 0 1 2\n"},
      {"negative index too far back", std::string(kQuad) + "f -1 -2 -5\n"},
      {"forward reference", "v 0 0 0\nv 1 0 0\nf 1 2 3\nv 1 1 0\n"},
      {"texcoord index out of range", std::string(kQuad) + "vt 0 0\nf 1/1 2/2 3/1\n"},
      {"normal index out of range", std::string(kQuad) + "vn 0 0 1\nf 1//1 2//2 3//1\n"},
      {"texcoord index without any vt", std::string(kQuad) + "f 1/1 2/1 3/1\n"},
      {"not a number as index", std::string(kQuad) + "f 1 2 x\n"},
      {"trailing junk in a corner", std::string(kQuad) + "f 1 2 3/1/1/1\n"},
      {"huge index", std::string(kQuad) + "f 1 2 99999999999999999999\n"},
      {"line of one point", std::string(kQuad) + "l 1\n"},
      {"line index out of range", std::string(kQuad) + "l 1 9\n"},
      {"usemtl of an undefined name", "mtllib m.mtl\n" + std::string(kQuad) + "usemtl b\nf 1 2 3\n"},
      {"usemtl without any library", std::string(kQuad) + "usemtl a\nf 1 2 3\n"},
      {"no vertex at all", "# nothing\n"},
      {"empty file", ""},
      {"non-finite coordinate", "v 0 nan 0\n"},
      {"infinite texture coordinate", std::string(kQuad) + "vt inf 0\n"},
  };
  // SCOPED_TRACE puts the case's name in every failure message inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Imported r = importText(c.obj, &mtl);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(r.mesh.vert.empty());
  }
}

// Each statement lacks its values or has too few numbers. It sits after "newmtl a" in the library,
// so the OBJ text itself is valid and the failure comes from the library alone.
TEST(ObjImport, MtlStatementsWithoutValuesFailTheInput) {
  const std::vector<std::string> bad = {"newmtl", "Ka 1 1", "Kd 1", "Ks", "d", "Tr", "Ns", "illum", "map_Kd",
                                        "map_Ka"};
  for (const auto& stmt : bad) {
    SCOPED_TRACE(stmt);
    const std::string mtl = "newmtl a\n" + stmt + "\n";
    EXPECT_FALSE(importText("mtllib m.mtl\n" + std::string(kQuad) + "f 1 2 3\n", &mtl).ok);
  }
  // An unreadable library fails as well.
  EXPECT_FALSE(importText("mtllib m.mtl\n" + std::string(kQuad) + "f 1 2 3\n", nullptr).ok);
}

TEST(ObjImport, PolygonsAreFannedFromTheFirstCorner) {
  //  5 ---- 4
  //  |       \      f 1 2 3 4 5 -> (1,2,3) (1,3,4) (1,4,5)
  //  1 -- 2 - 3
  const Imported r = importText("v 0 0 0\nv 1 0 0\nv 2 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4 5\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.mesh.face.size(), 3u);
  // Indices are zero-based: OBJ vertex 1 becomes 0. The fans are (1,2,3), (1,3,4) and (1,4,5).
  const int expected[3][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}};
  for (int f = 0; f < 3; ++f)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r.mesh.face[f].V[k], expected[f][k]);
  // Edges inside the polygon are faux: only polygon sides are real edges.
  EXPECT_FALSE(r.mesh.face[0].isFaux(0));
  EXPECT_FALSE(r.mesh.face[0].isFaux(1));
  EXPECT_TRUE(r.mesh.face[0].isFaux(2));
  EXPECT_TRUE(r.mesh.face[1].isFaux(0));
  EXPECT_TRUE(r.mesh.face[1].isFaux(2));
  EXPECT_TRUE(r.mesh.face[2].isFaux(0));
  EXPECT_FALSE(r.mesh.face[2].isFaux(2));
  // fn and vn are counters kept in step with the face and vert vectors.
  EXPECT_EQ(r.mesh.fn, 3);
  EXPECT_EQ(r.mesh.vn, 5);
  EXPECT_EQ(r.materials.size(), 1u);  // the built-in record
  EXPECT_TRUE(r.materials[0].texture.empty());
}

// Each form must import without error and yield the listed face count. For the continuation case,
// a backslash joins lines even when "\r\n" follows it, so the three lines make one face.
TEST(ObjImport, LenientLineForms) {
  struct Case {
    const char* name;
    std::string obj;
    std::size_t faces;
  };
  const std::vector<Case> cases = {
      {"CRLF line ends", "v 0 0 0\r\nv 1 0 0\r\nv 1 1 0\r\nf 1 2 3\r\n", 1},
      {"no final line end", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3", 1},
      {"backslash continuation", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 \\\n2 \\\r\n3\n", 1},
      {"negative indices", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf -3 -2 -1\n", 1},
      {"tabs and repeated blanks", "v\t0  0 0\nv 1\t0 0   \nv 1 1 0\nf  1\t2 3  \n", 1},
      {"inline comment", "v 0 0 0 # a\nv 1 0 0\nv 1 1 0\nf 1 2 3 # b\n", 1},
      {"UTF-8 byte order mark", "\xEF\xBB\xBFv 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\n", 1},
      {"number formats", "v +1 2. -3.0\nv 1e2 2.E1 3.1+e2\nv .5 -.5 1e-2\nf 1 2 3\n", 1},
      {"groups, smoothing, points", "o a\ng b\ns 1\nv 0 0 0\nv 1 0 0\nv 1 1 0\np 1\nf 1 2 3\n", 1},
      {"vertices only", "v 0 0 0\n", 0},
      {"comments and blank lines only around", "\n# c\n\nv 0 0 0\n\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Imported r = importText(c.obj);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.mesh.face.size(), c.faces);
  }
  // "3.1+e2" has no valid exponent, so only 3.1 is read. "2.E1" gives 20.
  const Imported n = importText("v +1 2. -3.0\nv 1e2 2.E1 3.1+e2\nv .5 -.5 1e-2\n");
  ASSERT_TRUE(n.ok);
  EXPECT_DOUBLE_EQ(n.mesh.vert[0].P[0], 1.0);
  EXPECT_DOUBLE_EQ(n.mesh.vert[0].P[2], -3.0);
  EXPECT_DOUBLE_EQ(n.mesh.vert[1].P[1], 20.0);
  EXPECT_DOUBLE_EQ(n.mesh.vert[1].P[2], 3.1);  // the numeric prefix, as atof reads it
  EXPECT_DOUBLE_EQ(n.mesh.vert[2].P[1], -0.5);
}

// Each string is the x coordinate, and the result must match strtod bit for bit, so EXPECT_EQ is
// used and no tolerance. A signbit check follows because -0 == 0 would hide a lost sign. For
// "1.2.3" and "7x" only the numeric prefix counts (1.2 and 7).
TEST(ObjImport, CoordinatesReadExactlyAsStrtod) {
  const std::vector<std::string> numbers = {
      "0",       "-0",        "0.1",      "-0.3",         "123456789012345", "1234567890123456",
      "1.",      ".5",        "+.5",      "0.000001",     "9007199254740993", "3.14159265358979",
      "1.2.3",   "1e5",       "-2.5E-3",  "0.30000000000000004", "00000000000000000001.5", "7x",
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n);
    const Imported r = importText("v " + n + " 0 0\n");
    ASSERT_TRUE(r.ok) << r.error;
    const double expected = std::strtod(n.c_str(), nullptr);
    EXPECT_EQ(r.mesh.vert[0].P[0], expected);
    EXPECT_EQ(std::signbit(r.mesh.vert[0].P[0]), std::signbit(expected));
  }
}

TEST(ObjImport, TextureNamesSlotsAndWedges) {
  // An untextured material, then a.jpg, then b.jpg; c re-uses a.jpg; d states two maps (last wins).
  const std::string mtl =
      "newmtl plain\nKd 0.5 0.5 0.5\n"
      "newmtl first\nmap_Kd a.jpg\n"
      "newmtl second\nmap_Ka b.jpg\n"
      "newmtl third\nmap_Kd a.jpg\n"
      "newmtl both\nmap_Kd c.jpg\nmap_Ka b.jpg\n";
  // Face walk: face 0 takes "plain", which has no map, so its slot is -1. The quad under "first"
  // fans to faces 1 and 2. "second" gives face 3, "third" face 4 with relative vt (-4 is vt 1 of
  // 4), "both" face 5 and "plain" face 6.
  const std::string obj =
      "mtllib m.mtl\n" + std::string(kQuad) +
      "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
      "f 1/1 2/2 3/3\n"  // before any usemtl: the library's first material
      "usemtl first\nf 1/1 2/2 3/3 4/4\n"
      "usemtl second\nf 1/1 2/2 3/3\n"
      "usemtl third\nf 1/-4 2/-3 3/-2\n"
      "usemtl both\nf 1 2 3\n"
      "usemtl plain\nf 1/1 2/2 3/3\n";
  const Imported r = importText(obj, &mtl);
  ASSERT_TRUE(r.ok) << r.error;
  // c.jpg still gets slot 2, although "both" ends on b.jpg. Slots are given to every map named, in
  // library order.
  EXPECT_EQ(r.mesh.textures, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  ASSERT_EQ(r.mesh.face.size(), 7u);
  // "both" ends in slot 1 because its later map_Ka b.jpg overrides map_Kd c.jpg. "third" shares
  // slot 0 with "first" since both name a.jpg.
  const int slots[7] = {-1, 0, 0, 1, 0, 1, -1};
  for (int f = 0; f < 7; ++f) EXPECT_EQ(r.mesh.face[f].texIndex, slots[f]) << "face " << f;
  // Wedges: the corner's vt; a corner without vt takes the first vt of the file.
  EXPECT_DOUBLE_EQ(r.mesh.faceWedges(2)[1].u, 1.0);
  EXPECT_DOUBLE_EQ(r.mesh.faceWedges(2)[1].v, 1.0);
  EXPECT_DOUBLE_EQ(r.mesh.faceWedges(2)[2].u, 0.0);
  EXPECT_DOUBLE_EQ(r.mesh.faceWedges(2)[2].v, 1.0);
  EXPECT_DOUBLE_EQ(r.mesh.faceWedges(5)[1].u, 0.0);

  // Records keep library order, whether used or not, so "plain" is record 0 although face 0 comes
  // before any usemtl.
  ASSERT_EQ(r.materials.size(), 5u);
  EXPECT_EQ(r.materials[0].name, "plain");
  EXPECT_EQ(r.materials[0].textureSlot, -1);
  EXPECT_FLOAT_EQ(r.materials[0].Kd[0], 0.5f);
  EXPECT_EQ(r.materials[2].texture, "b.jpg");
  EXPECT_EQ(r.materials[3].textureSlot, 0);
  EXPECT_EQ(r.materials[4].texture, "b.jpg");
  EXPECT_EQ(r.materials[4].textureSlot, 1);
}

// When the file has no vt, a face gets slot 0 even under the untextured "b". Untextured materials
// gave -1 when vt were present, so this differs. The wedges stay 0.
TEST(ObjImport, WithoutTexcoordsWedgesStayZeroWithIndexZero) {
  const std::string mtl = "newmtl a\nmap_Kd a.jpg\nnewmtl b\n";
  const Imported r = importText("mtllib m.mtl\n" + std::string(kQuad) + "usemtl b\nf 1 2 3\n", &mtl);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.mesh.face[0].texIndex, 0);
  EXPECT_EQ(r.mesh.faceWedges(0)[1].u, 0.0);
  // With texcoords but no library the faces carry slot 0 as well.
  const Imported t = importText(std::string(kQuad) + "vt 0.5 0.5\nf 1/1 2/1 3/1\n");
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.mesh.face[0].texIndex, 0);
  EXPECT_TRUE(t.mesh.textures.empty());
  EXPECT_DOUBLE_EQ(t.mesh.faceWedges(0)[2].u, 0.5);
}

// The "Kd" line ahead of any "newmtl" still lands in the first record. A name may contain a blank,
// and usemtl ignores trailing blanks.
TEST(ObjImport, MaterialRecordsAreCopiedInFileOrder) {
  const std::string mtl =
      "Kd 0.1 0.2 0.3\n"  // before the first newmtl: belongs to the first material
      "newmtl one\nKa 0.1 0.1 0.1\nKs 0.4 0.5 0.6\nd 0.5\nNs 12\nillum 1\n"
      "newmtl two words\nTr 0.25\n";
  const Imported r = importText("mtllib m.mtl\n" + std::string(kQuad) + "usemtl two words  \nf 1 2 3\n", &mtl);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.materials.size(), 2u);
  EXPECT_EQ(r.materials[0].name, "one");
  EXPECT_FLOAT_EQ(r.materials[0].Kd[2], 0.3f);
  EXPECT_FLOAT_EQ(r.materials[0].Ka[0], 0.1f);
  EXPECT_FLOAT_EQ(r.materials[0].Ks[2], 0.6f);
  // "d 0.5" shows up as Tr 0.5, and "Tr 0.25" as 0.25, so both statements store their value
  // unchanged in Tr.
  EXPECT_FLOAT_EQ(r.materials[0].Tr, 0.5f);
  EXPECT_FLOAT_EQ(r.materials[0].Ns, 12.f);
  EXPECT_EQ(r.materials[0].illum, 1);
  EXPECT_EQ(r.materials[1].name, "two words");
  EXPECT_FLOAT_EQ(r.materials[1].Tr, 0.25f);
  // Defaults of a record that states nothing.
  EXPECT_FLOAT_EQ(r.materials[1].Kd[0], 1.f);
  EXPECT_FLOAT_EQ(r.materials[1].Ka[0], 0.2f);
}

TEST(ObjImport, NormalsColoursAndLines) {
  // One vn per v: vertex normals from the corners. Colours from "v x y z r g b".
  const Imported r = importText(
      "v 0 0 0 1 0 0\nv 1 0 0 0 0.5 1\nv 1 1 0 255 128 0\nvn 0 0 1\nvn 0 1 0\nvn 1 0 0\n"
      "f 1//3 2//2 3//1\nl 1 2 3\n");
  // Colour trace: 1 0 0 gives r 255, so values up to 1 scale by 255. 0.5 gives 127, so the
  // fraction is truncated. 255 128 0 gives g 128, so larger values are taken as bytes. Normals:
  // "1//3" gives vertex 0 vn 3 (1,0,0), and "3//1" gives vertex 2 vn 1 (0,0,1).
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_DOUBLE_EQ(r.mesh.vertexNormal(0)[0], 1.0);
  EXPECT_DOUBLE_EQ(r.mesh.vertexNormal(2)[2], 1.0);
  EXPECT_EQ(r.mesh.vert[0].C.r, 255);
  EXPECT_EQ(r.mesh.vert[1].C.g, 127);
  EXPECT_EQ(r.mesh.vert[2].C.g, 128);
  EXPECT_EQ(r.mesh.vert[2].C.a, 255);
  // "l 1 2 3" becomes two edges, (0,1) and (1,2).
  ASSERT_EQ(r.mesh.edge.size(), 2u);
  EXPECT_EQ(r.mesh.edge[1].V[0], 1);
  EXPECT_EQ(r.mesh.edge[1].V[1], 2);
  // Without colours a vertex stays opaque white.
  const Imported w = importText("v 0 0 0\n");
  EXPECT_EQ(w.mesh.vert[0].C.r, 255);
  EXPECT_EQ(w.mesh.vert[0].C.a, 255);
}

// Every prefix of the OBJ text is imported, from empty to whole. When a prefix succeeds, every
// face index must address a stored vertex. The library prefixes have their results ignored; those
// imports only must finish.
TEST(ObjImport, EveryTruncationOfAValidFileEndsCleanly) {
  const std::string mtl = "newmtl a\nKd 1 1 1\nmap_Kd a.png\n";
  const std::string obj =
      "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 1\nvn 0 0 1\n"
      "usemtl a\nf 1/1/1 2/2/1 3/1/1 4/2/1\nf -4/-1 -3/-2 -2/-1\nl 1 2\n";
  for (std::size_t n = 0; n <= obj.size(); ++n) {
    const std::string cut = obj.substr(0, n);
    const Imported r = importText(cut, &mtl);
    if (r.ok) {
      for (const MyFace& f : r.mesh.face)
        for (int k = 0; k < 3; ++k) ASSERT_LT(static_cast<std::size_t>(f.V[k]), r.mesh.vert.size());
    }
  }
  for (std::size_t n = 0; n <= mtl.size(); ++n) {
    const std::string cut = mtl.substr(0, n);
    importText(obj, &cut);  // must neither crash nor read out of bounds
  }
}

}  // namespace
