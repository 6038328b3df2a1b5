// Copying files into a folder the program owns (the gather folder) without
// being led elsewhere: the destination must resolve inside that folder, no
// folder on the way may be a link, and linked files are neither read nor
// written through. A source is opened once, checked through that handle
// (a link or a hard link is left out) and read from it.
// Nothing here raises: every failure is an answer of false.
#pragma once

#include <string>
#include <vector>

#include "platform/HandleFiles.h"
#include "platform/RunJournal.h"
#include "platform/Text.h"

namespace pelmo {

// The full path: "." and ".." resolved, every name kept exactly as it stands
// (no device names, no trimmed dots or blanks).
std::wstring FullPathName(const std::wstring& path);
// True when the full path lies inside root (case ignored).
bool PathInside(const std::wstring& root, const std::wstring& path);
// True when neither root nor any folder between root and folder is a link.
bool NoLinksBelow(const std::wstring& root, const std::wstring& folder);

enum class Overwrite { Yes, No };
// The attributes a copy takes from its source.
constexpr DWORD kCopiedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// Copies source to destination (both full paths), making the destination's
// folders. False, with nothing written, when the destination lies outside
// root or would be reached through a link, when the source is a link, or
// when the copy fails; with Overwrite::No an existing destination is kept.
// A file left out is noted in the run's journal with its reason. A source
// listed below the folder listedIn is opened through that folder's handle,
// one folder at a time: a folder on its way that has become a link since
// the listing leaves it out as a link, and so does a listedIn that is itself
// a link or lies under a link the user could have made (OpenListedFolder);
// a source outside listedIn is left out.
bool CopyFileInto(const std::wstring& root, const std::wstring& source, const std::wstring& destination,
                  Overwrite overwrite, const std::wstring& listedIn = L"");

// The source side of a copy: the file opened once without following a link,
// with its facts read through that handle. An invalid handle, with the
// reason and detail for the run's journal, when it must not be copied: a
// link, a folder or device, a hard link (more than one name), or a file that
// cannot be opened. With listedIn (a folder source lies below), the source
// is opened through that folder's handle and no folder between the two may
// be a link ("a folder on its way is a link"); a source outside it is not
// opened at all.
UniqueFile OpenSourceFile(const std::wstring& source, FileFacts& facts, LeftOutReason& reason, std::wstring& detail,
                          const std::wstring& listedIn = L"");
// Copies the bytes of an open source (from its start) into destination,
// made new (Overwrite::No) or replacing a plain file, never through a link;
// the source's times and attributes go with them. On failure nothing is
// left at destination and error holds the reason.
bool CopyOpenFile(HANDLE source, const FileFacts& facts, const std::wstring& destination, Overwrite overwrite,
                  DWORD& error);
// The same into a destination already made and open for writing and
// deleting (dest); on failure the destination is deleted through dest.
bool CopyOpenFileTo(HANDLE source, const FileFacts& facts, HANDLE dest, DWORD& error);

// Copies many files into root, each through CopyFileInto, on two threads:
// the copies of one row overlap their reads and writes. A destination named
// twice is copied once (the first source); the result is the same as copying
// the list in order. With Redirection::Off, each thread turns the WOW64
// file-system redirection off for its copies. Raises only a hardware fault
// of the helper thread (HardwareFault), once it is joined.
struct CopyJob {
    std::wstring source;
    std::wstring destination;
    std::wstring listedIn;  // the folder the source was listed below (checked once a call); empty: by its path
};
enum class Redirection { AsIs, Off };
void CopyFilesInto(const std::wstring& root, const std::vector<CopyJob>& jobs, Overwrite overwrite,
                   Redirection redirection);

// Appends the full path of every file below folder (trailing backslash),
// breadth first, hidden and system files included. Linked folders are not
// entered and linked files not listed; a folder that cannot be listed is
// passed over.
void GetFiles(const std::wstring& folder, LineList& list);

// Copies every file below source to the same place below destination, each
// through CopyFileInto with destination as its root. Returns true only when
// every file was copied.
bool CopyFolder(const std::wstring& destination, const std::wstring& source);

}  // namespace pelmo
