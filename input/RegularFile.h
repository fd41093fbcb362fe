#pragma once
// Input files are opened only when they are regular files: a FIFO, a terminal or a device named as a
// model, a material library, a texture or a property file would block the run or never end.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace QUVA {

struct StdioFileCloser {
    void operator()(std::FILE* f) const;
};
using StdioFilePtr = std::unique_ptr<std::FILE, StdioFileCloser>;

// The reason given for a path that exists but is no regular file.
constexpr const char* kNotRegular = "not a regular file";

// A regular file opened for binary reading, with its size, or the reason it was not opened.
struct OpenedFile {
    StdioFilePtr file;     // null when not opened
    std::uint64_t size = 0;
    std::string reason;    // kNotRegular or the system's message; empty when opened
};

// Opens `path` (bytes as held, system code page) without waiting on a FIFO or a device: the open
// itself never blocks, and anything but a regular file (links followed) is closed again at once.
OpenedFile openRegularFile(const std::string& path);

}  // namespace QUVA
