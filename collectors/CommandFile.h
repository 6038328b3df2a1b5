// Which file a command line runs, found the way Windows finds it: a quoted
// path, an unquoted path with blanks tried from its shortest reading on (as
// CreateProcess does), environment variables expanded, a bare name along
// the system path, and "rundll32 x.dll,Entry" taken as x.dll.
// Nothing here raises but what the allocator does.
#pragma once

#include <string>
#include <vector>

#include "platform/Text.h"

namespace pelmo {

// The file system and environment the search sees.
class ICommandFiles {
public:
    virtual ~ICommandFiles() = default;
    // An existing file (not a folder).
    virtual bool FileExists(const std::wstring& path) const = 0;
    virtual std::wstring Expand(const std::wstring& text) const = 0;
    // The folders a bare name is looked up in, in order.
    virtual std::vector<std::wstring> SearchFolders() const = 0;
};
// This machine, files tested with WOW64 redirection off; the search runs
// through the system folder, its 16-bit neighbour, the Windows folder and
// the PATH.
const ICommandFiles& RealCommandFiles();

struct CommandFile {
    std::wstring path;  // the file, or the best reading of it when none is found
    bool found = false;
};

CommandFile ResolveCommandFile(const std::wstring& commandLine, const ICommandFiles& files);

// The file a registered path names: the path itself (environment variables
// expanded) when it names a file, blanks and all; otherwise read as a
// command line.
CommandFile ResolveFilePath(const std::wstring& path, const ICommandFiles& files);

// The file of a service's or driver's image path, read as ResolveFilePath
// reads it after "\??\", "\SystemRoot\" and a leading "System32\" are read as
// the service manager reads them.
CommandFile ResolveImagePath(const std::wstring& imagePath, const std::wstring& windowsDir, const ICommandFiles& files);

}  // namespace pelmo
