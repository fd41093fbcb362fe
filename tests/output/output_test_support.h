#pragma once
// Helpers shared by the output tests: scratch folders and whole-file reads.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace outtest {

// A fresh, empty folder below the build's scratch dir, named after the running test.
inline std::filesystem::path scratchDir(const std::string& tag = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("output_") + info->test_suite_name() + "_" + info->name() + tag;
    for (char& c : name)
        if (c == '/') c = '_';
    std::filesystem::path dir = std::filesystem::path(DAVEDUDO_TEST_TMP) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline nlohmann::json readJson(const std::filesystem::path& p) {
    return nlohmann::json::parse(readFile(p));
}

}  // namespace outtest
