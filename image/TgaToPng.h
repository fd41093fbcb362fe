#pragma once
// TGA textures reach the image loader as PNG bytes.

#include <string>

namespace QUVA {

// Decodes the TGA file at `path` (system code page) keeping its channel count (1 grey, 2 grey+alpha,
// 3 RGB, 4 RGBA) and encodes it as PNG in memory. Empty on any failure (missing file, not decodable,
// not encodable); never throws.
std::string tgaFileToPng(const std::string& path);

}  // namespace QUVA
