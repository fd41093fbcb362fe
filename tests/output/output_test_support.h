#pragma once
// Helpers shared by the output tests: scratch folders, whole-file reads and shell commands.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tile_checks_support.h"

namespace outtest {

// A fresh, empty folder below the build's scratch dir, named after the running test.
inline std::filesystem::path scratchDir(const std::string& tag = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("output_") + info->test_suite_name() + "_" + info->name() + tag;
    for (char& c : name)
        if (c == '/') c = '_';
    std::filesystem::path dir = tilechecks::scratchRoot() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Tests that run the built program: skipped when it is missing, each with its own scratch folder.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(DAVEDUDO_BINARY)) GTEST_SKIP() << "davedudo not built";
        dir = scratchDir();
    }
    std::filesystem::path dir;
};

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline nlohmann::json readJson(const std::filesystem::path& p) {
    return nlohmann::json::parse(readFile(p));
}

// A shell word holding s as it is.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a command, returning its standard output and exit status (-1 when it did not exit).
inline std::string capture(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace outtest
