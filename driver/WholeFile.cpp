#include "driver/WholeFile.h"

#include <cstdio>
#include <fstream>

namespace QUVA {

WholeFile writeWholeFile(const std::string& path, bool binary, const std::function<void(std::ostream&)>& write) {
    bool written = false;
    try {
        std::ofstream out(path, binary ? std::ios::out | std::ios::binary | std::ios::trunc : std::ios::out | std::ios::trunc);
        if (!out.is_open()) return WholeFile::NotOpened;
        write(out);
        out.flush();
        written = static_cast<bool>(out);
        out.close();
        written = written && !out.fail();
    } catch (...) {
        // The stream (its buffer comes after the file) or the writer threw: the file goes too.
        std::remove(path.c_str());
        throw;
    }
    if (!written) {
        std::remove(path.c_str());
        return WholeFile::Failed;
    }
    return WholeFile::Written;
}

}  // namespace QUVA
