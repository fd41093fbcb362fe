// Tiling settings: "output"."path", every tiling key's type and range rule, and the per-object
// placement through the property file.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <osg/Matrixd>

#include "input/PropertyFile.h"
#include "output/SceneOutputConfig.h"

using nlohmann::json;
using QUVA::SceneOutputConfig;

namespace {

// Starts from the smallest task that init accepts and copies each top-level key of extra over it.
// A key named "output" in extra would replace the path.
json taskWith(const json& extra) {
    json task = {{"output", {{"path", "/tmp/out"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) task[it.key()] = it.value();
    return task;
}

}  // namespace

// Only an object "output" that holds a non-empty string "path" is accepted; any other shape or
// type fails init.
TEST(SceneOutputConfigInit, OutputFolderIsRequired) {
    struct Case {
        const char* task;
        bool ok;
    };
    const std::vector<Case> cases = {
        {R"({})", false},
        {R"({"output": null})", false},
        {R"({"output": {}})", false},
        {R"({"output": {"path": 5}})", false},
        {R"({"output": "x"})", false},
        {R"({"output": [1]})", false},
        {R"({"output": {"path": ""}})", false},  // would write into the root folder
        {R"({"output": {"path": "/tmp/x"}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        // A fresh config for each case keeps one case's successful init from carrying into the
        // next.
        SceneOutputConfig config;
        EXPECT_EQ(config.init(json::parse(c.task)), c.ok);
    }
}

// A path with a space is stored unchanged. With no other key, every setting keeps its default and
// no property file is loaded.
TEST(SceneOutputConfigInit, PathAndDefaults) {
    SceneOutputConfig config;
    ASSERT_TRUE(config.init(json::parse(R"({"output": {"path": "/tmp/out dir"}})")));
    EXPECT_EQ(config.path, "/tmp/out dir");
    EXPECT_EQ(config.nextGeometricErrorFactor, 0.25);
    EXPECT_EQ(config.minGeometricError, 0.01);
    EXPECT_EQ(config.simplifyFactor, 1.0);
    EXPECT_EQ(config.boxRadius2GeometricError, 1.0);
    EXPECT_EQ(config.threadnum, 1);
    EXPECT_EQ(config.tileMaxDataSize, 20000u);
    EXPECT_FALSE(config.dracoCompression);
    EXPECT_FALSE(config.crnCompression);
    EXPECT_EQ(config.filterFactor, 0.1);
    EXPECT_FALSE(config.property);
}

// Settings are read only at the top level of the task, so a threadnum placed under "output" leaves
// the default of 1.
TEST(SceneOutputConfigInit, KeysOnlyFromTheTopLevel) {
    SceneOutputConfig config;
    ASSERT_TRUE(config.init(json::parse(R"({"output": {"path": "o", "threadnum": 4}})")));
    EXPECT_EQ(config.threadnum, 1);
}

// A value that is out of range or not a number leaves the default in place and is not clamped.
// nextGeometricErrorFactor rejects 0 and 0.6 but takes 0.59, boxRadius2GeometricError rejects 100
// and 0.001 but takes 50, filterFactor takes 0 but rejects -0.1, and quoted numbers or booleans
// are never converted.
TEST(SceneOutputConfigInit, NumberKeysTypeAndRange) {
    struct Case {
        const char* key;
        const char* value;  // JSON text
        double expected;
    };
    const std::vector<Case> cases = {
        {"nextGeometricErrorFactor", "0.6", 0.25},
        {"nextGeometricErrorFactor", "0", 0.25},
        {"nextGeometricErrorFactor", "0.59", 0.59},
        {"nextGeometricErrorFactor", "\"0.3\"", 0.25},
        {"boxRadius2GeometricError", "100", 1.0},
        {"boxRadius2GeometricError", "0.001", 1.0},
        {"boxRadius2GeometricError", "50", 50},
        {"boxRadius2GeometricError", "-5", 1.0},
        {"minGeometricError", "0.000001", 0.01},
        {"minGeometricError", "0.5", 0.5},
        {"minGeometricError", "2", 2},
        {"filterFactor", "0", 0},
        {"filterFactor", "-0.1", 0.1},
        {"simplifyFactor", "0", 1.0},
        {"simplifyFactor", "3", 3},
        {"simplifyFactor", "true", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        SceneOutputConfig config;
        ASSERT_TRUE(config.init(taskWith({{c.key, json::parse(c.value)}})));
        // got is read from the field that the case's key names; every other field is left
        // unchecked.
        double got = 0;
        const std::string k = c.key;
        if (k == "nextGeometricErrorFactor") got = config.nextGeometricErrorFactor;
        if (k == "boxRadius2GeometricError") got = config.boxRadius2GeometricError;
        if (k == "minGeometricError") got = config.minGeometricError;
        if (k == "filterFactor") got = config.filterFactor;
        if (k == "simplifyFactor") got = config.simplifyFactor;
        EXPECT_EQ(got, c.expected);
    }
}

// tileMaxDataSize takes 2000 but falls back to 20000 for 1999, for 2000.0 and for negative values.
// threadnum takes 0, while a fraction, a negative value or a quoted number leaves 1.
TEST(SceneOutputConfigInit, UnsignedKeysTypeAndRange) {
    struct Case {
        const char* key;
        const char* value;
        long long expected;
    };
    const std::vector<Case> cases = {
        {"tileMaxDataSize", "1999", 20000},
        {"tileMaxDataSize", "2000", 2000},
        {"tileMaxDataSize", "2000.0", 20000},
        {"tileMaxDataSize", "-2000", 20000},
        {"tileMaxDataSize", "4294969296", 2000},  // 2^32 + 2000
        {"threadnum", "4", 4},
        {"threadnum", "0", 0},
        {"threadnum", "65537", 1},
        {"threadnum", "65535", -1},
        {"threadnum", "2.5", 1},
        {"threadnum", "-3", 1},
        {"threadnum", "\"8\"", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        SceneOutputConfig config;
        ASSERT_TRUE(config.init(taskWith({{c.key, json::parse(c.value)}})));
        // Both fields are widened to long long, so a single expected column serves the int key and
        // the unsigned key, including the -1 case.
        const long long got = std::string(c.key) == "threadnum"
                                  ? static_cast<long long>(config.threadnum)
                                  : static_cast<long long>(config.tileMaxDataSize);
        EXPECT_EQ(got, c.expected);
    }
}

// Only JSON true turns a flag on; the integer 1 and the string "true" leave both flags off.
TEST(SceneOutputConfigInit, BooleanKeysOnlyTakeBooleans) {
    SceneOutputConfig a;
    ASSERT_TRUE(a.init(taskWith({{"dracoCompression", 1}, {"crnCompression", "true"}})));
    EXPECT_FALSE(a.dracoCompression);
    EXPECT_FALSE(a.crnCompression);
    SceneOutputConfig b;
    ASSERT_TRUE(b.init(taskWith({{"dracoCompression", true}, {"crnCompression", true}})));
    EXPECT_TRUE(b.dracoCompression);
    EXPECT_TRUE(b.crnCompression);
}

// init still succeeds when the property file cannot be loaded, and property stays empty.
TEST(SceneOutputConfigInit, UnloadablePropertyFileLeavesNone) {
    SceneOutputConfig config;
    ASSERT_TRUE(config.init(taskWith(
        {{"property", {{"file", "/nonexistent/props.txt"}, {"namefield", "name"}}}})));
    EXPECT_FALSE(config.property);
}

// The call returns false and leaves the point alone in three cases: there is no property file, the
// name is unknown, or the feature's matrix is left at its default.
TEST(SceneOutputConfigTransformByProperty, NoPlacementLeavesThePoint) {
    SceneOutputConfig config;
    osg::Vec3d p(1, 2, 3);
    EXPECT_FALSE(config.transformByProperty("", p));
    EXPECT_EQ(p, osg::Vec3d(1, 2, 3));

    config.property = std::make_shared<QUVA::PropertyFile>();
    auto identity = std::make_shared<QUVA::PropertyFile::Feature>();
    identity->name = "a";
    config.property->features["a"] = identity;
    EXPECT_FALSE(config.transformByProperty("a", p));
    EXPECT_FALSE(config.transformByProperty("unknown", p));
    EXPECT_EQ(p, osg::Vec3d(1, 2, 3));
}

// The point is treated as Y-up and turned to Z-up before the matrix applies, so (1, 2, 3) becomes
// (1, -3, 2). Translating by (10, 20, 30) then gives (11, 17, 32).
TEST(SceneOutputConfigTransformByProperty, YUpPointGoesThroughTheMatrix) {
    SceneOutputConfig config;
    config.property = std::make_shared<QUVA::PropertyFile>();
    auto f = std::make_shared<QUVA::PropertyFile::Feature>();
    f->name = "b";
    f->matrix = osg::Matrixd::translate(10, 20, 30);
    config.property->features["b"] = f;
    osg::Vec3d p(1, 2, 3);
    EXPECT_TRUE(config.transformByProperty("b", p));
    EXPECT_EQ(p, osg::Vec3d(1 + 10, -3 + 20, 2 + 30));
}
