// OBJ and MTL files as the file system hands them out: FIFOs and devices named as a model or a
// library, a library named again and again, statements without end.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "input/MyMesh.h"
#include "input/ObjImporter.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;
using QUVA::ObjImportResult;
using QUVA::ObjMaterial;

fs::path freshDir(const std::string& name) { return testfiles::freshDir("obj_files", name); }

void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct Imported {
  ObjImportResult result;
  MyMesh mesh;
  std::vector<ObjMaterial> materials;
};

// Imports on a helper thread. A reader stuck on a FIFO is freed by opening the FIFO's other end, so
// a regression fails the test instead of hanging it.
ObjImportResult importWithin(const fs::path& obj, const std::vector<fs::path>& fifos, bool& finished) {
  auto job = std::async(std::launch::async, [obj] {
    Imported r;
    r.result = QUVA::importObj(obj.string(), r.mesh, r.materials);
    return r.result;
  });
  finished = job.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished)
    for (const fs::path& f : fifos) ::close(::open(f.c_str(), O_WRONLY | O_NONBLOCK));
  return job.get();
}

const char* kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
const char* kCorners = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\n";

TEST(ObjFiles, OnlyRegularFilesAreRead) {
  const fs::path dir = freshDir("fifo");
  ASSERT_EQ(::mkfifo((dir / "model.obj").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.mtl").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.mtl");
  struct Case {
    const char* name;
    fs::path obj;          // the model file
    std::string objText;   // written to it unless it is the FIFO
    std::string reason;    // expected in the failure
  };
  const std::vector<Case> cases = {
      {"model file is a FIFO", dir / "model.obj", "", "cannot open the model file: not a regular file"},
      {"library is a FIFO", dir / "a.obj", "mtllib pipe.mtl\n" + std::string(kTriangle),
       "line 1: material library pipe.mtl cannot be opened: not a regular file"},
      {"library is /dev/zero", dir / "b.obj", "mtllib /dev/zero\n" + std::string(kTriangle),
       "material library /dev/zero cannot be opened: not a regular file"},
      {"library is a folder", dir / "c.obj", std::string(kTriangle) + "mtllib folder.mtl\n",
       "line 5: material library folder.mtl cannot be opened: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.objText.empty()) writeText(c.obj, c.objText);
    bool finished = false;
    const ObjImportResult r = importWithin(c.obj, {dir / "model.obj", dir / "pipe.mtl"}, finished);
    EXPECT_TRUE(finished) << "the import waited on a FIFO";
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
  }
}

// Opens of `file` seen by inotify while `work` runs.
template <class Work>
int opensDuring(const fs::path& file, Work work) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  // Closes in between keep the queue from merging repeated opens into one event.
  ::inotify_add_watch(fd, file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
  work();
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) ++opens;
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return opens;
}

// A library named again reads as if it were read again: the same materials come back in force,
// and its file is opened once.
TEST(ObjFiles, EachLibraryIsReadOncePerModel) {
  const fs::path dir = freshDir("repeat");
  writeText(dir / "a.mtl", "newmtl red\nKd 1 0 0\nmap_Kd red.png\nnewmtl green\nKd 0 1 0\nmap_Kd green.png\n");
  writeText(dir / "b.mtl", "newmtl blue\nKd 0 0 1\nmap_Kd blue.png\n");
  std::string repeated = kCorners;
  for (int i = 0; i < 1000; ++i) repeated += "mtllib a.mtl\n";
  repeated += "usemtl green\nf 1/1 2/1 3/1\n";
  writeText(dir / "repeated.obj", repeated);
  // a, then b, then a again: a's materials are in force once more, and the slot of the first
  // material after "mtllib" is a's.
  writeText(dir / "alternating.obj", std::string(kCorners) + "mtllib a.mtl\nusemtl green\nf 1/1 2/1 3/1\n" +
                                         "mtllib b.mtl\nusemtl blue\nf 1/1 2/1 3/1\nmtllib a.mtl\nf 1/1 2/1 3/1\n" +
                                         "usemtl green\nf 1/1 2/1 3/1\n");
  writeText(dir / "back.obj", std::string(kCorners) + "mtllib a.mtl\nmtllib b.mtl\nmtllib a.mtl\nusemtl blue\n");

  Imported r;
  const int opens = opensDuring(dir / "a.mtl", [&] {
    r.result = QUVA::importObj((dir / "repeated.obj").string(), r.mesh, r.materials);
  });
  ASSERT_TRUE(r.result.ok) << r.result.error;
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(r.mesh.face.size(), 1u);
  EXPECT_EQ(r.mesh.face[0].texIndex, 1);
  EXPECT_EQ(r.mesh.textures, (std::vector<std::string>{"red.png", "green.png"}));

  Imported alt;
  const int opensA = opensDuring(dir / "a.mtl", [&] {
    alt.result = QUVA::importObj((dir / "alternating.obj").string(), alt.mesh, alt.materials);
  });
  ASSERT_TRUE(alt.result.ok) << alt.result.error;
  EXPECT_EQ(opensA, 1);
  std::vector<int> slots;
  for (const MyFace& f : alt.mesh.face) slots.push_back(f.texIndex);
  EXPECT_EQ(slots, (std::vector<int>{1, 2, 0, 1}));
  EXPECT_EQ(alt.mesh.textures, (std::vector<std::string>{"red.png", "green.png", "blue.png"}));
  ASSERT_EQ(alt.materials.size(), 2u);  // the library in force at the end: a
  EXPECT_EQ(alt.materials[0].name, "red");
  EXPECT_EQ(alt.materials[1].name, "green");

  Imported back;
  back.result = QUVA::importObj((dir / "back.obj").string(), back.mesh, back.materials);
  EXPECT_FALSE(back.result.ok);
  EXPECT_NE(back.result.error.find("line 8: usemtl names an undefined material: blue"), std::string::npos)
      << back.result.error;
}

// Resident memory of this process now, in KB.
long residentKb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Peak resident memory, in KB, of a child process that imports `obj`; its exit code says whether
// the import failed with `reason`.
long peakOfImport(const fs::path& obj, const std::string& reason, int& exitCode) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    MyMesh mesh;
    std::vector<ObjMaterial> materials;
    const ObjImportResult r = QUVA::importObj(obj.string(), mesh, materials);
    ::_exit(!r.ok && r.error.find(reason) != std::string::npos ? 0 : 1);
  }
  int status = 0;
  struct rusage usage = {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return usage.ru_maxrss;
}

// A statement is capped like a property-file line: a 40 MB "v" line, or one joined from many
// continued lines, fails at once instead of holding its text and a record per number.
TEST(ObjFiles, EndlessStatementFailsWithinBoundedMemory) {
  const fs::path dir = freshDir("long");
  std::string numbers;
  numbers.reserve(40u << 20);
  while (numbers.size() < (40u << 20)) numbers += "1 ";
  writeText(dir / "one_line.obj", "v 0 0 0\nv " + numbers + "\n");
  std::string continued = "v 0 0 0\nv 1 0 0\nv ";
  for (size_t i = 0; i < 20; ++i) continued += numbers.substr(0, 1u << 20) + "\\\n";
  writeText(dir / "continued.obj", continued + "1\n");
  struct Case {
    const char* file;
    const char* reason;
  };
  for (const Case& c : {Case{"one_line.obj", "line 2: statement longer than 16 MiB"},
                        Case{"continued.obj", "line 3: statement longer than 16 MiB"}}) {
    SCOPED_TRACE(c.file);
    int exitCode = -1;
    const long peakKb = peakOfImport(dir / c.file, c.reason, exitCode);
    EXPECT_EQ(exitCode, 0) << "the import did not fail with: " << c.reason;
    // What the child shares with this process, the reader's 16 MiB buffer and little else.
    EXPECT_LT(peakKb, residentKb() + 64 * 1024);
  }
}

TEST(ObjFiles, Utf16TextIsNamedAsSuch) {
  const fs::path dir = freshDir("utf16");
  std::string text = "\xFF\xFE";
  for (char c : std::string(kTriangle)) text += std::string(1, c) + '\0';
  writeText(dir / "wide.obj", text);
  Imported r;
  r.result = QUVA::importObj((dir / "wide.obj").string(), r.mesh, r.materials);
  EXPECT_FALSE(r.result.ok);
  EXPECT_EQ(r.result.error, "UTF-16 text (OBJ and MTL files are read as UTF-8)");
}

}  // namespace
