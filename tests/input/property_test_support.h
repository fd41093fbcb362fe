#pragma once
// Scratch files and captured log lines for the property-file tests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace property_test {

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
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity severity, const char*, const char*, int, const std::tm*, const char* message,
              size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({severity, std::string(message, length)});
    }

    bool has(google::LogSeverity severity, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.first == severity && line.second == text) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

}  // namespace property_test
