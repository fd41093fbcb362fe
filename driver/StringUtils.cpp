/*
 * Handles paths and text with plain byte operations. rootLength and parentOf cut paths at "/" or
 * "\" while keeping a root. createDirectories climbs to the first existing ancestor and makes
 * folders back down. The encoding calls skip conversion for plain ASCII.
 */
#include "driver/StringUtils.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

#include "driver/CodePage.h"

namespace QUVA {

std::mutex createDirectoryMutex;

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the root that starts the path: "/" (1), "C:" (2) or "C:/" (3); 0 for a relative path.
size_t rootLength(const std::string& path) {
    // "/a" gives 1, "C:a" gives 2 and "C:\a" gives 3.
    if (!path.empty() && isSeparator(path[0])) return 1;
    if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':')
        return path.size() >= 3 && isSeparator(path[2]) ? 3 : 2;
    return 0;
}

bool isRoot(const std::string& path) {
    size_t root = rootLength(path);
    // "/" and "C:/" are roots; a bare "C:" is not.
    return root > 0 && root == path.size() && root != 2;
}

// Drops one trailing separator (a root keeps it), then the last element with its separator.
std::string parentOf(std::string path) {
    size_t root = rootLength(path);
    // "a/b/" gives "a", "/a" gives "/" and "a" gives "".
    if (path.size() > root && isSeparator(path.back())) path.pop_back();
    size_t last = path.find_last_of("/\\");
    if (last == std::string::npos || last < root) return path.substr(0, root);
    return path.substr(0, last);
}

// Plain ASCII without NUL reads the same in UTF-8 and in every locale charset.
bool isPlainAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c == 0 || c >= 0x80) return false;
    return true;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string utf8ToAnsi(const std::string& utf8) {
    if (isPlainAscii(utf8)) return utf8;
    return convertCodePage(utf8, "UTF-8", systemCodePage());
}

std::string ansiToUtf8(const std::string& ansi) {
    if (isPlainAscii(ansi)) return ansi;
    return convertCodePage(ansi, systemCodePage(), "UTF-8");
}

void splitString(const std::string& s, std::vector<std::string>& out, std::string delimiter) {
    if (s.empty()) return;
    // Skipping uses any single character of delimiter, but cutting uses the whole delimiter:
    // ",,a,,b" with "," gives "a", then an empty piece that is dropped, then "b".
    size_t start = s.find_first_not_of(delimiter);
    if (start == std::string::npos) return;
    if (delimiter.empty()) {
        out.push_back(s);
        return;
    }
    while (true) {
        size_t found = s.find(delimiter, start);
        size_t end = found == std::string::npos ? s.size() : found;
        if (end > start) out.push_back(s.substr(start, end - start));
        if (found == std::string::npos) break;
        start = found + delimiter.size();
    }
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Steps past the inserted text: replacing "a" by "aa" in "a" gives "aa" and stops.
        pos += to.size();
    }
}

std::string getDirectory(const char* path) {
    if (path == nullptr || *path == '\0') return std::string();
    return parentOf(path);
}

bool createDirectories(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    std::string p(path);
    struct stat info;
    // A root is accepted without stat, so the recursion ends there.
    if (::stat(p.c_str(), &info) == 0 || isRoot(p)) return true;
    std::string parent = parentOf(p);
    // A relative path's first element is created in the current folder.
    bool parentReady = parent.empty() || (parent != p && createDirectories(parent.c_str()));
    if (!parentReady) return false;
    if (::mkdir(p.c_str(), 0777) == 0) return true;
    // Created by someone else since the test above: it exists, which is all the caller needs.
    return errno == EEXIST;
}

bool ensureFileDirectory(const char* utf8FilePath) {
    if (utf8FilePath == nullptr || *utf8FilePath == '\0') return false;
    // createDirectories takes code-page paths, so the UTF-8 folder is converted first; a path
    // without a folder part gives "" and so false.
    std::string folder = utf8ToAnsi(getDirectory(utf8FilePath));
    std::lock_guard<std::mutex> lock(createDirectoryMutex);
    return createDirectories(folder.c_str());
}

bool equalsIgnoreCase(std::string a, std::string b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool isAbsolutePath(std::string path) {
    if (!path.empty() && path[0] == '/') return true;
    // The colon must be the second character, after any one character.
    return path.find(":\\") == 1 || path.find(":/") == 1;
}

std::string joinPath(std::string a, std::string b) { return a + "/" + b; }

std::string toString(int value) { return std::to_string(value); }

std::string toString(size_t value) { return std::to_string(value); }

}  // namespace QUVA
