// The shapefile reader gives features the values, names and placements the text reader gives.

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "input/PropertyFile.h"
#include "property_test_support.h"

using QUVA::PropertyFile;
using nlohmann::json;
using property_test::LogCapture;

namespace {

// One feature's attributes and point. The same rows feed both writeShapefile and textOf, so the
// two readers can be compared value by value.
struct Row {
    const char* name;
    int height;
    const char* kind;
    double lon, lat;
};

// The first name is non-ASCII, to carry UTF-8 through the attribute table. The third row has zero
// height, an empty kind and a negative longitude. Every coordinate has at most two decimals, so
// textOf's "%.2f" writes the same numbers the shapefile stores.
const Row kRows[] = {
    {"甲楼", 12, "住宅", 116.39, 39.9},
    {"b", 15, "shop", 117.5, 40.25},
    {"c", 0, "", -122.25, 37.5},
};

// Deleter for unique_ptr. GDALClose runs when writeShapefile returns, even on an early ASSERT
// return, so the files are closed and flushed before a reader opens them.
struct DatasetClose {
    void operator()(GDALDataset* ds) const { GDALClose(ds); }
};

// A point shapefile with UTF-8 attributes: NAME, height (integer), kind, lon and lat (reals).
void writeShapefile(const std::string& path, const std::vector<Row>& rows, const char* encoding = "UTF-8") {
    // Registers the drivers. Without it GetDriverByName finds no "ESRI Shapefile" driver.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    ASSERT_NE(driver, nullptr);
    // Zero raster size and GDT_Unknown create a vector-only dataset. An ASSERT failing in this
    // void helper returns from the helper only, and the calling test goes on with the failure
    // recorded.
    std::unique_ptr<GDALDataset, DatasetClose> ds(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(ds);
    // ENCODING is the shapefile layer option for the code page, and the driver records it in the
    // .cpg part. The unknown-encoding test passes an empty value so that no code page is recorded.
    const std::string encodingOption = std::string("ENCODING=") + encoding;
    // GDAL option lists end with a null pointer. CreateLayer takes char**, hence the const_cast.
    const char* options[] = {encodingOption.c_str(), nullptr};
    OGRLayer* layer = ds->CreateLayer("p", nullptr, wkbPoint, const_cast<char**>(options));
    ASSERT_NE(layer, nullptr);
    // The field order NAME, height, kind, lon, lat matches textOf's header, so indices 0 to 4 mean
    // the same column in both readers.
    OGRFieldDefn name("NAME", OFTString), height("height", OFTInteger), kind("kind", OFTString),
        lon("lon", OFTReal), lat("lat", OFTReal);
    for (OGRFieldDefn* f : {&name, &height, &kind, &lon, &lat}) ASSERT_EQ(layer->CreateField(f), OGRERR_NONE);
    for (const Row& row : rows) {
        // The layer does not take ownership of the feature, so each feature is destroyed after it
        // is written.
        OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
        feature->SetField("NAME", row.name);
        feature->SetField("height", row.height);
        feature->SetField("kind", row.kind);
        feature->SetField("lon", row.lon);
        feature->SetField("lat", row.lat);
        // SetGeometry copies the geometry, so a stack point is enough. The point uses the same lon
        // and lat as the attributes.
        OGRPoint point(row.lon, row.lat);
        feature->SetGeometry(&point);
        // EXPECT rather than ASSERT, so one failing row still lets the later rows be written.
        EXPECT_EQ(layer->CreateFeature(feature), OGRERR_NONE);
        OGRFeature::DestroyFeature(feature);
    }
}

// The same rows as comma-separated text.
std::string textOf(const std::vector<Row>& rows) {
    std::string text = "NAME,height,kind,lon,lat\n";
    char number[64];
    for (const Row& row : rows) {
        // Puts the height between commas. For row "b" this gives ",15,".
        std::snprintf(number, sizeof number, ",%d,", row.height);
        // An empty kind is written as "-". The text reader drops empty cells and would then skip
        // the row for having too few pieces. Field 2 therefore differs between the two files for
        // row "c", which is why the comparison below leaves it out.
        text += std::string(row.name) + number + (*row.kind ? row.kind : "-");
        // Row "a" gives ",116.39,39.90". Row "c" gives ",-122.25,37.50". Column types come from
        // the first row only, so both coordinate columns are real.
        std::snprintf(number, sizeof number, ",%.2f,%.2f\n", row.lon, row.lat);
        text += number;
    }
    return text;
}

class PropertyShp : public ::testing::Test {
protected:
    // Each test starts from an emptied folder, because scratchDir removes and recreates it. All
    // tests in this suite use the same folder name.
    void SetUp() override { dir_ = property_test::scratchDir("shp"); }
    std::filesystem::path dir_;
};

// The names differ in ASCII case from the columns ("LON" for lon, "name" for NAME). They still
// match, because configured names fold A to Z. altfield picks height, index 1.
const json kConfig = {{"namefield", "name"}, {"lonfield", "LON"}, {"latfield", "lat"}, {"altfield", "height"}};

TEST_F(PropertyShp, ReadsTheSameFieldsFeaturesAndPlacementsAsText) {
    const std::vector<Row> rows(std::begin(kRows), std::end(kRows));
    const std::string shp = (dir_ / "p.shp").string();
    writeShapefile(shp, rows);
    json config = kConfig;
    config["file"] = shp;
    // Only "file" changes between the two loads. The .csv extension sends the second load to the
    // text reader.
    auto fromShp = PropertyFile::create(config);
    config["file"] = property_test::writeFile(dir_ / "p.csv", textOf(rows));
    auto fromText = PropertyFile::create(config);
    ASSERT_TRUE(fromShp);
    ASSERT_TRUE(fromText);

    ASSERT_EQ(fromShp->fields.size(), 5u);
    ASSERT_EQ(fromText->fields.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fromShp->fields[i].name, fromText->fields[i].name);
        EXPECT_EQ(fromShp->fields[i].type, fromText->fields[i].type);
        EXPECT_EQ(fromShp->fields[i].inBatchTable, fromText->fields[i].inBatchTable);
        // Only the text reader fills firstvalue. The shapefile reader leaves it null.
        EXPECT_TRUE(fromShp->fields[i].firstvalue.is_null());
    }
    // The indices follow the field order written by writeShapefile.
    EXPECT_EQ(fromShp->nameIndex, 0);
    EXPECT_EQ(fromShp->lonIndex, 3);
    EXPECT_EQ(fromShp->latIndex, 4);
    EXPECT_EQ(fromShp->altIndex, 1);

    ASSERT_EQ(fromShp->features.size(), rows.size());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Features are keyed by the NAME value, so each row name must appear exactly once.
        ASSERT_EQ(fromShp->features.count(row.name), 1u);
        const auto& feature = *fromShp->features.at(row.name);
        EXPECT_EQ(feature.name, row.name);
        ASSERT_EQ(feature.values.size(), 5u);
        EXPECT_EQ(feature.values[0], json(row.name));
        // The value types follow the OGR field types. The integer height must stay an integer, and
        // lon (checked next) must stay a float.
        EXPECT_EQ(feature.values[1], json(row.height));
        EXPECT_TRUE(feature.values[1].is_number_integer());
        EXPECT_EQ(feature.values[2], json(row.kind));
        EXPECT_TRUE(feature.values[3].is_number_float());
        EXPECT_NEAR(feature.values[3].get<double>(), row.lon, 1e-9);
        // Index 2 is skipped because row "c" has kind "" in the shapefile but "-" in the text.
        for (size_t i : {0u, 1u, 3u, 4u})
            EXPECT_EQ(fromShp->getValue(row.name, i), fromText->getValue(row.name, i)) << "field " << i;

        // Both placements must agree element by element within 1e-6, and must not be identity,
        // because real lon and lat columns are configured.
        const osg::Matrixd a = fromShp->getMatrix(row.name), b = fromText->getMatrix(row.name);
        EXPECT_FALSE(a.isIdentity());
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(a(r, c), b(r, c), 1e-6) << r << "," << c;
    }
    EXPECT_EQ(fromShp->info()["featurecount"], json(3));
}

TEST_F(PropertyShp, NumbersFeaturesInLayerOrderWithoutANameColumn) {
    const std::vector<Row> rows(std::begin(kRows), std::end(kRows));
    // Upper-case extension, as written on systems that do not mind case.
    writeShapefile((dir_ / "unnamed.shp").string(), rows);
    // Renames every part, including the .cpg code page, so the reader must find its companions
    // under upper-case extensions too.
    for (const char* ext : {"shp", "shx", "dbf", "cpg"}) {
        std::string upper = ext;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::filesystem::rename(dir_ / (std::string("unnamed.") + ext), dir_ / ("unnamed." + upper));
    }
    const std::string shp = (dir_ / "unnamed.SHP").string();
    // No namefield, so features are named "_feature_<i>" in layer order, and i matches the index
    // into rows.
    auto p = PropertyFile::create({{"file", shp}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nameIndex, -1);
    ASSERT_EQ(p->features.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string name = "_feature_" + std::to_string(i);
        // Field 0 is NAME, so it still returns the row's name as a plain value.
        EXPECT_EQ(p->getValue(name, 0), json(rows[i].name)) << name;
        EXPECT_TRUE(p->getMatrix(name).isIdentity());   // no longitude and latitude columns configured
    }
    // With no name column chosen, field 0 goes into the batch table like any other field.
    EXPECT_TRUE(p->fields[0].inBatchTable);
}

TEST_F(PropertyShp, RepeatedNamesKeepTheLaterFeature) {
    // Both rows carry the name "a". Only the second row (height 2) should survive.
    std::vector<Row> rows = {{"a", 1, "x", 116.0, 39.0}, {"a", 2, "y", 117.0, 40.0}};
    const std::string shp = (dir_ / "twice.shp").string();
    writeShapefile(shp, rows);
    json config = kConfig;
    config["file"] = shp;
    auto p = PropertyFile::create(config);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->features.size(), 1u);
    EXPECT_EQ(p->getValue("a", 1), json(2));
}

TEST_F(PropertyShp, TextInAnUnknownEncodingStillGivesValidUtf8) {
    // No code page recorded: whether OGR recodes the bytes or hands them out raw, values stay valid UTF-8.
    std::vector<Row> rows = {{"\xb0\xa1", 1, "\xff\xfe", 116.0, 39.0}};
    const std::string shp = (dir_ / "raw.shp").string();
    writeShapefile(shp, rows, "");
    // namefield NAME keys the single feature by whatever string the reader produced, so the check
    // below takes the first entry of the map instead of looking up a name.
    auto p = PropertyFile::create({{"file", shp}, {"namefield", "NAME"}});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->features.size(), 1u);
    const auto& feature = *p->features.begin()->second;
    ASSERT_EQ(feature.values.size(), 5u);
    // nlohmann's dump throws on invalid UTF-8 by default. Not throwing shows the values and info
    // hold valid UTF-8.
    EXPECT_NO_THROW(json(feature.values).dump());
    EXPECT_NO_THROW(p->info().dump());
}

// Without a readable attribute table OGR still opens a shapefile, as shapes without attributes or
// with fewer features; the load must fail instead.
TEST_F(PropertyShp, MissingOrBrokenAttributeTableFails) {
    namespace fs = std::filesystem;
    const std::vector<Row> rows(std::begin(kRows), std::end(kRows));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    // Four damages to the .dbf: removal, replacement with 300 filler bytes, truncation to 40
    // bytes, and cutting 20 bytes off the end so the final record is incomplete.
    const Case cases[] = {
        {"missing", [](const fs::path& dbf) { fs::remove(dbf); }},
        {"corrupt", [](const fs::path& dbf) { property_test::writeFile(dbf, std::string(300, '\x5a')); }},
        {"header cut", [](const fs::path& dbf) { fs::resize_file(dbf, 40); }},
        {"last record cut", [](const fs::path& dbf) { fs::resize_file(dbf, fs::file_size(dbf) - 20); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path shp = dir_ / (std::string(c.name) + ".shp");
        writeShapefile(shp.string(), rows);
        // replace_extension works on a copy, giving the .dbf beside this case's .shp.
        c.damage(fs::path(shp).replace_extension(".dbf"));
        // A new capture for each case, so messages from an earlier case cannot satisfy this one.
        LogCapture log;
        EXPECT_FALSE(PropertyFile::create({{"file", shp.string()}, {"namefield", "NAME"}}));
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "load property from file:" + shp.string() + " failed"));
    }
}

TEST_F(PropertyShp, UnreadableShapefilesFail) {
    const std::string empty = (dir_ / "empty.shp").string();
    // A valid shapefile with zero features, which the reader must still reject.
    writeShapefile(empty, {});
    const std::string garbage = property_test::writeFile(dir_ / "garbage.shp", "not a shapefile at all");
    for (const std::string& path : {empty, garbage, (dir_ / "missing.shp").string()}) {
        SCOPED_TRACE(path);
        LogCapture log;
        EXPECT_FALSE(PropertyFile::create({{"file", path}, {"namefield", "NAME"}}));
        // All three paths, including the valid but empty one, must log the shapefile reader's
        // open-failure message before the general failure.
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "打开输入文件失败"));
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "load property from file:" + path + " failed"));
    }
}

}  // namespace
