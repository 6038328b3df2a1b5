// Files and folders worked on through their handles, never by a second look
// at their path: opened without following a reparse point at the end,
// checked through the handle they are then read, emptied or deleted
// through. The native calls come from ntdll, looked up by name (they exist
// from Windows 2000 on). Nothing here raises.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Handles.h"
#include "platform/win.h"

namespace pelmo {

// True for a reparse tag that names another object (junctions, symbolic
// links and the like: IsReparseTagNameSurrogate). Cloud files, deduplicated
// and WOF-compressed files carry tags that are not, and are ordinary files.
bool IsLinkTag(DWORD tag);
// True for an entry whose attributes and reparse tag make it a link. A
// reparse point whose tag is not known (0) counts as a link.
bool IsLinkEntry(DWORD attributes, DWORD tag);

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

// What the handle shows of its file or folder.
struct FileFacts {
    DWORD attributes = 0;
    DWORD reparseTag = 0;  // 0 unless a reparse point
    DWORD links = 1;       // hard links to the file
    uint64_t size = 0;
    bool disk = true;  // a file of a file system, not a device or a pipe
    FILETIME created{}, accessed{}, written{};
};
bool ReadFacts(HANDLE h, FileFacts& facts);
inline bool IsLink(const FileFacts& f) { return IsLinkEntry(f.attributes, f.reparseTag); }
inline bool IsFolder(const FileFacts& f) { return (f.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// The link facts alone (attributes, reparse tag, number of names), from the
// file system's cheap queries: no volume lookup. False when not answered.
bool ReadLinkFacts(HANDLE h, FileFacts& facts);

// Opens a file or folder by its exact path (ExactPath) without following a
// reparse point at its end; an invalid handle, with the error set, when it
// cannot. Folders open too (backup semantics).
UniqueFile OpenNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD flags = 0);

// Creates a folder that must not exist yet and returns it open without
// delete sharing, in one native call (NtCreateFile, FILE_CREATE), with the
// descriptor given (null: the default one). The handle may list, delete and
// change the folder's descriptor. An invalid handle and error (a Win32 code)
// when the name is taken or the folder cannot be made.
UniqueFile CreateHeldFolder(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, DWORD& error);
// The same for the folder name in the folder held by dir, made relative to
// that handle: no path is parsed again.
UniqueFile CreateHeldFolderIn(HANDLE dir, const std::wstring& name, PSECURITY_DESCRIPTOR descriptor, DWORD& error);

// True when path (opened without following a link at its end) names the
// very file or folder h holds: same volume, same file number.
bool IsSameObject(HANDLE h, const std::wstring& path);

// Opens the entry name of the folder held by dir, relative to that handle and
// without following a reparse point, shared with everyone; link tells whether
// it is a link, through its handle or in the folder's listing read again
// after the open (some systems open through a link whatever is asked). An
// invalid handle, with the error set, when it is not there.
UniqueFile OpenEntryIn(HANDLE dir, const std::wstring& name, DWORD access, bool& link);

// Opens the folder named by relative (names parted by backslashes) below
// the folder held by root, one name at a time, each relative to its
// parent's handle and never through a link: each folder opened must show
// no link through its handle, nor in its parent's listing read again after
// the open (some systems open through a link whatever is asked). With
// create, missing folders are made. A link on the way fails it with
// ERROR_CANT_ACCESS_FILE; a folder its parent no longer lists with
// ERROR_PATH_NOT_FOUND; a file, "." or ".." on the way fails it too. An
// empty relative opens root again. Each folder is opened with share.
UniqueFile OpenFolderBelow(HANDLE root, const std::wstring& relative, bool create,
                           DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE);

// What OpenFolderFromRoot asks of a link on the way: told the link's path,
// a handle of it (opened without following it, with READ_CONTROL, and held
// shared for reading only, so that it can be neither changed, renamed nor
// deleted while it is judged and gone through) and whether it is the folder
// asked for itself, it answers empty to go through it, or why not.
using LinkOnPath = std::function<std::wstring(const std::wstring& link, HANDLE h, bool last)>;

// Opens the folder path (a full path on a drive or a share) from its
// volume's root, one name at a time, each relative to its parent's handle:
// every folder on the way is held while the next is opened, so a folder
// renamed or swapped for a link after it was opened changes nothing. A link
// on the way (through its handle, or in its parent's listing read again
// after the open) is put to onLink; it is gone through, relative to its
// parent and while held, only when onLink answers empty. Otherwise the open
// fails with ERROR_CANT_ACCESS_FILE and refusal holds the answer. Short
// names are read in their long form first. A name missing fails it with
// ERROR_PATH_NOT_FOUND (or as the system answers), a file on the way with
// ERROR_DIRECTORY. Opened for listing and traversing, shared with everyone.
UniqueFile OpenFolderFromRoot(const std::wstring& path, const LinkOnPath& onLink, std::wstring& refusal);

// Opens the file named by relative (its folders, then its name) below the
// folder held by root for reading, every folder on the way opened as
// OpenFolderBelow opens them, and the file itself without following a
// reparse point; the folders and the file are shared with everyone (they
// are another program's). A link on the way fails it with
// ERROR_CANT_ACCESS_FILE.
UniqueFile OpenFileBelow(HANDLE root, const std::wstring& relative);

// Creates the file name, which must not exist yet, in the folder held by
// dir, without following a reparse point; opened for writing and deleting,
// shared with nobody.
UniqueFile CreateFileIn(HANDLE dir, const std::wstring& name, DWORD attributes);

// Deletes the file or folder a handle holds (opened with DELETE) when the
// handle closes. A folder must be empty. Read-only is cleared first.
bool DeleteByHandle(HANDLE h);

// Deletes the entry name of the folder held by dir (OpenEntryIn, then
// DeleteByHandle), unless it is a link: what a step just made there and
// must not leave behind. False when it is not deleted.
bool DeleteEntryIn(HANDLE dir, const std::wstring& name);

// Gives the file a handle holds (opened with DELETE) the full path newPath,
// replacing a file there when replace is set. The file never leaves the
// handle: nothing can be put in its place between a check and the rename.
bool RenameByHandle(HANDLE h, const std::wstring& newPath, bool replace);
// Gives the file or folder a handle holds (opened with DELETE) the name
// newName in the folder held by dir, never replacing anything there.
bool RenameWithin(HANDLE h, HANDLE dir, const std::wstring& newName);

// Deletes everything below the folder held by dir (opened with
// FILE_LIST_DIRECTORY), entry by entry through handles opened relative to
// their folder's handle: links are removed themselves and never entered, a
// path is never parsed again. False when anything is left.
bool EmptyFolderByHandle(HANDLE dir);

// The same for a folder by path: opened without following a link, emptied,
// deleted. A folder that is a link is left alone (false).
bool DeleteTreeByHandle(const std::wstring& folder);

}  // namespace pelmo
