/*
 * Holds the GLSL source text of the two built-in programs as constant strings. createTechnique
 * copies one vertex and fragment pair into buffer 0, and techniqueSourceBytes sizes that copy from
 * the same strings. The attribute and uniform names must match the keys in the technique JSON of
 * TechniqueTemplates.
 */
#include "encoding/TechniqueShaders.h"

namespace QUVA {

// Its attribute is spelled a_batchid, as in unlitTechniqueJson; the lit pair uses a_batchId, as in
// litTechniqueJson.
const std::string unlitVertexShader = R"(

precision highp float;
attribute vec3 a_position;
attribute vec2 a_texcoord0;
attribute float a_batchid;
uniform mat4 u_modelViewMatrix;
uniform mat4 u_projectionMatrix;
varying vec2 v_texcoord0;
void main(void)
{
    v_texcoord0 = a_texcoord0;
    gl_Position = u_projectionMatrix * u_modelViewMatrix * vec4(a_position, 1.0);
}
)";

// Outputs the texture colour alone; in the unlit material, u_diffuse is the texture.
const std::string unlitFragmentShader = R"(

precision highp float;
varying vec2 v_texcoord0;
uniform sampler2D u_diffuse;
void main(void)
{
    gl_FragColor = texture2D(u_diffuse, v_texcoord0);
}
)";

// With u_light above 0.5 (the lit material sets 1), the fragment shader works in linear colour
// with gamma 2.2. It adds diffuse and ambient, multiplies by the texture and scales by how
// directly the surface faces the eye. It then divides by the largest channel of diffuse plus
// ambient when that exceeds 1, so a channel sum of 1.2 is brought back to 1.
const std::string litVertexShader = R"(

precision highp float;
attribute vec3 a_position;
attribute vec3 a_normal;
attribute vec2 a_texcoord0;
attribute float a_batchId;
uniform mat4 u_modelViewMatrix;
uniform mat4 u_projectionMatrix;
uniform mat3 u_normalMatrix;
varying vec2 v_texcoord0;
varying vec3 v_normal;
varying vec3 v_pos;
void main(void)
{
    vec4 pos = u_modelViewMatrix * vec4(a_position, 1.0);
    v_pos = pos.xyz / pos.w;
    v_normal = u_normalMatrix * a_normal;
    v_texcoord0 = a_texcoord0;
    gl_Position = u_projectionMatrix * pos;
}
)";

// Tiles carry no NORMAL, so a_normal reads as zero there: such a fragment is shaded as facing the
// eye instead of normalising a zero vector.
const std::string litFragmentShader = R"(

precision highp float;
varying vec2 v_texcoord0;
varying vec3 v_normal;
varying vec3 v_pos;
uniform sampler2D u_texImage;
uniform vec4 u_diffuse;
uniform vec4 u_ambient;
uniform vec4 u_specular;
uniform float u_light;
vec3 toLinear(vec3 c)
{
    return pow(c, vec3(2.2));
}
vec3 toSrgb(vec3 c)
{
    return pow(c, vec3(1.0 / 2.2));
}
void main(void)
{
    if (u_light > 0.5) {
        vec3 eye = -normalize(v_pos);
        vec4 color = vec4(toLinear(u_diffuse.rgb) + toLinear(u_ambient.rgb), u_diffuse.a);
        float m = max(max(1.0, color.r), max(color.g, color.b));
        vec4 t = texture2D(u_texImage, v_texcoord0);
        color *= vec4(toLinear(t.rgb), t.a);
        float facing = 1.0;
        if (length(v_normal) > 0.0) {
            facing = max(abs(dot(normalize(v_normal), eye)), 0.0);
        }
        color.rgb *= facing;
        color.rgb /= m;
        gl_FragColor = vec4(toSrgb(color.rgb), color.a);
    } else {
        gl_FragColor = texture2D(u_texImage, v_texcoord0);
    }
}
)";

}  // namespace QUVA
