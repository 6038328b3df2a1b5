#include "app/SaveFlow.h"

#include "platform/Log.h"
#include "platform/FileCopy.h"
#include "platform/FolderWalk.h"
#include "platform/FolderChain.h"
#include "platform/HandleFiles.h"
#include "platform/RunJournal.h"
#include "platform/UserToken.h"
#include "platform/Handles.h"
#include "platform/PrivateFiles.h"
#include "platform/RaceProbe.h"
#include "platform/Session.h"

namespace pelmo {

std::wstring RewriteForLoggedOnUser(const std::wstring& desktop, const std::wstring& logUser,
                                    const std::wstring& procUser)
{
    if (logUser.empty() || procUser.empty() || SameText(logUser, procUser)) return desktop;
    return ReplaceAllText(desktop, L"\\" + procUser + L"\\", L"\\" + logUser + L"\\");
}

std::wstring ChooseSaveFile(const std::wstring& desktop,
                            const std::function<void(std::wstring& logUser, std::wstring& procUser)>& userNames,
                            const std::wstring& programFolder)
{
    std::wstring folder = desktop;
    WriteLog(L"GetSpecialFolder:" + folder);
    if (!folder.empty()) {
        std::wstring logUser, procUser;
        userNames(logUser, procUser);
        folder = RewriteForLoggedOnUser(folder, logUser, procUser);
        WriteLog(L"LogUser:" + logUser + L"        ProcUser:" + procUser);
    }
    if (folder.empty()) folder = programFolder;
    if (!DirectoryExists(folder)) folder = programFolder;
    WriteLog(L"Dir:" + folder);
    const std::wstring file = ExcludeTrailingBackslash(ExpandFileName(folder)) + L"\\Pelmo_Debug_Info.zip";
    WriteLog(L"File:" + file);
    return file;
}

FinalMessage EndOfRunMessage(const SaveOutcome& outcome, const std::wstring& saveFile, const std::wstring& logPath)
{
    // The window's two paths: the file offered (the chosen save path unless
    // the report was saved elsewhere) and the folder offered (none once saved).
    const bool saved = outcome.kind == SaveKind::Saved;
    const std::wstring file = saved ? outcome.path : saveFile;
    const std::wstring folder = saved ? std::wstring() : outcome.path;
    FinalMessage m;
    if (saved && FileExists(file)) {
        WriteLog(L"SaveFile exist: " + file);
        m.text = L"The report file: Pelmo_Debug_Info.zip has been saved to:\r" + file;
        m.openPath = file;
        m.deleteLog = true;
        return m;
    }
    WriteLog(L"SaveFile not exist: " + file);
    if (outcome.kind == SaveKind::Rescued && DirectoryExists(folder)) {
        WriteLog(L"SaveFolder exist: " + folder);
        m.text = L"Please zip the following folder and send the zipped file to us.\r" + folder;
        m.openPath = folder;
        m.copyLogInto = IncludeTrailingBackslash(folder);
        return m;
    }
    WriteLog(L"SaveFolder not exist: " + folder);
    m.text = L"Please send the following log file to us.\r" + logPath;
    m.openPath = logPath;
    return m;
}

namespace {

bool Present(const std::wstring& path)
{
    return GetFileAttributesW(ExactPath(ExcludeTrailingBackslash(path)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool ClearSaveFile(const std::wstring& saveFile, HANDLE userToken)
{
    // With the user's rights where a token is at hand, and by handle: a link
    // at the save path is removed itself, never followed.
    ImpersonationScope asUser(userToken);
    UniqueFile old = OpenNoFollow(saveFile, DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!old) {
        if (!Present(saveFile)) return true;
        WriteLog(L"Cannot delete " + saveFile + L": " + GetLastErrorText());
        return false;
    }
    FileFacts facts;
    if (!ReadFacts(old.get(), facts) || (IsFolder(facts) && !IsLink(facts))) {
        WriteLog(L"Cannot delete " + saveFile + L": not a file");
        return false;
    }
    const bool deleted = DeleteByHandle(old.get());
    const DWORD error = GetLastError();
    old.reset();
    if (deleted && !Present(saveFile)) return true;
    SetLastError(error);
    WriteLog(L"Cannot delete " + saveFile + L": " + GetLastErrorText());
    return false;
}

namespace {

// Copies an open source into destination, made new. With the user's token
// the destination is made with the user's rights (a link the user planted
// reaches nothing the user could not write anyway). Without one, through
// handles only: root (held by rootHandle, or opened now without following a
// link), each folder below it opened relative to its parent and never
// through a link, and the file made in the last one. Nothing swapped in
// after a check can then redirect the copy.
bool CopyToUserPlace(HANDLE source, const FileFacts& facts, const std::wstring& root, HANDLE rootHandle,
                     const std::wstring& destination, HANDLE userToken)
{
    ImpersonationScope asUser(userToken);
    if (asUser.Active()) {
        const std::wstring folder = ExtractFileDir(destination);
        // Folders are made below root only: a missing save folder is not
        // made anew (the archive is then offered where the run made it).
        if (!DirectoryExists(folder) && (!PathInside(root, folder) || !ForceDirectories(folder))) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        DWORD error = 0;
        if (CopyOpenFile(source, facts, destination, Overwrite::No, error)) return true;
        SetLastError(error);
        return false;
    }
    const auto throughLink = [&] {
        WriteLog(L"Not copied, its place is reached through a link: " + destination);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    };
    const std::wstring top = IncludeTrailingBackslash(FullPathName(root));
    const std::wstring full = FullPathName(destination);
    if (!PathInside(top, full)) return throughLink();
    UniqueFile opened;
    if (!rootHandle) {
        if (IsReparsePoint(ExcludeTrailingBackslash(top))) return throughLink();
        opened = OpenNoFollow(top, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        FileFacts rootFacts;
        if (!opened) return false;  // with the open's own error
        if (!ReadFacts(opened.get(), rootFacts) || IsLink(rootFacts) || !IsFolder(rootFacts)) return throughLink();
        rootHandle = opened.get();
    }
    const std::wstring relative = full.substr(top.size());
    const size_t cut = relative.rfind(L'\\');
    const std::wstring below = cut == std::wstring::npos ? std::wstring() : relative.substr(0, cut);
    const std::wstring name = cut == std::wstring::npos ? relative : relative.substr(cut + 1);
    UniqueFile dir = OpenFolderBelow(rootHandle, below, true);
    if (!dir) {
        if (GetLastError() == ERROR_CANT_ACCESS_FILE) return throughLink();
        return false;
    }
    AtRacePlace(L"user-copy", relative);
    UniqueFile dest = CreateFileIn(dir.get(), name, facts.attributes & kCopiedAttributes);
    if (!dest) return false;
    DWORD error = 0;
    if (CopyOpenFileTo(source, facts, dest.get(), error)) return true;
    SetLastError(error);
    return false;
}

// Copies the archive, read through its held handle, to saveFile or a free
// name beside it, never over anything; empty when no copy could be made.
std::wstring CopyArchive(HANDLE archive, const std::wstring& saveFile, HANDLE userToken)
{
    FileFacts facts;
    if (!ReadFacts(archive, facts)) return {};
    std::wstring target = saveFile;
    for (int attempt = 0; attempt < 3 && !target.empty(); ++attempt) {
        if (!Present(target)) {
            if (CopyToUserPlace(archive, facts, ExtractFilePath(target), nullptr, target, userToken)) return target;
            WriteLog(L"Cannot copy the report to " + target + L": " + GetLastErrorText());
        }
        target = FreeNameBeside(saveFile);
    }
    return {};
}

// Copies every file of the held gather folder into the held rescue folder:
// each source is opened (with the tool's rights: the user cannot read the
// gather folder) and checked before the copy, then written with the user's
// rights where a token is at hand. True when every file was copied.
bool RescueCopy(const std::wstring& gatherDir, const HeldFolder& rescue, HANDLE userToken)
{
    WriteLog(Format(L"CopyFolder (%ls) to (%ls)", gatherDir.c_str(), rescue.Path().c_str()));
    LineList files;
    GetFiles(gatherDir, files);
    bool complete = true;
    for (const std::wstring& file : files) {
        const std::wstring target = rescue.Path() + file.substr(gatherDir.size());
        FileFacts facts;
        LeftOutReason reason = LeftOutReason::CannotOpen;
        std::wstring detail;
        UniqueFile source = OpenSourceFile(file, facts, reason, detail);
        if (!source) {
            WriteLog(L"Not copied: " + file + L" (" + LeftOutReasonText(reason) + L", " + detail + L")");
            complete = false;
            continue;
        }
        if (CopyToUserPlace(source.get(), facts, rescue.Path(), rescue.Handle(), target, userToken)) {
            WriteLog(Format(L"CopyFile(%ls,%ls) succ", file.c_str(), target.c_str()));
        } else {
            WriteLog(L"Cannot copy " + file + L": " + GetLastErrorText());
            complete = false;
        }
    }
    return complete;
}

// The archive's held handle, or one opened now the same way (a result made
// without one).
std::shared_ptr<UniqueFile> ArchiveHandle(const GatherResult& result)
{
    if (result.archiveHold && *result.archiveHold) return result.archiveHold;
    UniqueFile h = OpenNoFollow(result.archivePath, GENERIC_READ | READ_CONTROL | WRITE_DAC, FILE_SHARE_READ);
    FileFacts facts;
    if (!h || !ReadFacts(h.get(), facts) || IsLink(facts) || IsFolder(facts) || facts.links > 1) return nullptr;
    return std::make_shared<UniqueFile>(std::move(h));
}

}  // namespace

SaveOutcome SaveReport(const GatherResult& result, const std::wstring& saveFile, HANDLE userToken)
{
    const std::wstring& archivePath = result.archivePath;
    if (result.archiveMade) {
        if (std::shared_ptr<UniqueFile> archive = ArchiveHandle(result)) {
            WriteLog(L"zip file exist:" + archivePath);
            std::wstring saved = CopyArchive(archive->get(), saveFile, userToken);
            if (saved.empty()) {
                // Offered where the run made it, and opened up for the user
                // through the handle it is held by.
                saved = archivePath;
                ShareWithParent(archive->get());
            }
            WriteLog(L"Save File:" + saved);
            return {SaveKind::Saved, saved};
        }
    }
    if (!result.archiveMade && Present(archivePath))
        WriteLog(L"Not this run's report, not offered: " + archivePath);
    WriteLog(L"Save File:" + saveFile);
    // The gather folder this run made and still holds; without a hold there
    // is nothing of this run's to rescue.
    const HeldFolder* gather = result.gatherHold ? result.gatherHold.get() : nullptr;
    if (!gather || !gather->Handle()) {
        WriteLog(L"SaveFolder: ");
        return {SaveKind::LogOnly, L""};
    }
    const std::wstring gatherDir = gather->Path();
    WriteLog(L"GatherFolder exist:" + gatherDir);
    std::wstring desFolder = ExtractFilePath(saveFile) + L"Pelmo_Debug_Info\\";
    // Never merged into an older rescue: this run's files go into a folder
    // made anew (and held while they are copied).
    if (Present(desFolder)) desFolder = FreeNameBeside(desFolder);
    std::unique_ptr<HeldFolder> rescue;
    bool asUser = false;
    if (!desFolder.empty()) {
        ImpersonationScope scope(userToken);
        asUser = scope.Active();
        // Made by the user it is the user's, with the desktop's permissions;
        // made by the tool it stays private until every file is in.
        rescue = CreateHeldPrivateFolder(desFolder, !asUser);
    }
    if (!rescue) {
        WriteLog(L"Cannot create the rescue folder " + desFolder + L": " + GetLastErrorText());
        // The gather folder itself is offered, opened up for the user entry
        // by entry through handles (nothing inherits down it by name).
        gather->ShareWithParent();
        WriteLog(L"SaveFolder: " + gatherDir);
        return {SaveKind::Rescued, gatherDir};
    }
    const bool complete = RescueCopy(gatherDir, *rescue, userToken);
    if (!asUser) rescue->ShareWithParent();
    rescue.reset();
    if (!complete) {
        // The gather folder stays, whole, and is the one offered.
        WriteLog(L"CopyFolder incomplete, keeping:" + gatherDir);
        gather->ShareWithParent();
        WriteLog(L"SaveFolder: " + gatherDir);
        return {SaveKind::Rescued, gatherDir};
    }
    WriteLog(L"DesFolder exist:" + desFolder);
    result.gatherHold->Remove();
    WriteLog(L"SaveFolder: " + desFolder);
    return {SaveKind::Rescued, desFolder};
}

void CopyLogInto(const std::wstring& folder, const std::wstring& logPath, HANDLE userToken)
{
    FileFacts facts;
    LeftOutReason reason = LeftOutReason::CannotOpen;
    std::wstring detail;
    UniqueFile source = OpenSourceFile(logPath, facts, reason, detail);
    if (!source) return;
    const std::wstring target = IncludeTrailingBackslash(folder) + L"Pelmo_Debug_Trevio.log";
    if (!CopyToUserPlace(source.get(), facts, IncludeTrailingBackslash(folder), nullptr, target, userToken))
        WriteLog(L"Cannot copy the log to " + target + L": " + GetLastErrorText());
}

}  // namespace pelmo
