#include "encoding/B3dm.h"

#include "encoding/GltfWriter.h"

namespace {

void putU32(std::string& out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    out.append(bytes, 4);
}

void padTo(std::string& text, size_t multiple, char fill, size_t offset = 0) {
    const size_t rest = (offset + text.size()) % multiple;
    if (rest != 0) text.append(multiple - rest, fill);
}

}  // namespace

uint32_t componentTypeSize(const std::string& componentType) {
    if (componentType == "BYTE" || componentType == "UNSIGNED_BYTE") return 1;
    if (componentType == "SHORT" || componentType == "UNSIGNED_SHORT") return 2;
    if (componentType == "INT" || componentType == "UNSIGNED_INT" || componentType == "FLOAT") return 4;
    return 8;
}

bool B3dm::save(std::ostream& out, const std::string& glb) const {
    constexpr size_t kHeaderLength = 28;

    // Feature table: ends on an 8-byte boundary counted from the start of the file.
    std::string featureTable = QUVA::gltfJsonText(nlohmann::json{{"BATCH_LENGTH", batchLength}});
    padTo(featureTable, 8, ' ', kHeaderLength);

    // Batch table: JSON members and the binary body, each binary property aligned to its
    // component size and the body kept at a multiple of 8 after each.
    nlohmann::json batchTable;
    std::string body;
    for (const auto& batch : batches) {
        if (!batch) continue;
        if (!batch->value.is_null()) {
            batchTable[batch->name] = batch->value;
            continue;
        }
        padTo(body, componentTypeSize(batch->componentType), '\0');
        batchTable[batch->name] = nlohmann::json{{"byteOffset", static_cast<uint64_t>(body.size())},
                                   {"componentType", batch->componentType},
                                   {"type", batch->type}};
        body += batch->data;
        padTo(body, 8, '\0');
    }
    std::string batchJson;
    if (!batchTable.is_null()) {
        batchJson = QUVA::gltfJsonText(batchTable);  // throws on text that is not UTF-8
        padTo(batchJson, 8, ' ');
    }

    std::string header;
    header.reserve(kHeaderLength);
    header.append("b3dm", 4);
    putU32(header, 1);
    putU32(header, static_cast<uint32_t>(kHeaderLength + featureTable.size() + batchJson.size() + body.size() +
                                         glb.size()));
    putU32(header, static_cast<uint32_t>(featureTable.size()));
    putU32(header, 0);
    putU32(header, static_cast<uint32_t>(batchJson.size()));
    putU32(header, static_cast<uint32_t>(body.size()));

    out.write(header.data(), header.size());
    out.write(featureTable.data(), featureTable.size());
    if (!batchJson.empty()) out.write(batchJson.data(), batchJson.size());
    if (!body.empty()) out.write(body.data(), body.size());
    out.write(glb.data(), glb.size());
    return !out.fail();
}

namespace QUVA {

std::string frameGlb(const std::string& json, const std::string& bin) {
    const size_t binLength = (bin.size() + 3) / 4 * 4;
    // A b3dm needs its GLB to end on an 8-byte boundary (3D Tiles 1.0), so 28 + J + B must be a
    // multiple of 8: J is a multiple of 8 when B is 4 more than one, else 4 more than a multiple
    // of 8. Both chunks keep glTF's 4-byte alignment, and the BIN chunk stays at most 3 bytes
    // longer than the buffer.
    size_t jsonLength = (json.size() + 3) / 4 * 4;
    if ((28 + jsonLength + binLength) % 8 != 0) jsonLength += 4;
    std::string glb;
    glb.reserve(28 + jsonLength + binLength);
    glb.append("glTF", 4);
    putU32(glb, 2);
    putU32(glb, static_cast<uint32_t>(28 + jsonLength + binLength));
    putU32(glb, static_cast<uint32_t>(jsonLength));
    glb.append("JSON", 4);
    glb += json;
    glb.append(jsonLength - json.size(), ' ');
    putU32(glb, static_cast<uint32_t>(binLength));
    glb.append("BIN\0", 4);
    glb += bin;
    glb.append(binLength - bin.size(), '\0');
    return glb;
}

}  // namespace QUVA
