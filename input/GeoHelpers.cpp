/*
 * Converts WGS 84 positions to ECEF, builds east-north-up frames, maps boxes through matrices and
 * writes matrices and boxes in their 3D Tiles JSON form.
 */
#include "input/GeoHelpers.h"

#include <cfloat>
#include <cmath>

#include <nlohmann/json.hpp>

namespace QUVA {

double boxHalfDiagonal(const osg::BoundingBoxd& box) {
    const double dx = box.xMax() - box.xMin();
    const double dy = box.yMax() - box.yMin();
    const double dz = box.zMax() - box.zMin();
    // A 2 by 2 by 2 box gives sqrt(0.25 * 12) = sqrt(3), about 1.732.
    return std::sqrt(0.25 * (dx * dx + dy * dy + dz * dz));
}

osg::Vec3d cartographicToCartesian(double longitude, double latitude, double height) {
    // Geodetic surface normal n, then the surface point whose normal is n.
    const double cosLat = std::cos(latitude);
    osg::Vec3d n(cosLat * std::cos(longitude), cosLat * std::sin(longitude), std::sin(latitude));
    n /= n.length();
    // Scaling n by the squared radii and dividing by sqrt(n . k) lands on the ellipsoid: at
    // longitude 0 and latitude 0, n = (1,0,0), k = (a², 0, 0) and g = a, giving (a + height, 0,
    // 0).
    osg::Vec3d k(kWgs84RadiusSquaredA * n.x(), kWgs84RadiusSquaredA * n.y(), kWgs84RadiusSquaredB * n.z());
    const double g = std::sqrt(n.x() * k.x() + n.y() * k.y() + n.z() * k.z());
    k /= g;
    return k + n * height;
}

osg::Matrixd enuFromLonLatHeight(double longitude, double latitude, double height) {
    return enuFromEcef(cartographicToCartesian(degreesToRadians(longitude), degreesToRadians(latitude), height));
}

osg::Matrixd enuFromEcef(const osg::Vec3d& p) {
    // "up" is geocentric, not the ellipsoid normal.
    const double x = p.x(), y = p.y(), z = p.z();
    const osg::Vec3d up = p / std::sqrt(x * x + y * y + z * z);
    const osg::Vec3d east = osg::Vec3d(-y, x, 0.0) / std::sqrt(x * x + y * y);
    const osg::Vec3d north = up ^ east;
    // Rows are east, north, up and the point itself; at (a,0,0) east is (0,1,0) and north = up ^
    // east = (0,0,1).
    return osg::Matrixd(east.x(), east.y(), east.z(), 0.0, north.x(), north.y(), north.z(), 0.0, up.x(), up.y(), up.z(),
                        0.0, x, y, z, 1.0);
}

osg::BoundingBoxd transformBox(const osg::Matrixd& m, const osg::BoundingBoxd& box) {
    osg::BoundingBoxd result;  // empty
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of i choose max or min on x, y and z, so the loop visits all eight
        // corners.
        const osg::Vec3d corner((i & 1) ? box.xMax() : box.xMin(), (i & 2) ? box.yMax() : box.yMin(),
                                (i & 4) ? box.zMax() : box.zMin());
        result.expandBy(m.preMult(corner));
    }
    return result;
}

osg::Matrixd jsonToMatrix(const nlohmann::json& j) {
    osg::Matrixd m;  // identity
    if (!j.is_array()) return m;
    double values[16];
    for (int k = 0; k < 16; ++k) values[k] = m.ptr()[k];
    // Only number elements are read; anything else keeps the identity's element.
    const std::size_t n = j.size() < 16 ? j.size() : 16;
    for (std::size_t k = 0; k < n; ++k) {
        if (j[k].is_number()) values[k] = j[k].get<double>();
    }
    m.set(values);
    return m;
}

nlohmann::json matrixToJson(const osg::Matrixd& m) {
    nlohmann::json array = nlohmann::json::array();
    const double* v = m.ptr();
    for (int k = 0; k < 16; ++k) array.push_back(v[k]);
    return array;
}

nlohmann::json boxToJson(const osg::BoundingBoxd& box) {
    // Only the three diagonal half-axis entries are non-zero because the box is axis-aligned.
    const osg::Vec3d c = (box._min + box._max) * 0.5;
    const osg::Vec3d h = (box._max - box._min) * 0.5;
    return nlohmann::json::array({c.x(), c.y(), c.z(), h.x(), 0, 0, 0, h.y(), 0, 0, 0, h.z()});
}

}  // namespace QUVA
