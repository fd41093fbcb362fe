#pragma once
// Folders held open by descriptor: files are made and renamed inside the very folder that was
// checked, whatever becomes of its path meanwhile.

#include <string>

namespace QUVA {

// One open folder descriptor; closed on destruction, moved-from handles hold none.
class FolderHandle {
public:
    FolderHandle() = default;
    explicit FolderHandle(int fd) : fd_(fd) {}
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Opens a folder by its path, following links on the way (the path is the caller's own choice).
// Not open (errno set) when the path names no folder or it cannot be opened.
FolderHandle openFolder(const std::string& path);

struct FolderBelow {
    FolderHandle folder;  // open when every element below the root is a folder of its own
    std::string link;     // else, when an element is a link: its path (root + "/" + elements)
};

// Opens the folder `relative` ("0/3", "/"-separated) below the folder `root`, creating missing
// folders (the root's chain too) under createDirectoryMutex. The root may be a link; no element
// below it is followed
// when it is one: the result names that element and nothing is made below it. An element that
// cannot be opened or made leaves the result closed with errno set. An empty `relative` opens
// the root itself.
FolderBelow openFolderBelow(const std::string& root, const std::string& relative);

}  // namespace QUVA
