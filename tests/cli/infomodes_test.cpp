// The property-information modes, run as the built program: one compact JSON line, exit code 0.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <gdal_priv.h>
#include <nlohmann/json.hpp>
#include <ogrsf_frmts.h>

#include "cli_support.h"
#include "driver/CodePage.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Declared here so PropertyFilesThatAreNoRegularFiles can build a shapefile; the definition sits
// further down, next to the shapefile tests.
void writeShapefile(const fs::path& dir, const std::string& stem, const std::vector<std::string>& names);

// The exact standard output of every failed information run: compact JSON without spaces on one
// line ending in a newline, whatever the cause and in both the --inputinfo and --info modes.
const std::string kFailureLine = "{\"error\":\"load or parse prp file failed\"}\n";
// A header of three names over two rows, read back as featurecount 2 with the first row giving
// each field's firstvalue: "a" as text, 12 as a number, "x" as text.
const std::string kCsv = "name,height,kind\na,12,x\nb,15.5,y\n";

// Each test gets its own scratch folder named after the test, so files of different tests never
// meet, and the program runs in its run/ subfolder.
class InfoModes : public ::testing::Test {
protected:
    void SetUp() override {
        // scratch removes the folder before recreating it, so leftovers of an earlier run of the
        // same test are gone.
        dir_ = cli::scratch(std::string("info-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    // Writes the bytes under the scratch folder, creating parent folders, and returns the full
    // path as a string ready to go into a flag.
    std::string file(const std::string& name, const std::string& bytes) {
        cli::writeFile(dir_ / name, bytes);
        return (dir_ / name).string();
    }

    // Every call writes the same task.json as compact JSON, so a test holds one task at a time and
    // a later call replaces the earlier one.
    std::string task(const json& body) { return file("task.json", body.dump()); }

    // Runs with glog's --log_dir flag and the default 60 second limit; out.txt, err.txt and logs/
    // land in dir_/run.
    cli::Result run(std::vector<std::string> args) { return cli::run(dir_ / "run", std::move(args)); }

    fs::path dir_;
};

TEST_F(InfoModes, InputInfoOfAReadableFile) {
    const cli::Result r = run({"--inputinfo=" + file("p.csv", kCsv)});
    EXPECT_EQ(r.exitCode, 0);
    // Types as these tests expect them: 0 for text, 1 for whole numbers, 2 for reals. Keys come
    // out in alphabetical order, with status last.
    EXPECT_EQ(r.out, R"({"featurecount":2,"fields":[{"firstvalue":"a","name":"name","type":0},)"
                     R"({"firstvalue":12,"name":"height","type":1},{"firstvalue":"x","name":"kind","type":0}],)"
                     R"("status":"ok"})"
                     "\n");
}

// Every failure still exits with 0 and prints the same line; only the log tells the causes apart.
TEST_F(InfoModes, InputInfoFailures) {
    const std::string missing = (dir_ / "missing.csv").string();
    struct Case {
        const char* name;
        std::string path;
        const char* logLine;   // the reader's own ERROR, without the path
    };
    // "header only" has no second line to read; "pieces differ" has three values under two names.
    const Case cases[] = {
        {"missing file", missing, "打开属性文件失败:"},
        {"header only", file("h.csv", "name,v\n"), "读取属性文件第二行失败:"},
        {"pieces differ", file("d.csv", "a,b\n1,2,3\n"), "解析属性文件字段出错:"},
        {"not a shapefile", file("x.shp", kCsv), "打开输入文件失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cli::Result r = run({"--inputinfo=" + c.path});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kFailureLine);
        // Only the shapefile case logs its own message without the path appended; the other three
        // end in the path, e.g. the first must end in "打开属性文件失败:" followed by the full missing.csv
        // path.
        const bool withPath = std::string(c.logLine) != "打开输入文件失败";
        EXPECT_TRUE(cli::logHas(r.log, 'E', c.logLine + (withPath ? c.path : std::string())));
        // logHas compares everything after "] " exactly, so the path in this line must match byte
        // for byte.
        EXPECT_TRUE(cli::logHas(r.log, 'E', "load property from file:" + c.path + " failed"));
    }
}

// Only regular property files are read, and only up to 1 GiB: a device or a FIFO, named directly or
// as part of a shapefile, fails at once instead of hanging or filling memory.
TEST_F(InfoModes, PropertyFilesThatAreNoRegularFiles) {
    // A FIFO that no process writes to: reading it would block, and the run must fail at once
    // instead.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.csv").c_str(), 0600), 0);
    writeShapefile(dir_, "s", {"a"});
    fs::remove(dir_ / "s.dbf");
    // The real .dbf of s.shp is replaced by a FIFO, so the shapefile itself exists but its
    // attribute table is no regular file.
    ASSERT_EQ(::mkfifo((dir_ / "s.dbf").c_str(), 0600), 0);
    // A sparse file a byte over the limit, whose first lines are a valid table.
    const std::string large = file("large.csv", kCsv);
    // 2^30 + 1 = 1073741825 bytes, one over 1 GiB; the bytes after the CSV text are zeros and take
    // no disk space.
    fs::resize_file(large, (std::uintmax_t(1) << 30) + 1);
    struct Case {
        const char* name;
        std::string path;
        std::string reason;   // the ERROR line after the reader's own message
    };
    // The shapefile case names the .dbf, not the .shp it was asked for, in its reason. The first
    // two reasons must be the whole message, with nothing after them.
    const Case cases[] = {
        {"endless device", "/dev/urandom", "not a regular file"},
        {"FIFO", (dir_ / "fifo.csv").string(), "not a regular file"},
        {"FIFO beside a shapefile", (dir_ / "s.shp").string(), "not a regular file: " + (dir_ / "s.dbf").string()},
        {"larger than the limit", large, "property file larger than 1024 MiB: " + large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A 10 second limit instead of 60: a run that hangs is killed by wait and shows up as exit
        // code -2.
        cli::Result r = cli::Process(dir_ / "run", {"--inputinfo=" + c.path}).wait(std::chrono::seconds(10));
        EXPECT_EQ(r.exitCode, 0) << "-2: killed after waiting";
        EXPECT_EQ(r.out, kFailureLine);
        EXPECT_TRUE(cli::logHas(r.log, 'E', c.reason)) << r.log;
        // The same file given as a task's property in --info mode must fail the same way; r is
        // reused for this second run.
        r = cli::Process(dir_ / "run", {"--info", "--task=" + task({{"property", {{"file", c.path}}}})})
                .wait(std::chrono::seconds(10));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kFailureLine);
    }
}

// With both flags, --inputinfo is served and the task is never read, so its delete:true cannot
// remove it.
TEST_F(InfoModes, InputInfoWinsOverTheTask) {
    const std::string taskPath = task({{"delete", true}, {"inputs", json::array()}});
    const cli::Result r = run({"--task=" + taskPath, "--inputinfo=" + file("p.csv", kCsv)});
    EXPECT_EQ(r.exitCode, 0);
    // Only --inputinfo output carries "status"; --info output lacks it, as InfoOfTheTaskProperty
    // shows.
    EXPECT_EQ(json::parse(r.out)["status"], "ok");
    EXPECT_TRUE(fs::exists(taskPath));   // neither read nor deleted
}

TEST_F(InfoModes, InfoOfTheTaskProperty) {
    const std::string csv = file("p.csv", kCsv);
    struct Case {
        const char* name;
        json task;
        std::string out;
    };
    // The property must be an object holding a file; a bare path string or an array fails just
    // like a missing file.
    const Case cases[] = {
        {"readable property",
         {{"property", {{"file", csv}, {"namefield", "NAME"}}}},
         R"({"featurecount":2,"fields":[{"firstvalue":"a","name":"name","type":0},)"
         R"({"firstvalue":12,"name":"height","type":1},{"firstvalue":"x","name":"kind","type":0}]})"
         "\n"},
        {"no property", {{"inputs", json::array()}}, kFailureLine},
        {"property as a path", {{"property", csv}}, kFailureLine},
        {"property as an array", {{"property", json::array({csv})}}, kFailureLine},
        {"missing property file", {{"property", {{"file", csv + ".gone"}, {"namefield", "name"}}}}, kFailureLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cli::Result r = run({"--info", "--task=" + task(c.task)});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.out);
    }
}

// A property given as a string is turned down before any load: neither the reader's null-config
// message nor its load line appears in the log.
TEST_F(InfoModes, PropertyAsAPathNeverReachesTheReader) {
    const cli::Result r = run({"--info", "--task=" + task({{"property", "p.csv"}})});
    EXPECT_EQ(r.out, kFailureLine);
    EXPECT_EQ(r.log.find("property config file is null"), std::string::npos);
    EXPECT_EQ(r.log.find("load property from file:"), std::string::npos);
}

TEST_F(InfoModes, InfoDeletesTheTaskWhenAsked) {
    // delete:true removes the task whether or not its property file could be read.
    for (bool readable : {true, false}) {
        SCOPED_TRACE(readable);
        const std::string csv = readable ? file("p.csv", kCsv) : (dir_ / "none.csv").string();
        const std::string taskPath = task({{"delete", true}, {"property", {{"file", csv}}}});
        const cli::Result r = run({"--info", "--task=" + taskPath});
        EXPECT_EQ(r.exitCode, 0);
        // The output equals the failure line exactly when the file is unreadable.
        EXPECT_EQ(r.out == kFailureLine, !readable);
        EXPECT_FALSE(fs::exists(taskPath));
    }
}

TEST_F(InfoModes, NumbersInTheLine) {
    // "7" stays an integer; "2." becomes a real printed as 2.0; the long decimal is cut to 15
    // significant digits, 0.123456789012346; "00012" loses its leading zeros and reads as the
    // integer 12.
    const cli::Result r = run({"--inputinfo=" + file("n.csv", "a,b,c,d\n7,2.,0.1234567890123456789,00012\n")});
    EXPECT_EQ(r.out, R"({"featurecount":1,"fields":[{"firstvalue":7,"name":"a","type":1},)"
                     R"({"firstvalue":2.0,"name":"b","type":2},{"firstvalue":0.123456789012346,"name":"c","type":2},)"
                     R"({"firstvalue":12,"name":"d","type":1}],"status":"ok"})"
                     "\n");
}

TEST_F(InfoModes, PathWithSpacesAndNonAsciiCharacters) {
    // The path holds a space and non-ASCII characters; "1.5" makes the second field type 2.
    const cli::Result r = run({"--inputinfo=" + file("属性 文件.csv", "名称,值\n甲,1.5\n")});
    EXPECT_EQ(r.exitCode, 0);
    const json info = json::parse(r.out);
    EXPECT_EQ(info["fields"][0]["name"], "名称");
    EXPECT_EQ(info["fields"][0]["firstvalue"], "甲");
    EXPECT_EQ(info["fields"][1]["type"], 2);
}

// A GBK system code page, built from glibc's locale sources into the scratch folder and handed to
// the child processes through the environment.
class GbkLocale : public InfoModes {
protected:
    // The locale is built with localedef from glibc's sources; where that fails, the test is
    // skipped before any variable is changed.
    void SetUp() override {
        InfoModes::SetUp();
        const fs::path locales = dir_ / "locales";
        fs::create_directories(locales);
        const std::string command =
            "localedef -i zh_CN -f GBK '" + (locales / "zh_CN.GBK").string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 || !fs::exists(locales / "zh_CN.GBK"))
            GTEST_SKIP() << "cannot build a GBK locale here";
        // Set in the test process itself, so each child started by fork inherits them; setVariable
        // records the old value first so TearDown can put it back.
        setVariable("LOCPATH", locales.string());
        setVariable("LC_ALL", "zh_CN.GBK");
        // glibc keeps a small block of a locale loaded through LOCPATH; not ours to report.
        const fs::path suppressions = dir_ / "lsan.supp";
        cli::writeFile(suppressions, "leak:argz_add_sep\n");
        const char* lsan = std::getenv("LSAN_OPTIONS");
        // Any LSAN_OPTIONS already set are kept, with the suppressions file appended after a
        // colon.
        setVariable("LSAN_OPTIONS", (lsan ? std::string(lsan) + ":" : std::string()) + "suppressions=" +
                                        suppressions.string());
    }
    void TearDown() override {
        // A variable that was unset before is unset again rather than set to an empty string.
        // Entries are put back in the order they were recorded.
        for (const auto& [name, old] : saved_) {
            if (old.first) setenv(name.c_str(), old.second.c_str(), 1);
            else unsetenv(name.c_str());
        }
        saved_.clear();
    }
    void setVariable(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        // The bool says whether the variable existed, which tells an unset variable apart from an
        // empty one.
        saved_.emplace_back(name, std::make_pair(old != nullptr, old ? std::string(old) : std::string()));
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Turns UTF-8 text into GBK bytes with the program's own conversion, so file names and
    // contents can be written in the system code page.
    static std::string gbk(const std::string& utf8) { return QUVA::convertCodePage(utf8, "UTF-8", "GBK"); }

    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

TEST_F(GbkLocale, SystemCodePageFileAndPath) {
    // File, file name and command line all in GBK; the JSON line carries UTF-8.
    const std::string path = file(gbk("属性.csv"), gbk("名称,类别\n甲楼,住宅\n"));
    // Checks that the conversion produced GBK bytes and that they survived into the path on disk.
    ASSERT_NE(path.find(gbk("属性")), std::string::npos);
    const cli::Result r = run({"--inputinfo=" + path});
    EXPECT_EQ(r.exitCode, 0);
    // The input bytes are GBK, yet names and values in the JSON line come out in UTF-8.
    EXPECT_EQ(r.out, R"({"featurecount":1,"fields":[{"firstvalue":"甲楼","name":"名称","type":0},)"
                     R"({"firstvalue":"住宅","name":"类别","type":0}],"status":"ok"})"
                     "\n");
}

TEST_F(GbkLocale, Utf8FileWithEncodeGBKFalse) {
    // The UTF-8 name column of the task finds the header held in GBK: the repeated name counts once.
    const std::string csv = file("p.csv", "名称,类别\n甲楼,住宅\n甲楼,商业\n");
    // The task names the column in UTF-8 while the file stays UTF-8, with encodeGBK turned off.
    const std::string taskPath = task({{"property", {{"file", csv}, {"namefield", "名称"}, {"encodeGBK", false}}}});
    const cli::Result r = run({"--info", "--task=" + taskPath});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, R"({"featurecount":1,"fields":[{"firstvalue":"甲楼","name":"名称","type":0},)"
                     R"({"firstvalue":"住宅","name":"类别","type":0}]})"
                     "\n");
}

// A point shapefile "<stem>.shp" (UTF-8 attributes "名称" and "高度") with the given names.
void writeShapefile(const fs::path& dir, const std::string& stem, const std::vector<std::string>& names) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
    // An ASSERT here only leaves writeShapefile; the calling test goes on with whatever files
    // exist.
    ASSERT_NE(driver, nullptr);
    // Sizes of zero and GDT_Unknown, as used for a vector-only dataset.
    GDALDataset* ds = driver->Create((dir / (stem + ".shp")).c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(ds, nullptr);
    // Attributes are stored as UTF-8, and a .cpg file is written beside the .shp, which
    // ShapefileWithACodePagePath renames along with the rest.
    const char* options[] = {"ENCODING=UTF-8", nullptr};
    OGRLayer* layer = ds->CreateLayer(stem.c_str(), nullptr, wkbPoint, const_cast<char**>(options));
    OGRFieldDefn name("名称", OFTString), height("高度", OFTReal);
    layer->CreateField(&name);
    layer->CreateField(&height);
    for (size_t i = 0; i < names.size(); ++i) {
        OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
        feature->SetField(0, names[i].c_str());
        // Heights 0, 10.5 and 21 for the first three names; every point sits at the same
        // coordinates.
        feature->SetField(1, 10.5 * double(i));
        OGRPoint point(116.0, 39.0);
        feature->SetGeometry(&point);
        EXPECT_EQ(layer->CreateFeature(feature), OGRERR_NONE);
        OGRFeature::DestroyFeature(feature);
    }
    // Closing writes the .shp, .shx, .dbf and .cpg to disk before the program is started on them.
    GDALClose(ds);
}

TEST_F(InfoModes, InputInfoOfAShapefile) {
    writeShapefile(dir_, "p", {"甲楼", "乙楼"});
    const cli::Result r = run({"--inputinfo=" + (dir_ / "p.shp").string()});
    EXPECT_EQ(r.exitCode, 0);
    // Unlike a CSV, a shapefile reports firstvalue null for every field; 高度 as a real is type 2.
    EXPECT_EQ(r.out, R"({"featurecount":2,"fields":[{"firstvalue":null,"name":"名称","type":0},)"
                     R"({"firstvalue":null,"name":"高度","type":2}],"status":"ok"})"
                     "\n");
}

// All four files get a GBK stem, while the task names the file by its UTF-8 path; the program must
// still find the GBK-named files on disk.
TEST_F(GbkLocale, ShapefileWithACodePagePath) {
    writeShapefile(dir_, "p", {"甲楼", "乙楼", "甲楼"});
    for (const char* ext : {".shp", ".shx", ".dbf", ".cpg"})
        fs::rename(dir_ / (std::string("p") + ext), dir_ / (gbk("属性") + ext));
    const std::string taskPath =
        task({{"property", {{"file", (dir_ / "属性.shp").string()}, {"namefield", "名称"}}}});
    const cli::Result r = run({"--info", "--task=" + taskPath});
    EXPECT_EQ(r.exitCode, 0);
    // The name column is found, so the repeated name counts once.
    EXPECT_EQ(r.out, R"({"featurecount":2,"fields":[{"firstvalue":null,"name":"名称","type":0},)"
                     R"({"firstvalue":null,"name":"高度","type":2}]})"
                     "\n");
}

}  // namespace
