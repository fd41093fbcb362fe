// Loads a generated textured grid OBJ (about 2 million triangles with vt and vn) and prints the
// parse throughput and the peak memory against the size of the loaded mesh.
// Usage: bench_obj_load [cells per side, default 1000] [keep]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "input/MyMesh.h"
#include "input/ObjImporter.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

double cpuSeconds(bool user) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const timeval& t = user ? ru.ru_utime : ru.ru_stime;
  return t.tv_sec + t.tv_usec * 1e-6;
}

double peakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;  // kilobytes on Linux
}

// A (n+1) x (n+1) vertex grid with one vt and vn per vertex, two triangles per cell.
bool writeGrid(const std::string& objPath, const std::string& mtlPath, int n) {
  std::unique_ptr<std::FILE, FileCloser> mtl(std::fopen(mtlPath.c_str(), "wb"));
  if (!mtl) return false;
  std::fprintf(mtl.get(), "newmtl grid\nKa 0.2 0.2 0.2\nKd 0.8 0.8 0.8\nmap_Kd grid.jpg\n");
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(objPath.c_str(), "wb"));
  if (!f) return false;
  std::vector<char> buf(1 << 20);
  std::setvbuf(f.get(), buf.data(), _IOFBF, buf.size());
  std::fprintf(f.get(), "mtllib grid.mtl\no grid\n");
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x)
      std::fprintf(f.get(), "v %.6f %.6f %.6f\n", x * 0.25, y * 0.25, 0.01 * ((x * 7 + y * 3) % 11));
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) std::fprintf(f.get(), "vt %.6f %.6f\n", double(x) / n, double(y) / n);
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) std::fprintf(f.get(), "vn 0.000000 0.000000 1.000000\n");
  std::fprintf(f.get(), "usemtl grid\n");
  const int row = n + 1;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const int a = y * row + x + 1, b = a + 1, c = a + row, d = c + 1;
      std::fprintf(f.get(), "f %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, b, b, b, d, d, d);
      std::fprintf(f.get(), "f %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, d, d, d, c, c, c);
    }
  }
  return std::fflush(f.get()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const bool keep = argc > 2;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bench_obj_load_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string obj = (dir / "grid.obj").string();
  if (!writeGrid(obj, (dir / "grid.mtl").string(), n)) {
    std::fprintf(stderr, "cannot write %s\n", obj.c_str());
    return 1;
  }
  const double fileMb = fs::file_size(obj) / (1024.0 * 1024.0);
  const double rssBefore = peakRssMb();

  MyMesh mesh;
  std::vector<QUVA::ObjMaterial> materials;
  const double user0 = cpuSeconds(true), sys0 = cpuSeconds(false);
  const auto t0 = std::chrono::steady_clock::now();
  const QUVA::ObjImportResult r = QUVA::importObj(obj, mesh, materials);
  const auto t1 = std::chrono::steady_clock::now();
  const double sec = std::chrono::duration<double>(t1 - t0).count();
  if (!r.ok) {
    std::fprintf(stderr, "load failed: %s\n", r.error.c_str());
    return 1;
  }
  const double meshMb = mesh.memoryBytes() / (1024.0 * 1024.0);
  const double peak = peakRssMb();
  std::printf("file            %.1f MB (%s)\n", fileMb, obj.c_str());
  std::printf("mesh            %zu vertices, %zu triangles, %zu textures\n", mesh.vert.size(), mesh.face.size(),
              mesh.textures.size());
  std::printf("load time       %.3f s\n", sec);
  std::printf("cpu             %.3f s user, %.3f s system (mostly zeroing fresh pages)\n",
              cpuSeconds(true) - user0, cpuSeconds(false) - sys0);
  std::printf("throughput      %.1f MB/s, %.2f M triangles/s\n", fileMb / sec, mesh.face.size() / sec / 1e6);
  std::printf("mesh memory     %.1f MB\n", meshMb);
  std::printf("peak RSS        %.1f MB (before load %.1f MB); growth / mesh = %.2f\n", peak, rssBefore,
              (peak - rssBefore) / meshMb);
  if (!keep) fs::remove_all(dir);
  return 0;
}
