#pragma once
// Log lines of texture loads that run side by side. A thread may hold back the lines of the load
// it runs, each with its severity and source place, and have them logged later, in the order in
// which the loads were asked for, as if they were logged then.

#include <sstream>
#include <string>
#include <vector>

namespace QUVA {

class HeldLog {
public:
    // Logs the held lines in the order they were made. They stay held: a load that failed is
    // reported again each time it is asked for.
    void write() const;

    void add(int severity, const char* file, int line, std::string text);

private:
    struct Line {
        int severity;
        const char* file;  // a source file name (__FILE__), which lives as long as the program
        int line;
        std::string text;
    };
    std::vector<Line> lines_;
};

// While it lives, the TEXTURE_LOG lines of this thread go to `log` instead of the log.
class HoldLogLines {
public:
    explicit HoldLogLines(HeldLog& log);
    ~HoldLogLines();
    HoldLogLines(const HoldLogLines&) = delete;
    HoldLogLines& operator=(const HoldLogLines&) = delete;

private:
    HeldLog* previous_;
};

// One log line: to this thread's held log when one is set, straight to the log otherwise.
class TextureLogLine {
public:
    TextureLogLine(const char* file, int line, int severity) : file_(file), line_(line), severity_(severity) {}
    ~TextureLogLine();
    TextureLogLine(const TextureLogLine&) = delete;
    TextureLogLine& operator=(const TextureLogLine&) = delete;
    std::ostream& stream() { return text_; }

private:
    const char* file_;
    int line_;
    int severity_;
    std::ostringstream text_;
};

}  // namespace QUVA

// LOG(severity) for the lines of a texture load; needs <glog/logging.h>.
#define TEXTURE_LOG(severity) ::QUVA::TextureLogLine(__FILE__, __LINE__, ::google::GLOG_##severity).stream()
