// Digests of files: MD5 for the manifest, SHA-256 for the signature list,
// taken in one sequential read when both are wanted, and shared across the
// run so no file is read twice for them.
// Nothing here raises but what the allocator does, and a hardware fault on
// one of the reading threads, raised again as HardwareFault on the caller's
// thread once that thread is joined (so the step fails, not the process): a
// file that cannot be opened or read gives empty digests and the system's
// error.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win.h"

namespace pelmo {

enum DigestKind : unsigned { kDigestMD5 = 1, kDigestSHA256 = 2 };
constexpr size_t kHeadBytes = 8;

struct FileDigests {
    std::wstring md5;     // 32 lower-case hex digits when asked for and read
    std::wstring sha256;  // 64 lower-case hex digits; empty also where the system has no SHA-256 (before XP SP3)
    std::wstring sha1;    // 40 lower-case hex digits, taken with the SHA-256 in the same read
    uint64_t size = 0;
    std::string head;     // the file's first bytes (up to kHeadBytes), for telling its format
    DWORD error = 0;      // non-zero: the file could not be opened or read
};

// Reads the file once and computes the digests `kinds` names. The read stops
// with ERROR_CANCELLED as soon as *cancel turns true. The file is read in
// sequential reads of bounded size, so any size works; a read error
// anywhere gives empty digests with the error. With redirectionOff, on 64-bit
// Windows the file is opened with WOW64 file redirection off.
FileDigests GetFileDigests(const std::wstring& path, unsigned kinds, const std::atomic<bool>* cancel = nullptr,
                           bool redirectionOff = false);
// The same from a file already open for reading, read from its start.
FileDigests GetFileDigests(HANDLE file, unsigned kinds, const std::atomic<bool>* cancel = nullptr);

// Opens a file for reading as the digests read it (every sharing allowed,
// sequential reads, and at most identification level for a pipe's server,
// since the path may be text someone else wrote), with WOW64 file
// redirection off when asked. An invalid
// handle on failure, the system's error in `error`.
HANDLE OpenFileForDigest(const std::wstring& path, bool redirectionOff, DWORD& error);

// Whether WOW64 file redirection shows a 32-bit process another file at this
// full path: the system folder and %windir%\regedit.exe.
bool IsWow64RedirectedPath(const std::wstring& fullPath);

// 32 lower-case hex digits of the file's MD5; d41d8cd98f00b204e9800998ecf8427e
// for an empty file; empty text when the file cannot be opened or read.
std::wstring GetFileMD5(const std::wstring& path);

// GetFileDigests once per run for a file that several lists show, read
// through one handle: a file is the same while its identity (its volume's
// serial number and file ID), size, last-write and change times are (the
// change time read through the handle, so setting the others back does not
// hide a change); its other names share its digests, and a path that names
// another file later gets that file's. A digest already taken is reused and
// only the missing kinds are read. A file whose system gives no file ID or
// change time is read every time. ForgetFileDigests starts a new run;
// FileDigestsComputed counts the reads actually made.
FileDigests SharedFileDigests(const std::wstring& path, unsigned kinds, const std::atomic<bool>* cancel = nullptr,
                              bool redirectionOff = false);
// The same for a file the caller holds open (at `path`, opened with
// `redirectionOff`): the digests are those of that handle's file, read from
// it when the run has none for it as it stands, so a check that goes on
// with the handle judges the bytes digested.
FileDigests SharedFileDigests(const std::wstring& path, HANDLE file, unsigned kinds, const std::atomic<bool>* cancel,
                              bool redirectionOff);
inline std::wstring SharedFileMD5(const std::wstring& path) { return SharedFileDigests(path, kDigestMD5).md5; }
// SharedFileDigests of every path, on up to `threads` threads (this one
// included), so a list that follows finds them ready.
void DigestFilesAhead(const std::vector<std::wstring>& paths, unsigned kinds, unsigned threads);
void ForgetFileDigests();
unsigned FileDigestsComputed();

}  // namespace pelmo
