#pragma once
// The generated terrain of the test-support library, under the output tests' own names.

#include "testsupport/TerrainFixture.h"

namespace outtest {
using testsupport::TerrainSpec;
using testsupport::writeTerrain;
using testsupport::writeTexture;

// 200 m across in 3 materials: columns, then quadrants down to the deepest level, so that the
// level-1 tile's children have subtrees of their own.
inline TerrainSpec deepTreeTerrain() {
    TerrainSpec spec;
    spec.nx = spec.ny = 40;
    spec.cell = 5;
    spec.materials = 3;
    spec.amplitude = 10;
    return spec;
}
}  // namespace outtest
