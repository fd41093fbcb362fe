#pragma once
// The generated terrain of the test-support library, under the output tests' own names.

#include "testsupport/TerrainFixture.h"

namespace outtest {
using testsupport::TerrainSpec;
using testsupport::writeTerrain;
using testsupport::writeTexture;
}  // namespace outtest
