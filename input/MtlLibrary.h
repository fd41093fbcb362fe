#pragma once
// MTL material libraries and the material state of an OBJ file being read: which libraries were
// read (each once per model), which material "usemtl" put in force and its texture slot.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "input/ObjImporter.h"
#include "input/ObjLineReader.h"

namespace QUVA {
namespace obj {

// The materials of one library, in file order.
struct MtlState {
    std::vector<ObjMaterial> materials;
    std::unordered_map<std::string, int> byName;  // first material of each name
};

// Parses the MTL library `name` into `out` (replacing its materials); texture names are added to
// `textures`. On failure `error` names the library, the line and the fault.
bool parseMtl(ByteSource& src, const std::string& name, MtlState& out, std::vector<std::string>& textures,
              std::string& error);

// Where an MTL library comes from: files next to the OBJ, or one in-memory text.
class MtlOpener {
public:
    virtual ~MtlOpener() = default;
    // The library named by "mtllib"; null, with the reason, when it cannot be opened.
    virtual std::unique_ptr<ByteSource> open(const std::string& name, std::string& reason) = 0;
    // The library of the same base name as the OBJ file (tried when "usemtl" comes without one).
    virtual std::unique_ptr<ByteSource> openSibling() = 0;
};

// Opened as written, then next to the OBJ file.
class FileMtlOpener : public MtlOpener {
public:
    explicit FileMtlOpener(const std::string& objPath) : objPath_(objPath) {}
    std::unique_ptr<ByteSource> open(const std::string& name, std::string& reason) override;
    std::unique_ptr<ByteSource> openSibling() override;

private:
    std::string objPath_;
};

// One text stands for every library name; there is none of the OBJ's own name.
class MemoryMtlOpener : public MtlOpener {
public:
    explicit MemoryMtlOpener(const std::string* text) : text_(text) {}
    std::unique_ptr<ByteSource> open(const std::string& name, std::string& reason) override;
    std::unique_ptr<ByteSource> openSibling() override { return nullptr; }

private:
    const std::string* text_;
};

// The material in force while an OBJ file is read, statement by statement in file order. Until a
// library is read the built-in material (texture index 0, no texture) is in force.
class MaterialState {
public:
    // Texture names of read libraries are added to `textures` (the mesh's list).
    MaterialState(MtlOpener& opener, std::vector<std::string>& textures);

    // "mtllib NAME" at OBJ line `line`: reads the library unless it was read before and puts its
    // first material in force. False, with `error`, when it cannot be opened or read.
    bool useLibrary(const std::string& name, long line, std::string& error);
    // "usemtl NAME" at OBJ line `line`. False, with `error`, without a library or such a material.
    bool useMaterial(const std::string& name, long line, std::string& error);

    // Texture slot of the material in force (-1: untextured).
    int slot() const { return slot_; }
    // The import's material records: those of the library in force, or one untextured record.
    std::vector<ObjMaterial> records() const;

private:
    MtlOpener& opener_;
    std::vector<std::string>& textures_;
    std::shared_ptr<const MtlState> state_;                             // the materials in force
    std::map<std::string, std::shared_ptr<const MtlState>> libraries_;  // by name as written
    bool libraryRead_ = false;
    int slot_ = 0;
};

}  // namespace obj
}  // namespace QUVA
