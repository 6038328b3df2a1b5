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

// Whose environment a path is expanded in. A 32-bit process on 64-bit
// Windows sees %ProgramFiles% and %CommonProgramFiles% as their "(x86)"
// folders; the service manager, svchost, Explorer and the consumers of the
// 64-bit registry view are 64-bit processes and see "C:\Program Files".
enum class Expansion {
    ThisProcess,  // as this process expands it
    Native,       // as a process of the system's own bitness expands it
};

// The text with each %ProgramFiles% and %CommonProgramFiles% (letter case
// ignored) renamed to the variable that keeps the 64-bit value in a 32-bit
// process: %ProgramW6432% and %CommonProgramW6432%. Every other text stays.
std::wstring NativeVariableNames(const std::wstring& text);

// The file system and environment the search sees.
class ICommandFiles {
public:
    virtual ~ICommandFiles() = default;
    // An existing file (not a folder).
    virtual bool FileExists(const std::wstring& path) const = 0;
    virtual std::wstring Expand(const std::wstring& text, Expansion expansion) const = 0;
    // The folders a bare name is looked up in, in order.
    virtual std::vector<std::wstring> SearchFolders() const = 0;
};
// This machine, files tested with WOW64 redirection off; the search runs
// through the system folder, its 16-bit neighbour, the Windows folder and
// the PATH. The native expansion uses %ProgramW6432% and
// %CommonProgramW6432% where this process has them (a 32-bit process on
// 64-bit Windows), else it is this process's own.
const ICommandFiles& RealCommandFiles();

struct CommandFile {
    std::wstring path;  // the file, or the best reading of it when none is found
    bool found = false;
    // The path names another machine or a device (IsNetworkOrDevicePath):
    // nothing was looked for there, and nothing may be opened.
    bool network = false;
};

CommandFile ResolveCommandFile(const std::wstring& commandLine, const ICommandFiles& files,
                               Expansion expansion = Expansion::ThisProcess);

// The file a registered path names: the path itself (environment variables
// expanded) when it names a file, blanks and all; otherwise read as a
// command line.
CommandFile ResolveFilePath(const std::wstring& path, const ICommandFiles& files,
                            Expansion expansion = Expansion::ThisProcess);

// How the system reads a service's image path, by the service's type. The
// service manager starts a Win32 service (own or shared process, user
// services included) with CreateProcess(NULL, path): an unquoted path with
// blanks is a command line, tried from its shortest reading on, so a planted
// C:\Program.exe runs. A kernel or file-system driver's path is loaded as
// one file, blanks and all.
enum class ImageReading { CommandLine, WholePath };
ImageReading ImageReadingOf(DWORD serviceType);

// The file of a service's or driver's image path, after "\??\",
// "\SystemRoot\" and a leading "System32\" are read as the service manager
// reads them: as a command line (ResolveCommandFile) or as one file
// (ResolveFilePath; also a svchost service's ServiceDll). Variables expand as
// the service manager and svchost, processes of the system's bitness, do.
CommandFile ResolveImagePath(const std::wstring& imagePath, ImageReading reading, const std::wstring& windowsDir,
                             const ICommandFiles& files);

}  // namespace pelmo
