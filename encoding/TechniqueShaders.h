#pragma once
// The built-in GLSL ES 1.00 programs of technique materials: unlit (texture only) and lit
// (texture times diffuse plus ambient colour, shaded by the angle to the eye).

#include <string>

namespace QUVA {

extern const std::string unlitVertexShader;
extern const std::string unlitFragmentShader;
extern const std::string litVertexShader;
extern const std::string litFragmentShader;

}  // namespace QUVA
