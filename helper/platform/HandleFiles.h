// Files and folders worked on through their handles, never by a second look
// at their path: opened without following a reparse point at the end,
// checked through the handle they are then read, emptied or deleted
// through. The native calls come from ntdll, looked up by name (they exist
// from Windows 2000 on). Nothing here raises.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ExactPaths.h"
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
