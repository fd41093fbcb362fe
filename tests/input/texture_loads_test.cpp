// Textures loaded side by side at load: the same texture list and log lines as loads one after
// another, within the texture memory's budget, and the loads ahead themselves (in parallel, in
// order, failures handed on).

#include <gtest/gtest.h>

#include <FreeImage.h>
#include <glog/logging.h>
#include <stb_image_write.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/AssimpTextureLoads.h"
#include "input/MyMesh.h"
#include "input/TextureDecodeLog.h"
#include "input/TextureMemory.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;
using QUVA::AssimpTexture;
using QUVA::AssimpTextureLoads;
using QUVA::TextureMemory;

fs::path freshDir(const std::string& name) { return testfiles::freshDir("texture_loads", name); }

// Every line logged while it lives: severity, source file and line, text.
class Lines : public google::LogSink {
 public:
  using Line = std::tuple<google::LogSeverity, std::string, int, std::string>;
  Lines() { google::AddLogSink(this); }
  ~Lines() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char* base, int line, const std::tm*,
            const char* message, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(severity, base, line, std::string(message, length));
  }
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// A w x h 24-bit image, each its own pattern, saved as `format`.
void writePattern(const fs::path& p, FREE_IMAGE_FORMAT format, int w, int h, int salt) {
  FIBITMAP* bmp = FreeImage_Allocate(w, h, 24);
  for (int y = 0; y < h; ++y) {
    BYTE* row = FreeImage_GetScanLine(bmp, y);
    for (unsigned x = 0; x < FreeImage_GetLine(bmp); ++x) row[x] = BYTE((x * 7 + unsigned(y) * 13 + unsigned(salt) * 31) & 0xFF);
  }
  ASSERT_TRUE(FreeImage_Save(format, bmp, p.string().c_str(), 0)) << p;
  FreeImage_Unload(bmp);
}

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A model of one triangle whose MTL file names `maps` in its materials, in order.
fs::path writeModel(const fs::path& dir, const std::vector<std::string>& maps) {
  std::ofstream mtl(dir / "m.mtl");
  for (size_t i = 0; i < maps.size(); ++i) mtl << "newmtl m" << i << "\nKd 1 1 1\nmap_Kd " << maps[i] << "\n";
  mtl.close();
  std::ofstream(dir / "m.obj") << "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nusemtl m0\nf 1/1 2/1 3/1\n";
  return dir / "m.obj";
}

// What a loaded input holds of its textures: per material its texture's position in the list,
// and per texture what was read of it.
std::vector<std::string> textureRecords(const QUVA::AssimpInput& in) {
  std::vector<std::string> out;
  for (const auto& m : in.materials) {
    int at = -1;
    for (size_t k = 0; k < in.textures.size(); ++k)
      if (m->texture == in.textures[k]) at = int(k);
    out.push_back("material texture " + std::to_string(at));
  }
  for (const auto& t : in.textures)
    out.push_back(t->name + " " + t->path + " " + std::to_string(t->width) + "x" + std::to_string(t->height) + " bpp " +
                  std::to_string(t->bitsPerPixel()) + " size " + std::to_string(t->fileSize));
  return out;
}

// A model naming good and bad images, some twice: loaded on six threads it gives the texture list
// and the log lines (text, severity, source place and order) of a load on one thread.
TEST(TextureLoads, ModelLoadsSideBySideAsOneAfterAnother) {
  const fs::path dir = freshDir("model");
  for (int i = 0; i < 6; ++i) writePattern(dir / ("p" + std::to_string(i) + ".png"), FIF_PNG, 40 + i, 30, i);
  writePattern(dir / "big.jpg", FIF_JPEG, 256, 256, 7);
  const std::string jpeg = readBytes(dir / "big.jpg");
  std::ofstream(dir / "cut.jpg", std::ios::binary) << jpeg.substr(0, jpeg.size() * 3 / 5);  // decodes with a warning
  const std::vector<unsigned char> rgba(4 * 4 * 4, 255);
  ASSERT_TRUE(stbi_write_png((dir / "opaque.png").string().c_str(), 4, 4, 4, rgba.data(), 16));  // alpha dropped
  FIBITMAP* deep = FreeImage_AllocateT(FIT_RGBA16, 5, 3);
  for (unsigned y = 0; y < 3; ++y) std::memset(FreeImage_GetScanLine(deep, int(y)), 0x40, FreeImage_GetLine(deep));
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, deep, (dir / "deep.png").string().c_str(), 0));  // 64 -> 32 bits
  FreeImage_Unload(deep);
  ASSERT_TRUE(stbi_write_tga((dir / "t.tga").string().c_str(), 4, 4, 4, rgba.data()));
  writePattern(dir / "x.tiff", FIF_TIFF, 4, 4, 0);  // refused extension, on both paths
  std::ofstream(dir / "junk.png") << "not an image";
  const fs::path model = writeModel(dir, {"p0.png", "junk.png", "cut.jpg", "p1.png", "x.tiff", "p0.png",
                                          "sub\\p2.png", "opaque.png", "missing.png", "deep.png", "junk.png",
                                          "t.tga", "p3.png", "p4.png", "/elsewhere/p5.png", "p1.png"});
  struct Run {
    std::vector<Lines::Line> lines;
    std::vector<std::string> textures;
  };
  auto load = [&](int threads) {
    Run run;
    Lines lines;
    QUVA::AssimpInput in;
    in.file = model.string();
    in.loadThreads = threads;
    EXPECT_TRUE(in.load());
    run.lines = lines.lines();
    run.textures = textureRecords(in);
    return run;
  };
  const Run one = load(1);
  ASSERT_EQ(one.textures.size(), 13u + 10u);  // a slot per distinct name, 10 of them loadable
  auto count = [&](google::LogSeverity severity, const std::string& part) {
    int n = 0;
    for (const auto& l : one.lines) n += std::get<0>(l) == severity && std::get<3>(l).find(part) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count(google::GLOG_ERROR, "unsoport image format :tiff"), 2);
  EXPECT_EQ(count(google::GLOG_ERROR, "FreeImage_Load failed"), 2);
  EXPECT_EQ(count(google::GLOG_WARNING, "Premature end of JPEG file"), 1);
  EXPECT_EQ(count(google::GLOG_INFO, "change to  32"), 1);
  EXPECT_EQ(count(google::GLOG_INFO, " bpp:"), 10);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Run six = load(6);
    EXPECT_EQ(six.textures, one.textures);
    ASSERT_EQ(six.lines.size(), one.lines.size());
    for (size_t i = 0; i < one.lines.size(); ++i) EXPECT_EQ(six.lines[i], one.lines[i]) << i;
  }
}

// Textures of `count` x one bytes loaded on six threads within a budget of three: the loads never
// hold more than the budget between them (one after another, the pixels of the next texture came
// before the oldest went), and every texture keeps its pixels for later pins.
TEST(TextureLoads, SideBySideWithinTheBudget) {
  const fs::path dir = freshDir("budget");
  const int count = 12, w = 64, h = 48;
  const uint64_t one = uint64_t(w) * 3 * h;
  std::vector<std::string> maps;
  for (int i = 0; i < count; ++i) {
    maps.push_back("t" + std::to_string(i) + ".png");
    writePattern(dir / maps.back(), FIF_PNG, w, h, i);
  }
  const fs::path model = writeModel(dir, maps);
  QUVA::AssimpInput in;
  in.textureMemory = std::make_shared<TextureMemory>(3 * one);
  in.file = model.string();
  in.loadThreads = 6;
  ASSERT_TRUE(in.load());
  ASSERT_EQ(in.textures.size(), size_t(count));
  EXPECT_LE(in.textureMemory->peakResident(), 3 * one);
  EXPECT_EQ(in.textureMemory->resident(), 3 * one);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    AssimpTexture plain("plain");
    ASSERT_TRUE(plain.load((dir / maps[i]).string()));
    const QUVA::PinnedBitmap pinned = in.textures[i]->pinBitmap();
    ASSERT_NE(pinned, nullptr);
    for (int y = 0; y < h; ++y)
      EXPECT_EQ(std::memcmp(FreeImage_GetScanLine(pinned.get(), y), FreeImage_GetScanLine(plain.bitmap.get(), y), w * 3), 0);
  }
  in.release();
}

// The loads ahead run side by side: loads wait here until three are under way at once.
TEST(TextureLoads, RunSideBySideAndAreTakenInOrder) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  std::atomic<int> started{0};
  auto load = [&](const std::string& name) -> std::shared_ptr<AssimpTexture> {
    ++started;
    std::unique_lock<std::mutex> lock(m);
    ++running;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return running >= 3; })) return nullptr;
    TEXTURE_LOG(INFO) << "loaded " << name;
    return std::make_shared<AssimpTexture>(name);
  };
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  Lines lines;
  AssimpTextureLoads loads(names, load, 4);
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(loads.has(n));
    const std::shared_ptr<AssimpTexture> t = loads.take(n);
    ASSERT_NE(t, nullptr);  // null: three loads were never under way at once
    EXPECT_EQ(t->name, n);
  }
  EXPECT_FALSE(loads.has("g"));
  EXPECT_EQ(started, 6);
  std::vector<std::string> logged;
  for (const auto& l : lines.lines()) logged.push_back(std::get<3>(l));
  EXPECT_EQ(logged, (std::vector<std::string>{"loaded a", "loaded b", "loaded c", "loaded d", "loaded e", "loaded f"}));
}

// With one thread each load runs when taken, on the taking thread; a load that throws hands its
// failure on to every take, after its lines; a name that loads nothing is null, its lines logged
// at each take.
TEST(TextureLoads, OneThreadFailuresAndRepeatedTakes) {
  const std::thread::id here = std::this_thread::get_id();
  std::vector<std::string> order;
  auto load = [&](const std::string& name) -> std::shared_ptr<AssimpTexture> {
    EXPECT_EQ(std::this_thread::get_id(), here);
    order.push_back(name);
    TEXTURE_LOG(WARNING) << "trying " << name;
    if (name == "throws") throw std::runtime_error("no memory");
    if (name == "fails") return nullptr;
    return std::make_shared<AssimpTexture>(name);
  };
  Lines lines;
  AssimpTextureLoads loads({"ok", "fails", "throws", "never"}, load, 1);
  EXPECT_NE(loads.take("ok"), nullptr);
  EXPECT_EQ(loads.take("fails"), nullptr);
  EXPECT_EQ(loads.take("fails"), nullptr);
  EXPECT_THROW(loads.take("throws"), std::runtime_error);
  EXPECT_THROW(loads.take("throws"), std::runtime_error);
  EXPECT_EQ(order, (std::vector<std::string>{"ok", "fails", "throws"}));  // "never" is never taken
  std::vector<std::string> logged;
  for (const auto& l : lines.lines()) logged.push_back(std::get<3>(l));
  EXPECT_EQ(logged, (std::vector<std::string>{"trying ok", "trying fails", "trying fails", "trying throws",
                                              "trying throws"}));
}

// Room for decodes: a room waits while the rooms under way leave none within the budget, and
// never when no other is under way, however large.
TEST(TextureLoads, DecodeRoomWaitsForRoomUnderWay) {
  TextureMemory memory(100);
  struct Case {
    uint64_t first, second;
    bool waits;
  };
  const std::vector<Case> cases = {{60, 40, false}, {60, 41, true}, {0, 100, false}, {150, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    auto first = std::make_unique<QUVA::DecodeRoom>(&memory);
    first->take(c.first);
    std::atomic<bool> taken{false};
    std::thread second([&] {
      QUVA::DecodeRoom room(&memory);
      room.take(c.second);
      taken = true;
    });
    if (c.waits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(taken);
      first.reset();  // its room given back
    }
    second.join();
    EXPECT_TRUE(taken);
  }
  QUVA::DecodeRoom alone(&memory);
  alone.take(1000);  // nothing under way: larger than the budget, still at once
  EXPECT_EQ(memory.peakResident(), 1000u);
}

}  // namespace
