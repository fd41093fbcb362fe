// Loads a generated textured grid OBJ (about 2 million triangles with vt and vn) with the one-thread
// reader and with the parallel reader on 1 and on 8 threads, each in a process of its own, and
// prints the parse throughput, the CPU time and the peak memory against the size of the loaded mesh.
// On a shared machine take the fastest of several runs (-r). -t lists the thread counts to run, 0
// standing for the one-thread reader (default 0,1,8).
// Usage: bench_obj_load [-r runs] [-t 0,1,8] [cells per side, default 1000] [keep]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "driver/HugePageHeap.h"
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

double rssMb() {
  long pages = 0, resident = 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen("/proc/self/statm", "r"));
  if (!f || std::fscanf(f.get(), "%ld %ld", &pages, &resident) != 2) return 0.0;
  return resident * (sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0));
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

struct Figures {
  double wall = 0, user = 0, sys = 0, meshMb = 0, peakMb = 0, beforeMb = 0;
  std::size_t vertices = 0, faces = 0;
  bool ok = false;
};

// One load in this process.
Figures loadOnce(const std::string& obj, const QUVA::ObjReadOptions& options) {
  Figures fig;
  fig.beforeMb = rssMb();
  MyMesh mesh;
  std::vector<QUVA::ObjMaterial> materials;
  const double user0 = cpuSeconds(true), sys0 = cpuSeconds(false);
  const auto t0 = std::chrono::steady_clock::now();
  const QUVA::ObjImportResult r = QUVA::importObj(obj, mesh, materials, options);
  fig.wall = bench::seconds(t0);
  fig.user = cpuSeconds(true) - user0;
  fig.sys = cpuSeconds(false) - sys0;
  fig.peakMb = bench::peakRssKiB() / 1024.0;
  fig.ok = r.ok;
  if (!r.ok) std::fprintf(stderr, "load failed: %s\n", r.error.c_str());
  fig.meshMb = mesh.memoryBytes() / (1024.0 * 1024.0);
  fig.vertices = mesh.vert.size();
  fig.faces = mesh.face.size();
  return fig;
}

// A load in a child process, so that each one's peak memory is its own.
Figures loadInChild(const std::string& obj, const QUVA::ObjReadOptions& options) {
  int pipeFd[2];
  Figures fig;
  if (pipe(pipeFd) != 0) return fig;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFd[0]);
    const Figures got = loadOnce(obj, options);
    const ssize_t w = write(pipeFd[1], &got, sizeof got);
    _exit(w == static_cast<ssize_t>(sizeof got) ? 0 : 1);
  }
  close(pipeFd[1]);
  if (pid > 0 && read(pipeFd[0], &fig, sizeof fig) != static_cast<ssize_t>(sizeof fig)) fig.ok = false;
  close(pipeFd[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
    QUVA::restartWithHugePageHeap(argv, environ);  // the heap as the program has it
  int runs = 1;
  std::vector<unsigned> threads = {0, 1, 8};
  std::vector<const char*> rest;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      threads.clear();
      for (const char* p = argv[++i]; *p;) {
        threads.push_back(static_cast<unsigned>(std::strtoul(p, const_cast<char**>(&p), 10)));
        if (*p == ',') ++p;
        else if (*p) break;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  const int n = !rest.empty() ? std::atoi(rest[0]) : 1000;
  const bool keep = rest.size() > 1;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bench_obj_load_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string obj = (dir / "grid.obj").string();
  if (!writeGrid(obj, (dir / "grid.mtl").string(), n)) {
    std::fprintf(stderr, "cannot write %s\n", obj.c_str());
    return 1;
  }
  const double fileMb = fs::file_size(obj) / (1024.0 * 1024.0);
  std::printf("file            %.1f MB (%s)\n", fileMb, obj.c_str());

  struct Variant {
    std::string name;
    QUVA::ObjReadOptions options;
  };
  std::vector<Variant> variants;
  for (unsigned t : threads) {
    if (t == 0) {
      QUVA::ObjReadOptions reference;
      reference.statementByStatement = true;
      variants.push_back({"one-thread reader", reference});
      continue;
    }
    QUVA::ObjReadOptions parallel;
    parallel.threads = t;
    variants.push_back({"parallel, " + std::to_string(t) + " thread" + (t == 1 ? "" : "s"), parallel});
  }
  bool first = true;
  for (const Variant& v : variants) {
    // The fastest of `runs` loads; its CPU and memory figures go with it.
    Figures best;
    for (int r = 0; r < runs; ++r) {
      const Figures fig = loadInChild(obj, v.options);
      if (!fig.ok) return 1;
      if (r == 0 || fig.wall < best.wall) best = fig;
    }
    if (first) {
      std::printf("mesh            %zu vertices, %zu triangles, %.1f MB\n", best.vertices, best.faces, best.meshMb);
      first = false;
    }
    std::printf("%-22s %7.3f s wall  %7.1f MB/s  %5.2f M triangles/s  cpu %.3f s user %.3f s system  "
                "peak RSS %.1f MB (+%.1f MB = %.2f x mesh)\n",
                v.name.c_str(), best.wall, fileMb / best.wall, best.faces / best.wall / 1e6, best.user, best.sys,
                best.peakMb, best.peakMb - best.beforeMb, (best.peakMb - best.beforeMb) / best.meshMb);
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
