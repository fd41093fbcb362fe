/*
 * Sends each TEXTURE_LOG line either into the HeldLog that a HoldLogLines has set for the current
 * thread or straight to glog. HoldLogLines saves the previous pointer and restores it on
 * destruction, so holds on one thread nest.
 */
#include "input/TextureDecodeLog.h"

#include <utility>

#include <glog/logging.h>

namespace QUVA {
namespace {

thread_local HeldLog* t_held = nullptr;

// A line as LOG writes it from `file` and `line`.
void logNow(int severity, const char* file, int line, const std::string& text) {
    google::LogMessage(file, line, static_cast<google::LogSeverity>(severity)).stream() << text;
}

}  // namespace

void HeldLog::add(int severity, const char* file, int line, std::string text) {
    lines_.push_back(Line{severity, file, line, std::move(text)});
}

void HeldLog::write() const {
    for (const Line& l : lines_) logNow(l.severity, l.file, l.line, l.text);
}

HoldLogLines::HoldLogLines(HeldLog& log) : previous_(t_held) { t_held = &log; }

HoldLogLines::~HoldLogLines() { t_held = previous_; }

// The line is emitted when the temporary is destroyed, at the end of the full expression, after
// every << has run.
TextureLogLine::~TextureLogLine() {
    if (t_held)
        t_held->add(severity_, file_, line_, text_.str());
    else
        logNow(severity_, file_, line_, text_.str());
}

}  // namespace QUVA
