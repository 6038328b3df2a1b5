// The gathering driver: runs every collector in a fixed order, each in its
// own guard, writes the report files into the gather folder and packs it.
// Nothing here raises to its caller: a failure costs its row, or ends the
// run with the archive path set and no archive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/Archive.h"
#include "app/GatherFolder.h"
#include "app/RunRecord.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"
#include "products/ProductScope.h"

namespace pelmo {

constexpr UINT WM_GATHER_PROGRESS = 1281;
constexpr int kAnnouncedSteps = 20;

// Bound on the wait for the system summary side task (row 26).
constexpr DWORD kSideTaskWaitMs = 10 * 60 * 1000;
// Bound on the wait for the signature list, made on a thread of its own
// from the manifest row on: its own bounds (3 min for the list, 1 min for
// one file) and a minute more.
constexpr DWORD kSignatureWaitMs = 5 * 60 * 1000;

// The collectors the rows call, and the two answers the setup needs. Each
// entry may raise; the driver guards it. RealSteps() gives the real ones;
// tests and the test build replace single entries.
struct GatherSteps {
    std::function<ProductScope()> productScope;
    std::function<std::wstring()> tempFolder;
    // Where the gather folder goes when TEMP cannot take it: the program's
    // folder (unset: the same).
    std::function<std::wstring()> fallbackFolder;
    std::function<std::wstring()> moduleFileVersion;
    std::function<void(LineList&)> getOSInfoEx;
    std::function<void(LineList&)> getProcessListEx;
    std::function<void(LineList&)> enumServices;
    std::function<void(LineList&)> getBHOItemListEx;
    std::function<LineList()> getAutorunListx;
    std::function<void(LineList&)> getWSCInfo;
    std::function<void()> findAppPath;  // sets AppPath()
    std::function<void(LineList&)> getAppFileInfo;
    std::function<void(LineList&)> doClllectEx;
    std::function<void(LineList&)> doClllectDNS;
    // One product section of "FilesInfo.txt" (rows 1 to 4 of the product table).
    std::function<LineList(int productRow)> filesInfoSection;
    std::function<void(const std::wstring& gather)> loadLog;
    std::function<void(const std::wstring& gather, uint32_t limitMiB)> loadOtherInfo;
    std::function<void(const std::wstring& gather)> loadOnlyForTrevioTool;
    std::function<void(const std::wstring& taskFile)> enumTasks;
    std::function<void(const std::wstring& gather)> genMLVLogFiles;
    std::function<std::wstring(const std::wstring& entryName)> getInstallLocation;
    std::function<void(const std::wstring& source, const std::wstring& destination, const std::wstring& gather)>
        genNeedFileByBDError;
    std::function<void(const std::wstring& gather)> genGDXLogFiles;
    std::function<void(const std::wstring& gather)> writeSystemInfoFile;  // the side task
    // The lines of "Signatures.txt", packed after the gather folder.
    std::function<LineList()> signatureLines;
    // Packs the gather folder, the run record last.
    std::function<PackedArchive(const std::wstring& gather, const std::wstring& archive,
                                const std::vector<LastEntry>& last)>
        zipGatherFolder;
};

// The real collectors of the system.
GatherSteps RealSteps();

// What one gathering made. archiveMade is true only when this run wrote the
// archive at archivePath and its read-back check passed: a file found at
// that path proves nothing (an older one may be held there by another
// process).
// gatherHold keeps the gather folder held (it cannot be renamed or swapped)
// as long as the result, or a copy of the pointer, lives; archiveHold, set
// with archiveMade, holds the archive open for its copy, without write or
// delete sharing.
struct GatherResult {
    std::wstring archivePath;
    bool archiveMade = false;
    RunRecord record;  // as "RunInfo.txt" has it
    std::shared_ptr<HeldFolder> gatherHold;
    std::shared_ptr<UniqueFile> archiveHold;
};
// Runs one gathering. Progress goes to window (may be 0); otherInfoLimitMiB
// is passed to LoadOtherInfo (0: no limit). The steps are copied: a side
// task that overran its wait keeps its own copy.
GatherResult GatherReport(HWND window, uint32_t otherInfoLimitMiB, const GatherSteps& steps);

// The same, returning the archive path, set even when no archive was made.
std::wstring DoGatherInfo(HWND window, uint32_t otherInfoLimitMiB);
std::wstring DoGatherInfo(HWND window, uint32_t otherInfoLimitMiB, const GatherSteps& steps);

// Writes "FilesInfo.txt" with the sections the scope takes. Raises when the
// file cannot be written.
void MakeFilesInfo(const std::wstring& gatherFolder, const GatherSteps& steps, ProductScope scope);

}  // namespace pelmo
