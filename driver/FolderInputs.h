#pragma once
// Folder entries of a task's "inputs": which paths name folders and which OBJ files they hold.

#include <string>
#include <vector>

namespace QUVA {

// True when the path is empty, holds no ".", or its last element (after the last "/" or "\") holds
// no "."; the file system is not consulted.
bool isFolderPath(std::string path);

// OBJ files (name containing ".obj" or ".OBJ") in the immediate subfolders of a code-page folder
// path, as folder/subfolder/file, in directory order. One trailing separator of the folder is
// dropped. A folder that cannot be listed gives nothing.
std::vector<std::string> findObjFiles(std::string folder);

}  // namespace QUVA
