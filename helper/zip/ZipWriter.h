// ZIP archive writer on zlib's raw deflate (level 9, memory level 8, default
// strategy). Entries are deflated on several worker threads in chunks and
// written in walk order, so the archive is the same byte for byte whatever
// the number of threads. The archive is built in a side file and moved to its
// name only when complete; on failure no file is left at the archive path.
// Writing raises Error (the archive cannot be created, written or moved, or it
// fails its check) and leaves no archive behind; a source file that cannot be
// read is left out and listed, not raised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/Text.h"
#include "zip/ZipCheck.h"
#include "zip/ZipRecords.h"

namespace pelmo::zip {

struct WriterOptions {
    unsigned threads = 0;                     // 0: one per processor
    size_t chunkBytes = 1u << 20;             // input bytes per deflate job
    size_t maxBytesInFlight = 8u << 20;       // input + output held at once
    bool check = true;                        // read the archive back before it is moved into place
    // A file whose bytes equal an earlier entry's gets that entry's stored
    // stream again instead of being deflated anew (the archive is the same
    // either way).
    bool reuseDuplicates = true;
    // After Finish, keep the archive open for TakeArchive (else it is closed
    // once it is in place).
    bool holdArchive = false;
    // Called with the side file's handle (read and write) just before the
    // check (tests damage it here).
    std::function<void(HANDLE)> beforeCheck;
    // Called before worker thread i (from 0) is started; what it raises is
    // taken as that thread's failure to start (tests raise what std::thread
    // raises when the system has no thread to give).
    std::function<void(unsigned)> beforeWorkerStart;
    // Called on a worker before each job it deflates (tests fault there).
    std::function<void()> beforeDeflate;
    // How the check reads the archive back.
    CheckOptions checkOptions;
    // Reads from a source file, as ReadFile does (tests feed the failures
    // the platform gives, such as a range another process has locked).
    std::function<BOOL(HANDLE, void*, DWORD, DWORD*)> read;
};

// A file the writer left out, with the reason.
struct SkippedFile {
    enum class Kind { CannotOpen, CannotRead, ReadError, NameTooLong, HiddenOrSystem, Link, HardLink };
    std::wstring path;
    std::wstring reason;
    Kind kind = Kind::CannotOpen;
    DWORD error = 0;  // the platform's error, where there is one
};

// The archive read back wrong; no archive was left at its path.
class ArchiveCheckError : public Error {
public:
    ArchiveCheckError(const std::wstring& entry, const std::wstring& reason);
    const std::wstring& Entry() const { return m_entry; }

private:
    std::wstring m_entry;
};

// What the archive holds so far.
struct ZipTotals {
    uint64_t entries = 0;
    uint64_t bytesIn = 0;   // the entries' bytes
    uint64_t bytesOut = 0;  // the archive's bytes before its central directory
    bool zip64 = false;     // the archive needs ZIP64 records
    std::vector<std::pair<std::wstring, uint64_t>> members;  // name and size, in order
};

class ZipWriter {
public:
    // Raises pelmo::Error when the side file cannot be created.
    explicit ZipWriter(std::wstring archivePath, WriterOptions options = {});
    // Without Finish(), removes the side file and leaves no archive.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Packs every file below root (full path with trailing backslash) that
    // is neither hidden nor system, skipping hidden, system and linked
    // folders; names are relative to root with '/' between folders. An
    // entry is whole or absent: a file that cannot be opened, or whose read
    // fails part-way, is left out and listed in Skipped(). Returns the number
    // of files packed. Raises pelmo::Error on a write failure.
    int AddFolder(const std::wstring& root);
    const std::vector<SkippedFile>& Skipped() const;
    // The hidden or system files and the links the walk passed over.
    const std::vector<SkippedFile>& PassedOver() const;
    // Adds one entry from memory, after the folder's (the run record).
    void AddBytes(const std::wstring& name, const std::string& bytes);
    // The totals so far; every entry handed in is written first.
    ZipTotals Totals();

    // How many entries took an earlier entry's stored stream.
    int Reused() const;

    // Writes the central directory, flushes, reads the whole archive back
    // (each entry inflated and its CRC compared) and only then moves it into
    // place. Raises ArchiveCheckError when the check fails.
    void Finish();
    // After Finish with holdArchive, the archive's handle (read, write,
    // WRITE_DAC and DELETE, shared with nobody), for the caller to go on
    // reading it by; once only. One never taken closes with the writer.
    UniqueFile TakeArchive();

    const std::wstring& ArchivePath() const { return m_archivePath; }

private:
    struct Impl;
    std::wstring m_archivePath;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace pelmo::zip
