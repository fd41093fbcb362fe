#pragma once
// Scratch folders and whole-file reads for the tests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testfiles {

// An empty folder DAVEDUDO_TEST_TMP/SUITE-PID/NAME, made anew.
inline std::filesystem::path freshDir(const std::string& suite, const std::string& name) {
    const std::filesystem::path dir =
        std::filesystem::path(DAVEDUDO_TEST_TMP) / (suite + "-" + std::to_string(getpid())) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testfiles
