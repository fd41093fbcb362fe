#include "input/PropertyPlacement.h"

#include <osg/Matrixd>

#include "input/PropertyFile.h"

namespace QUVA {

bool transformByProperty(const PropertyFile* property, const std::string& name, osg::Vec3d& point) {
    if (property == nullptr) return false;
    const osg::Matrixd m = property->getMatrix(name);
    if (m.isIdentity()) return false;
    // Model points are y-up; the placement frame is z-up.
    point = m.preMult(osg::Vec3d(point.x(), -point.z(), point.y()));
    return true;
}

}  // namespace QUVA
