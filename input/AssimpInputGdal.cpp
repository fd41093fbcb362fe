// Spatial reference of an input and the conversion of model points to ECEF.

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <nlohmann/json.hpp>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include "driver/StringUtils.h"
#include "input/AssimpInput.h"
#include "input/GeoHelpers.h"

namespace QUVA {

void CoordinateTransformationDeleter::operator()(OGRCoordinateTransformation* ct) const {
    OGRCoordinateTransformation::DestroyCT(ct);
}

namespace {

const char* const kSrsError = "in_srs参数设置错误";

void logError(const std::string& utf8Message) { LOG(ERROR) << utf8ToAnsi(utf8Message); }

// Sets up the "ENU:lat,lon" form. Both numbers are read with atof, so "abc" reads as 0 and reading
// stops at the first character that cannot continue a number. False, with the reason, when the
// numbers name no place on the globe.
bool parseEnu(const std::string& srs, osg::Matrixd& enu, std::string& reason) {
    const std::size_t comma = srs.find(',');
    if (comma == std::string::npos) return false;
    const double latitude = std::atof(srs.substr(4, comma - 4).c_str());
    const double longitude = std::atof(srs.substr(comma + 1).c_str());
    // "inf" and out-of-range numbers such as 1e400 read as infinity: no frame can be placed there.
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) return false;
    // Projected coordinates ("ENU:1000,2000") or the longitude first ("ENU:116.39,39.90") would
    // place the model somewhere else entirely.
    if (!(latitude >= -90.0 && latitude <= 90.0)) {
        reason = "ENU latitude " + std::string(srs.substr(4, comma - 4)) + " outside -90..90";
        return false;
    }
    if (!(longitude >= -180.0 && longitude <= 180.0)) {
        reason = "ENU longitude " + srs.substr(comma + 1) + " outside -180..180";
        return false;
    }
    enu = enuFromLonLatHeight(longitude, latitude, 0.0);
    return true;
}

// Model reference -> EPSG:4326, longitude first on both sides. Null when GDAL cannot make one.
CoordinateTransformationPtr makeTransformation(const std::string& srs) {
    OGRSpatialReference source;
    if (!importSrs(source, srs)) {
        logError(kSrsError);
        return nullptr;
    }
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);

    OGRSpatialReference target;
    target.importFromEPSG(4326);
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);

    // The transformation keeps its own copies of both references.
    CoordinateTransformationPtr ct(OGRCreateCoordinateTransformation(&source, &target));
    if (!ct) logError("in_srs参数不能转换到wgs84，无法处理");
    return ct;
}

std::atomic<std::uint64_t> nextTransformId{1};

}  // namespace

struct TransformationCopies {
    std::mutex mutex;
    std::vector<CoordinateTransformationPtr> all;    // every copy made; they die with the input
    std::vector<OGRCoordinateTransformation*> idle;  // copies no thread holds
};

namespace {

// The copy this thread holds and the input it belongs to. At thread exit the copy goes back to its
// input's idle list (when the input still exists); no GDAL call runs then. Ids are never reused,
// so the entry of a destroyed input never matches.
struct ThreadTransform {
    std::uint64_t id = 0;
    OGRCoordinateTransformation* transformation = nullptr;
    std::weak_ptr<TransformationCopies> owner;

    void giveBack() {
        if (auto copies = owner.lock()) {
            std::lock_guard<std::mutex> lock(copies->mutex);
            copies->idle.push_back(transformation);
        }
        id = 0;
        transformation = nullptr;
        owner.reset();
    }
    ~ThreadTransform() { giveBack(); }
};
thread_local ThreadTransform threadTransform;

}  // namespace

OGRCoordinateTransformation* AssimpInput::threadTransformation() const {
    ThreadTransform& held = threadTransform;
    if (held.id == transformId_) return held.transformation;

    held.giveBack();
    OGRCoordinateTransformation* own = nullptr;
    {
        std::lock_guard<std::mutex> lock(transformCopies_->mutex);
        if (!transformCopies_->idle.empty()) {
            own = transformCopies_->idle.back();
            transformCopies_->idle.pop_back();
        } else {
            // Cloned under the lock: the original is never used by two threads at once.
            std::lock_guard<std::mutex> original(transformMutex_);
            CoordinateTransformationPtr copy(transformation->Clone());
            if (!copy) return nullptr;
            own = copy.get();
            transformCopies_->all.push_back(std::move(copy));
            transformCopies_->idle.reserve(transformCopies_->all.size());
        }
    }
    held.id = transformId_;
    held.transformation = own;
    held.owner = transformCopies_;
    return own;
}

bool importSrs(OGRSpatialReference& ref, const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    OGRSpatialReferenceH handle = OGRSpatialReference::ToHandle(&ref);

    if (lower.size() >= 4 && lower.find("epsg") == 0) {
        if (OSRSetFromUserInput(handle, text.c_str()) != OGRERR_NONE) {
            logError("OSRSetFromUserInput failed：" + text);
            return false;
        }
        return true;
    }

    // The WKT reader advances its pointer, so it gets a private copy.
    std::vector<char> wkt(text.begin(), text.end());
    wkt.push_back('\0');
    char* cursor = wkt.data();
    if (OSRImportFromWkt(handle, &cursor) != OGRERR_NONE) {
        logError("OSRImportFromWkt failed：" + text);
        return false;
    }
    // ESRI names become OGC names; an OGC text passes unchanged.
    if (OSRMorphFromESRI(handle) != OGRERR_NONE) {
        logError("OSRMorphFromESRI failed：" + text);
        return false;
    }
    return true;
}

bool parseOrigin(const std::string& text, osg::Vec3d& origin) {
    std::vector<std::string> pieces;
    splitString(text, pieces, ",");
    if (pieces.size() != 3) return false;
    double v[3];
    for (int i = 0; i < 3; ++i) {
        v[i] = std::atof(pieces[i].c_str());
        if (std::isnan(v[i])) return false;
    }
    origin.set(v[0], v[1], v[2]);
    return true;
}

bool AssimpInput::initSrs(const nlohmann::json& entry) {
    // The reference text and the offset added to every model point.
    auto srsIt = entry.find("srs");
    if (srsIt != entry.end() && srsIt->is_string()) srs = srsIt->get<std::string>();
    auto originIt = entry.find("srsorigin");
    if (originIt != entry.end() && originIt->is_string() &&
        !parseOrigin(originIt->get_ref<const std::string&>(), srsorigin)) {
        LOG(WARNING) << utf8ToAnsi("origin解析错误");
    }
    // An infinite offset would carry every point of the input to infinity.
    if (!std::isfinite(srsorigin.x()) || !std::isfinite(srsorigin.y()) || !std::isfinite(srsorigin.z())) {
        logError("origin解析错误");
        return false;
    }

    // Either a local east-north-up frame or a transformation to WGS 84.
    if (srs.compare(0, 4, "ENU:") == 0) {
        std::string reason;
        if (!parseEnu(srs, enuMatrix, reason)) {
            logError(kSrsError);
            if (!reason.empty()) LOG(ERROR) << reason;
            return false;
        }
        isEnu = true;
    } else {
        transformation = makeTransformation(srs);
        if (!transformation) return false;
        transformId_ = nextTransformId.fetch_add(1);
        transformCopies_ = std::make_shared<TransformationCopies>();
    }

    auto planIt = entry.find("geotransPlan");
    if (planIt != entry.end() && planIt->is_boolean()) geotransPlan = planIt->get<bool>();
    return true;
}

osg::Vec3d AssimpInput::toEcef(osg::Vec3d p) const {
    double x = p.x() + srsorigin.x();
    double y = p.y() + srsorigin.y();
    double z = p.z() + srsorigin.z();

    if (isEnu) return enuMatrix.preMult(osg::Vec3d(x, y, z));

    // The success flag is not tested: a failed point converts whatever Transform left behind.
    if (OGRCoordinateTransformation* own = threadTransformation()) {
        own->Transform(1, &x, &y, geotransPlan ? nullptr : &z);
    } else {
        // No copy could be made: the shared transformation, one thread at a time.
        std::lock_guard<std::mutex> lock(transformMutex_);
        transformation->Transform(1, &x, &y, geotransPlan ? nullptr : &z);
    }
    return cartographicToCartesian(x * kPi / 180.0, y * kPi / 180.0, z);
}

}  // namespace QUVA
