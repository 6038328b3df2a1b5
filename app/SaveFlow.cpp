/*
 * Decides where the report is saved and what the user is told at the end. ChooseSaveFile builds
 * the save path from the desktop, rewritten for the logged-on user, or from the program folder.
 * ClearSaveFile removes an old report there. SaveReport copies this run's checked archive to that
 * path, or, without one, copies the gather folder into a new rescue folder. EndOfRunMessage turns
 * the resulting SaveOutcome into the text and path shown.
 */
#include "app/SaveFlow.h"

#include "platform/Log.h"
#include "platform/FileCopy.h"
#include "platform/FolderWalk.h"
#include "platform/Handles.h"
#include "platform/PrivateFiles.h"
#include "platform/Session.h"

namespace pelmo {

std::wstring RewriteForLoggedOnUser(const std::wstring& desktop, const std::wstring& logUser,
                                    const std::wstring& procUser)
{
    // The surrounding backslashes limit the swap to whole path segments, e.g. desktop
    // C:\Users\svc\Desktop with procUser svc and logUser ann gives C:\Users\ann\Desktop.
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
    // An empty desktop, or one that does not exist after the rewrite, falls back to programFolder.
    if (folder.empty()) folder = programFolder;
    if (!DirectoryExists(folder)) folder = programFolder;
    WriteLog(L"Dir:" + folder);
    // The trailing backslash is dropped first so that exactly one separator joins the file name.
    const std::wstring file = ExcludeTrailingBackslash(ExpandFileName(folder)) + L"\\Pelmo_Debug_Info.zip";
    WriteLog(L"File:" + file);
    return file;
}

FinalMessage EndOfRunMessage(const SaveOutcome& outcome, const std::wstring& saveFile, const std::wstring& logPath)
{
    // The window's two paths: the file offered (the chosen save path unless
    // the report was saved elsewhere) and the folder offered (none once saved).
    const bool saved = outcome.kind == SaveKind::Saved;
    // For Saved, outcome.path is the file and there is no folder; otherwise the file is the
    // planned saveFile and outcome.path is the folder (empty for LogOnly).
    const std::wstring file = saved ? outcome.path : saveFile;
    const std::wstring folder = saved ? std::wstring() : outcome.path;
    FinalMessage m;
    // A Saved archive that has since vanished falls through; with folder empty, the Rescued test
    // fails too and the log file is offered.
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

bool ClearSaveFile(const std::wstring& saveFile)
{
    // The link test lets a link at saveFile be removed even when FileExists reports nothing there.
    if (!FileExists(saveFile) && !IsReparsePoint(saveFile)) return true;
    if (DeleteFileW(saveFile.c_str())) return true;
    WriteLog(L"Cannot delete " + saveFile + L": " + GetLastErrorText());
    return false;
}

namespace {

bool Present(const std::wstring& path)
{
    // Reads only attributes, so any file, folder or link at the path counts as present.
    return GetFileAttributesW(LongPath(ExcludeTrailingBackslash(path)).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Copies the archive to saveFile or a free name beside it, never over
// anything and never through a link (the one safe copy, with the save
// folder as its root); empty when no copy could be made.
std::wstring CopyArchive(const std::wstring& archive, const std::wstring& saveFile)
{
    std::wstring target = saveFile;
    // At most three targets are tried; an occupied target is skipped without a copy attempt, and
    // an empty free name ends the loop.
    for (int attempt = 0; attempt < 3 && !target.empty(); ++attempt) {
        if (!Present(target)) {
            if (CopyFileInto(ExtractFilePath(target), archive, target, Overwrite::No)) return target;
            WriteLog(L"Cannot copy the report to " + target + L": " + GetLastErrorText());
        }
        // Each retry asks for a free name beside saveFile itself, not beside the previous target.
        target = FreeNameBeside(saveFile);
    }
    return {};
}

}  // namespace

SaveOutcome SaveReport(const GatherResult& result, const std::wstring& saveFile)
{
    SaveOutcome outcome;
    const std::wstring& archivePath = result.archivePath;
    // Both checks are needed: an archive flagged as made but since removed goes down the rescue
    // path.
    if (result.archiveMade && FileExists(archivePath)) {
        WriteLog(L"zip file exist:" + archivePath);
        std::wstring saved = CopyArchive(archivePath, saveFile);
        if (saved.empty()) {
            // Offered where the run made it, and opened up for the user.
            saved = archivePath;
            ShareWithParent(saved);
        }
        WriteLog(L"Save File:" + saved);
        return {SaveKind::Saved, saved};
    }
    if (!result.archiveMade && FileExists(archivePath))
        WriteLog(L"Not this run's report, not offered: " + archivePath);
    WriteLog(L"Save File:" + saveFile);
    std::wstring saveFolder;
    // The gather folder is expected as a sibling of the archive, as GatherReport places them.
    const std::wstring gatherDir = ExtractFilePath(archivePath) + L"GetInfoDir\\";
    std::wstring desFolder;
    bool complete = false;
    // A link in place of the gather folder is not copied from.
    if (!archivePath.empty() && DirectoryExists(gatherDir) && !IsReparsePoint(ExcludeTrailingBackslash(gatherDir))) {
        WriteLog(L"GatherFolder exist:" + gatherDir);
        desFolder = ExtractFilePath(saveFile) + L"Pelmo_Debug_Info\\";
        // Never merged into an older rescue: this run's files go into a
        // folder made anew.
        if (Present(desFolder)) desFolder = FreeNameBeside(desFolder);
        if (!desFolder.empty() && CreatePrivateFolder(desFolder)) {
            complete = CopyFolder(desFolder, gatherDir);
            ShareWithParent(desFolder);
        } else {
            WriteLog(L"Cannot create the rescue folder " + desFolder + L": " + GetLastErrorText());
            desFolder.clear();
        }
    }
    // saveFolder is the gather folder unless the rescue copy below takes its place.
    if (!archivePath.empty() && DirectoryExists(gatherDir)) {
        WriteLog(L"GatherFolder exist2:" + gatherDir);
        saveFolder = gatherDir;
    }
    if (!desFolder.empty() && DirectoryExists(desFolder)) {
        WriteLog(L"DesFolder exist:" + desFolder);
        // The gather folder goes only when the copy holds every file.
        if (complete) {
            saveFolder = desFolder;
            RemoveFolder(gatherDir);
        } else {
            WriteLog(L"CopyFolder incomplete, keeping:" + gatherDir);
        }
    }
    WriteLog(L"SaveFolder: " + saveFolder);
    // LogOnly still carries saveFolder, which may be empty.
    if (saveFolder.empty() || !DirectoryExists(saveFolder)) return {SaveKind::LogOnly, saveFolder};
    // The gather folder is opened up to the user only when it is the folder offered.
    if (saveFolder == gatherDir) ShareWithParent(gatherDir);
    return {SaveKind::Rescued, saveFolder};
}

}  // namespace pelmo
