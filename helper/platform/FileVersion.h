// File version information: the strings and numbers of a file's version
// resource. Nothing here raises: a file without a readable resource gives
// "Unknown", an empty text or false.
#pragma once

#include <string>

#include "platform/win.h"

namespace pelmo {

struct TFileInfo {
    std::wstring CompanyName;
    std::wstring FileDescription;
    std::wstring FileVersion;
    std::wstring InternalName;
    std::wstring LegalCopyright;
    std::wstring LegalTrademarks;
    std::wstring OriginalFileName;
    std::wstring ProductName;
    std::wstring ProductVersion;
    std::wstring Comments;
    VS_FIXEDFILEINFO Fixed{};
    std::wstring Extra;
};

// Fills info from the file's version resource; false when the file has none
// that could be loaded, or it has no translation entry.
bool ReadFileVersionInfo(const std::wstring& fileName, TFileInfo& info, const std::wstring& extraName);
// One string of the version resource by mode (0 Comments ... 9
// ProductVersion, 10 "WOW Version"); "Unknown" when the resource cannot be
// read; empty for other modes. Never raises.
std::wstring GetFileVersion(const std::wstring& fileName, int mode);
// The key of the first string table of a version block ("040904B0"), read
// within the block's own lengths: a malformed block gives an empty text and
// nothing outside [data, data + size) is read.
std::wstring FirstStringTableKey(const BYTE* data, size_t size);
// "%d.%d.%d.%d" of the fixed part, or empty.
std::wstring FixedFileVersion(const std::wstring& fileName);

}  // namespace pelmo
