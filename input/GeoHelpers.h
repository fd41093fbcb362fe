#pragma once
// WGS 84 geodesy and the bridge between OpenSceneGraph matrices/boxes and their 3D Tiles JSON form.
// Matrices follow OpenSceneGraph's row-vector convention: a point maps as p * M (osg::Matrixd::preMult),
// the translation sits in storage elements 12..14, and storage order equals glTF/3D Tiles column order.
// All functions are stateless and safe to call from any thread.

#include <nlohmann/json_fwd.hpp>
#include <osg/BoundingBox>
#include <osg/Matrixd>
#include <osg/Vec3d>

namespace QUVA {

// WGS 84 ellipsoid radii squared (metres squared), as stored by the system.
constexpr double kWgs84RadiusSquaredA = 40680631590769.0;
constexpr double kWgs84RadiusSquaredB = 40408299984661.445;
constexpr double kPi = 3.141592653589793;

// Degrees to radians, multiplied by pi first and then divided by 180.
inline double degreesToRadians(double degrees) { return degrees * kPi / 180.0; }

// Half the diagonal of a box: the radius of the sphere around it (units of the box).
double boxHalfDiagonal(const osg::BoundingBoxd& box);

// Widens `box` by `part` as growing it by part's points would have: axis by axis, a bound moves only
// for a strictly smaller / larger value, so each keeps the first point that set it (a zero's sign
// counts), and an axis that only saw NaN stays as it was. Boxes of runs of points joined in run order
// are the box of one pass over all of them.
inline void widenBy(osg::BoundingBoxd& box, const osg::BoundingBoxd& part) {
    for (int a = 0; a < 3; ++a) {
        if (part._min[a] < box._min[a]) box._min[a] = part._min[a];
        if (part._max[a] > box._max[a]) box._max[a] = part._max[a];
    }
}

// Longitude and latitude in radians, height in metres above the ellipsoid -> ECEF metres.
osg::Vec3d cartographicToCartesian(double longitude, double latitude, double height);

// East-north-up frame (ENU -> ECEF) at longitude/latitude in degrees and height in metres.
osg::Matrixd enuFromLonLatHeight(double longitude, double latitude, double height);

// East-north-up frame at an ECEF point; "up" is the geocentric direction of the point.
// Undefined (division by zero) on the polar axis and at the Earth's centre.
osg::Matrixd enuFromEcef(const osg::Vec3d& ecef);

// Axis-aligned box around the eight corners of `box` mapped through `m`. The box is not validated.
osg::BoundingBoxd transformBox(const osg::Matrixd& m, const osg::BoundingBoxd& box);

// 16 numbers in storage order; anything but an array gives the identity.
osg::Matrixd jsonToMatrix(const nlohmann::json& j);

// 16 floating-point numbers in storage order (3D Tiles "transform").
nlohmann::json matrixToJson(const osg::Matrixd& m);

// 3D Tiles "box": centre followed by the half-axis vectors along x, y, z. The box is not validated.
nlohmann::json boxToJson(const osg::BoundingBoxd& box);

}  // namespace QUVA
