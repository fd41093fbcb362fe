#include "encoding/DracoCompression.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <draco/compression/decode.h>
#include <draco/compression/encode.h>
#include <draco/mesh/mesh.h>
#include <tiny_gltf.h>

namespace QUVA {

namespace {

constexpr const char* kExtension = "KHR_draco_mesh_compression";

int componentsOf(int type) {
    switch (type) {
    case TINYGLTF_TYPE_VEC2: return 2;
    case TINYGLTF_TYPE_VEC3: return 3;
    case TINYGLTF_TYPE_VEC4: return 4;
    default: return 1;
    }
}

draco::GeometryAttribute::Type attributeType(const std::string& name) {
    if (name == "POSITION") return draco::GeometryAttribute::POSITION;
    if (name == "NORMAL") return draco::GeometryAttribute::NORMAL;
    if (name.rfind("TEXCOORD", 0) == 0) return draco::GeometryAttribute::TEX_COORD;
    if (name.rfind("COLOR", 0) == 0) return draco::GeometryAttribute::COLOR;
    return draco::GeometryAttribute::GENERIC;
}

// Draco's type for an accessor's components; DT_INVALID for none it can hold.
draco::DataType dataType(int componentType) {
    switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return draco::DT_FLOAT32;
    case TINYGLTF_COMPONENT_TYPE_BYTE: return draco::DT_INT8;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return draco::DT_UINT8;
    case TINYGLTF_COMPONENT_TYPE_SHORT: return draco::DT_INT16;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return draco::DT_UINT16;
    case TINYGLTF_COMPONENT_TYPE_INT: return draco::DT_INT32;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: return draco::DT_UINT32;
    default: return draco::DT_INVALID;
    }
}

// The bytes of an accessor's elements in buffer memory, with their stride; null when the accessor
// has no view or its elements do not lie inside the buffer.
struct AccessorData {
    const unsigned char* bytes = nullptr;
    size_t stride = 0;
};

AccessorData accessorData(const tinygltf::Model& model, const tinygltf::Accessor& accessor, size_t elementSize) {
    if (accessor.bufferView < 0 || size_t(accessor.bufferView) >= model.bufferViews.size()) return {};
    const tinygltf::BufferView& view = model.bufferViews[accessor.bufferView];
    if (view.buffer < 0 || size_t(view.buffer) >= model.buffers.size()) return {};
    const std::vector<unsigned char>& data = model.buffers[view.buffer].data;
    const size_t stride = view.byteStride > 0 ? view.byteStride : elementSize;
    const size_t start = view.byteOffset + accessor.byteOffset;
    const size_t viewEnd = view.byteOffset + view.byteLength;
    if (accessor.count > 0) {
        const size_t end = start + (accessor.count - 1) * stride + elementSize;
        if (end > viewEnd || viewEnd > data.size()) return {};
    }
    return {data.data() + start, stride};
}

// Per-component bounds of one attribute as decoded.
struct Bounds {
    std::vector<double> min, max;
};

// What the decoder gives back of one encoded primitive.
struct DecodedShape {
    size_t points = 0;
    size_t faces = 0;
    std::map<std::string, Bounds> bounds;  // per float attribute name
};

// What one encoded primitive changes once every primitive has been encoded.
struct PendingPrimitive {
    tinygltf::Primitive* primitive;
    tinygltf::Value extension;
    DecodedShape decoded;
};

// Draco quantizes a float attribute over the largest extent of its components; a value that is
// not finite, or an extent beyond the float range, makes the library fail or crash.
bool quantizable(const unsigned char* bytes, size_t stride, size_t count, int components) {
    float low[4], high[4];
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < components; ++c) {
            float v;
            std::memcpy(&v, bytes + i * stride + size_t(c) * 4, 4);
            if (!std::isfinite(v)) return false;
            if (i == 0 || v < low[c]) low[c] = v;
            if (i == 0 || v > high[c]) high[c] = v;
        }
    }
    for (int c = 0; c < components && count > 0; ++c)
        if (!std::isfinite(high[c] - low[c])) return false;
    return true;
}

// Decodes a stream as a viewer will and measures it: draco drops degenerate faces and unused points
// and splits points at non-manifold edges, and quantisation moves the values, so neither the counts
// nor the bounds of the source hold for what is decoded. False when the stream does not decode.
bool measureDecoded(const draco::EncoderBuffer& stream, const tinygltf::Value::Object& attributeIds,
                    DecodedShape& shape) {
    draco::DecoderBuffer in;
    in.Init(stream.data(), stream.size());
    draco::Decoder decoder;
    auto decoded = decoder.DecodeMeshFromBuffer(&in);
    if (!decoded.ok()) return false;
    const draco::Mesh& mesh = *decoded.value();
    shape.points = mesh.num_points();
    shape.faces = mesh.num_faces();
    for (const auto& [name, id] : attributeIds) {
        const draco::PointAttribute* attribute = mesh.GetAttributeByUniqueId(static_cast<uint32_t>(id.Get<int>()));
        if (!attribute) return false;
        if (attribute->data_type() != draco::DT_FLOAT32) continue;
        const int components = attribute->num_components();
        Bounds b;
        b.min.assign(components, 0.0);
        b.max.assign(components, 0.0);
        float value[4];
        for (uint32_t i = 0; i < shape.points; ++i) {
            if (!attribute->ConvertValue<float>(attribute->mapped_index(draco::PointIndex(i)),
                                                static_cast<int8_t>(components), value))
                return false;
            for (int c = 0; c < components; ++c) {
                if (i == 0 || value[c] < b.min[c]) b.min[c] = value[c];
                if (i == 0 || value[c] > b.max[c]) b.max[c] = value[c];
            }
        }
        shape.bounds.emplace(name, std::move(b));
    }
    return true;
}

// Builds the draco mesh of one triangle primitive and encodes it into `stream`. The attribute ids
// are those the mesh gives, in attribute-name order; `decoded` receives what the stream gives back.
// False when the primitive's data cannot be read or draco fails.
bool encodePrimitive(const tinygltf::Model& model, const tinygltf::Primitive& primitive, draco::EncoderBuffer& stream,
                     tinygltf::Value::Object& attributeIds, DecodedShape& decoded) {
    const auto position = primitive.attributes.find("POSITION");
    if (position == primitive.attributes.end() || primitive.indices < 0 ||
        size_t(primitive.indices) >= model.accessors.size())
        return false;
    const auto accessorAt = [&](int index) -> const tinygltf::Accessor* {
        return index >= 0 && size_t(index) < model.accessors.size() ? &model.accessors[index] : nullptr;
    };
    const tinygltf::Accessor* positions = accessorAt(position->second);
    if (!positions) return false;
    const size_t vertices = positions->count;

    draco::Mesh mesh;
    mesh.set_num_points(static_cast<draco::PointIndex::ValueType>(vertices));

    // Faces; an index past the vertices would make draco read outside its attributes.
    const tinygltf::Accessor& indexAccessor = model.accessors[primitive.indices];
    const size_t indexSize = indexAccessor.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ? 2
                             : indexAccessor.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT ? 4
                             : indexAccessor.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ? 1
                                                                                                   : 0;
    if (indexSize == 0) return false;
    const AccessorData indexData = accessorData(model, indexAccessor, indexSize);
    if (!indexData.bytes && indexAccessor.count > 0) return false;
    const auto indexAt = [&](size_t i) -> uint32_t {
        const unsigned char* p = indexData.bytes + i * indexData.stride;
        if (indexSize == 1) return *p;
        if (indexSize == 2) {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    const size_t triangles = indexAccessor.count / 3;
    mesh.SetNumFaces(triangles);
    for (size_t k = 0; k < triangles; ++k) {
        draco::Mesh::Face face;
        for (int c = 0; c < 3; ++c) {
            const uint32_t index = indexAt(3 * k + c);
            if (index >= vertices) return false;
            face[c] = draco::PointIndex(index);
        }
        mesh.SetFace(draco::FaceIndex(static_cast<uint32_t>(k)), face);
    }

    // Attributes in name order (the map's order); every one must cover all points. Integer
    // attributes go into the stream too (losslessly): their views are dropped with the others.
    for (const auto& [name, accessorIndex] : primitive.attributes) {
        const tinygltf::Accessor* accessor = accessorAt(accessorIndex);
        if (!accessor || accessor->count != vertices) return false;
        const draco::DataType type = dataType(accessor->componentType);
        if (type == draco::DT_INVALID) return false;
        const int components = componentsOf(accessor->type);
        const size_t elementSize = size_t(components) * draco::DataTypeLength(type);
        const AccessorData data = accessorData(model, *accessor, elementSize);
        if (!data.bytes && vertices > 0) return false;
        if (type == draco::DT_FLOAT32 && !quantizable(data.bytes, data.stride, vertices, components)) return false;

        draco::GeometryAttribute attribute;
        attribute.Init(attributeType(name), nullptr, static_cast<uint8_t>(components), type, false,
                       static_cast<int64_t>(elementSize), 0);
        const int id =
            mesh.AddAttribute(attribute, true, static_cast<draco::AttributeValueIndex::ValueType>(vertices));
        if (id < 0) return false;
        draco::PointAttribute* target = mesh.attribute(id);
        if (data.stride == elementSize) {
            target->buffer()->Write(0, data.bytes, vertices * elementSize);
        } else {
            for (size_t i = 0; i < vertices; ++i)
                target->SetAttributeValue(draco::AttributeValueIndex(static_cast<uint32_t>(i)),
                                          data.bytes + i * data.stride);
        }
        attributeIds.emplace(name, tinygltf::Value(id));
    }

    draco::Encoder encoder;
    encoder.SetAttributeQuantization(draco::GeometryAttribute::POSITION, 14);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::NORMAL, 10);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::TEX_COORD, 10);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::COLOR, 8);
    encoder.SetAttributeQuantization(draco::GeometryAttribute::GENERIC, 16);
    if (!encoder.EncodeMeshToBuffer(mesh, &stream).ok()) return false;
    return measureDecoded(stream, attributeIds, decoded);
}

void addUnlessPresent(std::vector<std::string>& list, const char* name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

bool compressMeshesWithDraco(tinygltf::Model& model) {
    std::vector<unsigned char> streams;
    streams.reserve(2 * 1024 * 1024);
    std::vector<tinygltf::BufferView> views;
    std::vector<PendingPrimitive> pending;

    for (auto& mesh : model.meshes) {
        for (auto& primitive : mesh.primitives) {
            if (primitive.mode != TINYGLTF_MODE_TRIANGLES) continue;
            draco::EncoderBuffer stream;
            tinygltf::Value::Object attributeIds;
            DecodedShape decoded;
            if (!encodePrimitive(model, primitive, stream, attributeIds, decoded)) {
                std::cerr << "Error: Encode mesh." << std::endl;
                return false;
            }
            tinygltf::BufferView view;
            view.buffer = 0;
            view.byteOffset = streams.size();
            view.byteLength = static_cast<uint32_t>(stream.size());
            view.byteStride = 0;
            view.target = 0;
            streams.insert(streams.end(), stream.data(), stream.data() + stream.size());
            views.push_back(std::move(view));

            tinygltf::Value::Object extension;
            extension.emplace("attributes", tinygltf::Value(std::move(attributeIds)));
            extension.emplace("bufferView", tinygltf::Value(static_cast<int>(views.size()) - 1));
            pending.push_back({&primitive, tinygltf::Value(std::move(extension)), std::move(decoded)});
        }
    }

    addUnlessPresent(model.extensionsRequired, kExtension);
    addUnlessPresent(model.extensionsUsed, kExtension);
    for (auto& p : pending) {
        // The accessors describe what the decoder gives back.
        tinygltf::Accessor& indices = model.accessors[p.primitive->indices];
        indices.bufferView = -1;
        indices.byteOffset = 0;
        indices.count = p.decoded.faces * 3;
        if (p.decoded.points > 65535 && indices.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT)
            indices.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
        for (const auto& [name, index] : p.primitive->attributes) {
            tinygltf::Accessor& accessor = model.accessors[index];
            accessor.bufferView = -1;
            accessor.byteOffset = 0;
            accessor.count = p.decoded.points;
            // Bounds that hold every decoded value (POSITION always has them).
            const auto b = p.decoded.bounds.find(name);
            if (b != p.decoded.bounds.end() && (name == "POSITION" || !accessor.minValues.empty())) {
                accessor.minValues = b->second.min;
                accessor.maxValues = b->second.max;
            }
        }
        p.primitive->extensions[kExtension] = std::move(p.extension);
    }
    if (model.buffers.empty()) model.buffers.emplace_back();
    model.buffers[0].data = std::move(streams);
    model.bufferViews = std::move(views);
    return true;
}

}  // namespace QUVA
