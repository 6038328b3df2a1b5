// Which files of each product are on the machine, with version, size, MD5
// digest and time: the manifest block of the main report and the product
// sections of "FilesInfo.txt". The digests are those of FileDigest.h, shared
// with the rest of the run.
// GetAppFileInfo raises nothing; FilesInfoSection and the walks raise only
// what the memory allocator does; a file that cannot be read has an empty
// digest.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileDigest.h"
#include "platform/FolderWalk.h"
#include "platform/Text.h"

namespace pelmo {

// (path, size) of every file under the folder, breadth-first; a folder that
// cannot be listed ends the walk. Linked folders are not entered.
std::vector<std::pair<std::wstring, uint64_t>> ListInstallFiles(const std::wstring& folder);

// Local last-write time as regional text; 30 December 1899 when the
// attributes cannot be read.
std::wstring FileTimeText(const std::wstring& path);

// The files the manifest lists: those directly in AppPath, by name; empty
// without AppPath. Raises only what the allocator does.
LineList ManifestFiles();

// The manifest block of AppPath for the main report. Raises nothing.
void GetAppFileInfo(LineList& list);

// Section `row` (1 to 4) of "FilesInfo.txt".
LineList FilesInfoSection(int row);

}  // namespace pelmo
