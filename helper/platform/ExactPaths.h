// The exact spelling of a path: the \\?\ form in which the system parses
// no name again, and which names its parsing would change. Nothing here
// raises.
#pragma once

#include <string>

namespace pelmo {

// The \\?\ (or \\?\UNC\) form of a full path, every name kept exactly as it
// stands: "x." stays "x.", "NUL.log" and "COM1.log" are file names, trailing
// blanks stay. A path holding "." or ".." folders, or one that is not full,
// is made full first. Empty for an empty path.
std::wstring ExactPath(const std::wstring& path);

// True when the system's path parsing would change a name of path (Win32
// paths that are not in the \\?\ form): a last name that is a device name
// as its base ("NUL.log", "COM1.txt", "con"), or any name with a trailing
// dot or blank ("logs.\app.dll" is "logs\app.dll"). Such a path is only
// ever used in its exact form.
bool NameParsingAlters(const std::wstring& path);
// True when a name of path (not "." or "..") ends in a dot or blank.
bool NameEndsInDotOrBlank(const std::wstring& path);

}  // namespace pelmo
