// The comma-separated property reader: column typing, names, placements, lookups and failures.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "driver/CodePage.h"
#include "input/PropertyFile.h"
#include "property_test_support.h"

using QUVA::PropertyFile;
using nlohmann::json;
using property_test::LogCapture;

namespace {

// ECEF metres of WGS 84 points, computed with PROJ: cs2cs -f %.6f EPSG:4979 EPSG:4978 (lat lon h).
struct EcefFixture {
    double lon, lat, height;
    double x, y, z;
};
// kBeijing50 is the same point 50 m up, used when an integer height column is configured.
const EcefFixture kBeijing{116.39, 39.9, 0, -2177873.996705, 4389222.053178, 4069473.675500};
const EcefFixture kBeijing50{116.39, 39.9, 50, -2177891.046139, 4389256.414097, 4069505.747982};
const EcefFixture kTianjin{117.5, 40.25, 0, -2250940.430973, 4324016.336775, 4099211.402551};

class PropertyText : public ::testing::Test {
protected:
    void SetUp() override { dir_ = property_test::scratchDir("text"); }

    std::string file(const std::string& name, const std::string& bytes) {
        return property_test::writeFile(dir_ / name, bytes);
    }

    // Every call writes the same p.csv, replacing the last one. The .csv extension selects the
    // text reader. config is taken by value, so the caller's object keeps no "file" key.
    std::shared_ptr<PropertyFile> load(const std::string& bytes, json config = json::object()) {
        config["file"] = file("p.csv", bytes);
        return PropertyFile::create(config);
    }

    std::filesystem::path dir_;
};

// The frame has unit east/north/up rows and the ECEF point of the placement as translation.
void expectPlacedAt(const osg::Matrixd& m, const EcefFixture& at) {
    EXPECT_NEAR(m(3, 0), at.x, 1e-3);
    EXPECT_NEAR(m(3, 1), at.y, 1e-3);
    EXPECT_NEAR(m(3, 2), at.z, 1e-3);
    EXPECT_EQ(m(3, 3), 1.0);
    const double lon = at.lon * M_PI / 180.0;
    EXPECT_NEAR(m(0, 0), -std::sin(lon), 1e-12);   // east
    EXPECT_NEAR(m(0, 1), std::cos(lon), 1e-12);
    EXPECT_NEAR(m(0, 2), 0.0, 1e-12);
    // The up row dotted with the point equals the point's length only if up is the unit vector
    // along the point. That means it points away from the Earth's centre, not along the ellipsoid
    // normal.
    EXPECT_NEAR(m(2, 0) * at.x + m(2, 1) * at.y + m(2, 2) * at.z,
                std::sqrt(at.x * at.x + at.y * at.y + at.z * at.z), 1e-3);   // up is geocentric
}

// Kinds as the cases show them: 0 for text, 1 for digits only, 2 for digits then one dot. A
// leading dot, a sign, an exponent, spaces or a comma all make text.
TEST(PropertyNumberKind, ClassifiesText) {
    struct Case {
        const char* text;
        int kind;
    };
    const Case cases[] = {
        {"", 0},   {"12", 1},  {"0", 1},   {"007", 1}, {"12.5", 2}, {"12.", 2}, {".5", 0},  {"-3", 0},
        {"+3", 0}, {"1e5", 0}, {" 7", 0},  {"7 ", 0},  {"1.2.3", 0}, {"abc", 0}, {"1,5", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QUVA::numberKind(c.text), c.kind);
    }
}

TEST_F(PropertyText, TypesColumnsByTheFirstRow) {
    // The first data row types the columns. "12" makes height an integer column, and the later
    // "15.5" is then read as an integer.
    auto p = load("name,height,kind\na,12,x\nb,15.5,y\n", {{"namefield", "NAME"}});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->fields.size(), 3u);
    EXPECT_EQ(p->fields[0].name, "name");
    EXPECT_EQ(p->fields[0].type, 0);
    // The name column is kept out of the batch table. The other columns go in.
    EXPECT_FALSE(p->fields[0].inBatchTable);
    EXPECT_EQ(p->fields[1].type, 1);
    EXPECT_TRUE(p->fields[1].inBatchTable);
    EXPECT_EQ(p->fields[2].type, 0);
    EXPECT_EQ(p->nameIndex, 0);

    ASSERT_EQ(p->features.size(), 2u);
    EXPECT_EQ(p->getValue("a", 0), json("a"));     // the name column keeps its text as a value
    EXPECT_EQ(p->getValue("a", 1), json(12));
    EXPECT_EQ(p->getValue("b", 1), json(15));      // integer column: atoi of 15.5
    EXPECT_TRUE(p->getValue("b", 1).is_number_integer());
    EXPECT_EQ(p->getValue("b", 2), json("y"));
    EXPECT_TRUE(p->getMatrix("a").isIdentity());

    // nlohmann objects keep their keys sorted, so the dump has a fixed order. firstvalue comes
    // from the first data row, typed like its column.
    EXPECT_EQ(p->info().dump(),
              R"({"featurecount":2,"fields":[{"firstvalue":"a","name":"name","type":0},)"
              R"({"firstvalue":12,"name":"height","type":1},{"firstvalue":"x","name":"kind","type":0}]})");
}

TEST_F(PropertyText, LaterRowsAreReadAsTheColumnType) {
    // Row "a" makes n an integer, r a real and t a text column. Later cells are converted to those
    // types: "7.9" gives 7, "word" gives 0 or 0.0, "12" stays text, and "3" gives 3.0.
    auto p = load("name,n,r,t\na,1,2.5,x\nb,7.9,word,12\nc,word,3,4.5\n", {{"namefield", "name"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getValue("b", 1), json(7));
    EXPECT_EQ(p->getValue("b", 2), json(0.0));
    EXPECT_TRUE(p->getValue("b", 2).is_number_float());
    EXPECT_EQ(p->getValue("b", 3), json("12"));
    EXPECT_EQ(p->getValue("c", 1), json(0));
    EXPECT_EQ(p->getValue("c", 2), json(3.0));
    EXPECT_TRUE(p->getValue("c", 2).is_number_float());
}

TEST_F(PropertyText, PlacesFeaturesOnRealLongitudeAndLatitudeColumns) {
    struct Case {
        const char* name;
        const char* text;
        json config;
        const EcefFixture* first;   // null: no placement
        const EcefFixture* second;
    };
    // The first row decides each column's type. Integer coordinates make integer columns, and
    // "-116.5" is text to numberKind, so neither places. A text alt column is ignored even when a
    // later row holds 50, so the second row stays at height 0, as in kTianjin. lonfield without
    // latfield gives no placement either.
    const Case cases[] = {
        {"real columns", "id,lon,lat\n7,116.39,39.9\n8,117.5,40.25\n", {{"lonfield", "lon"}, {"latfield", "lat"}},
         &kBeijing, &kTianjin},
        {"column names in any ASCII case", "id,Lon,LAT\n7,116.39,39.9\n8,117.5,40.25\n",
         {{"lonfield", "LON"}, {"latfield", "lat"}}, &kBeijing, &kTianjin},
        {"integer height column", "id,lon,lat,alt\n7,116.39,39.9,50\n8,117.5,40.25,0\n",
         {{"lonfield", "lon"}, {"latfield", "lat"}, {"altfield", "alt"}}, &kBeijing50, &kTianjin},
        {"text height column is ignored", "id,lon,lat,alt\n7,116.39,39.9,high\n8,117.5,40.25,50\n",
         {{"lonfield", "lon"}, {"latfield", "lat"}, {"altfield", "alt"}}, &kBeijing, &kTianjin},
        {"integer coordinates do not place", "id,lon,lat\n7,116,39\n8,117,40\n",
         {{"lonfield", "lon"}, {"latfield", "lat"}}, nullptr, nullptr},
        {"a signed first longitude makes text", "id,lon,lat\n7,-116.5,39.9\n8,117.5,40.25\n",
         {{"lonfield", "lon"}, {"latfield", "lat"}}, nullptr, nullptr},
        {"latitude alone does not place", "id,lon,lat\n7,116.39,39.9\n8,117.5,40.25\n", {{"latfield", "lat"}},
         nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = load(c.text, c.config);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->features.size(), 2u);
        if (c.first) {
            // No namefield is configured, so the features are named by row.
            expectPlacedAt(p->getMatrix("_feature_0"), *c.first);
            expectPlacedAt(p->getMatrix("_feature_1"), *c.second);
        } else {
            EXPECT_TRUE(p->getMatrix("_feature_0").isIdentity());
            EXPECT_TRUE(p->getMatrix("_feature_1").isIdentity());
        }
    }
}

TEST_F(PropertyText, NamesFeaturesByRowWithoutANameColumn) {
    auto p = load("id,v\n1,a\n2,b\n3,c\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nameIndex, -1);
    ASSERT_EQ(p->features.size(), 3u);
    EXPECT_EQ(p->getValue("_feature_0", 1), json("a"));
    EXPECT_EQ(p->getValue("_feature_2", 1), json("c"));
    EXPECT_EQ(p->features.at("_feature_1")->name, "_feature_1");
}

TEST_F(PropertyText, RepeatedNameKeepsTheLaterRow) {
    auto p = load("name,v\na,1\nb,2\na,3\n", {{"namefield", "name"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->features.size(), 2u);
    EXPECT_EQ(p->getValue("a", 1), json(3));
    // featurecount counts distinct names, not rows.
    EXPECT_EQ(p->info()["featurecount"], json(2));
}

TEST_F(PropertyText, LastQualifyingColumnWins) {
    // "name" and "NAME" both match the name field, and the two "lon" columns both match the lon
    // field. In each pair the later column (index 2, index 3) is chosen.
    auto p = load("name,lon,NAME,lon\na,1.5,b,116.39\n", {{"namefield", "name"}, {"lonfield", "lon"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nameIndex, 2);
    EXPECT_EQ(p->lonIndex, 3);
    EXPECT_FALSE(p->fields[0].inBatchTable);   // the earlier candidate still stays out of the batch table
    EXPECT_EQ(p->fields[0].type, 0);
    // Rows are keyed by the chosen column 2, so the row is "b", not "a".
    EXPECT_EQ(p->features.count("b"), 1u);
    EXPECT_EQ(p->features.count("a"), 0u);
}

TEST_F(PropertyText, EmptyCellsAreNotPieces) {
    // A header with an empty name has one field fewer.
    auto p = load("a,,c\n1,2\n");
    ASSERT_TRUE(p);
    // The empty header cell is dropped, so "c" becomes field 1, and the two-piece data row fits.
    ASSERT_EQ(p->fields.size(), 2u);
    EXPECT_EQ(p->fields[1].name, "c");
    // Pieces beyond the fields are ignored in later rows.
    p = load("name,v\na,1\nb,2,extra\n", {{"namefield", "name"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->features.at("b")->values.size(), 2u);
    EXPECT_EQ(p->getValue("b", 1), json(2));
}

TEST_F(PropertyText, RowsMissingCellsAreSkipped) {
    // Row "b" has two pieces for three fields, and blank lines have none. Both are skipped,
    // leaving "a" and "c".
    auto p = load("name,v,w\na,1,2\nb,3\n\nc,5,6\n\n", {{"namefield", "name"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->features.size(), 2u);
    EXPECT_EQ(p->getValue("c", 2), json(6));
    EXPECT_EQ(p->features.count("b"), 0u);
}

TEST_F(PropertyText, CarriageReturnsAreNotPartOfTheLine) {
    auto p = load("name,v\r\na,1.5\r\nb,2\r\n", {{"namefield", "name"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fields[1].name, "v");
    // Type 2 shows that "1.5\r" was stripped to "1.5". The field name also has no '\r'.
    EXPECT_EQ(p->fields[1].type, 2);
    EXPECT_EQ(p->features.count("a"), 1u);
    EXPECT_EQ(p->features.count("b"), 1u);
}

TEST_F(PropertyText, LastLineWithoutLineEnd) {
    auto p = load("name,v\na,1\nb,2", {{"namefield", "name"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getValue("b", 1), json(2));
}

// Lines longer than the reader's chunk of the stream are read whole.
TEST_F(PropertyText, LongLinesAreReadWhole) {
    const std::string value(100000, 'v');
    auto p = load("name,text\na," + value + "\nb,w", {{"namefield", "name"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getValue("a", 1), json(value));
    EXPECT_EQ(p->getValue("b", 1), json("w"));
}

// A line without end (a device, a file without line feeds) fails the load instead of filling memory.
TEST_F(PropertyText, EndlessLineFailsTheLoad) {
    // size_t(16) << 20 is a 16 MiB cell. /dev/zero never gives a line feed. Both must fail and log
    // the general message with their path.
    const std::string tooLong = file("long.csv", "name,v\na," + std::string(size_t(16) << 20, 'x') + "\n");
    for (const std::string& path : {std::string("/dev/zero"), tooLong}) {
        SCOPED_TRACE(path);
        LogCapture log;
        EXPECT_FALSE(PropertyFile::create({{"file", path}, {"namefield", "name"}}));
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "load property from file:" + path + " failed"));
    }
}

TEST_F(PropertyText, Utf8FileGivesTheSameUtf8Values) {
    // The test runs with a UTF-8 (or C) locale, so the system code page is UTF-8 as well.
    for (bool encodeGBK : {false, true}) {
        SCOPED_TRACE(encodeGBK);
        // With a UTF-8 system code page, turning encodeGBK on or off must give the same UTF-8
        // names and values.
        auto p = load("名称,类别,高度\n甲楼,住宅,12\n乙楼,商业,30\n", {{"namefield", "名称"}, {"encodeGBK", encodeGBK}});
        ASSERT_TRUE(p);
        EXPECT_EQ(p->nameIndex, 0);
        EXPECT_EQ(p->getValue("乙楼", 1), json("商业"));
        EXPECT_EQ(p->getValue("乙楼", 0), json("乙楼"));
        EXPECT_EQ(p->info()["fields"][1]["name"], json("类别"));
        EXPECT_EQ(p->info()["fields"][1]["firstvalue"], json("住宅"));
    }
}

TEST_F(PropertyText, InvalidUtf8BecomesValidJsonText) {
    // The bytes "\xff\xfe" make an invalid-UTF-8 cell. The value must come back as a string and
    // info must still dump.
    auto p = load("name,v\na,\xff\xfe\n", {{"namefield", "name"}, {"encodeGBK", false}});
    ASSERT_TRUE(p);
    const json v = p->getValue("a", 1);
    ASSERT_TRUE(v.is_string());
    EXPECT_NO_THROW(p->info().dump());
}

TEST_F(PropertyText, ConfiguredNamesMatchBytesExceptAsciiCase) {
    struct Case {
        const char* header;
        const char* namefield;
        int nameIndex;
    };
    const Case cases[] = {
        {"Name,v", "nAME", 0},
        {"Ärger,v", "Ärger", 0},
        {"ärger,v", "Ärger", -1},   // only A to Z fold
        {"name ,v", "name", -1},    // no trimming
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        auto p = load(std::string(c.header) + "\nx,1\n", {{"namefield", c.namefield}});
        ASSERT_TRUE(p);
        EXPECT_EQ(p->nameIndex, c.nameIndex);
    }
}

TEST_F(PropertyText, LookupsOfUnknownNamesChangeNothing) {
    auto p = load("name,v\na,1\n", {{"namefield", "name"}});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->getValue("zz", 0).is_null());
    // Index 2 is past the two fields, and 0xFFFFFFFF is far past them. Both give null, as does an
    // unknown name. The size check afterwards shows lookups insert nothing.
    EXPECT_TRUE(p->getValue("a", 2).is_null());
    EXPECT_TRUE(p->getValue("a", 0xFFFFFFFFu).is_null());
    EXPECT_TRUE(p->getMatrix("zz").isIdentity());
    EXPECT_EQ(p->features.size(), 1u);
}

TEST_F(PropertyText, ConcurrentLookups) {
    std::string text = "name,v,lon,lat\n";
    // 200 features n0 to n199, each with value i and a real placement.
    for (int i = 0; i < 200; ++i) text += "n" + std::to_string(i) + "," + std::to_string(i) + ",116.39,39.9\n";
    auto p = load(text, {{"namefield", "name"}, {"lonfield", "lon"}, {"latfield", "lat"}});
    ASSERT_TRUE(p);
    const PropertyFile& shared = *p;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 2000; ++k) {
                // i covers 0 to 299, so names n200 to n299 are unknown. Those must give null and
                // identity, and known names must give their value and a non-identity matrix. Each
                // mismatch bumps the atomic counter.
                const int i = (k * 7 + t) % 300;   // a third of the names are unknown
                const std::string name = "n" + std::to_string(i);
                const json v = shared.getValue(name, 1);
                const bool known = i < 200;
                if (known ? v != json(i) : !v.is_null()) ++wrong;
                if (shared.getMatrix(name).isIdentity() == known) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(p->features.size(), 200u);
}

TEST_F(PropertyText, ConfigKeysOfOtherTypesTakeTheirDefaults) {
    const std::string path = file("p.csv", "name,v\na,1\n");
    // Keys of the wrong JSON type take their defaults: namefield becomes "", encodeGBK stays true,
    // and lonfield is left unset. Features are then numbered by row.
    auto p = PropertyFile::create({{"file", path}, {"namefield", 5}, {"encodeGBK", "false"}, {"lonfield", nullptr}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->file, path);
    EXPECT_EQ(p->namefield, "");
    EXPECT_TRUE(p->encodeGBK);
    EXPECT_EQ(p->nameIndex, -1);
    EXPECT_EQ(p->features.count("_feature_0"), 1u);
}

TEST_F(PropertyText, MissingFileOrNameKeyIsLogged) {
    LogCapture log;
    // A missing namefield is only logged at info level, and the load still succeeds.
    auto p = PropertyFile::create({{"file", file("p.csv", "name,v\na,1\n")}});
    EXPECT_TRUE(p);
    EXPECT_TRUE(log.has(google::GLOG_INFO, "property config file is null or namefield is null"));
    // An empty object, a null file and a numeric file all fail. The path in the error message is
    // empty.
    EXPECT_FALSE(PropertyFile::create(json::object()));
    EXPECT_FALSE(PropertyFile::create({{"file", nullptr}, {"namefield", "name"}}));
    EXPECT_FALSE(PropertyFile::create({{"file", 12}, {"namefield", "name"}}));
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "load property from file: failed"));
}

TEST_F(PropertyText, UnreadableOrMalformedFilesFail) {
    struct Case {
        const char* name;
        const char* bytes;   // null: no such file
        const char* message;
    };
    const Case cases[] = {
        {"missing", nullptr, "打开属性文件失败:"},
        {"empty", "", "读取属性文件失败:"},
        {"header only", "name,v\n", "读取属性文件第二行失败:"},
        {"header without line end", "name,v", "读取属性文件第二行失败:"},
        {"empty header", ",,,\n,,\n", "解析属性文件字段出错:"},
        {"empty line 2", "name,v\n\n", "解析属性文件字段出错:"},
        {"line 2 too long", "a,b\n1,2,3\n", "解析属性文件字段出错:"},
        {"line 2 with an empty cell", "a,b,c\n1,,3\n", "解析属性文件字段出错:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir_ / (std::string(c.name) + ".csv")).string();
        // Removed first, so "missing" stays absent even when the folder holds an older copy.
        std::filesystem::remove(path);
        if (c.bytes) file(std::string(c.name) + ".csv", c.bytes);
        LogCapture log;
        EXPECT_FALSE(PropertyFile::create({{"file", path}, {"namefield", "name"}}));
        // The message is this case's prefix followed directly by the path.
        EXPECT_TRUE(log.has(google::GLOG_ERROR, c.message + path));
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "load property from file:" + path + " failed"));
    }
}

TEST_F(PropertyText, FolderInsteadOfFileFails) {
    LogCapture log;
    EXPECT_FALSE(PropertyFile::create({{"file", dir_.string()}, {"namefield", "name"}}));
}

TEST_F(PropertyText, ExtensionChoosesTheReader) {
    const std::string text = "name,v\na,1\n";
    struct Case {
        const char* fileName;
        bool loads;
    };
    // The shapefile reader takes the file only when its last extension is shp in any case, and
    // then fails on this text. "p.shp.txt" and a name with no extension go to the text reader.
    const Case cases[] = {{"p.SHP", false}, {"p.Shp", false}, {"p.shp.txt", true}, {"noextension", true},
                          {"p.csv", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        LogCapture log;
        auto p = PropertyFile::create({{"file", file(c.fileName, text)}, {"namefield", "name"}});
        EXPECT_EQ(bool(p), c.loads);
        EXPECT_EQ(log.has(google::GLOG_ERROR, "打开输入文件失败"), !c.loads);   // the shapefile reader's message
    }
}

}  // namespace
