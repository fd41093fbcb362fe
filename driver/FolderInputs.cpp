#include "driver/FolderInputs.h"

#include <filesystem>
#include <system_error>

namespace QUVA {

namespace fs = std::filesystem;

namespace {

// Entry names of a folder in the order the file system returns them, each with whether it is a
// folder (links followed). Nothing when the folder cannot be listed.
template <typename Visit>
void listFolder(const std::string& folder, Visit visit) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path("/") : fs::path(folder), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        bool isFolder = it->is_directory(typeError);
        visit(it->path().filename().string(), isFolder && !typeError);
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
    listFolder(folder, [&](const std::string& sub, bool subIsFolder) {
        if (!subIsFolder || sub == "." || sub == "..") return;
        std::string subPath = folder + "/" + sub;
        listFolder(subPath, [&](const std::string& file, bool fileIsFolder) {
            if (!fileIsFolder && namesObj(file)) found.push_back(subPath + "/" + file);
        });
    });
    return found;
}

}  // namespace QUVA
