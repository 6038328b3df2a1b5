// Folders opened one name at a time from a held root, each relative to its
// parent's handle, so that a folder renamed or swapped for a link after it
// was opened changes nothing; a link on the way is refused, or gone through
// only when the caller's rule allows it. Nothing here raises.
#pragma once

#include <functional>
#include <string>

#include "platform/HandleFiles.h"

namespace pelmo {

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
// a handle of it (opened without following it, for reading its data,
// READ_CONTROL and its attributes, and shared for reading only: reading
// data counts for sharing, so the link can be neither changed, renamed nor
// deleted while it is judged and gone through), a handle of the folder it
// lies in, and whether it is the folder asked for itself, it answers empty
// to go through it, or why not.
using LinkOnPath = std::function<std::wstring(const std::wstring& link, HANDLE h, HANDLE folder, bool last)>;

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

}  // namespace pelmo
