#pragma once
// One input model of a task: its settings from the task's "inputs" entry, the loaded model with its
// materials, texture cache and model box, and its placement on the globe (model point -> ECEF metres).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <osg/BoundingBox>
#include <osg/Matrixd>
#include <osg/Vec3d>

class MyMesh;
class OGRCoordinateTransformation;
class OGRSpatialReference;

namespace QUVA {

class AssimpMaterial;
class AssimpTexture;
class AssimpTextureLoads;
class TextureMemory;
struct TilingSettings;
struct ObjMaterial;  // one MTL material record as delivered by the OBJ import

// Owns a GDAL coordinate transformation (OGRCoordinateTransformation::DestroyCT).
struct CoordinateTransformationDeleter {
    void operator()(OGRCoordinateTransformation* ct) const;
};
using CoordinateTransformationPtr = std::unique_ptr<OGRCoordinateTransformation, CoordinateTransformationDeleter>;

// Per-thread copies of an input's transformation (defined in AssimpInputGdal.cpp).
struct TransformationCopies;

class AssimpInput {
public:
    AssimpInput();
    ~AssimpInput();
    AssimpInput(const AssimpInput&) = delete;
    AssimpInput& operator=(const AssimpInput&) = delete;

    // Reads the entry's keys, sets up the spatial reference, loads the model. True: ready to tile.
    // A missing or non-string "file" fails; other wrong-typed or out-of-range keys keep their defaults.
    bool init(const nlohmann::json& entry);
    // The same for a model found on disk: `nativeFile` is its path as the file system holds it, used
    // instead of "file" converted from UTF-8 (a name in another code page would not survive that).
    bool init(const nlohmann::json& entry, const std::string& nativeFile);

    // Reads "srs", "srsorigin" and "geotransPlan". False (after an error log) when the reference is
    // unusable, or when the origin or an "ENU:" number is infinite.
    bool initSrs(const nlohmann::json& entry);

    // ECEF metres of a model point (srsorigin added first). Valid after initSrs returned true.
    // Safe to call from many threads at once.
    osg::Vec3d toEcef(osg::Vec3d p) const;

    // The input's "scenes" entry of scenetree.json, or null when no model was ever loaded.
    nlohmann::json getSceneTree(const TilingSettings& config) const;

    // Frees texture images, single-material meshes, materials and boxes once the input has been tiled.
    void release();

    // Model loading (input/AssimpInputLoad.cpp).
    bool load();
    osg::BoundingBoxd bakeTransform(MyMesh* m);
    std::shared_ptr<AssimpMaterial> getMaterial(MyMesh* piece);
    // Texture images (texture cache, model folder retry); empty when absent or not loadable.
    std::shared_ptr<AssimpTexture> getTexture(const ObjMaterial* record);

    // --- the record ---
    std::unique_ptr<MyMesh> mesh;  // the loaded model, until the level-1 split takes it
    std::string file;        // system code page
    std::string directory;   // system code page, folder of `file`
    bool customShader = false;
    bool nolight = false;
    double textureGeometricErrorFactor = 16.0;
    std::string splitPriority = "space";
    std::uint32_t splitMaxDataSize = 200000;
    std::string splitUnit = "mesh";
    bool saveobjectname = true;
    bool savefilename = true;
    std::string filename;  // UTF-8
    bool encodeGBK = false;
    double colorRatio = 1.0;
    bool geotransPlan = true;
    bool LOD = true;
    std::string simplifyMesh = "before";
    std::vector<std::shared_ptr<AssimpMaterial>> materials;
    std::vector<std::shared_ptr<MyMesh>> meshParts;
    // Spatial reference.
    std::string srs = "ENU:39.90691,116.39123";
    osg::Vec3d srsorigin{0.0, 0.0, 0.0};
    CoordinateTransformationPtr transformation;  // model reference -> EPSG:4326, lon/lat order
    bool isEnu = false;
    osg::Matrixd enuMatrix;  // identity until an "ENU:" reference is set up
    std::vector<std::shared_ptr<AssimpTexture>> textures;
    std::map<std::string, osg::BoundingBoxd> boxes;  // model-space box per object name; "" = whole model

    // True for good once load() produced a model, also after the tiling deleted it.
    bool modelLoaded = false;
    // The budget of this input's decoded textures (TextureMemory::kDefaultBudget); replaced, before
    // init, only by tests.
    std::shared_ptr<TextureMemory> textureMemory;

    // --- members added for model loading (owned by input/AssimpInputLoad.cpp) ---
    // Threads that parse the model and load its textures: the task's "threadnum" (0 or less: the
    // hardware's). The model and its textures are the same at any number.
    int loadThreads = 0;
    // --- end of loading members ---

private:
    // This thread's own copy of `transformation` (GDAL transformations must not be shared between
    // threads): taken from this input's idle copies or cloned on a thread's first call, kept by the
    // thread without a lock, handed back when the thread ends or turns to another input.
    OGRCoordinateTransformation* threadTransformation() const;

    // The texture loads running ahead while load() makes the materials; null otherwise.
    AssimpTextureLoads* textureLoads_ = nullptr;

    mutable std::mutex transformMutex_;  // guards any use of `transformation` itself
    std::shared_ptr<TransformationCopies> transformCopies_;
    std::uint64_t transformId_ = 0;  // unique per transformation ever made in the process; 0: none
};

// Fills `ref` from an "srs" text: EPSG form (text starting with "epsg", any case) or WKT (OGC or ESRI).
// False, with an error logged, when GDAL refuses the text.
bool importSrs(OGRSpatialReference& ref, const std::string& text);

// Three comma-separated numbers (empty pieces dropped) into `origin`; untouched and false otherwise
// (also for a NaN). An infinite number is parsed as such; initSrs refuses it.
bool parseOrigin(const std::string& text, osg::Vec3d& origin);

}  // namespace QUVA
