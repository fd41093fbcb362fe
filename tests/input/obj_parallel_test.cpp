// The parallel OBJ reader against the one-thread reader: the same import (every mesh field, the
// material records, the error with its line) for every text, whatever the number of threads and
// wherever the windows and chunks are cut.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "input/MyMesh.h"
#include "input/ObjImporter.h"
#include "input/ObjLineReader.h"
#include "obj_compare.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;
using objcompare::difference;
using objcompare::Import;
using objcompare::importText;
using objcompare::oneThreadReader;
using objcompare::parallel;
using QUVA::ObjReadOptions;

const std::string kMtl =
    "newmtl plain\nKd 0.5 0.25 0.125\n"
    "newmtl stone\nKa 0.1 0.2 0.3\nmap_Kd stone.jpg\n"
    "newmtl wood\nmap_Ka wood.png\n"
    "newmtl two words\nmap_Kd stone.jpg\n";

// Everything a statement can carry over to later ones: element counts for relative indices,
// the material in force, the first texture coordinate, normals that later corners replace.
//
//   4 ---- 3      v1..v5 with colours on two, a vt per vertex and a vn per vertex (so normals go
//   |    / |      to the vertices; v1 gets normals from several corners, the last one wins).
//   1 -- 2 - 5
const std::string kRich =
    "\xEF\xBB\xBF# rich model\n"
    "mtllib m.mtl\r\n"
    "o part\ng one two\ns 1\n"
    "v 0 0 0 1 0 0\nv 1 0 0\r\nv 1 1 0 255 128 0 7\nv 0 1 0\n\n"
    "f 1 2 3\n"  // before any vt: wedges stay 0, texture index 0
    "vt 0.25 0.75\nvt 1 0\nvt 1 1\nvt 0 1\n"
    "vn 0 0 1\nvn 0 1 0\nvn 1 0 0\n"
    "usemtl stone\n"
    "f 1/1/1 2/2/1 3/3/2 4/4/3\n"
    "f -4/-4 -3/-3 -2\n"  // a corner without vt takes the first one
    "usemtl two words  \n"
    "f 1//3 \\\n 2//2 \\\r\n 3//1 # a face over three lines\n"
    "v 2 0 0\nvt 0.5 0.5\nvn 0.5 0.5 0.5\nvn 0 0 -1\nvn 0 -1 0\n"
    "usemtl wood\nf 2/5/4 5/5/4 3/1/4\n"
    "l 1 2 -1\n"
    "usemtl plain\nf 1/1/2 3/3/2 4/4/3\n"
    "mtllib m.mtl\nf 5 3 1\n"  // the library again: its first material in force
    "usemtl\nmtllib # none\n"
    "f 4/4/1 1/1/3 2/2/2 5/5/4 3/3/1\n"
    "v 3 3 3\nf -1 -2 -3";  // no final line end

struct Text {
  std::string name;
  std::string obj;
};

// kRich with the statement at `line` (from 1) replaced.
std::string replaceLine(const std::string& text, int line, const std::string& with) {
  std::size_t begin = 0;
  for (int l = 1; l < line; ++l) begin = text.find('\n', begin) + 1;
  const std::size_t end = text.find('\n', begin);
  return text.substr(0, begin) + with + text.substr(end);
}

// kRich with one to three faults, and the error that names the first.
struct Faulty {
  const char* name;
  std::string obj;
  const char* error;
};

std::vector<Faulty> faultyTexts() {
  return {
      {"bad face", replaceLine(kRich, 20, "f 1/1/1 2/2/1 9/3/2"), "line 20: face index malformed or out of range"},
      {"face fault before an undefined material and a bad vertex",
       replaceLine(replaceLine(replaceLine(kRich, 26, "v 1 2"), 22, "usemtl nothing"), 21, "f 1 1 2"),
       "line 21: face names one vertex twice"},
      {"undefined material before a bad face", replaceLine(replaceLine(kRich, 20, "f 1 2"), 19, "usemtl glass"),
       "line 19: usemtl names an undefined material: glass"},
      {"bad normal after the continued face", replaceLine(kRich, 28, "vn 0 0"), "line 28: vn without exactly 3 numbers"},
      {"index of a vertex defined later", replaceLine(kRich, 20, "f 1 2 6"),
       "line 20: face index malformed or out of range"},
      {"normal index out of range", replaceLine(kRich, 32, "f 2/5/4 5/5/4 3/1/7"),
       "line 32: face index malformed or out of range"},
      {"bad vertex in the last line", replaceLine(kRich, 41, "v 3 3 nan") + "\n", "line 41: v with a number that is not finite"},
  };
}

std::vector<Text> smallTexts() {
  std::vector<Text> texts = {
      {"rich model", kRich},
      {"usemtl before any library", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nusemtl a\nf 1 2 3\n"},
      {"no vertex", "# nothing\ng a\n\n"},
      {"faces without vt keep texture index 0",
       "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl wood\nf 1 2 3\nvn 0 0 1\nf 1//1 2//1 3//1\n"},
      {"vt after the last face still makes wedges",
       "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl wood\nf 1 2 3\nvt 0.5 0.5\n"},
      {"fewer normals than vertices", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n"},
      {"continuation at the end of the text", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 \\\n3 \\"},
      {"numbers of every form",
       "v +1 2. -3.0\nv 1e2 2.E1 3.1+e2\nv .5 -.5 1e-2\nv -0 0.1 123456789012345\nv 1234567890123456 1 1\n"
       "vt 0.30000000000000004 7x\nvt 1.5.5 -.0\nf 1/1 2/2 3/1\n"},
      {"long indices", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 000000000001 0000000000002 3\nf 00000000001 2 3\n"},
      {"malformed corners", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1/ 2// 3/-1/\nf 1/1/1/1 2 3\n"},
  };
  for (const Faulty& f : faultyTexts()) texts.push_back({f.name, f.obj});
  return texts;
}

void expectSameAsOneThread(const Text& t, const ObjReadOptions& options, const Import& reference) {
  const Import got = importText(t.obj, &kMtl, options);
  const std::string diff = difference(reference, got);
  ASSERT_TRUE(diff.empty()) << t.name << " (threads " << options.threads << ", windows of " << options.windowBytes
                            << " bytes, chunks of " << options.chunkBytes << "): " << diff;
}

// A statement cut at every byte: windows and chunks of every size up to the text's own. One test a
// text, so that each stays short under the sanitizers.
class EveryCut : public testing::TestWithParam<std::size_t> {};

TEST_P(EveryCut, OfASmallTextReadsAsOneThread) {
  const Text t = smallTexts().at(GetParam());
  SCOPED_TRACE(t.name);
  const Import reference = importText(t.obj, &kMtl, oneThreadReader());
  if (t.name == "rich model") {
    ASSERT_TRUE(reference.result.ok) << reference.result.error;
    ASSERT_EQ(reference.mesh.face.size(), 12u);
    ASSERT_EQ(reference.mesh.edge.size(), 2u);
  }
  for (std::size_t size = 1; size <= t.obj.size() + 1; ++size) {
    expectSameAsOneThread(t, parallel(3, size, std::size_t(1) << 20), reference);
    expectSameAsOneThread(t, parallel(3, std::size_t(1) << 20, size), reference);
    expectSameAsOneThread(t, parallel(2, 3 * size, size), reference);
  }
}

INSTANTIATE_TEST_SUITE_P(ObjParallel, EveryCut, testing::Range(std::size_t(0), smallTexts().size()));

TEST(ObjParallel, ErrorsNameTheFirstFailingStatement) {
  for (const Faulty& f : faultyTexts()) {
    SCOPED_TRACE(f.name);
    const Import reference = importText(f.obj, &kMtl, oneThreadReader());
    EXPECT_EQ(reference.result.error, f.error);
    for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(40), std::size_t(1) << 20}) {
      const Import r = importText(f.obj, &kMtl, parallel(4, 2 * chunk, chunk));
      EXPECT_FALSE(r.result.ok);
      EXPECT_EQ(r.result.error, f.error);
      EXPECT_TRUE(r.mesh.vert.empty());
    }
  }
}

// Texts of the reader's other tests and of the fuzzer's corpus, files exported elsewhere.
TEST(ObjParallel, CorpusReadsAsOneThread) {
  std::vector<Text> texts;
  auto add = [&](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // The fuzzer's inputs hold the OBJ text, a NUL, and the library text.
    if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));
    texts.push_back({p.string(), text});
  };
  for (const auto& entry : fs::directory_iterator(fs::path(DAVEDUDO_SOURCE_DIR) / "fuzz" / "corpus_obj"))
    add(entry.path());
  add(fs::path(DAVEDUDO_SOURCE_DIR) / "samples" / "building" / "building.obj");
  const fs::path corpus = "/usr/share/assimp/models/OBJ";
  if (fs::is_directory(corpus))
    for (const auto& entry : fs::directory_iterator(corpus))
      if (entry.path().extension() == ".obj") add(entry.path());
  ASSERT_GE(texts.size(), 6u);
  for (const Text& t : texts) {
    const Import reference = importText(t.obj, &kMtl, oneThreadReader());
    for (const ObjReadOptions& options : {parallel(1), parallel(4), parallel(3, 64, 16), parallel(2, 1000, 1)})
      expectSameAsOneThread(t, options, reference);
  }
}

// A model of the size and forms exporters write, with everything mixed in at random places.
std::string generatedModel(unsigned seed, int vertices) {
  std::mt19937 rng(seed);
  std::ostringstream out;
  out.precision(9);
  out << "mtllib m.mtl\n";
  const char* materials[] = {"plain", "stone", "wood", "two words"};
  int v = 0, vt = 0, vn = 0;
  while (v < vertices) {
    // A batch of elements, then faces over them and over earlier ones.
    const int batch = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < batch; ++i) {
      out << "v " << (rng() % 100000) * 0.001 << ' ' << -static_cast<double>(rng() % 1000) / 7 << ' '
          << static_cast<int>(rng() % 50);
      if (rng() % 10 == 0) out << ' ' << (rng() % 2) << " 0.5 " << (rng() % 256);
      out << (rng() % 5 == 0 ? "\r\n" : "\n");
      out << "vt " << (rng() % 1000) / 999.0 << ' ' << (rng() % 1000) / 999.0 << '\n';
      out << "vn 0 " << (rng() % 3) << " 1\n";
    }
    v += batch;
    vt += batch;
    vn += batch;
    if (rng() % 7 == 0) out << "usemtl " << materials[rng() % 4] << '\n';
    if (rng() % 50 == 0) out << "g group" << (rng() % 9) << "\n# comment\n\n";
    const int faces = static_cast<int>(rng() % 60);
    for (int f = 0; f < faces && v >= 5; ++f) {
      const int corners = 3 + static_cast<int>(rng() % 3 == 0 ? rng() % 3 : 0);
      // Distinct vertices, some relative, with vt and vn in various forms.
      std::vector<int> picked;
      while (static_cast<int>(picked.size()) < corners) {
        const int c = 1 + static_cast<int>(rng() % v);
        bool fresh = true;
        for (int p : picked) fresh = fresh && p != c;
        if (fresh) picked.push_back(c);
      }
      out << 'f';
      const int form = static_cast<int>(rng() % 5);
      for (int c : picked) {
        if (rng() % 97 == 0) out << " \\\n";  // the face goes on in the next line
        const bool relative = rng() % 4 == 0;
        const int index = relative ? c - v - 1 : c;
        const int t = relative ? (1 + static_cast<int>(rng() % vt)) - vt - 1 : 1 + static_cast<int>(rng() % vt);
        const int n = 1 + static_cast<int>(rng() % vn);
        out << ' ' << index;
        if (form == 1) out << '/' << t;
        if (form == 2) out << "//" << n;
        if (form >= 3) out << '/' << t << '/' << n;
      }
      out << '\n';
      if (rng() % 97 == 0) out << "l " << picked[0] << ' ' << picked[1] << '\n';
    }
  }
  out << "f 1 2 3\n";
  return out.str();
}

TEST(ObjParallel, GeneratedModelsReadAsOneThread) {
  for (unsigned seed : {1u, 2u}) {
    const Text t{"generated model", generatedModel(seed, 40000)};
    const Import reference = importText(t.obj, &kMtl, oneThreadReader());
    ASSERT_TRUE(reference.result.ok) << reference.result.error;
    ASSERT_GT(reference.mesh.face.size(), 30000u);
    for (const ObjReadOptions& options :
         {parallel(1), parallel(2), parallel(8), parallel(4, 64 << 10, 4 << 10), parallel(3, 5000, 333)})
      expectSameAsOneThread(t, options, reference);
  }
}

fs::path freshDir(const std::string& name) { return testfiles::freshDir("obj_parallel", name); }

void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

Import importFile(const fs::path& obj, const ObjReadOptions& options) {
  Import r;
  r.result = QUVA::importObj(obj.string(), r.mesh, r.materials, options);
  return r;
}

// Files are read window by window at offsets; libraries are opened as written and next to the
// model, each once, and the library of the model's own name stands in for a missing "mtllib".
TEST(ObjParallel, FilesReadAsOneThread) {
  const fs::path dir = freshDir("files");
  writeText(dir / "m.mtl", kMtl);
  writeText(dir / "other.mtl", "newmtl glass\nKd 0 0 1\nmap_Kd glass.png\n");
  writeText(dir / "sibling.mtl", kMtl);
  struct Case {
    const char* file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"rich.obj", kRich},
      {"two_libraries.obj", "mtllib m.mtl\n" + generatedModel(3, 3000) + "mtllib other.mtl\nusemtl glass\nf 1/1 2/2 3/3\n"},
      {"sibling.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nusemtl wood\nf 1/1 2/1 3/1\n"},
      {"missing_library.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nmtllib none.mtl\n"},
      {"bad_face.obj", generatedModel(4, 3000) + "f 1 2 0\n" + generatedModel(5, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeText(dir / c.file, c.text);
    const Import reference = importFile(dir / c.file, oneThreadReader());
    for (const ObjReadOptions& options : {parallel(8), parallel(3, 100, 10), parallel(4, 64 << 10, 4 << 10)}) {
      const std::string diff = difference(reference, importFile(dir / c.file, options));
      EXPECT_TRUE(diff.empty()) << "windows of " << options.windowBytes << ": " << diff;
    }
  }
}

// Statements of 16 MiB or more (or nearly, with a byte order mark before them) are left to the
// one-thread reader, whose limit they meet; so is UTF-16 text.
TEST(ObjParallel, LongStatementsAndUtf16ReadAsOneThread) {
  const std::size_t max = QUVA::obj::kMaxStatement;
  const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  std::string manyLines = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 ";
  for (std::size_t i = 0; i < max / 2 + 10; ++i) manyLines += "\\\n";  // 16 MiB of nothing but line ends
  manyLines += "3\n";
  std::string wide = "\xFF\xFE";
  for (char c : triangle) wide += std::string(1, c) + '\0';
  const std::vector<Text> texts = {
      {"comment of 16 MiB - 1", triangle + "#" + std::string(max - 2, 'x') + "\n" + triangle},
      {"comment of 16 MiB", triangle + "#" + std::string(max - 1, 'x') + "\n" + triangle},
      {"comment of 16 MiB - 1 after a byte order mark", "\xEF\xBB\xBF#" + std::string(max - 2, 'x') + "\n" + triangle},
      {"comment of 16 MiB - 4 after a byte order mark", "\xEF\xBB\xBF#" + std::string(max - 5, 'x') + "\n" + triangle},
      {"comment of 16 MiB - 3, no final line end", triangle + "#" + std::string(max - 4, 'x')},
      {"joined statement of 16 MiB + 1", triangle + "# \\\n" + std::string(max - 1, 'y') + "\n"},
      {"16 MiB of continuation lines", manyLines},
      {"UTF-16", wide},
  };
  for (const Text& t : texts) {
    const Import reference = importText(t.obj, &kMtl, oneThreadReader());
    expectSameAsOneThread(t, parallel(4), reference);
    expectSameAsOneThread(t, parallel(2, 1 << 20, 1 << 16), reference);
  }
}

}  // namespace
