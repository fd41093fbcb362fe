#pragma once
// The glog messages logged while a LogCapture lives, from every thread, with their severities.

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

namespace inputtest {

class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity severity, const char*, const char*, int, const std::tm*, const char* message,
              size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(severity, std::string(message, length));
    }

    // Messages of one severity, in order.
    std::vector<std::string> at(google::LogSeverity severity) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.first == severity) out.push_back(l.second);
        return out;
    }

    int count(google::LogSeverity severity, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), std::make_pair(severity, text)));
    }

    bool has(google::LogSeverity severity, const std::string& text) const { return count(severity, text) > 0; }

    // The line logged right after the first line `text`; severity -1 when there is none.
    std::pair<google::LogSeverity, std::string> after(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i + 1 < lines_.size(); ++i)
            if (lines_[i].second == text) return lines_[i + 1];
        return {-1, ""};
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

}  // namespace inputtest
