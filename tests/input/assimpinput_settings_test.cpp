// Per-input keys with their types, defaults and ranges; the scene-tree entry; release.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <FreeImage.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "driver/StringUtils.h"
#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/GeoHelpers.h"
#include "input/MyMesh.h"
#include "input/PropertyFile.h"
#include "input/TilingSettings.h"

namespace QUVA {
namespace {

using nlohmann::json;

// An entry whose model does not exist: every key is read, then loading fails.
json entryWith(json extra) {
  json entry = {{"file", "/nonexistent/geo-settings-test/model.obj"}};
  for (auto& [key, value] : extra.items()) entry[key] = value;
  return entry;
}

// Only "file" is given, so every other member must come out at its default. The srs and isEnu
// checks show the reference is also set up before loading fails.
TEST(AssimpInputSettings, OnlyFileGivesEveryDefault) {
  AssimpInput input;
  // init returns false only because the model file is missing. By then every key has already been
  // read into the members checked below.
  EXPECT_FALSE(input.init(entryWith(json::object())));  // the model is missing
  EXPECT_EQ(input.file, "/nonexistent/geo-settings-test/model.obj");
  EXPECT_EQ(input.srs, "ENU:39.90691,116.39123");
  EXPECT_TRUE(input.isEnu);
  EXPECT_EQ(input.splitUnit, "mesh");
  EXPECT_EQ(input.splitPriority, "space");
  EXPECT_EQ(input.splitMaxDataSize, 200000u);
  EXPECT_EQ(input.simplifyMesh, "before");
  EXPECT_TRUE(input.LOD);
  EXPECT_TRUE(input.saveobjectname);
  EXPECT_TRUE(input.savefilename);
  EXPECT_FALSE(input.customShader);
  EXPECT_FALSE(input.nolight);
  EXPECT_FALSE(input.encodeGBK);
  EXPECT_TRUE(input.geotransPlan);
  EXPECT_EQ(input.colorRatio, 1.0);
  EXPECT_EQ(input.textureGeometricErrorFactor, 16.0);
  EXPECT_EQ(input.filename, "");
  EXPECT_EQ(input.srsorigin, osg::Vec3d(0, 0, 0));
}

// Each entry lacks a string under the exact key "file": an empty object, a number, null, a key
// spelled in another case, and an array instead of an object.
TEST(AssimpInputSettings, FileMustBeAString) {
  for (const json& entry : {json::object(), json{{"file", 3}}, json{{"file", nullptr}},
                            json{{"File", "a.obj"}}, json::array()}) {
    SCOPED_TRACE(entry.dump());
    AssimpInput input;
    EXPECT_FALSE(input.init(entry));
    EXPECT_TRUE(input.file.empty());
    // isEnu stays false, so init stops at the bad "file" before it sets up the spatial reference.
    EXPECT_FALSE(input.isEnu);  // no other key was read
  }
}

// Each case sets one key on an otherwise default entry. A taken value must show up unchanged in
// the member; a refused one must leave the member equal to that of a fresh input. The table
// implies these rules: splitMaxDataSize takes only a JSON integer from 20000 up that fits 32 bits;
// textureGeometricErrorFactor takes numbers above 1 up to 100; colorRatio takes numbers above 0
// and below 10; flags take only JSON booleans; enumerated strings must match exactly.
TEST(AssimpInputSettings, KeysTakeOnlyAcceptedValues) {
  struct Case {
    const char* key;
    json value;
    bool taken;
  };
  const Case cases[] = {
      {"splitMaxDataSize", 300000, true},
      {"splitMaxDataSize", 20000, true},
      {"splitMaxDataSize", 300000.0, false},
      {"splitMaxDataSize", json::parse("3e5"), false},
      {"splitMaxDataSize", -1, false},
      {"splitMaxDataSize", 19999, false},
      {"splitMaxDataSize", "300000", false},
      {"splitMaxDataSize", 4294967296ull + 300000, false},  // does not fit 32 bits
      {"textureGeometricErrorFactor", 1, false},
      {"textureGeometricErrorFactor", 1.0000001, true},
      {"textureGeometricErrorFactor", 100, true},
      {"textureGeometricErrorFactor", 100.5, false},
      {"textureGeometricErrorFactor", "20", false},
      {"colorRatio", 0, false},
      {"colorRatio", 10, false},
      {"colorRatio", 9.99, true},
      {"colorRatio", 2, true},
      {"colorRatio", -1, false},
      {"LOD", 0, false},
      {"LOD", false, true},
      {"customShader", true, true},
      {"customShader", 1, false},
      {"nolight", true, true},
      {"saveobjectname", false, true},
      {"savefilename", false, true},
      {"savefilename", "false", false},
      {"encodeGBK", true, true},
      {"splitUnit", "octree", true},
      {"splitUnit", "none", true},
      {"splitUnit", "node", true},
      {"splitUnit", "Octree", false},
      {"splitUnit", 1, false},
      {"splitPriority", "material", true},
      {"splitPriority", "materials", false},
      {"simplifyMesh", "after", true},
      {"simplifyMesh", "none", true},
      {"simplifyMesh", "never", false},
      {"filename", "楼栋A.obj", true},
      {"filename", 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    // A fresh input that init never touched supplies the expected default for a refused value.
    AssimpInput defaults;
    AssimpInput input;
    // The result is ignored: init fails on the missing model after reading the key.
    input.init(entryWith({{c.key, c.value}}));
    // The value as the member holds it, compared with the entry and with the default.
    json member;
    const std::string key = c.key;
    // Maps the key under test to its member as a JSON value, so numbers, booleans and strings
    // compare alike with the case value. An unknown key gives null.
    auto read = [&](const AssimpInput& in) -> json {
      if (key == "splitMaxDataSize") return in.splitMaxDataSize;
      if (key == "textureGeometricErrorFactor") return in.textureGeometricErrorFactor;
      if (key == "colorRatio") return in.colorRatio;
      if (key == "LOD") return in.LOD;
      if (key == "customShader") return in.customShader;
      if (key == "nolight") return in.nolight;
      if (key == "saveobjectname") return in.saveobjectname;
      if (key == "savefilename") return in.savefilename;
      if (key == "encodeGBK") return in.encodeGBK;
      if (key == "splitUnit") return in.splitUnit;
      if (key == "splitPriority") return in.splitPriority;
      if (key == "simplifyMesh") return in.simplifyMesh;
      if (key == "filename") return in.filename;
      return nullptr;
    };
    if (c.taken) {
      EXPECT_EQ(read(input), c.value);
    } else {
      EXPECT_EQ(read(input), read(defaults));
    }
  }
}

TEST(AssimpInputSettings, TextEncodings) {
  // "filename" stays UTF-8; "file" goes to the system code page before the file is opened.
  const std::string name = "模型/楼栋.obj";
  AssimpInput input;
  // The "file" path does not exist, so init fails. The strings are still stored.
  input.init({{"file", name}, {"filename", name}});
  EXPECT_EQ(input.filename, name);
  // The stored path is the converted one, so it differs from the entry's text wherever the code
  // page cannot hold the characters as UTF-8.
  EXPECT_EQ(input.file, utf8ToAnsi(name));
}

TEST(AssimpInputSettings, IgnoredAndInertKeys) {
  AssimpInput input;
  // "splitunit" differs from "splitUnit" only in case and is not read, so splitUnit stays "mesh".
  // The other two keys must not make init misbehave.
  input.init(entryWith({{"forceDoubleSide", true}, {"textureScaleFactor", 0.5}, {"splitunit", "octree"}}));
  EXPECT_EQ(input.splitUnit, "mesh");
}

TEST(AssimpInputSettings, BadSrsFailsBeforeLoading) {
  AssimpInput input;
  // "ENU:39.9" has no comma, so the reference is refused.
  EXPECT_FALSE(input.init(entryWith({{"srs", "ENU:39.9"}, {"splitUnit", "octree"}})));
  EXPECT_EQ(input.splitUnit, "octree");  // settings are read before the reference
  EXPECT_FALSE(input.isEnu);
  // A null mesh and no boxes show that loading was never tried after the reference failed.
  EXPECT_EQ(input.mesh, nullptr);
  EXPECT_TRUE(input.boxes.empty());
}

// An input as the loader leaves it: a model box under the empty name, the model since deleted.
void markLoaded(AssimpInput& input, const osg::BoundingBoxd& box) {
  // The whole model's box is kept under the empty name.
  input.boxes[""] = box;
  input.modelLoaded = true;
  // modelLoaded stays true while the mesh is gone, which is the state getSceneTree must still
  // handle.
  input.mesh = nullptr;
}

TEST(AssimpInputSceneTree, NullWithoutModel) {
  AssimpInput input;
  ASSERT_TRUE(input.initSrs(json::object()));
  input.boxes[""] = osg::BoundingBoxd(0, 0, 0, 1, 1, 1);
  // A box alone is not enough: without modelLoaded the tree is null.
  EXPECT_TRUE(input.getSceneTree(TilingSettings()).is_null());
}

TEST(AssimpInputSceneTree, RadiusAndCentreFromToEcef) {
  AssimpInput input;
  input.filename = "楼栋A";
  // The origin (100, 200, 5) is added inside toEcef, so the test compares against toEcef of the
  // local centre, not a hand-computed point.
  ASSERT_TRUE(input.initSrs(json{{"srs", "ENU:30,120"}, {"srsorigin", "100,200,5"}}));
  // Box (0,0,0)-(2,4,4): centre (1,2,2), half diagonal sqrt(1+4+4) = 3, so radius 3.
  markLoaded(input, osg::BoundingBoxd(0, 0, 0, 2, 4, 4));
  const json tree = input.getSceneTree(TilingSettings());
  ASSERT_TRUE(tree.is_object());
  EXPECT_EQ(tree["id"], "楼栋A");
  EXPECT_EQ(tree["name"], "楼栋A");
  ASSERT_EQ(tree["sphere"].size(), 4u);
  // All four sphere numbers, including the radius 3, must be stored as floats rather than
  // integers.
  for (const auto& v : tree["sphere"]) EXPECT_TRUE(v.is_number_float());
  const osg::Vec3d centre = input.toEcef(osg::Vec3d(1, 2, 2));
  EXPECT_EQ(tree["sphere"][0].get<double>(), centre.x());
  EXPECT_EQ(tree["sphere"][1].get<double>(), centre.y());
  EXPECT_EQ(tree["sphere"][2].get<double>(), centre.z());
  EXPECT_EQ(tree["sphere"][3].get<double>(), 3.0);
  // Keys in byte order when written.
  EXPECT_EQ(tree.dump().substr(0, 6), "{\"id\":");
}

// When modelLoaded is set but no box is stored, the tree keeps only id and name.
TEST(AssimpInputSceneTree, WithoutBoxHasNoSphere) {
  AssimpInput input;
  input.filename = "a";
  ASSERT_TRUE(input.initSrs(json::object()));
  input.modelLoaded = true;
  const json tree = input.getSceneTree(TilingSettings());
  EXPECT_EQ(tree, (json{{"id", "a"}, {"name", "a"}}));
}

TEST(AssimpInputSceneTree, CentreFromPropertyPlacement) {
  AssimpInput input;
  ASSERT_TRUE(input.initSrs(json::object()));
  // Box (-1,-1,-1)-(1,1,1): centre at the local origin, radius sqrt(3).
  markLoaded(input, osg::BoundingBoxd(-1, -1, -1, 1, 1, 1));
  const osg::Vec3d fromEcef = input.toEcef(osg::Vec3d(0, 0, 0));

  TilingSettings config;
  config.property = std::make_shared<PropertyFile>();
  // A property file that does not place the empty name: centre from toEcef.
  auto other = std::make_shared<PropertyFile::Feature>();
  other->name = "roof";
  // The feature is placed away from this input's frame, so a centre taken from it would differ
  // from fromEcef.
  other->matrix = enuFromLonLatHeight(100, 20, 0);
  config.property->features["roof"] = other;
  json tree = input.getSceneTree(config);
  EXPECT_EQ(tree["sphere"][0].get<double>(), fromEcef.x());

  // An identity placement for the empty name: still toEcef.
  auto whole = std::make_shared<PropertyFile::Feature>();
  // A feature under the empty name with its default matrix counts as no placement.
  config.property->features[""] = whole;
  tree = input.getSceneTree(config);
  EXPECT_EQ(tree["sphere"][2].get<double>(), fromEcef.z());

  // A real placement: its origin.
  whole->matrix = enuFromLonLatHeight(100, 20, 30);
  // With a placement, the local centre (0,0,0) maps to the matrix translation, and toEcef is not
  // applied on top of it.
  const osg::Vec3d placed = whole->matrix.getTrans();
  tree = input.getSceneTree(config);
  EXPECT_EQ(tree["sphere"][0].get<double>(), placed.x());
  EXPECT_EQ(tree["sphere"][1].get<double>(), placed.y());
  EXPECT_EQ(tree["sphere"][2].get<double>(), placed.z());
  // The ENU matrix keeps lengths, so the radius stays sqrt(3). It is compared with a tolerance
  // because it is computed.
  EXPECT_NEAR(tree["sphere"][3].get<double>(), std::sqrt(3.0), 1e-12);
}

TEST(AssimpInputRelease, FreesImagesOncePiecesMaterialsAndBoxes) {
  AssimpInput input;
  auto shared = std::make_shared<AssimpTexture>("a.png");
  // Each bitmap is a real FreeImage allocation, so the test can check afterwards which ones were
  // released.
  shared->bitmap.reset(FreeImage_Allocate(4, 4, 24));
  auto unused = std::make_shared<AssimpTexture>("b.png");
  unused->bitmap.reset(FreeImage_Allocate(2, 2, 24));
  input.textures = {shared, unused};
  for (int i = 0; i < 2; ++i) {
    auto m = std::make_shared<AssimpMaterial>();
    m->texture = shared;  // two materials, one texture: unloaded once
    input.materials.push_back(m);
  }
  input.materials.push_back(std::make_shared<AssimpMaterial>());  // untextured
  input.boxes[""] = osg::BoundingBoxd(0, 0, 0, 1, 1, 1);
  input.filename = "kept";

  // release unloads the images of textures reached through materials, then empties materials,
  // meshParts and boxes.
  input.release();
  EXPECT_EQ(shared->bitmap.get(), nullptr);
  EXPECT_NE(unused->bitmap.get(), nullptr);  // no material uses it: left to the texture itself
  EXPECT_TRUE(input.materials.empty());
  EXPECT_TRUE(input.meshParts.empty());
  EXPECT_TRUE(input.boxes.empty());
  // The texture list itself and the filename survive release.
  EXPECT_EQ(input.textures.size(), 2u);
  EXPECT_EQ(input.filename, "kept");
}

}  // namespace
}  // namespace QUVA

namespace QUVA {
namespace {

// A real model: a box from (0, 0, 0) to (2, 4, 4) as four triangles.
TEST(AssimpInputSceneTree, LoadedModelStaysLoadedAfterTheTilingDeletesIt) {
  // The test writes its model under the build's temporary directory, in a folder of its own.
  const std::filesystem::path dir = std::filesystem::path(DAVEDUDO_TEST_TMP) / "geo-scenetree";
  std::filesystem::create_directories(dir);
  const std::filesystem::path obj = dir / "box.obj";
  {
    std::ofstream out(obj);
    // Vertices (0,0,0), (2,0,0), (2,4,0) and (0,4,4) give bounds (0,0,0)-(2,4,4), the same box as
    // RadiusAndCentreFromToEcef, so the centre is (1,2,2) and the radius 3.
    out << "v 0 0 0\nv 2 0 0\nv 2 4 0\nv 0 4 4\nf 1 2 3\nf 1 3 4\nf 1 2 4\nf 2 3 4\n";
  }
  AssimpInput input;
  // Here the file exists, so init loads it and must store the mesh and the model box.
  ASSERT_TRUE(input.init({{"file", obj.string()}, {"filename", "box"}, {"srs", "ENU:30,120"}}));
  ASSERT_NE(input.mesh, nullptr);
  input.mesh.reset();  // as the level-1 split does

  // The tree is built from the stored box and modelLoaded, not from the freed mesh.
  const json tree = input.getSceneTree(TilingSettings());
  ASSERT_TRUE(tree.contains("sphere"));
  const osg::Vec3d centre = input.toEcef(osg::Vec3d(1, 2, 2));
  EXPECT_EQ(tree["sphere"], json::array({centre.x(), centre.y(), centre.z(), 3.0}));
  EXPECT_EQ(tree["id"], "box");
}

}  // namespace
}  // namespace QUVA
