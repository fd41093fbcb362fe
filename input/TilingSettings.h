#pragma once
// The task settings that the layers below the output read: the property file, the simplification
// factor and the texture and geometry compression switches. The output's configuration extends it.

#include <memory>

namespace QUVA {

class PropertyFile;

struct TilingSettings {
    double simplifyFactor = 1.0;
    bool dracoCompression = false;
    bool crnCompression = false;
    std::shared_ptr<PropertyFile> property;
};

}  // namespace QUVA
