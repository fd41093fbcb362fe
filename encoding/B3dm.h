#pragma once
// The tile containers: binary glTF (GLB) framing and the 3D Tiles 1.0 Batched 3D Model (b3dm).
// All integers little-endian.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class B3dm {
public:
    // One batch-table property. value non-null: written as JSON. value null: the binary form,
    // componentType / type (3D Tiles names, copied unchanged) and the raw little-endian data.
    struct BatchData {
        std::string name;  // UTF-8
        nlohmann::json value;
        std::string componentType;
        std::string type;
        std::string data;
    };

    // Writes the whole tile: header, feature table {"BATCH_LENGTH":n} padded so it ends on an
    // 8-byte boundary of the file, batch table JSON and binary body (each a multiple of 8), then
    // the GLB unchanged. Both JSON texts are made before the first byte is written, so a string
    // that is not valid UTF-8 throws nlohmann::json::type_error and leaves `out` untouched.
    // False when the stream failed while writing.
    bool save(std::ostream& out, const std::string& glb) const;

    std::vector<std::shared_ptr<BatchData>> batches;  // written in this order
    uint32_t batchLength = 0;                          // "BATCH_LENGTH"
};

// Byte size of a 3D Tiles component type: BYTE/UNSIGNED_BYTE 1, SHORT/UNSIGNED_SHORT 2,
// INT/UNSIGNED_INT/FLOAT 4, anything else 8.
uint32_t componentTypeSize(const std::string& componentType);

namespace QUVA {

// The GLB of a glTF JSON text and the bytes of its buffer 0: the BIN chunk (always present)
// padded with zeros to a multiple of 4, the JSON chunk padded with spaces to a multiple of 4
// chosen so that the whole GLB is a multiple of 8 bytes long (it ends on an 8-byte boundary of
// the b3dm that holds it). With a BIN chunk of 4 more than a multiple of 8 the JSON chunk is a
// multiple of 8.
std::string frameGlb(const std::string& json, const std::string& bin);

}  // namespace QUVA
