// Spatial references of an input: the "ENU:" frame, EPSG codes and WKT through GDAL, the origin
// offset, the height plan, failures with their log messages, and concurrent conversion.
// Reference ECEF points come from PROJ 9.1 (Debian proj-bin), e.g.
//   printf "3382000 501000\n" | cs2cs -f %.12f EPSG:4547 EPSG:4326     (northing first)
//   printf "lon lat h\n" | cs2cs -f %.6f +proj=lonlat +datum=WGS84 +to +proj=cart +datum=WGS84
//   printf "E N h\n" | cs2cs -f %.6f +proj=utm +zone=50 +datum=WGS84 +to +proj=cart +datum=WGS84

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ogr_spatialref.h>

#include "log_capture.h"
#include "driver/StringUtils.h"
#include "input/AssimpInput.h"
#include "input/GeoHelpers.h"

#if defined(__SANITIZE_THREAD__)
// GDAL takes two of its own mutexes in both orders on one thread while reporting a refused reference
// (CPLError inside the OSR readers); that is GDAL's business, not a race in our code.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgdal.so\n"; }
#endif

namespace QUVA {
namespace {

using inputtest::LogCapture;
using nlohmann::json;
constexpr double kMm = 1e-3;

void expectNear(const osg::Vec3d& got, const osg::Vec3d& want, double tolerance) {
  EXPECT_NEAR(got.x(), want.x(), tolerance);
  EXPECT_NEAR(got.y(), want.y(), tolerance);
  EXPECT_NEAR(got.z(), want.z(), tolerance);
}

bool sameBits(const osg::Vec3d& a, const osg::Vec3d& b) {
  return std::memcmp(a.ptr(), b.ptr(), sizeof(double) * 3) == 0;
}

const char* const kEsriUtm50N =
    "PROJCS[\"WGS_1984_UTM_Zone_50N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",117.0],PARAMETER[\"Scale_Factor\",0.9996],"
    "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]";

TEST(GeoSrs, DefaultIsEnuFrameAtBeijing) {
  AssimpInput input;
  ASSERT_TRUE(input.initSrs(json::object()));
  EXPECT_EQ(input.srs, "ENU:39.90691,116.39123");
  EXPECT_TRUE(input.isEnu);
  EXPECT_FALSE(input.transformation);
  EXPECT_TRUE(input.geotransPlan);

  const osg::Vec3d origin = input.toEcef(osg::Vec3d(0, 0, 0));
  expectNear(origin, osg::Vec3d(-2177749.449403, 4388734.414485, 4070062.242924), kMm);

  // x points east, y north (geocentric frame), z up.
  const double lon = 116.39123 * kPi / 180.0;
  const osg::Vec3d east = input.toEcef(osg::Vec3d(1, 0, 0)) - origin;
  expectNear(east, osg::Vec3d(-std::sin(lon), std::cos(lon), 0), 1e-6);
  const osg::Vec3d up = input.toEcef(osg::Vec3d(0, 0, 1)) - origin;
  osg::Vec3d radial = origin;
  radial.normalize();
  expectNear(up, radial, 1e-6);
  const osg::Vec3d north = input.toEcef(osg::Vec3d(0, 1, 0)) - origin;
  expectNear(north, radial ^ east, 1e-6);
  EXPECT_GT(north.z(), 0.0);
}

TEST(GeoSrs, EnuTexts) {
  struct Case {
    const char* srs;
    bool ok;
    double lat, lon;     // of the frame's origin when ok
    const char* reason;  // the ERROR line after the srs error, when there is one
  };
  const Case cases[] = {
      {"ENU:30,120", true, 30, 120, ""},                  // first number is the latitude
      {"ENU:39.9,116.4,50", true, 39.9, 116.4, ""},       // reading stops at the second comma, height 0
      {"ENU:abc,def", true, 0, 0, ""},                    // atof reads 0
      {"ENU: 12.5 ,  -70.25xyz", true, 12.5, -70.25, ""},  // blanks skipped, trailing text ignored
      {"ENU:90,-180", true, 90, -180, ""},                // the ends of both ranges
      {"ENU:-90,180", true, -90, 180, ""},
      {"ENU:39.9", false, 0, 0, ""},                      // no comma
      {"ENU:nan,116", false, 0, 0, ""},
      {"ENU:30,NaN", false, 0, 0, ""},
      {"ENU:1000,2000", false, 0, 0, "ENU latitude 1000 outside -90..90"},  // projected coordinates
      {"ENU:116.39,39.90", false, 0, 0, "ENU latitude 116.39 outside -90..90"},  // longitude first
      {"ENU:-90.5,0", false, 0, 0, "ENU latitude -90.5 outside -90..90"},
      {"ENU:39.9,180.01", false, 0, 0, "ENU longitude 180.01 outside -180..180"},
      {"ENU:0,-200", false, 0, 0, "ENU longitude -200 outside -180..180"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.srs);
    LogCapture log;
    AssimpInput input;
    ASSERT_EQ(input.initSrs(json{{"srs", c.srs}}), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(input.isEnu);
      std::vector<std::string> want = {utf8ToAnsi("in_srs参数设置错误")};
      if (*c.reason) want.push_back(c.reason);
      EXPECT_EQ(log.at(google::GLOG_ERROR), want);
      continue;
    }
    const osg::Vec3d want = cartographicToCartesian(c.lon * kPi / 180.0, c.lat * kPi / 180.0, 0);
    EXPECT_TRUE(sameBits(input.toEcef(osg::Vec3d(0, 0, 0)), want));
  }
  // ENU:30,120 against PROJ.
  AssimpInput input;
  ASSERT_TRUE(input.initSrs(json{{"srs", "ENU:30,120"}}));
  expectNear(input.toEcef(osg::Vec3d(0, 0, 0)), osg::Vec3d(-2764128.319646, 4787610.688268, 3170373.735384),
             kMm);
}

TEST(GeoSrs, OriginIsAddedBeforeConversion) {
  struct Case {
    json origin;
    osg::Vec3d added;
    bool warns;
  };
  const Case cases[] = {
      {"500000,4000000,10", {500000, 4000000, 10}, false},
      {"1.5,2.5,3", {1.5, 2.5, 3}, false},
      {"1,,2,3", {1, 2, 3}, false},  // empty pieces dropped
      {"1,2", {0, 0, 0}, true},
      {"1,2,3,4", {0, 0, 0}, true},
      {"1,nan,3", {0, 0, 0}, true},
      {json::array({1, 2, 3}), {0, 0, 0}, false},  // not a string: ignored silently
  };
  AssimpInput reference;
  ASSERT_TRUE(reference.initSrs(json{{"srs", "ENU:30,120"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.dump());
    LogCapture log;
    AssimpInput input;
    ASSERT_TRUE(input.initSrs(json{{"srs", "ENU:30,120"}, {"srsorigin", c.origin}}));
    EXPECT_EQ(input.srsorigin, c.added);
    const auto warnings = log.at(google::GLOG_WARNING);
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], utf8ToAnsi("origin解析错误"));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    const osg::Vec3d p(7, -3, 2);
    EXPECT_TRUE(sameBits(input.toEcef(p), reference.toEcef(p + c.added)));
  }
}

// Numbers beyond the double range read as infinity; an input placed there would give tiles with
// infinite or NaN positions, so its configuration fails.
TEST(GeoSrs, InfiniteOriginOrEnuNumberFailsTheInput) {
  struct Case {
    json entry;
    const char* error;
  };
  const Case cases[] = {
      {{{"srs", "ENU:30,120"}, {"srsorigin", "1e400,0,0"}}, "origin解析错误"},
      {{{"srs", "ENU:30,120"}, {"srsorigin", "0,-inf,0"}}, "origin解析错误"},
      {{{"srs", "EPSG:4547"}, {"srsorigin", "500000,3380000,1e999"}}, "origin解析错误"},
      {{{"srs", "ENU:1e400,0"}}, "in_srs参数设置错误"},
      {{{"srs", "ENU:30,inf"}}, "in_srs参数设置错误"},
      {{{"srs", "ENU:-1e309,120"}}, "in_srs参数设置错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    LogCapture log;
    AssimpInput input;
    EXPECT_FALSE(input.initSrs(c.entry));
    const auto errors = log.at(google::GLOG_ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), utf8ToAnsi(c.error)), errors.end());
  }
  // The largest finite origin is still taken.
  AssimpInput input;
  EXPECT_TRUE(input.initSrs(json{{"srs", "ENU:90,0"}, {"srsorigin", "1e308,0,0"}}));
}

TEST(GeoSrs, Epsg4547WithinOneMillimetreOfProj) {
  // Model points plus the origin (500000, 3380000, 10) are CGCS2000 / 3-degree GK CM 114E easting,
  // northing and ellipsoidal height.
  struct Case {
    osg::Vec3d model;
    osg::Vec3d ecef;
  };
  const Case cases[] = {
      {{1000, 2000, 0}, {-2236769.794404, 5021408.615823, 3223822.553979}},
      {{28000.5, 6000, 40.5}, {-2260601.116890, 5008551.294971, 3227255.767694}},
      {{-24499.75, 40123.75, -10}, {-2205531.181505, 5013938.765263, 3256563.847216}},
  };
  for (const char* code : {"EPSG:4547", "epsg:4547", "Epsg:4547"}) {
    SCOPED_TRACE(code);
    AssimpInput input;
    ASSERT_TRUE(input.initSrs(json{{"srs", code}, {"srsorigin", "500000,3380000,10"}}));
    EXPECT_FALSE(input.isEnu);
    ASSERT_TRUE(input.transformation);
    for (const Case& c : cases) expectNear(input.toEcef(c.model), c.ecef, kMm);
  }
}

TEST(GeoSrs, EsriWktWithinOneMillimetreOfProj) {
  struct Case {
    osg::Vec3d model;
    osg::Vec3d ecef;
  };
  const Case cases[] = {
      {{440000.5, 4420000.25, 55}, {-2169946.401566, 4390969.982479, 4071892.246138}},
      {{500000, 4000000, 0}, {-2341021.870828, 4594514.117304, 3741170.912392}},
      {{612345.678, 3500000, -20}, {-2567353.217165, 4791179.162706, 3325528.959786}},
  };
  AssimpInput input;
  ASSERT_TRUE(input.initSrs(json{{"srs", kEsriUtm50N}}));
  ASSERT_TRUE(input.transformation);
  for (const Case& c : cases) expectNear(input.toEcef(c.model), c.ecef, kMm);
}

TEST(GeoSrs, OgcWktIsAccepted) {
  OGRSpatialReference ref;
  ref.importFromEPSG(32650);
  char* wkt = nullptr;
  ref.exportToWkt(&wkt);
  const std::string text = wkt;
  CPLFree(wkt);
  AssimpInput input;
  ASSERT_TRUE(input.initSrs(json{{"srs", text}}));
  expectNear(input.toEcef(osg::Vec3d(500000, 4000000, 0)),
             osg::Vec3d(-2341021.870828, 4594514.117304, 3741170.912392), kMm);
}

TEST(GeoSrs, GeotransPlanDecidesWhetherHeightIsTransformed) {
  // An ECEF model reference: with the height passed through the transformation the point comes back
  // where it was; without, the model's z is taken as the height above the ellipsoid.
  const osg::Vec3d ecef(-2177749.449403, 4388734.414485, 4070062.242924);  // 116.39123E 39.90691N, 0 m
  AssimpInput passed;
  ASSERT_TRUE(passed.initSrs(json{{"srs", "EPSG:4978"}, {"geotransPlan", false}}));
  EXPECT_FALSE(passed.geotransPlan);
  expectNear(passed.toEcef(ecef), ecef, kMm);

  AssimpInput kept;
  ASSERT_TRUE(kept.initSrs(json{{"srs", "EPSG:4547"}, {"geotransPlan", 0}}));  // not a bool: default
  EXPECT_TRUE(kept.geotransPlan);
  AssimpInput kept2;
  ASSERT_TRUE(kept2.initSrs(json{{"srs", "EPSG:4547"}, {"srsorigin", "0,0,25"}}));
  const osg::Vec3d ground = kept.toEcef(osg::Vec3d(501000, 3382000, 0));
  const osg::Vec3d high = kept2.toEcef(osg::Vec3d(501000, 3382000, 100));
  EXPECT_NEAR((high - ground).length(), 125.0, 1e-6);
}

TEST(GeoSrs, UnusableReferencesFailWithTheirMessages) {
  struct Case {
    const char* srs;
    std::vector<std::string> errors;
  };
  const std::string setError = "in_srs参数设置错误";
  const Case cases[] = {
      {"EPSG:999999", {std::string("OSRSetFromUserInput failed：") + "EPSG:999999", setError}},
      {"epsg:banana", {std::string("OSRSetFromUserInput failed：") + "epsg:banana", setError}},
      {"enu:39.9,116.4", {std::string("OSRImportFromWkt failed：") + "enu:39.9,116.4", setError}},
      {" ENU:39.9,116.4", {std::string("OSRImportFromWkt failed：") + " ENU:39.9,116.4", setError}},
      {"EPS", {std::string("OSRImportFromWkt failed：") + "EPS", setError}},
      {"PROJCS[\"broken\",", {std::string("OSRImportFromWkt failed：") + "PROJCS[\"broken\",", setError}},
      {"", {std::string("OSRImportFromWkt failed："), setError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.srs);
    LogCapture log;
    AssimpInput input;
    EXPECT_FALSE(input.initSrs(json{{"srs", c.srs}}));
    EXPECT_FALSE(input.transformation);
    const auto errors = log.at(google::GLOG_ERROR);
    ASSERT_EQ(errors.size(), c.errors.size());
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], utf8ToAnsi(c.errors[i]));
  }
}

TEST(GeoSrs, ImportSrsKeepsTextUnchangedForEpsgForms) {
  for (const char* text : {"EPSG:4547", "epsg:4547", "EpSg:4547"}) {
    SCOPED_TRACE(text);
    OGRSpatialReference ref;
    ASSERT_TRUE(importSrs(ref, text));
    EXPECT_STREQ(ref.GetAuthorityCode(nullptr), "4547");
  }
  OGRSpatialReference esri;
  ASSERT_TRUE(importSrs(esri, kEsriUtm50N));
  EXPECT_TRUE(esri.IsProjected());
}

TEST(GeoSrs, ParseOrigin) {
  osg::Vec3d origin(9, 9, 9);
  EXPECT_FALSE(parseOrigin("", origin));
  EXPECT_FALSE(parseOrigin(",,,", origin));
  EXPECT_FALSE(parseOrigin("1,2,inf,4", origin));
  EXPECT_EQ(origin, osg::Vec3d(9, 9, 9));
  EXPECT_TRUE(parseOrigin(",1e3, -2 ,x", origin));  // atof: "x" reads 0
  EXPECT_EQ(origin, osg::Vec3d(1000, -2, 0));
}

TEST(GeoSrs, ConcurrentTransformationMatchesSequentialBitForBit) {
  AssimpInput input;
  ASSERT_TRUE(input.initSrs(json{{"srs", "EPSG:4547"}, {"srsorigin", "500000,3380000,0"},
                                 {"geotransPlan", false}}));
  std::vector<osg::Vec3d> points;
  for (int i = 0; i < 4000; ++i)
    points.emplace_back(-30000.0 + 15.25 * i, 40000.0 - 9.5 * i, 0.125 * (i % 97));
  std::vector<osg::Vec3d> sequential;
  for (const auto& p : points) sequential.push_back(input.toEcef(p));

  constexpr int kThreads = 8;
  std::vector<std::vector<osg::Vec3d>> results(kThreads, std::vector<osg::Vec3d>(points.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the points from a different start so that calls interleave.
      for (size_t k = 0; k < points.size(); ++k) {
        const size_t i = (k + t * 500) % points.size();
        results[t][i] = input.toEcef(points[i]);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    size_t mismatches = 0;
    for (size_t i = 0; i < points.size(); ++i)
      if (!sameBits(results[t][i], sequential[i])) ++mismatches;
    EXPECT_EQ(mismatches, 0u) << "thread " << t;
  }
}

TEST(GeoSrs, ThreadsSwitchingInputsAndShortLivedThreadsKeepTheirResults) {
  // Two inputs with different references used alternately by the same threads, by waves of threads
  // that each live for a few points, and by an input made after another one was destroyed.
  auto makeInput = [](const char* srs, const char* origin) {
    auto input = std::make_unique<AssimpInput>();
    EXPECT_TRUE(input->initSrs(json{{"srs", srs}, {"srsorigin", origin}}));
    return input;
  };
  auto gk = makeInput("EPSG:4547", "500000,3380000,0");
  auto utm = makeInput(kEsriUtm50N, "440000,4420000,0");
  const osg::Vec3d p(1234.5, -678.25, 12);
  const osg::Vec3d wantGk = gk->toEcef(p);
  const osg::Vec3d wantUtm = utm->toEcef(p);
  ASSERT_GT((wantGk - wantUtm).length(), 1000.0);

  std::atomic<int> mismatches{0};
  for (int wave = 0; wave < 20; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 5; ++k) {
          if (!sameBits(gk->toEcef(p), wantGk)) ++mismatches;
          if (!sameBits(utm->toEcef(p), wantUtm)) ++mismatches;
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(mismatches.load(), 0);

  gk.reset();  // this thread still remembers a copy of the destroyed input's transformation
  auto again = makeInput("EPSG:4547", "500000,3380000,0");
  EXPECT_TRUE(sameBits(again->toEcef(p), wantGk));
  EXPECT_TRUE(sameBits(utm->toEcef(p), wantUtm));
}

}  // namespace
}  // namespace QUVA
