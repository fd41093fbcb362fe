// The log lines of model and texture loading, text for text.

#include <gtest/gtest.h>

#include <FreeImage.h>
#include <glog/logging.h>
#include <stb_image_write.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "input/AssimpInput.h"
#include "input/AssimpTexture.h"
#include "input/MyMesh.h"
#include "input/ObjImporter.h"
#include "scratch_files.h"

namespace {

using Messages = inputtest::LogCapture;

namespace fs = std::filesystem;

// Each test gets its own folder under the shared "mesh_messages" group, so the paths the messages
// name never collide between tests.
fs::path freshDir(const std::string& name) { return testfiles::freshDir("mesh_messages", name); }

void writeRgb(const fs::path& p, FREE_IMAGE_FORMAT format) {
  FIBITMAP* bmp = FreeImage_Allocate(2, 2, 24);
  // ASSERT_TRUE in a void helper returns from the helper only; the calling test goes on and fails
  // later on the missing file.
  ASSERT_TRUE(FreeImage_Save(format, bmp, p.string().c_str(), 0));
  FreeImage_Unload(bmp);
}

// An opaque RGBA PNG that keeps its alpha channel on disk.
void writeOpaqueRgbaPng(const fs::path& p) {
  // Four pixels of four bytes, all 255, so alpha is full everywhere; the row stride passed below
  // is 2 * 4 = 8 bytes.
  const std::vector<unsigned char> px(2 * 2 * 4, 255);
  ASSERT_TRUE(stbi_write_png(p.string().c_str(), 2, 2, 4, px.data(), 2 * 4));
}

TEST(LoadMessages, ModelAndMaterials) {
  const fs::path dir = freshDir("model");
  writeOpaqueRgbaPng(dir / "a.png");
  writeRgb(dir / "b.bmp", FIF_BMP);
  const std::string mtl = "newmtl A\nmap_Kd a.png\nnewmtl B\nmap_Kd b.bmp\n";
  std::ofstream(dir / "m.mtl") << mtl;
  // Only material B is used by the face, yet both materials and both textures are expected in the
  // summary line below.
  const std::string obj = "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nusemtl B\nf 1/1 2/1 3/1\n";
  std::ofstream(dir / "m.obj") << obj;
  const std::string path = (dir / "m.obj").string();
  const std::string png = (dir / "a.png").string(), bmp = (dir / "b.bmp").string();

  Messages log;
  QUVA::AssimpInput in;
  in.file = path;
  ASSERT_TRUE(in.load());
  // The reported datasize is the byte length of the OBJ text as written, obj.size().
  EXPECT_EQ(log.count(google::GLOG_INFO, "load :" + path + " datasize:" + std::to_string(obj.size())), 1);
  // The opaque RGBA PNG is converted to 24 bits before its bpp line, so both textures report
  // bpp:24.
  EXPECT_EQ(log.count(google::GLOG_INFO, "file:" + png + " change to  24"), 1);
  EXPECT_EQ(log.count(google::GLOG_INFO, "file:" + png + " bpp:24"), 1);
  EXPECT_EQ(log.count(google::GLOG_INFO, "file:" + bmp + " bpp:24"), 1);
  // The textureDatasize expected is the sum of the two image files' sizes on disk, cast to
  // unsigned as the log prints it.
  const unsigned sum = unsigned(fs::file_size(png) + fs::file_size(bmp));
  EXPECT_EQ(log.count(google::GLOG_INFO, " material:2 texture:2 textureDatasize:" + std::to_string(sum)), 1);

}

// A failed load says why on the next line: the reader knows the line and the fault.
TEST(LoadMessages, FailedLoadLogsItsReason) {
  const fs::path dir = freshDir("reasons");
  std::ofstream(dir / "m.mtl") << "newmtl a\nKd 1 1\n";
  std::ofstream(dir / "ok.mtl") << "newmtl a\nKd 1 1 1\n";
  std::string wide = "\xFF\xFE";
  // A two-byte mark, then each character of the line followed by a zero byte: the file the UTF-16
  // reason is expected for.
  for (char c : std::string("v 0 0 0\n")) wide += std::string(1, c) + '\0';
  struct Case {
    const char* file;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"twice.obj", "v 0 0 0\nv 1 0 0\nf 1 2 2\n", "line 3: face names one vertex twice"},
      {"index.obj", "v 0 0 0\n\nv 1 0 0\nv 1 1 0\nf 1 2 x\n", "line 5: face index malformed or out of range"},
      {"undefined.obj", "mtllib ok.mtl\nv 0 0 0\nusemtl zz\n", "line 3: usemtl names an undefined material: zz"},
      {"nolibrary.obj", "mtllib none.mtl\nv 0 0 0\n",
       "line 1: material library none.mtl cannot be opened: No such file or directory"},
      {"colour.obj", "mtllib m.mtl\nv 0 0 0\n", "material library m.mtl, line 2: colour with fewer than 3 values"},
      {"wide.obj", wide, "UTF-16 text (OBJ and MTL files are read as UTF-8)"},
      {"missing.obj", "", "cannot open the model file: No such file or directory"},
  };
  // One capture serves every case; counts stay apart because each case names a different file
  // path.
  Messages log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Empty text writes no file, which makes missing.obj absent; binary mode keeps the zero bytes
    // of the wide case as given.
    if (!c.text.empty()) std::ofstream(dir / c.file, std::ios::binary) << c.text;
    QUVA::AssimpInput bad;
    bad.file = (dir / c.file).string();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(log.count(google::GLOG_ERROR, "load " + bad.file + " failed"), 1);
    // The reason is the next captured line after the failure line, with its severity.
    EXPECT_EQ(log.after("load " + bad.file + " failed"), std::make_pair(google::GLOG_ERROR, c.reason));
  }
}

TEST(LoadMessages, TextureFailures) {
  const fs::path dir = freshDir("textures");
  writeRgb(dir / "x.tiff", FIF_TIFF);
  std::ofstream(dir / "junk.png") << "not an image";
  std::ofstream(dir / "junk.tga") << "not an image";
  // A zero-byte file, created and closed at once.
  std::ofstream(dir / "empty.jpg").close();

  Messages log;
  QUVA::AssimpInput in;
  // Texture names in the record are resolved against this directory.
  in.directory = dir.string();
  QUVA::ObjMaterial record;
  // Refused extensions are tried on both paths, so the message comes twice.
  record.texture = "x.tiff";
  EXPECT_EQ(in.getTexture(&record), nullptr);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "unsoport image format :tiff"), 2);

  QUVA::AssimpTexture png("junk.png"), tga("junk.tga"), empty("empty.jpg");
  EXPECT_FALSE(png.load((dir / "junk.png").string()));
  EXPECT_EQ(log.count(google::GLOG_ERROR, "FreeImage_Load failed " + (dir / "junk.png").string()), 1);
  EXPECT_FALSE(tga.load((dir / "junk.tga").string()));
  EXPECT_EQ(log.count(google::GLOG_ERROR, "tga load failed " + (dir / "junk.tga").string()), 1);
  // A second capture started now sees only what the empty file's load logs, not the earlier
  // failures.
  Messages quiet;
  EXPECT_FALSE(empty.load((dir / "empty.jpg").string()));  // treated as missing: no message
  EXPECT_EQ(quiet.count(google::GLOG_ERROR, "FreeImage_Load failed " + (dir / "empty.jpg").string()), 0);
}

}  // namespace
