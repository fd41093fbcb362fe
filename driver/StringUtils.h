#pragma once
// Text in two encodings and file paths.
//
// Strings are byte strings; whether one holds UTF-8 (all JSON text) or the system code page (paths,
// log text) is the caller's convention. The system code page is the charset of the process locale
// (LC_CTYPE from the environment), UTF-8 when the locale is C/POSIX. Paths use "/" as separator;
// "\" is accepted where a path is cut into elements.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace QUVA {

// UTF-8 -> system code page. Stops at the first NUL; malformed UTF-8 becomes U+FFFD before encoding;
// characters the code page cannot hold become "?".
std::string utf8ToAnsi(const std::string& utf8);

// System code page -> UTF-8, same rules. The result is always valid UTF-8.
std::string ansiToUtf8(const std::string& ansi);

// Appends the non-empty tokens of s separated by whole occurrences of delimiter. Leading characters
// that occur anywhere in delimiter are skipped first. out is not cleared. delimiter must not be empty.
void splitString(const std::string& s, std::vector<std::string>& out, std::string delimiter);

// Replaces every occurrence of from (non-empty) by to, never searching inserted text again.
void replaceAll(std::string& s, const std::string& from, const std::string& to);

// Folder part of a path: one trailing separator dropped, then the last element and the separator
// before it; a root stays a root, a single element gives "". A null or empty path gives "".
std::string getDirectory(const char* path);

// Creates the folder chain of a code-page path, outermost missing folder first. True when the path
// exists afterwards (as a folder, or already as a file). A null or empty path gives false.
bool createDirectories(const char* path);

// Creates the folder of a UTF-8 file path under createDirectoryMutex. False for a null or empty path
// and for a path without a folder part.
bool ensureFileDirectory(const char* utf8FilePath);

// Byte-wise comparison with only A-Z folded to a-z.
bool equalsIgnoreCase(std::string a, std::string b);

// True for "/x", "C:/x" and "C:\x"; false for relative and UNC paths.
bool isAbsolutePath(std::string path);

// a + "/" + b, nothing else touched.
std::string joinPath(std::string a, std::string b);

// Decimal text in the "C" locale.
std::string toString(int value);
std::string toString(size_t value);

// Serialises folder creation of tiles written side by side.
extern std::mutex createDirectoryMutex;

}  // namespace QUVA
