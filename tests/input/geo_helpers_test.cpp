// WGS 84 placement, ENU frames, box mapping and the 3D Tiles JSON forms of matrices and boxes.
// Reference ECEF points come from PROJ 9.1 (Debian proj-bin):
//   cs2cs -f %.6f +proj=lonlat +datum=WGS84 +to +proj=cart +datum=WGS84

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "input/GeoHelpers.h"

namespace QUVA {
namespace {

// Tolerance of one millimetre, in metres.
constexpr double kMm = 1e-3;

// Converts degrees to the radians that cartographicToCartesian expects, in the order longitude,
// latitude, height.
osg::Vec3d ecefOfDegrees(double lon, double lat, double h) {
  return cartographicToCartesian(lon * kPi / 180.0, lat * kPi / 180.0, h);
}

TEST(GeoHelpers, CartographicToCartesianMatchesProj) {
  struct Case {
    double lon, lat, h;
    osg::Vec3d ecef;
  };
  // The cases cover the equator, the pole, negative and large heights, and a point near the south
  // pole close to the antimeridian.
  const Case cases[] = {
      {0, 0, 0, {6378137.000000, 0.000000, 0.000000}},
      {0, 90, 0, {0.000000, 0.000000, 6356752.314245}},
      {-73.985656, 40.748433, 443.2, {1335031.207121, -4651411.861330, 4141588.089747}},
      {151.215297, -33.856784, -12.5, {-4646960.272483, 2553072.641215, -3533258.689721}},
      {-179.5, -89.9, 8848, {-11184.408952, -97.604858, -6365590.553633}},
      {45, 0, 400000, {4792866.636511, 4792866.636511, 0.000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lon << "," << c.lat << "," << c.h);
    const osg::Vec3d p = ecefOfDegrees(c.lon, c.lat, c.h);
    EXPECT_NEAR(p.x(), c.ecef.x(), kMm);
    EXPECT_NEAR(p.y(), c.ecef.y(), kMm);
    EXPECT_NEAR(p.z(), c.ecef.z(), kMm);
  }
}

TEST(GeoHelpers, PoleAndEquatorExact) {
  const osg::Vec3d equator = cartographicToCartesian(0, 0, 0);
  EXPECT_DOUBLE_EQ(equator.x(), 6378137.0);
  EXPECT_EQ(equator.y(), 0.0);
  EXPECT_EQ(equator.z(), 0.0);
  // At the pole, z must equal the square root of kWgs84RadiusSquaredB.
  const osg::Vec3d pole = cartographicToCartesian(0, kPi / 2, 0);
  EXPECT_NEAR(pole.x(), 0.0, 1e-6);
  EXPECT_NEAR(pole.z(), std::sqrt(kWgs84RadiusSquaredB), 1e-6);
}

TEST(GeoHelpers, HeightMovesAlongGeodeticNormal) {
  const double lon = 0.3, lat = 0.7;  // radians
  const osg::Vec3d ground = cartographicToCartesian(lon, lat, 0);
  const osg::Vec3d raised = cartographicToCartesian(lon, lat, 1000);
  // Geodetic normal (cos lat cos lon, cos lat sin lon, sin lat). A 1000 m height change must move
  // the point exactly 1000 m along it.
  const osg::Vec3d normal(std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat));
  const osg::Vec3d d = raised - ground;
  EXPECT_NEAR((d - normal * 1000).length(), 0.0, 1e-6);
  // The geocentric direction differs from the normal away from equator and poles.
  osg::Vec3d geocentric = ground;
  geocentric.normalize();
  // At latitude 0.7 rad the two directions, scaled to 1000 m, end more than a metre apart.
  EXPECT_GT((d - geocentric * 1000).length(), 1.0);
}

TEST(GeoHelpers, EnuFrameOnEquator) {
  const osg::Matrixd m = enuFromEcef(osg::Vec3d(6378137, 0, 0));
  // Storage order: each row of ptr() is a basis vector, and elements 12 to 14 hold the origin.
  const double expected[16] = {0, 1, 0, 0,  // east
                               0, 0, 1, 0,  // north
                               1, 0, 0, 0,  // up
                               6378137, 0, 0, 1};
  for (int k = 0; k < 16; ++k) EXPECT_DOUBLE_EQ(m.ptr()[k], expected[k]) << "element " << k;
  // A local point (e, n, u) maps to e*east + n*north + u*up + origin.
  const osg::Vec3d p = m.preMult(osg::Vec3d(1, 2, 3));
  EXPECT_DOUBLE_EQ(p.x(), 6378140.0);
  EXPECT_DOUBLE_EQ(p.y(), 1.0);
  EXPECT_DOUBLE_EQ(p.z(), 2.0);
}

TEST(GeoHelpers, EnuFromLonLatHeightIsOrthonormalAndGeocentricUp) {
  const osg::Matrixd m = enuFromLonLatHeight(116.39123, 39.90691, 0);
  const osg::Vec3d east(m(0, 0), m(0, 1), m(0, 2));
  const osg::Vec3d north(m(1, 0), m(1, 1), m(1, 2));
  const osg::Vec3d up(m(2, 0), m(2, 1), m(2, 2));
  const osg::Vec3d origin = m.getTrans();
  EXPECT_NEAR(origin.x(), -2177749.449403, kMm);  // PROJ, see above
  EXPECT_NEAR(origin.y(), 4388734.414485, kMm);
  EXPECT_NEAR(origin.z(), 4070062.242924, kMm);
  EXPECT_NEAR(east.length(), 1.0, 1e-12);
  EXPECT_NEAR(north.length(), 1.0, 1e-12);
  EXPECT_NEAR(east * north, 0.0, 1e-12);
  EXPECT_NEAR(east * up, 0.0, 1e-12);
  osg::Vec3d geocentric = origin;
  geocentric.normalize();
  // Up is the normalized origin, the geocentric direction, not the geodetic normal tested above.
  EXPECT_NEAR((up - geocentric).length(), 0.0, 1e-15);
  const double lon = 116.39123 * kPi / 180.0;
  EXPECT_NEAR(east.x(), -std::sin(lon), 1e-12);
  EXPECT_NEAR(east.y(), std::cos(lon), 1e-12);
  EXPECT_EQ(east.z(), 0.0);
  EXPECT_GT(north.z(), 0.0);
  // The last column stays (0,0,0,1), so the matrix is affine.
  EXPECT_DOUBLE_EQ(m(3, 3), 1.0);
  EXPECT_EQ(m(0, 3), 0.0);
}

TEST(GeoHelpers, TransformBox) {
  const osg::BoundingBoxd box(0, 0, 0, 2, 4, 6);
  {
    const osg::BoundingBoxd moved = transformBox(osg::Matrixd::translate(10, 20, 30), box);
    EXPECT_EQ(moved._min, osg::Vec3d(10, 20, 30));
    EXPECT_EQ(moved._max, osg::Vec3d(12, 24, 36));
  }
  {
    // 45 degrees about z: the axis-aligned box around the rotated footprint.
    const osg::BoundingBoxd unit(-1, -1, 0, 1, 1, 1);
    // The corners (±1, ±1) rotate onto the axes at distance sqrt(2), so x and y span ±sqrt(2)
    // while z keeps 0..1.
    const osg::BoundingBoxd r = transformBox(osg::Matrixd::rotate(kPi / 4, 0, 0, 1), unit);
    const double s = std::sqrt(2.0);
    EXPECT_NEAR(r.xMin(), -s, 1e-12);
    EXPECT_NEAR(r.xMax(), s, 1e-12);
    EXPECT_NEAR(r.yMin(), -s, 1e-12);
    EXPECT_NEAR(r.yMax(), s, 1e-12);
    EXPECT_NEAR(r.zMin(), 0, 1e-12);
    EXPECT_NEAR(r.zMax(), 1, 1e-12);
  }
  {
    // The empty box is mapped like any other: its corners swap, giving a valid huge box.
    const osg::BoundingBoxd empty;
    const osg::BoundingBoxd r = transformBox(osg::Matrixd::identity(), empty);
    EXPECT_DOUBLE_EQ(r.xMin(), -3.4028234663852886e38);
    EXPECT_DOUBLE_EQ(r.xMax(), 3.4028234663852886e38);
  }
}

TEST(GeoHelpers, JsonToMatrix) {
  struct Case {
    const char* name;
    nlohmann::json j;
  };
  const Case identities[] = {
      {"null", nullptr},
      {"object", {{"a", 1}}},
      {"number", 3.5},
      {"string", "1,0,0"},
  };
  for (const Case& c : identities) {
    SCOPED_TRACE(c.name);
    // Anything that is not an array yields the identity.
    EXPECT_TRUE(jsonToMatrix(c.j).isIdentity());
  }
  const nlohmann::json mixed =
      nlohmann::json::parse("[1, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1, 0, 10, 20.5, 30, 1]");
  const osg::Matrixd m = jsonToMatrix(mixed);
  const osg::Vec3d p = m.preMult(osg::Vec3d(1, 1, 1));
  EXPECT_EQ(p, osg::Vec3d(11, 21.5, 31));

  // Arrays that do not hold 16 numbers: what is there and numeric is read, the rest stays identity.
  const osg::Matrixd shortOne = jsonToMatrix(nlohmann::json::parse("[2, \"x\", null]"));
  EXPECT_EQ(shortOne(0, 0), 2.0);
  EXPECT_EQ(shortOne(0, 1), 0.0);
  EXPECT_EQ(shortOne(3, 3), 1.0);
}

TEST(GeoHelpers, MatrixJsonRoundTripIsExact) {
  osg::Matrixd m = enuFromLonLatHeight(-122.4194, 37.7749, 12.25);
  const nlohmann::json j = matrixToJson(m);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 16u);
  for (const auto& v : j) EXPECT_TRUE(v.is_number_float());
  // Element 12 is m(3,0), the translation x, so the array copies the storage order.
  EXPECT_EQ(j[12].get<double>(), m(3, 0));  // storage order, not transposed
  const osg::Matrixd back = jsonToMatrix(j);
  // Comparing the bytes shows that no precision is lost on the round trip.
  EXPECT_EQ(std::memcmp(back.ptr(), m.ptr(), sizeof(double) * 16), 0);
}

TEST(GeoHelpers, BoxToJson) {
  {
    const nlohmann::json j = boxToJson(osg::BoundingBoxd(0, 0, 0, 2, 4, 6));
    // The 3D Tiles box form: centre (1,2,3), then the half axes (1,0,0), (0,2,0) and (0,0,3).
    // Computed values print as floats and fixed zeros as integer 0.
    EXPECT_EQ(j.dump(), "[1.0,2.0,3.0,1.0,0,0,0,2.0,0,0,0,3.0]");
  }
  {
    // This box is flat in z, so the z half axis is a computed 0.0 stored as a float.
    const nlohmann::json j = boxToJson(osg::BoundingBoxd(-1, -1, 5, 1, 3, 5));
    EXPECT_TRUE(j[11].is_number_float());
    EXPECT_EQ(j[11].get<double>(), 0.0);
    EXPECT_EQ(j[2].get<double>(), 5.0);
  }
  {
    // The empty box's min and max cancel to centre 0, and its half extents come out negative.
    const nlohmann::json j = boxToJson(osg::BoundingBoxd());
    EXPECT_EQ(j[0].get<double>(), 0.0);
    EXPECT_EQ(j[3].get<double>(), -3.4028234663852886e38);
    EXPECT_EQ(j[7].get<double>(), -3.4028234663852886e38);
    EXPECT_EQ(j[11].get<double>(), -3.4028234663852886e38);
  }
}

}  // namespace
}  // namespace QUVA
