#pragma once
// Property files: attributes and optional geographic placements of named objects, read once per task
// from a comma-separated text file or a shapefile and only read afterwards.
// Field and feature names are held in the system code page; JSON values hold UTF-8 text.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <osg/Matrixd>

namespace QUVA {

// 0 for text, 1 for an integer (digits only), 2 for a real (digits with one "." after a digit).
// Signs, spaces and exponents make text: "12" -> 1, "12.5" and "12." -> 2, ".5", "-3", "1e5" -> 0.
int numberKind(const std::string& text);

class PropertyFile {
public:
    // One column.
    struct Field {
        std::string name;           // system code page
        int type = 0;               // 0 text, 1 integer, 2 real
        nlohmann::json firstvalue;  // value in the first data row (null for shapefile fields)
        bool inBatchTable = true;   // false only for the name column
    };

    // One named object.
    struct Feature {
        std::string name;                    // system code page
        std::vector<nlohmann::json> values;  // one per field, typed as the field; text in UTF-8
        osg::Matrixd matrix;                 // ENU frame at the feature's placement, else identity
    };

    // Reads the task's "property" object ("file", "namefield", "lonfield", "latfield", "altfield",
    // "encodeGBK") and loads the file. Returns an empty pointer when the file cannot be read.
    static std::shared_ptr<PropertyFile> create(const nlohmann::json& config);

    // Chooses the reader by extension ("shp", any case, for the shapefile reader). False when `file` is empty.
    bool load();
    // Comma-separated text: header line, then data rows (the first of which also types the columns).
    bool loadText();
    // Shapefile through OGR: layer 0, features numbered in layer order when there is no name column.
    bool loadShp();

    // The feature's ENU frame; the identity for an unknown name. Never changes the object.
    osg::Matrixd getMatrix(const std::string& name) const;
    // Copy of the feature's value of a field; null for an unknown name or an index out of range.
    nlohmann::json getValue(const std::string& name, std::uint32_t fieldIndex) const;
    // {"featurecount": n, "fields": [{"firstvalue", "name" (UTF-8), "type"}...] or null}.
    nlohmann::json info() const;

    std::vector<Field> fields;
    std::map<std::string, std::shared_ptr<Feature>> features;
    std::string file;  // UTF-8, as in the task
    std::string namefield;
    std::string lonfield;
    std::string latfield;
    std::string altfield;
    int nameIndex = -1;
    int lonIndex = -1;
    int latIndex = -1;
    int altIndex = -1;
    bool encodeGBK = true;  // true: the text file is in the system code page; false: UTF-8

private:
    // Records a field for column `column` (typed `kind` unless it is the name column) and updates
    // the special column indices.
    void addField(int column, const std::string& name, int kind);
    // A feature from one text row holding at least one piece per field.
    std::shared_ptr<Feature> featureFromPieces(const std::vector<std::string>& pieces) const;
    // Stores a feature under its name, or "_feature_<n>" when it has none; a later one replaces an earlier.
    void storeFeature(std::shared_ptr<Feature> feature);
};

}  // namespace QUVA
