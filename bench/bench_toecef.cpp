// Throughput of AssimpInput::toEcef in both forms (ENU frame, GDAL transformation), 1 and 8 threads.
// For the transformation form it also times the alternative, one shared transformation behind a mutex
// around Transform, on the same points.
// Usage: bench_toecef [points]   (default 2000000; the ENU form converts 5x as many)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <ogr_spatialref.h>

#include "driver/HugePageHeap.h"
#include "input/AssimpInput.h"
#include "input/GeoHelpers.h"

namespace {

using QUVA::AssimpInput;
using Clock = std::chrono::steady_clock;

// Model points of a 60 km x 60 km site with heights.
std::vector<osg::Vec3d> makePoints(std::size_t count) {
  std::vector<osg::Vec3d> points;
  points.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i);
    points.emplace_back(-30000.0 + std::fmod(t * 7.31, 60000.0), -30000.0 + std::fmod(t * 3.17, 60000.0),
                        std::fmod(t * 0.37, 200.0));
  }
  return points;
}

long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs convert(point) over all points split across `threads` threads; prints and returns points/s.
template <typename Convert>
double run(const char* label, const std::vector<osg::Vec3d>& points, int threads, Convert convert) {
  std::vector<double> sink(threads, 0.0);
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  const std::size_t chunk = points.size() / threads;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      double acc = 0.0;
      const std::size_t end = (t + 1 == threads) ? points.size() : (t + 1) * chunk;
      for (std::size_t i = t * chunk; i < end; ++i) acc += convert(t, points[i]).x();
      sink[t] = acc;
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = points.size() / seconds;
  double check = 0.0;
  for (double s : sink) check += s;
  std::printf("%-44s threads=%d points=%zu wall=%.3f s  %.3g points/s  peakRSS=%ld KB  (checksum %.6g)\n",
              label, threads, points.size(), seconds, rate, peakRssKb(), check);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
    QUVA::restartWithHugePageHeap(argv, environ);  // the heap as the program has it
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;

  // ENU form: pure arithmetic.
  {
    AssimpInput input;
    input.initSrs({{"srs", "ENU:30,120"}, {"srsorigin", "10,20,0"}});
    const auto points = makePoints(count * 5);
    for (int threads : {1, 8})
      run("toEcef ENU", points, threads, [&](int, const osg::Vec3d& p) { return input.toEcef(p); });
  }

  // Transformation form: EPSG:4547 with the origin at a site near 114E 30.6N.
  AssimpInput input;
  input.initSrs({{"srs", "EPSG:4547"}, {"srsorigin", "500000,3380000,0"}});
  const auto points = makePoints(count);
  for (int threads : {1, 8})
    run("toEcef EPSG:4547 (own copy per thread)", points, threads,
        [&](int, const osg::Vec3d& p) { return input.toEcef(p); });

  // The alternative: one transformation shared under a mutex around Transform.
  std::mutex transformMutex;
  auto locked = [&](int, const osg::Vec3d& p) {
    double x = p.x() + input.srsorigin.x(), y = p.y() + input.srsorigin.y(), z = p.z() + input.srsorigin.z();
    {
      std::lock_guard<std::mutex> lock(transformMutex);
      input.transformation->Transform(1, &x, &y, nullptr);
    }
    return QUVA::cartographicToCartesian(x * QUVA::kPi / 180.0, y * QUVA::kPi / 180.0, z);
  };
  for (int threads : {1, 8}) run("mutex around one Transform (alternative)", points, threads, locked);

  return 0;
}
