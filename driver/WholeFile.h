#pragma once
// Files written in one go: either the whole new file is in place afterwards, or what was there
// before stays as it was.
//
// The bytes go to a temporary file beside the target (".NAME.tmp-PID-N"), which is renamed over
// the target once complete. A process killed meanwhile leaves the old file whole (and the
// temporary behind); a target that is a link is replaced by the new file, its target untouched.

#include <functional>
#include <ostream>
#include <string>

#include "driver/FolderHandle.h"

namespace QUVA {

enum class WholeFile { Written, NotOpened, Failed };

using WholeFileWriter = std::function<void(std::ostream&)>;

// Writes the file `name` in an open folder: `write` fills the stream (its tellp() counts the bytes
// written so far), then the file replaces the target. NotOpened: the temporary file cannot be made
// (folder gone or not writable), nothing changed. Failed: the stream failed on the way (a full
// disk, or `write` setting failbit) or the rename was refused (a folder of that name): the
// temporary file is removed and the target is as it was. `binary` is kept for the callers'
// sake; the bytes are written as they come either way. An exception from the stream or from
// `write` removes the temporary file and is passed on.
WholeFile writeWholeFileIn(const FolderHandle& folder, const std::string& name, bool binary,
                           const WholeFileWriter& write);

// The same for a path whose folder is opened as the path names it (links on the way followed).
WholeFile writeWholeFile(const std::string& path, bool binary, const WholeFileWriter& write);

// Whether a file name is one of the temporary files above.
bool isWholeFileTemporary(const std::string& name);

// Removes the temporary files that killed writers left in a folder and, recursively, in the
// subfolders for whose names `descend` is true. Links are neither followed nor removed; errors
// are ignored. Only for a folder that no other writer uses at the time.
void removeWholeFileTemporaries(const std::string& dir, const std::function<bool(const std::string&)>& descend);

}  // namespace QUVA
