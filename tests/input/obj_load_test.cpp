// AssimpInput::load: the model, its box, one material per texture slot, getMaterial.

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/MyMesh.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;
using QUVA::AssimpInput;
using QUVA::AssimpMaterial;

// Each test here gets its directory under the group name "mesh_obj_load".
fs::path freshDir(const std::string& name) { return testfiles::freshDir("mesh_obj_load", name); }

void writeText(const fs::path& p, const std::string& text) {
  // Binary mode writes the text byte for byte, so "\n" is not translated to "\r\n" on Windows.
  std::ofstream(p, std::ios::binary) << text;
}

// A small opaque RGB JPEG or PNG.
void writeImage(const fs::path& p, FREE_IMAGE_FORMAT format, unsigned w = 4, unsigned h = 2) {
  // A 24-bit bitmap of w by h pixels. An ASSERT failure here returns only from this helper, and
  // the calling test goes on.
  FIBITMAP* bmp = FreeImage_Allocate(w, h, 24);
  ASSERT_NE(bmp, nullptr);
  ASSERT_TRUE(FreeImage_Save(format, bmp, p.string().c_str(), 0));
  FreeImage_Unload(bmp);
}

struct Model {
  std::shared_ptr<AssimpInput> input = std::make_shared<AssimpInput>();
  bool ok = false;
};

// Sets the file on a new input, then loads it; ok records load's result, and the input stays
// reachable for inspection.
std::unique_ptr<Model> loadModel(const fs::path& obj) {
  auto m = std::make_unique<Model>();
  m->input->file = obj.string();
  m->ok = m->input->load();
  return m;
}

// getMaterial reads the "matidx" attribute to pick the entry for the piece, as the tests below
// show.
MyMesh pieceWithSlot(int slot) {
  MyMesh piece;
  piece.setMeshAttribute("matidx", slot);
  return piece;
}

// Four vertices spanning x -5..5, y 0..2 and z 1..3, with one vt for each; faces are appended per
// test.
const char* kQuadWithUv =
    "v -5 0 1\nv 5 0 1\nv 5 2 3\nv -5 2 1\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n";

// A model with no library gets no textures and no material entries at load. Entries appear only
// when getMaterial is called.
TEST(ObjLoad, ModelWithoutMaterialsGetsOneSharedDefault) {
  const fs::path dir = freshDir("plain");
  writeText(dir / "m.obj", "v -5 0 1\nv 5 0 1\nv 5 2 3\nf 1 2 3\n");
  auto m = loadModel(dir / "m.obj");
  ASSERT_TRUE(m->ok);
  AssimpInput& in = *m->input;
  ASSERT_NE(in.mesh, nullptr);
  EXPECT_TRUE(in.mesh->textures.empty());
  EXPECT_TRUE(in.materials.empty());
  EXPECT_TRUE(in.modelLoaded);
  EXPECT_EQ(in.directory, dir.string());
  // The box of the model's own coordinates, under the empty name.
  ASSERT_EQ(in.boxes.count(""), 1u);
  EXPECT_DOUBLE_EQ(in.boxes[""].xMin(), -5.0);
  EXPECT_DOUBLE_EQ(in.boxes[""].xMax(), 5.0);
  EXPECT_DOUBLE_EQ(in.boxes[""].zMax(), 3.0);

  // Neither slot -1 nor slot 0 has an entry. Both calls return the same default, and only one
  // entry is appended. The default is diffuse 0.7 with alpha 1, ambient 0.3, one-sided, and no
  // texture.
  MyMesh a = pieceWithSlot(-1), b = pieceWithSlot(0);
  auto ma = in.getMaterial(&a);
  auto mb = in.getMaterial(&b);  // slot 0 has no entry: a default too, and equal to the first
  EXPECT_EQ(ma, mb);
  EXPECT_EQ(in.materials.size(), 1u);
  EXPECT_DOUBLE_EQ(ma->diffuse[0], 0.7);
  EXPECT_DOUBLE_EQ(ma->diffuse[3], 1.0);
  EXPECT_DOUBLE_EQ(ma->ambient[1], 0.3);
  EXPECT_FALSE(ma->twoSided);
  EXPECT_EQ(ma->texture, nullptr);
}

// A and A2 both name a.jpg, so they share slot 0. The entry is built from A, the first material on
// that slot, not from A2 with Kd 0.1.
TEST(ObjLoad, OneMaterialPerTextureSlot) {
  const fs::path dir = freshDir("slots");
  writeImage(dir / "a.jpg", FIF_JPEG);
  writeImage(dir / "b.jpg", FIF_JPEG);
  writeText(dir / "m.mtl",
            "newmtl plain\nKd 0.6 0.5 0.4\n"
            "newmtl A\nKd 0.6 0.5 0.4\nKa 0.1 0.2 0.3\nKs 0.7 0.8 0.9\nmap_Kd a.jpg\n"
            "newmtl B\nmap_Kd b.jpg\n"
            "newmtl A2\nKd 0.1 0.1 0.1\nmap_Kd a.jpg\n");
  writeText(dir / "m.obj", std::string("mtllib m.mtl\n") + kQuadWithUv +
                               "usemtl plain\nf 1/1 2/2 3/3\nusemtl A\nf 1/1 3/3 4/4\n"
                               "usemtl B\nf 1/1 2/2 4/4\nusemtl A2\nf 2/2 3/3 4/4\n");
  auto m = loadModel(dir / "m.obj");
  ASSERT_TRUE(m->ok);
  AssimpInput& in = *m->input;
  in.colorRatio = 1.0;
  ASSERT_EQ(in.mesh->textures, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  ASSERT_EQ(in.materials.size(), 2u);
  // Entry 0 from the first material ending on slot 0 (A), entry 1 from B.
  const AssimpMaterial& a = *in.materials[0];
  // Kd is read as float, so the expected values are the float widened to double; 0.6 as a double
  // would differ.
  EXPECT_DOUBLE_EQ(a.diffuse[0], static_cast<double>(0.6f));
  EXPECT_DOUBLE_EQ(a.ambient[2], static_cast<double>(0.3f));
  EXPECT_DOUBLE_EQ(a.specular[0], static_cast<double>(0.7f));
  // The textured entry is two-sided, while the default in the test above is not.
  EXPECT_TRUE(a.twoSided);
  ASSERT_NE(a.texture, nullptr);
  ASSERT_NE(in.materials[1]->texture, nullptr);
  EXPECT_EQ(a.texture->width, 4u);
  // Two images are cached, one per slot. Face 0 under "plain" has -1, while faces 1 and 3, under A
  // and A2, share 0.
  EXPECT_EQ(in.textures.size(), 2u);
  EXPECT_EQ(in.mesh->face[0].texIndex, -1);
  EXPECT_EQ(in.mesh->face[1].texIndex, 0);
  EXPECT_EQ(in.mesh->face[3].texIndex, 0);

  // Pieces find their slot's entry; an untextured piece gets a default appended behind them.
  MyMesh p0 = pieceWithSlot(0), p1 = pieceWithSlot(1), pn = pieceWithSlot(-1);
  EXPECT_EQ(in.getMaterial(&p0), in.materials[0]);
  EXPECT_EQ(in.getMaterial(&p1), in.materials[1]);
  auto plain = in.getMaterial(&pn);
  EXPECT_EQ(in.materials.size(), 3u);
  EXPECT_EQ(in.materials[2], plain);
  EXPECT_EQ(plain->texture, nullptr);
  // A piece with no "matidx" attribute gets the same default entry as slot -1, and nothing more is
  // appended.
  MyMesh noAttr;
  EXPECT_EQ(in.getMaterial(&noAttr), plain);
}

TEST(ObjLoad, TextureInASubfolderNamedWithABackslash) {
  // As written on Windows: the model's textures in a subfolder, "\\" as the separator.
  const fs::path dir = freshDir("subfolder");
  fs::create_directories(dir / "TX_scene");
  writeImage(dir / "TX_scene" / "stone.jpg", FIF_JPEG, 8, 2);
  writeText(dir / "m.mtl", "newmtl stone\nmap_Kd TX_scene\\stone.jpg\n");
  writeText(dir / "m.obj", std::string("mtllib m.mtl\n") + kQuadWithUv + "usemtl stone\nf 1/1 2/2 3/3\n");
  auto m = loadModel(dir / "m.obj");
  ASSERT_TRUE(m->ok);
  AssimpInput& in = *m->input;
  ASSERT_EQ(in.materials.size(), 1u);
  ASSERT_NE(in.materials[0]->texture, nullptr);
  // The name is kept as written, with its backslash, while the path resolves under the model's
  // directory with "/" instead. Width 8 shows that the image was really read.
  EXPECT_EQ(in.materials[0]->texture->name, "TX_scene\\stone.jpg");
  EXPECT_EQ(fs::path(in.materials[0]->texture->path), dir / "TX_scene" / "stone.jpg");
  EXPECT_EQ(in.materials[0]->texture->width, 8u);
}

TEST(ObjLoad, SlotsWithEqualUntexturedMaterialsShareTheEarlierEntry) {
  // Both images missing: the two slots' materials are equal and share entry 0.
  const fs::path dir = freshDir("shared");
  writeText(dir / "m.mtl", "newmtl A\nKd 0.5 0.5 0.5\nmap_Kd gone1.jpg\nnewmtl B\nKd 0.5 0.5 0.5\nmap_Kd gone2.jpg\n");
  writeText(dir / "m.obj", std::string("mtllib m.mtl\n") + kQuadWithUv + "usemtl B\nf 1/1 2/2 3/3\n");
  auto m = loadModel(dir / "m.obj");
  ASSERT_TRUE(m->ok);
  AssimpInput& in = *m->input;
  // There are two entries, yet slot 1 resolves to entry 0. A and B compare equal: the same Kd and
  // no texture, since both images fail.
  ASSERT_EQ(in.materials.size(), 2u);
  EXPECT_EQ(in.materials[0]->texture, nullptr);
  MyMesh p1 = pieceWithSlot(1);
  EXPECT_EQ(in.getMaterial(&p1), in.materials[0]);
  EXPECT_TRUE(in.textures.empty());  // failed images are not cached
}

// A colorRatio of 2 multiplies Kd, giving 1.2 for 0.6, which is not clamped to 1, while alpha
// stays 1. customShader reaches both the slot entries and the default that getMaterial appends.
TEST(ObjLoad, SettingsCarriedIntoMaterials) {
  const fs::path dir = freshDir("settings");
  writeText(dir / "m.mtl", "newmtl A\nKd 0.6 0.5 0.4\nmap_Kd a.png\n");
  writeImage(dir / "a.png", FIF_PNG);
  writeText(dir / "m.obj", std::string("mtllib m.mtl\n") + kQuadWithUv + "usemtl A\nf 1/1 2/2 3/3\n");
  auto m = std::make_unique<Model>();
  AssimpInput& in = *m->input;
  in.file = (dir / "m.obj").string();
  in.colorRatio = 2.0;
  in.customShader = true;
  ASSERT_TRUE(in.load());
  ASSERT_EQ(in.materials.size(), 1u);
  EXPECT_DOUBLE_EQ(in.materials[0]->diffuse[0], 2.0 * static_cast<double>(0.6f));  // not clamped
  EXPECT_DOUBLE_EQ(in.materials[0]->diffuse[2], 2.0 * static_cast<double>(0.4f));
  EXPECT_DOUBLE_EQ(in.materials[0]->diffuse[3], 1.0);
  EXPECT_TRUE(in.materials[0]->customShader);
  MyMesh pn = pieceWithSlot(-1);
  EXPECT_TRUE(in.getMaterial(&pn)->customShader);
}

TEST(ObjLoad, MaterialLibraryFoundNextToTheObjFromAnotherFolder) {
  const fs::path dir = freshDir("lookup");
  writeText(dir / "model.mtl", "newmtl A\nKd 0.2 0.2 0.2\n");
  writeText(dir / "model.obj", "mtllib model.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nusemtl A\nf 1 2 3\n");
  const fs::path old = fs::current_path();
  // The working directory moves to the temporary root, so the relative "mtllib model.mtl" can load
  // only if it is looked up beside the OBJ. The directory is restored before the check, so later
  // tests start from it again.
  fs::current_path(fs::path(DAVEDUDO_TEST_TMP));
  auto m = loadModel(dir / "model.obj");
  fs::current_path(old);
  EXPECT_TRUE(m->ok);
}

// The size minus one drops only the terminating NUL, so the embedded NULs stay part of the text.
const char kGarbage[] = "\x00\x01\xff\xfe v\x00 f 1 2 3\n\x00\x80";

// m.mtl defines only A, so "usemtl X" names an undefined material. Every failure must leave no
// mesh, modelLoaded false and no boxes.
TEST(ObjLoad, FailuresLeaveNoModel) {
  const fs::path dir = freshDir("failures");
  writeText(dir / "m.mtl", "newmtl A\n");
  struct Case {
    const char* name;
    std::string obj;
  };
  const std::vector<Case> cases = {
      {"repeated vertex", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 2\n"},
      {"undefined usemtl", "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nusemtl X\nf 1 2 3\n"},
      {"missing library", "mtllib nothere.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\n"},
      {"index out of range", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 4\n"},
      {"binary garbage", std::string(kGarbage, sizeof(kGarbage) - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(dir / "bad.obj", c.obj);
    auto m = loadModel(dir / "bad.obj");
    EXPECT_FALSE(m->ok);
    EXPECT_EQ(m->input->mesh, nullptr);
    EXPECT_FALSE(m->input->modelLoaded);
    EXPECT_TRUE(m->input->boxes.empty());
  }
  auto missing = loadModel(dir / "none.obj");
  EXPECT_FALSE(missing->ok);
  Model empty;
  EXPECT_FALSE(empty.input->load());  // no file named
}

// A null mesh yields an invalid box and adds nothing to boxes. A mesh yields the box of its
// vertices, x -1..1, y -2..2, z 0..3, which replaces the earlier entry under "" of 9..10.
TEST(ObjLoad, BakeTransformBoxAndEmptyMesh) {
  AssimpInput in;
  EXPECT_FALSE(in.bakeTransform(nullptr).valid());
  EXPECT_TRUE(in.boxes.empty());
  MyMesh m;
  m.addVertex(1, -2, 3);
  m.addVertex(-1, 2, 0);
  in.boxes[""] = osg::BoundingBoxd(9, 9, 9, 10, 10, 10);
  const osg::BoundingBoxd box = in.bakeTransform(&m);
  EXPECT_DOUBLE_EQ(box.xMin(), -1.0);
  EXPECT_DOUBLE_EQ(box.yMax(), 2.0);
  EXPECT_DOUBLE_EQ(in.boxes[""].zMin(), 0.0);  // replaced
}

// nolight and customShader do not take part in the comparison. Each listed change must break
// equality in both directions.
TEST(AssimpMaterial, EqualsComparesColoursTextureAndSidednessOnly) {
  AssimpMaterial a, b;
  EXPECT_TRUE(a.equals(b));
  b.nolight = true;
  b.customShader = true;
  EXPECT_TRUE(a.equals(b));
  struct Case {
    const char* name;
    void (*change)(AssimpMaterial&);
  };
  // The NaN case counts as unequal: NaN compares unequal to the default 0.7. Textures compare by
  // object, so a second object named "t" differs, while one shared object is equal.
  const std::vector<Case> cases = {
      {"twoSided", [](AssimpMaterial& m) { m.twoSided = true; }},
      {"texture", [](AssimpMaterial& m) { m.texture = std::make_shared<QUVA::AssimpTexture>("t"); }},
      {"shininess", [](AssimpMaterial& m) { m.shininess = 1; }},
      {"diffuse alpha", [](AssimpMaterial& m) { m.diffuse[3] = 0.5; }},
      {"ambient", [](AssimpMaterial& m) { m.ambient[2] = 0.0; }},
      {"specular", [](AssimpMaterial& m) { m.specular[1] = 0.1; }},
      {"emissive", [](AssimpMaterial& m) { m.emissive[0] = 0.1; }},
      {"NaN", [](AssimpMaterial& m) { m.diffuse[0] = std::nan(""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssimpMaterial x;
    c.change(x);
    EXPECT_FALSE(x.equals(a));
    EXPECT_FALSE(a.equals(x));
  }
  // The same texture object is equal; another object with the same name is not.
  auto t = std::make_shared<QUVA::AssimpTexture>("t");
  AssimpMaterial x, y;
  x.texture = t;
  y.texture = t;
  EXPECT_TRUE(x.equals(y));
}

}  // namespace
