// The file calls of ntdll, looked up by name (they exist from Windows 2000
// on), with the platform's own names for their structures, so nothing
// clashes with the tool chain's partial headers; and the two ways of reading
// a folder's listing through its handle. For the platform's own file code
// only: everything else goes through HandleFiles and FolderChain. Nothing
// here raises.
#pragma once

#include <string>
#include <vector>

#include "platform/Handles.h"
#include "platform/win.h"

namespace pelmo::nt {

using NtStatus = LONG;
struct NtString {
    USHORT length;  // bytes
    USHORT maximumLength;
    PWSTR buffer;
};
struct NtAttributes {
    ULONG length;
    HANDLE rootDirectory;
    NtString* objectName;
    ULONG attributes;
    PVOID securityDescriptor;
    PVOID securityQualityOfService;
};
struct NtIoStatus {
    union {
        NtStatus status;
        PVOID pointer;
    };
    ULONG_PTR information;
};
struct NtFullDirInfo {  // FILE_FULL_DIR_INFORMATION
    ULONG nextEntryOffset;
    ULONG fileIndex;
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime;
    LARGE_INTEGER endOfFile, allocationSize;
    ULONG fileAttributes;
    ULONG fileNameLength;  // bytes
    ULONG eaSize;          // the reparse tag, for a reparse point
    WCHAR fileName[1];
};
struct NtBasicInfo {  // FILE_BASIC_INFORMATION
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime;
    ULONG fileAttributes;
};
struct NtTagInfo {  // FILE_ATTRIBUTE_TAG_INFORMATION
    ULONG fileAttributes;
    ULONG reparseTag;
};
struct NtStandardInfo {  // FILE_STANDARD_INFORMATION
    LARGE_INTEGER allocationSize, endOfFile;
    ULONG numberOfLinks;
    BOOLEAN deletePending, directory;
};
struct NtDispositionInfo {
    BOOLEAN deleteFile;
};

using NtCreateFileFn = NtStatus(NTAPI*)(PHANDLE, ACCESS_MASK, NtAttributes*, NtIoStatus*, PLARGE_INTEGER, ULONG, ULONG,
                                        ULONG, ULONG, PVOID, ULONG);
using NtQueryDirectoryFileFn = NtStatus(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, NtIoStatus*, PVOID, ULONG, ULONG,
                                                BOOLEAN, NtString*, BOOLEAN);
using NtFileInfoFn = NtStatus(NTAPI*)(HANDLE, NtIoStatus*, PVOID, ULONG, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NtStatus);

constexpr ULONG kFileOpen = 1, kFileCreate = 2, kFileOpenIf = 3;
constexpr ULONG kDirectoryFile = 0x1, kSequentialOnly = 0x4, kSynchronousIo = 0x20, kNonDirectoryFile = 0x40, kForBackup = 0x4000, kOpenReparsePoint = 0x200000;
constexpr ULONG kObjCaseInsensitive = 0x40;
constexpr ULONG kFullDirectoryInformation = 2, kBasicInformation = 4, kStandardInformation = 5,
                kRenameInformation = 10, kDispositionInformation = 13,
                kAttributeTagInformation = 35;
constexpr NtStatus kNoMoreFiles = NtStatus(0x80000006);

struct Native {
    NtCreateFileFn createFile = ProcAddress<NtCreateFileFn>(L"ntdll.dll", "NtCreateFile");
    NtQueryDirectoryFileFn queryDirectory = ProcAddress<NtQueryDirectoryFileFn>(L"ntdll.dll", "NtQueryDirectoryFile");
    NtFileInfoFn queryInformation = ProcAddress<NtFileInfoFn>(L"ntdll.dll", "NtQueryInformationFile");
    NtFileInfoFn setInformation = ProcAddress<NtFileInfoFn>(L"ntdll.dll", "NtSetInformationFile");
    RtlNtStatusToDosErrorFn toDosError = ProcAddress<RtlNtStatusToDosErrorFn>(L"ntdll.dll", "RtlNtStatusToDosError");
    bool Usable() const { return createFile && queryDirectory && queryInformation && setInformation && toDosError; }
};

// The calls, looked up once.
const Native& Nt();

// Sets the thread's error from a status; false for a failure.
bool Succeeded(NtStatus status);

NtString StringOf(const std::wstring& s);

// The native name of an exact path: "\??\C:\..." for "\\?\C:\...".
std::wstring NativeName(const std::wstring& path);

// Opens name relative to root (or a full native name with no root); a
// reparse point at its end is opened itself unless follow is set.
UniqueFile OpenNative(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                      ULONG options, PSECURITY_DESCRIPTOR descriptor, ULONG attributes = 0, bool follow = false);

struct DirEntry {
    std::wstring name;
    DWORD attributes;
    DWORD tag;
};

// Every entry of the folder held by dir, "." and ".." left out; with a
// mask, only the entries it matches (a folder handle keeps the mask of its
// first listing). False when the folder cannot be listed, or nothing
// matches the mask.
bool ListByHandle(HANDLE dir, std::vector<DirEntry>& out, const std::wstring* mask = nullptr);

// The entry name in the folder held by dir as the folder lists it now.
// Read through a handle of its own: a folder handle keeps the pattern of
// its first listing. Asked with its last letter as a wildcard, so that the
// folder is read as a listing, not looked up by name (Wine answers a lookup
// by name through a link, and shows a link as one only in a listing); the
// entry of exactly that name is taken, and where a case-sensitive file
// system holds names that differ only in case ("AppPath" and "apppath"),
// the one spelt as asked. False when it is not there.
bool ListOne(HANDLE dir, const std::wstring& name, DirEntry& out);

}  // namespace pelmo::nt
