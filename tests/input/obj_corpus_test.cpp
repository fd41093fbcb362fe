// Debian's assimp-testmodels OBJ corpus: files written elsewhere, edge cases included. Each one either
// loads with the counts below or fails cleanly by the import rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/MyMesh.h"
#include "input/ObjImporter.h"

namespace {

namespace fs = std::filesystem;

// The fixed install location of the package; each test skips when the folder is absent.
const fs::path kCorpus = "/usr/share/assimp/models/OBJ";

// For failing files the four counts are zero and never compared; only ok and the reason in the
// trace matter.
struct Expect {
  const char* file;
  bool ok;
  std::size_t vertices, faces, textures, materials;
  const char* why;  // what the file exercises, or why it fails
};

const std::vector<Expect> kExpected = {
    {"spider.obj", true, 762, 1368, 5, 5, "textured, JPEG maps written with .\\ folders"},
    {"WusonOBJ.obj", true, 2117, 3732, 0, 1, "no library"},
    {"regr01.obj", true, 2108, 2710, 0, 12, "\"mtllib ./regr01.mtl\""},
    {"regr_3429812.obj", true, 4, 4, 0, 1, "no final line end in OBJ and MTL"},
    {"box_mat_with_spaces.obj", true, 8, 12, 0, 12, "material name with spaces and trailing blanks"},
    {"space_in_material_name.obj", true, 64, 64, 0, 1, "usemtl with spaces around the name"},
    {"concave_polygon.obj", true, 64, 64, 0, 1, "66-corner polygon passing two vertices twice"},
    {"cube_with_vertexcolors.obj", true, 8, 12, 0, 1, "vertex colours"},
    {"cube_with_vertexcolors_uni.obj", true, 8, 12, 0, 1, "vertex colours, no final line end"},
    {"multiple_spaces.obj", true, 4, 1, 0, 1, "repeated blanks, vt with 3 numbers"},
    {"number_formats.obj", true, 15, 1, 0, 1, "signs, exponents, trailing points"},
    {"point_cloud.obj", true, 3, 0, 0, 1, "points only"},
    {"box.obj", false, 0, 0, 0, 0, "usemtl without a library"},
    {"box_longline.obj", false, 0, 0, 0, 0, "usemtl without a library (long face line)"},
    {"box_without_lineending.obj", false, 0, 0, 0, 0, "usemtl without a library"},
    {"testline.obj", false, 0, 0, 0, 0, "usemtl without a library"},
    {"testmixed.obj", false, 0, 0, 0, 0, "usemtl without a library"},
    {"testpoints.obj", false, 0, 0, 0, 0, "usemtl without a library"},
    {"box_UTF16BE.obj", false, 0, 0, 0, 0, "UTF-16 text: no vertex statement"},
    {"cube_mtllib_after_g.obj", false, 0, 0, 0, 0, "library file missing"},
    {"cube_usemtl.obj", false, 0, 0, 0, 0, "usemtl of an undefined material"},
    {"empty_mat.obj", false, 0, 0, 0, 0, "newmtl without a name"},
};

TEST(ObjCorpus, EveryFileLoadsWithItsCountsOrFailsCleanly) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "assimp-testmodels not installed";
  std::set<std::string> covered;
  for (const auto& e : kExpected) {
    SCOPED_TRACE(std::string(e.file) + ": " + e.why);
    // The file is recorded before the import, so a file that is expected to fail still counts as
    // listed for the coverage check at the end.
    covered.insert(e.file);
    MyMesh mesh;
    std::vector<QUVA::ObjMaterial> materials;
    const auto res = QUVA::importObj((kCorpus / e.file).string(), mesh, materials);
    // ASSERT stops the test at the first file whose outcome is wrong, and prints the importer's
    // error text.
    ASSERT_EQ(res.ok, e.ok) << res.error;
    if (!e.ok) continue;
    EXPECT_EQ(mesh.vert.size(), e.vertices);
    EXPECT_EQ(mesh.face.size(), e.faces);
    EXPECT_EQ(mesh.textures.size(), e.textures);
    EXPECT_EQ(materials.size(), e.materials);
    for (const MyFace& f : mesh.face) {
      // The cast turns a negative corner index into a huge unsigned value, so this one comparison
      // rejects both negative and too-large indices.
      for (int k = 0; k < 3; ++k) ASSERT_LT(static_cast<std::size_t>(f.V[k]), mesh.vert.size());
      // The bound is at least 1, so a mesh without textures may still use slot 0. With 0 textures
      // the bound is 1, and with spider's 5 it is 5.
      ASSERT_LT(f.texIndex, static_cast<int>(std::max<std::size_t>(mesh.textures.size(), 1)));
    }
  }
  // A file added to the package later must be listed here too.
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    // Only .obj files must be listed; the .mtl files and images in the folder are not checked.
    if (entry.path().extension() == ".obj") {
      EXPECT_EQ(covered.count(entry.path().filename().string()), 1u) << entry.path();
    }
  }
}

TEST(ObjCorpus, SpiderLoadsWithAllFiveTextures) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "assimp-testmodels not installed";
  QUVA::AssimpInput in;
  in.file = (kCorpus / "spider.obj").string();
  ASSERT_TRUE(in.load());
  // The texture name keeps the folder prefix exactly as the MTL wrote it.
  EXPECT_EQ(in.mesh->textures[2], ".\\SpiderTex.jpg");
  ASSERT_EQ(in.materials.size(), 5u);
  // The names carry a ".\" folder: each image is found by the retry in the model folder.
  for (const auto& m : in.materials) {
    ASSERT_NE(m->texture, nullptr);
    EXPECT_GT(m->texture->width, 0u);
    // The resolved path has no backslash, which shows that the image was found through the retry
    // and not through the raw name.
    EXPECT_EQ(m->texture->path.find('\\'), std::string::npos);
  }
  EXPECT_EQ(in.textures.size(), 5u);
  // Every face of spider.obj is textured; slots follow the MTL order (Brusttex, slot 1, is unused).
  std::set<int> slots;
  for (const MyFace& f : in.mesh->face) slots.insert(f.texIndex);
  // Slot 1 is missing from the set because no face uses that material.
  EXPECT_EQ(slots, (std::set<int>{0, 2, 3, 4}));
  // A box whose x range is not empty shows that it was computed from the loaded vertices.
  const auto& box = in.boxes[""];
  EXPECT_LT(box.xMin(), box.xMax());
}

}  // namespace
