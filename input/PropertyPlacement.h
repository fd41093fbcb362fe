#pragma once
// Placement of object points through a property file's geographic frames.

#include <string>

#include <osg/Vec3d>

namespace QUVA {

class PropertyFile;

// Places a point of the named object (relative to the object's box, y-up) into the ECEF frame the
// property file gives the object. False, point untouched, without a property file or for an identity
// placement (an unknown name or a feature without coordinates).
bool transformByProperty(const PropertyFile* property, const std::string& name, osg::Vec3d& point);

}  // namespace QUVA
