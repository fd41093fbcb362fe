#include "driver/FolderInputs.h"

#include <filesystem>
#include <system_error>

namespace QUVA {

namespace fs = std::filesystem;

namespace {

// Entry names of a folder in the order the file system returns them, each with its type (links
// followed; not_found for an entry whose type cannot be had). Nothing when the folder cannot be listed.
template <typename Visit>
void listFolder(const std::string& folder, Visit visit) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path("/") : fs::path(folder), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        const fs::file_type type = it->status(typeError).type();
        visit(it->path().filename().string(), typeError ? fs::file_type::not_found : type);
    }
}

bool namesObj(const std::string& name) {
    return name.find(".obj") != std::string::npos || name.find(".OBJ") != std::string::npos;
}

}  // namespace

bool isFolderPath(std::string path) {
    size_t last = path.find_last_of("/\\");
    std::string element = last == std::string::npos ? path : path.substr(last + 1);
    return element.find('.') == std::string::npos;
}

std::vector<std::string> findObjFiles(std::string folder) {
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    std::vector<std::string> found;
    listFolder(folder, [&](const std::string& sub, fs::file_type subType) {
        if (subType != fs::file_type::directory || sub == "." || sub == "..") return;
        std::string subPath = folder + "/" + sub;
        // Regular files only: reading a FIFO or a device named *.obj would wait or never end.
        listFolder(subPath, [&](const std::string& file, fs::file_type fileType) {
            if (fileType == fs::file_type::regular && namesObj(file)) found.push_back(subPath + "/" + file);
        });
    });
    return found;
}

}  // namespace QUVA
