/*
 * Stages files under hidden folders named by process ID and tile, clears such folders, checks that
 * an output folder can take staged files, and moves them in. Names built by stagingFolderName are
 * the ones removeStagingLeftovers matches; clearForStagedFiles is the check that fits a later
 * moveStagedFiles.
 */
#include "output/StagedFiles.h"

#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace QUVA {

namespace {

const std::string kStagingPrefix = ".speculation-";

}  // namespace

std::string stagingFolderName(const std::string& tileName) {
    return kStagingPrefix + std::to_string(::getpid()) + "-" + tileName;
}

void removeStagingLeftovers(const std::string& path, const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> found;
    // Matches are collected first and removed after the loop, so removal never disturbs the
    // iterator; a listing error just ends the loop.
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // The length check leaves at least one character for the PID between the prefix and "-" +
        // name.
        if (n.rfind(kStagingPrefix, 0) != 0 || n.size() <= kStagingPrefix.size() + name.size() + 1) continue;
        // For ".speculation-42-a" and name "a": size 17, dash = 15, PID = "42".
        const size_t dash = n.size() - name.size() - 1;
        if (n.compare(dash, std::string::npos, "-" + name) != 0) continue;
        const std::string pid = n.substr(kStagingPrefix.size(), dash - kStagingPrefix.size());
        // Any all-digit PID matches, this process's own included.
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) found.push_back(it->path());
    }
    for (const fs::path& leftover : found) fs::remove_all(leftover, ec);
}

bool moveStagedFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(*it);
    if (ec) return false;
    for (const fs::directory_entry& e : entries) {
        const fs::path target = to / e.path().filename();
        // symlink_status does not follow a link at the target, so a link never counts as a folder
        // to merge into.
        const fs::file_status there = fs::symlink_status(target, ec);
        const bool folder = e.is_directory(ec);
        if (folder && fs::is_directory(there)) {
            if (!moveStagedFiles(e.path(), target)) return false;
            continue;
        }
        // A folder may replace nothing, and a file may not replace a folder; a file over a file is
        // renamed over it.
        if (folder ? fs::exists(there) : fs::is_directory(there)) return false;
        fs::rename(e.path(), target, ec);
        if (ec) return false;
    }
    return true;
}

bool clearForStagedFiles(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status top = fs::symlink_status(folder, ec);
    if (!fs::exists(top)) return true;
    if (!fs::is_directory(top)) return false;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        // A link anywhere, or an unreadable status, makes the folder not clear.
        if (ec || fs::is_symlink(st)) return false;
        const std::string ext = it->path().extension().string();
        if (fs::is_directory(st) && (ext == ".b3dm" || ext == ".json")) return false;
    }
    return !ec;
}

}  // namespace QUVA
