/*
 * Packs a gather folder into a held zip archive and journals every file the writer left out or
 * passed over, with a reason. It then appends the caller's last entries and lets the writer check
 * the archive. ReasonOf maps the writer's skip kinds onto journal reasons.
 */
#include "app/Archive.h"

#include "platform/Log.h"
#include "platform/RunJournal.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

LeftOutReason ReasonOf(const zip::SkippedFile& f)
{
    using Kind = zip::SkippedFile::Kind;
    // Open and read failures fall back to CannotOpen when the error gives no more specific reason.
    switch (f.kind) {
    case Kind::CannotOpen: return ReasonOfError(f.error, LeftOutReason::CannotOpen);
    case Kind::CannotRead: return ReasonOfError(f.error, LeftOutReason::CannotOpen);
    // For read errors only a lock is kept from the error mapping; every other result reports
    // ReadError.
    case Kind::ReadError: return ReasonOfError(f.error, LeftOutReason::ReadError) == LeftOutReason::Locked
                                     ? LeftOutReason::Locked
                                     : LeftOutReason::ReadError;
    case Kind::NameTooLong: return LeftOutReason::CannotCopy;
    case Kind::HiddenOrSystem: return LeftOutReason::HiddenOrSystem;
    case Kind::Link: return LeftOutReason::Link;
    case Kind::HardLink: return LeftOutReason::HardLink;
    }
    // Reached only for a kind value outside the listed cases.
    return LeftOutReason::CannotCopy;
}

}  // namespace

PackedArchive ZipGatherFolder(const std::wstring& gatherFolder, const std::wstring& archivePath,
                    const zip::WriterOptions& options, const std::vector<LastEntry>& last)
{
    // The writer holds the root with a trailing backslash again.
    const std::wstring root = IncludeTrailingBackslash(ExcludeTrailingBackslash(gatherFolder));
    zip::WriterOptions held = options;
    // This is forced on whatever the caller passed, so that TakeArchive below has a handle to
    // give.
    held.holdArchive = true;
    zip::ZipWriter writer(archivePath, held);
    int count = writer.AddFolder(root);
    for (const zip::SkippedFile& skipped : writer.Skipped()) {
        WriteLog(L"ZipFile left out " + skipped.path + L": " + skipped.reason);
        JournalLeftOut(skipped.path, ReasonOf(skipped), skipped.reason);
    }
    // Passed-over files are journaled without a log line.
    for (const zip::SkippedFile& passed : writer.PassedOver()) JournalLeftOut(passed.path, ReasonOf(passed));
    for (const LastEntry& entry : last)
        if (entry.bytes) writer.AddBytes(entry.name, entry.bytes(writer.Totals()));
    try {
        writer.Finish();
    } catch (const zip::ArchiveCheckError& e) {
        // Nothing is offered: the caller takes the path for a missing archive.
        WriteLog(e.Message());
        // The error is rethrown unchanged after logging.
        throw;
    }
    WriteLog(L"zip:root=" + root + L"zipName=" + writer.ArchivePath() + L"ret=" + std::to_wstring(count));
    PackedArchive packed(count);
    packed.file = std::make_shared<UniqueFile>(writer.TakeArchive());
    return packed;
}

}  // namespace pelmo
