#include "input/PropertyFile.h"

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstdint>
#include <utility>

#include <sys/stat.h>

#include <cpl_error.h>
#include <glog/logging.h>
#include <ogr_api.h>

#include "driver/StringUtils.h"
#include "input/GeoHelpers.h"
#include "input/RegularFile.h"

namespace QUVA {
namespace {

// Owners of OGR handles.
struct DataSourceRelease {
    using pointer = OGRDataSourceH;
    void operator()(OGRDataSourceH ds) const { OGRReleaseDataSource(ds); }
};
struct FeatureDestroy {
    using pointer = OGRFeatureH;
    void operator()(OGRFeatureH f) const { OGR_F_Destroy(f); }
};
using DataSourcePtr = std::unique_ptr<OGRDataSourceH, DataSourceRelease>;
using FeaturePtr = std::unique_ptr<OGRFeatureH, FeatureDestroy>;

// Counts the failures OGR reports while it lives (on this thread), and logs them. OGR reports read
// faults of a shapefile's table this way and then goes on as if the file had ended.
class OgrFailures {
public:
    OgrFailures() { CPLPushErrorHandlerEx(&OgrFailures::handle, this); }
    ~OgrFailures() { CPLPopErrorHandler(); }
    OgrFailures(const OgrFailures&) = delete;
    OgrFailures& operator=(const OgrFailures&) = delete;
    int count() const { return count_; }

private:
    static void CPL_STDCALL handle(CPLErr level, CPLErrorNum, const char* message) {
        if (level >= CE_Failure) {
            ++static_cast<OgrFailures*>(CPLGetErrorHandlerUserData())->count_;
            LOG(ERROR) << "OGR: " << (message ? message : "");
        } else if (level == CE_Warning) {
            LOG(WARNING) << "OGR: " << (message ? message : "");
        }
    }
    int count_ = 0;
};

// The .dbf beside a .shp path (either case of the extension), as the shapefile reader looks for it.
bool hasAttributeTable(const std::string& shpPath) {
    const std::string stem = shpPath.substr(0, shpPath.size() - 3);
    for (const char* extension : {"dbf", "DBF"}) {
        struct stat info;
        if (::stat((stem + extension).c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
    }
    return false;
}

// Whether every file the shapefile reader may open (the .shp and the files beside it, either case
// of their extensions) is a regular file or absent: GDAL opens them by name, and a FIFO among them
// would block the run.
bool shapefilePartsAreRegular(const std::string& shpPath, std::string& offending) {
    const std::string stem = shpPath.substr(0, shpPath.size() - 3);
    for (const char* extension : {"shp", "SHP", "shx", "SHX", "dbf", "DBF", "prj", "PRJ", "cpg", "CPG", "qix",
                                  "QIX", "sbn", "SBN", "sbx", "SBX"}) {
        struct stat info;
        if (::stat((stem + extension).c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            offending = stem + extension;
            return false;
        }
    }
    return true;
}

std::string stringOr(const nlohmann::json& config, const char* key) {
    if (!config.is_object()) return {};
    auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isAbsentOrNull(const nlohmann::json& config, const char* key) {
    if (!config.is_object()) return true;
    auto it = config.find(key);
    return it == config.end() || it->is_null();
}

// atoi without undefined behaviour on overflow: out-of-range values saturate.
int toInt(const std::string& text) {
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double toDouble(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Longest line a property file may have. No table has such rows; an endless line (a device, a
// file without line ends) fails the load instead of filling memory.
constexpr size_t kMaxLine = size_t(16) << 20;

// Largest property file read. A table of that size already holds millions of features; a larger
// file (or one that keeps growing while it is read) fails the load instead of filling memory.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t(1) << 30;

enum class LineRead { Line, End, TooLong, TooLarge };

// The lines of a regular file, each up to the line feed; a carriage return before it is not part
// of the line (text mode). Counts what it has read against kMaxFileBytes.
class LineSource {
public:
    explicit LineSource(std::FILE* file) : file_(file) {}

    LineRead next(std::string& line) {
        line.clear();
        int c = getc_unlocked(file_);
        if (c == EOF) return LineRead::End;
        for (; c != EOF && c != '\n'; c = getc_unlocked(file_)) {
            line.push_back(static_cast<char>(c));
            if (line.size() > kMaxLine) return LineRead::TooLong;
        }
        read_ += line.size() + 1;
        if (read_ > kMaxFileBytes) return LineRead::TooLarge;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return LineRead::Line;
    }

private:
    std::FILE* file_;
    std::uint64_t read_ = 0;
};

std::vector<std::string> splitLine(const std::string& line, bool fromUtf8) {
    std::vector<std::string> pieces;
    splitString(fromUtf8 ? utf8ToAnsi(line) : line, pieces, ",");
    return pieces;
}

nlohmann::json typedValue(int type, const std::string& piece) {
    switch (type) {
    case 1: return toInt(piece);
    case 2: return toDouble(piece);
    default: return ansiToUtf8(piece);
    }
}

}  // namespace

int numberKind(const std::string& text) {
    if (text.empty()) return 0;
    bool digit = false;
    bool point = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && digit && !point) {
            point = true;
        } else {
            return 0;
        }
    }
    return point ? 2 : 1;
}

std::shared_ptr<PropertyFile> PropertyFile::create(const nlohmann::json& config) {
    if (isAbsentOrNull(config, "file") || isAbsentOrNull(config, "namefield"))
        LOG(INFO) << "property config file is null or namefield is null";

    auto property = std::make_shared<PropertyFile>();
    property->file = stringOr(config, "file");
    property->namefield = stringOr(config, "namefield");
    property->lonfield = stringOr(config, "lonfield");
    property->latfield = stringOr(config, "latfield");
    property->altfield = stringOr(config, "altfield");
    if (config.is_object()) {
        auto it = config.find("encodeGBK");
        if (it != config.end() && it->is_boolean()) property->encodeGBK = it->get<bool>();
    }

    if (!property->load()) {
        LOG(ERROR) << "load property from file:" << property->file << " failed";
        return nullptr;
    }
    return property;
}

bool PropertyFile::load() {
    if (file.empty()) return false;
    const size_t dot = file.rfind('.');
    const std::string extension = dot == std::string::npos ? file : file.substr(dot + 1);
    return equalsIgnoreCase(extension, "shp") ? loadShp() : loadText();
}

void PropertyFile::addField(int column, const std::string& name, int kind) {
    // Field names are held in the system code page, the configured names are UTF-8 task text:
    // compare both in the code page so that non-ASCII column names can match.
    Field field;
    field.name = name;
    if (equalsIgnoreCase(name, utf8ToAnsi(namefield))) {
        field.type = 0;
        field.inBatchTable = false;
        nameIndex = column;
    } else {
        field.type = kind;
    }
    const int type = field.type;
    fields.push_back(std::move(field));

    // The last qualifying column wins.
    if (equalsIgnoreCase(name, utf8ToAnsi(lonfield)) && type == 2) lonIndex = column;
    if (equalsIgnoreCase(name, utf8ToAnsi(latfield)) && type == 2) latIndex = column;
    if (equalsIgnoreCase(name, utf8ToAnsi(altfield)) && (type == 1 || type == 2)) altIndex = column;
}

void PropertyFile::storeFeature(std::shared_ptr<Feature> feature) {
    if (feature->name.empty()) feature->name = "_feature_" + std::to_string(features.size());
    features[feature->name] = std::move(feature);
}

std::shared_ptr<PropertyFile::Feature> PropertyFile::featureFromPieces(const std::vector<std::string>& pieces) const {
    auto feature = std::make_shared<Feature>();
    feature->values.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        if (static_cast<int>(i) == nameIndex) feature->name = pieces[i];
        feature->values.push_back(typedValue(fields[i].type, pieces[i]));
    }
    if (lonIndex >= 0 && latIndex >= 0) {
        const double height = altIndex >= 0 ? toDouble(pieces[altIndex]) : 0.0;
        feature->matrix = enuFromLonLatHeight(toDouble(pieces[lonIndex]), toDouble(pieces[latIndex]), height);
    }
    return feature;
}

bool PropertyFile::loadText() {
    const std::string path = utf8ToAnsi(file);
    // Regular files only: a FIFO would block the run, a device (/dev/urandom) never end.
    OpenedFile opened = openRegularFile(path);
    if (!opened.file) {
        LOG(ERROR) << utf8ToAnsi("打开属性文件失败:") << path;
        LOG(ERROR) << opened.reason;
        return false;
    }
    auto tooLarge = [&path] {
        LOG(ERROR) << "property file larger than " << (kMaxFileBytes >> 20) << " MiB: " << path;
        return false;
    };
    if (opened.size > kMaxFileBytes) return tooLarge();
    LineSource in(opened.file.get());
    const bool fromUtf8 = !encodeGBK;

    // A line too long, or a file grown too large while it is read, fails the load.
    auto refused = [&](LineRead read) {
        if (read == LineRead::TooLarge) return tooLarge();
        LOG(ERROR) << "property file line longer than " << kMaxLine << " bytes: " << path;
        return false;
    };

    // Header line: the column names.
    std::string line;
    LineRead read = in.next(line);
    if (read == LineRead::TooLong || read == LineRead::TooLarge) return refused(read);
    if (read == LineRead::End) {
        LOG(ERROR) << utf8ToAnsi("读取属性文件失败:") << path;
        return false;
    }
    const std::vector<std::string> header = splitLine(line, fromUtf8);

    // Line 2 types the columns and is also the first data row.
    read = in.next(line);
    if (read == LineRead::TooLong || read == LineRead::TooLarge) return refused(read);
    if (read == LineRead::End) {
        LOG(ERROR) << utf8ToAnsi("读取属性文件第二行失败:") << path;
        return false;
    }
    std::vector<std::string> pieces = splitLine(line, fromUtf8);
    if (header.empty() || header.size() != pieces.size()) {
        LOG(ERROR) << utf8ToAnsi("解析属性文件字段出错:") << path;
        return false;
    }

    fields.reserve(header.size());
    for (size_t i = 0; i < header.size(); ++i) {
        addField(static_cast<int>(i), header[i], numberKind(pieces[i]));
        fields.back().firstvalue = typedValue(fields.back().type, pieces[i]);
    }

    // Data rows from line 2 to the end of the file.
    size_t skipped = 0;
    bool haveRow = true;
    while (haveRow) {
        if (pieces.size() >= fields.size()) {
            storeFeature(featureFromPieces(pieces));
        } else {
            // A row with a missing cell would shift every later value into the wrong column.
            ++skipped;
        }
        read = in.next(line);
        if (read == LineRead::TooLong || read == LineRead::TooLarge) return refused(read);
        haveRow = read == LineRead::Line;
        if (haveRow) pieces = splitLine(line, fromUtf8);
    }

    if (skipped > 0) LOG(WARNING) << "skipped " << skipped << " rows with fewer values than fields in " << path;
    return !features.empty();
}

bool PropertyFile::loadShp() {
    OGRRegisterAll();

    const std::string path = utf8ToAnsi(file);
    OgrFailures failures;

    // Layer 0 and its first feature, or nothing at all. GDAL passes file names to POSIX calls as
    // they are, so the path goes in the code page the file system names are held in.
    std::string offending;
    if (!shapefilePartsAreRegular(path, offending)) {
        LOG(ERROR) << utf8ToAnsi("打开输入文件失败");
        LOG(ERROR) << kNotRegular << ": " << offending;
        return false;
    }
    DataSourcePtr dataSource(OGROpen(path.c_str(), FALSE, nullptr));
    OGRLayerH layer =
        dataSource && OGR_DS_GetLayerCount(dataSource.get()) > 0 ? OGR_DS_GetLayer(dataSource.get(), 0) : nullptr;
    if (layer) OGR_L_ResetReading(layer);
    FeaturePtr ogrFeature(layer ? OGR_L_GetNextFeature(layer) : nullptr);
    if (!ogrFeature) {
        LOG(ERROR) << utf8ToAnsi("打开输入文件失败");
        return false;
    }

    // Without its .dbf, or with one OGR cannot read, a shapefile opens as shapes without
    // attributes: that is a failed load, not a file without properties.
    if (!hasAttributeTable(path)) {
        LOG(ERROR) << "attribute table (.dbf) missing: " << path;
        return false;
    }

    // Fields from the first feature's definition; OGR hands out UTF-8 names and text.
    const int fieldCount = OGR_F_GetFieldCount(ogrFeature.get());
    if (fieldCount <= 0) {
        LOG(ERROR) << "attribute table (.dbf) unreadable: " << path;
        return false;
    }
    fields.reserve(fieldCount > 0 ? fieldCount : 0);
    for (int i = 0; i < fieldCount; ++i) {
        OGRFieldDefnH definition = OGR_F_GetFieldDefnRef(ogrFeature.get(), i);
        const OGRFieldType ogrType = OGR_Fld_GetType(definition);
        const int kind = ogrType == OFTInteger ? 1 : ogrType == OFTReal ? 2 : 0;
        addField(i, utf8ToAnsi(OGR_Fld_GetNameRef(definition)), kind);
    }

    // One feature per OGR feature, valued and placed like a text row.
    const size_t count = fields.size();
    for (; ogrFeature; ogrFeature.reset(OGR_L_GetNextFeature(layer))) {
        OGRFeatureH source = ogrFeature.get();
        if (OGR_F_GetFieldCount(source) < fieldCount) continue;
        auto feature = std::make_shared<Feature>();
        feature->values.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const int index = static_cast<int>(i);
            switch (fields[i].type) {
            case 1: feature->values.emplace_back(OGR_F_GetFieldAsInteger(source, index)); break;
            case 2: feature->values.emplace_back(OGR_F_GetFieldAsDouble(source, index)); break;
            default: {
                // Held in the code page like a text cell; its UTF-8 form is valid even when the
                // file's encoding was unknown to OGR.
                const std::string held = utf8ToAnsi(OGR_F_GetFieldAsString(source, index));
                feature->values.emplace_back(ansiToUtf8(held));
                if (index == nameIndex) feature->name = held;
                break;
            }
            }
        }
        if (lonIndex >= 0 && latIndex >= 0) {
            const double height = altIndex >= 0 ? OGR_F_GetFieldAsDouble(source, altIndex) : 0.0;
            feature->matrix = enuFromLonLatHeight(OGR_F_GetFieldAsDouble(source, lonIndex),
                                                  OGR_F_GetFieldAsDouble(source, latIndex), height);
        }
        storeFeature(std::move(feature));
    }
    // A truncated or damaged table ends the reading early, or yields records it could not read.
    if (failures.count() > 0) {
        LOG(ERROR) << "attribute table (.dbf) unreadable: " << path;
        return false;
    }
    // GDAL's drivers and PROJ state stay registered: spatial references of the inputs still use them.
    return true;
}

osg::Matrixd PropertyFile::getMatrix(const std::string& name) const {
    auto it = features.find(name);
    return it != features.end() ? it->second->matrix : osg::Matrixd::identity();
}

nlohmann::json PropertyFile::getValue(const std::string& name, std::uint32_t fieldIndex) const {
    auto it = features.find(name);
    if (it == features.end() || fieldIndex >= it->second->values.size()) return nullptr;
    return it->second->values[fieldIndex];
}

nlohmann::json PropertyFile::info() const {
    nlohmann::json result;
    result["featurecount"] = static_cast<std::uint64_t>(features.size());
    nlohmann::json list = nullptr;
    for (const Field& field : fields) {
        nlohmann::json item;
        item["firstvalue"] = field.firstvalue;
        item["name"] = ansiToUtf8(field.name);
        item["type"] = field.type;
        list.push_back(std::move(item));
    }
    result["fields"] = std::move(list);
    return result;
}

}  // namespace QUVA
