#pragma once
// Files written in one go: either the whole file is there afterwards, or none.

#include <functional>
#include <ostream>
#include <string>

namespace QUVA {

enum class WholeFile { Written, NotOpened, Failed };

// Opens `path` (truncating; binary when asked), lets `write` fill the stream and closes it. When the
// stream fails on the way (a full disk, or `write` setting failbit), the file is removed so that
// nothing truncated looks written: Failed. NotOpened leaves the file system as it was. An exception
// from the stream or from `write` removes the file and is passed on.
WholeFile writeWholeFile(const std::string& path, bool binary, const std::function<void(std::ostream&)>& write);

}  // namespace QUVA
