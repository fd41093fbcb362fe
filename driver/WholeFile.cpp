#include "driver/WholeFile.h"

#include <cstdio>
#include <fstream>

namespace QUVA {

WholeFile writeWholeFile(const std::string& path, bool binary, const std::function<void(std::ostream&)>& write) {
    std::ofstream out(path, binary ? std::ios::out | std::ios::binary | std::ios::trunc : std::ios::out | std::ios::trunc);
    if (!out.is_open()) return WholeFile::NotOpened;
    write(out);
    out.flush();
    const bool written = static_cast<bool>(out);
    out.close();
    if (!written || out.fail()) {
        std::remove(path.c_str());
        return WholeFile::Failed;
    }
    return WholeFile::Written;
}

}  // namespace QUVA
