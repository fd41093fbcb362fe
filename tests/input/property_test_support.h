#pragma once
// Scratch files and captured log lines for the property-file tests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "log_capture.h"

namespace property_test {

using inputtest::LogCapture;

// A fresh folder of its own under the build's scratch folder.
inline std::filesystem::path scratchDir(const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(DAVEDUDO_TEST_TMP) /
                                ("property_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path.string();
}

// Collects the text of every log message while it lives.

}  // namespace property_test
