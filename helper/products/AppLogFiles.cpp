/*
 * Gathers the log, settings and dump files of three products into one gather folder. Each
 * Get…LogFileList describes places as rows: one file, a mask over one folder, or a whole tree with
 * an optional extension filter. Build turns those rows into the paths of existing files, in row
 * order, where the same path can appear twice. CopyFileSet maps each path onto a gather subfolder
 * through a prefix table and copies it without overwriting. FindNewestVersionsFile and
 * GenNeedFileByBDError separately copy the newest versions.dat and versions.id of an antivirus
 * folder into a target folder inside the gather folder.
 */
#include "products/AppLogFiles.h"

#include <shlobj.h>

#include "platform/AppFolders.h"
#include "platform/FileCopy.h"
#include "platform/Handles.h"
#include "products/FileManifest.h"
#include "products/ProductLocations.h"

namespace pelmo {

namespace {

enum class Kind { File, Mask, Tree };
struct Row {
    Kind kind;
    std::wstring path;  // file, or folder with trailing backslash
    std::wstring mask;  // mask rows: the mask; tree rows: the extension or empty
};

// The files of one folder that match the mask, links and the shell's
// desktop.ini and Thumbs.db left out.
void AddMask(const std::wstring& folder, const std::wstring& mask, LineList& set)
{
    WalkPolicy policy;
    policy.mask = mask;
    // Depth 0 keeps to the folder itself; a subfolder needs its own row.
    policy.maxDepth = 0;
    WalkFolder(folder, policy, [&](WalkEvent ev, const WalkEntry& e) {
        const std::wstring name = ExtractFileName(e.path);
        // Only file events count. The two shell files are matched with letter case ignored, so
        // THUMBS.DB is dropped too.
        if (ev == WalkEvent::File && !SameText(name, L"desktop.ini") && !SameText(name, L"Thumbs.db"))
            set.push_back(e.path);
        return Walk::Continue;
    });
}

// Every file of the tree (the manifest's depth-first walk, which skips
// ".svn" and linked folders), optionally of one lower-case extension.
void AddTree(const std::wstring& folder, const std::wstring& extension, LineList& set)
{
    LineList files;
    ListFolderFiles(folder, files, PassedOver::Journaled);
    for (auto& f : files) {
        const std::wstring name = ExtractFileName(f);
        const size_t dot = name.rfind(L'.');
        // The extension keeps its dot and is lower-cased: "Setup.LOG" gives ".log". So a tree
        // filter must be written as ".log", and a name without a dot matches only an empty filter.
        const std::wstring ext = dot == std::wstring::npos ? L"" : ToLower(name.substr(dot));
        if (extension.empty() || ext == extension) set.push_back(std::move(f));
    }
}

LineList Build(const std::vector<Row>& rows)
{
    LineList set;
    for (const auto& r : rows) {
        switch (r.kind) {
        case Kind::File:
            // Adds the path only when a file is there and it is not a junction or symbolic link.
            if (FileExists(r.path) && !IsReparsePoint(r.path)) set.push_back(r.path);
            break;
        case Kind::Mask: AddMask(r.path, r.mask, set); break;
        case Kind::Tree: AddTree(r.path, r.mask, set); break;
        }
    }
    return set;
}

// Rows on an install folder that is not known add nothing.
void InstallRows(std::vector<Row>& rows, const std::wstring& install, std::initializer_list<Row> add)
{
    // An empty install folder would leave the relative row paths resolved against the current
    // folder, so these rows are dropped.
    if (install.empty()) return;
    // The row path is appended as it stands: install "C:\P\" and "Update\" give "C:\P\Update\". An
    // empty row path names the install folder itself.
    for (const auto& r : add) rows.push_back({r.kind, install + r.path, r.mask});
}

std::wstring UserData() { return ShellFolderPath(CSIDL_APPDATA); }
std::wstring CommonData() { return ShellFolderPath(CSIDL_COMMON_APPDATA); }

void InstallCommonRows(std::vector<Row>& rows, const std::wstring& i)
{
    InstallRows(rows, i,
                {{Kind::File, L"MLVService_Log.txt", L""},
                 {Kind::File, L"checkinfo.txt", L""},
                 {Kind::File, L"sh.dat", L""},
                 {Kind::File, L"Display_log.txt", L""},
                 {Kind::Mask, L"", L"*.log"},
                 {Kind::Mask, L"Update\\", L"*.ini"},
                 {Kind::Mask, L"MLVServiceLog\\", L"*.*"},
                 {Kind::Mask, L"Boottimelog\\", L"*.*"}});
}

void UserDataRows(std::vector<Row>& rows, const std::wstring& u)
{
    for (const wchar_t* sub : {L"Log\\", L"Backup\\", L"Boottime\\", L"Netpace\\", L"Memvault\\", L"Startup Manager\\",
                               L"AutoShutdown\\", L"Registrycleaner\\", L"Registrycleaner\\backup\\",
                               L"Downloader\\"})
        rows.push_back({Kind::Mask, u + sub, L"*.*"});
}

}  // namespace

LineList GetMLVLogFileList()
{
    const std::wstring product = GetProductName();
    // The install folder comes from this product's own uninstall key, and both data folders are
    // named after the product.
    const std::wstring i = GetInstallLocation(GetUninstallKeyName());
    const std::wstring u = UserData() + L"Pelmo\\" + product + L"\\";
    const std::wstring c = CommonData() + L"Pelmo\\" + product + L"\\";
    std::vector<Row> rows;
    InstallCommonRows(rows, i);
    rows.push_back({Kind::Mask, u, L"*.ini"});
    UserDataRows(rows, u);
    rows.push_back({Kind::Mask, c, L"*.ini"});
    return Build(rows);
}

LineList GetMLVULogFileList()
{
    const std::wstring product = GetProductName();
    const std::wstring i = GetInstallLocation(L"Molvane Ultimate_is1");
    const std::wstring u = UserData() + L"Pelmo\\Molvane Ultimate\\";
    // Common data lies partly under the product's name (cp) and partly directly under Pelmo (c).
    const std::wstring c = CommonData() + L"Pelmo\\";
    const std::wstring cp = c + product + L"\\";
    std::vector<Row> rows;
    InstallCommonRows(rows, i);
    InstallRows(rows, i,
                {{Kind::File, L"Antivirus\\Plugins\\update.txt", L""},
                 {Kind::File, L"Antivirus\\DetectionEx.ini", L""},
                 {Kind::File, L"mlv_Antivirus_Bugreprot.txt", L""},
                 {Kind::File, L"Bugreport.txt", L""},
                 {Kind::File, L"Bugreport_new.txt", L""},
                 {Kind::Mask, L"DumpFile\\", L"*.dmp"}});
    rows.push_back({Kind::Mask, u, L"*.ini"});
    rows.push_back({Kind::Mask, u, L"*.log"});
    UserDataRows(rows, u);
    rows.push_back({Kind::Mask, u + L"Homepage Protection\\", L"*.*"});
    rows.push_back({Kind::Mask, cp, L"*.dat"});
    rows.push_back({Kind::Mask, cp, L"*.ini"});
    rows.push_back({Kind::Mask, cp + L"Log\\", L"*.*"});
    rows.push_back({Kind::Mask, cp + L"BDLog\\", L"*.log"});
    rows.push_back({Kind::Mask, cp + L"Homepage Protection\\", L"*.log"});
    rows.push_back({Kind::Mask, c + L"MLVDownloader\\", L"*.log"});
    rows.push_back({Kind::Mask, cp + L"Startup Manager\\", L"*.*"});
    rows.push_back({Kind::Mask, cp + L"smBootTime\\", L"*.*"});
    rows.push_back({Kind::File, cp + L"App.bk", L""});
    rows.push_back({Kind::File, cp + L"AppAV.bk", L""});
    rows.push_back({Kind::File, c + L"dnsprotect.ini", L""});
    rows.push_back({Kind::File, c + L"LocalIgnore.ini", L""});
    rows.push_back({Kind::File, c + L"LocalOpted.ini", L""});
    return Build(rows);
}

LineList GetGDXLogFileList()
{
    const std::wstring i = GetInstallLocation(L"Pelmo Gardex_is1");
    const std::wstring u = UserData() + L"Pelmo\\Pelmo Gardex\\";
    const std::wstring c = CommonData() + L"Pelmo\\Pelmo Gardex\\";
    // The user data tree is always walked. The other rows are added only when the install folder
    // exists on disk.
    std::vector<Row> rows{{Kind::Tree, u, L""}};
    if (!i.empty() && DirectoryExists(i)) {
        rows.push_back({Kind::Tree, c, L""});
        rows.push_back({Kind::Tree, i + L"log\\", L""});
        rows.push_back({Kind::File, i + L"autoupdate.log", L""});
        rows.push_back({Kind::File, i + L"gdx_Antivirus_Bugreprot.txt", L""});
        rows.push_back({Kind::Tree, i, L".log"});
        rows.push_back({Kind::Tree, i + L"update\\", L".ini"});
    }
    return Build(rows);
}

PrefixTable MLVPrefixes()
{
    const TAppFrame& f = AppFrame();
    const std::wstring product = GetProductName();
    // Each pair is a source folder prefix and the gather subfolder for it. A prefix matches by
    // exact text, so it must be spelled like the paths that the list builders produced.
    return {{GetInstallLocation(GetUninstallKeyName()), InstallTargetName() + L"\\"},
            {f.AppDataDir + L"\\Pelmo\\" + product + L"\\", L"MLV_AppData\\"},
            {f.CommonAppDataDir + L"\\Pelmo\\" + product + L"\\", L"MLV_ProgramData\\"}};
}

PrefixTable MLVUPrefixes()
{
    const TAppFrame& f = AppFrame();
    return {{GetInstallLocation(L"Molvane Ultimate_is1"), L"MLVU\\AppPath\\"},
            {f.AppDataDir + L"\\Pelmo\\Molvane Ultimate\\", L"MLVU\\AppData\\"},
            {f.CommonAppDataDir + L"\\Pelmo\\" + GetProductName() + L"\\", L"MLVU\\ProgramData\\"}};
}

PrefixTable GDXPrefixes()
{
    const TAppFrame& f = AppFrame();
    return {{GetInstallLocation(L"Pelmo Gardex_is1"), L"GDX\\AppPath\\"},
            {IncludeTrailingBackslash(f.AppDataDir) + L"Pelmo\\Pelmo Gardex\\", L"GDX\\AppData\\"},
            {IncludeTrailingBackslash(f.CommonAppDataDir) + L"Pelmo\\Pelmo Gardex\\", L"GDX\\ProgramData\\"}};
}

void CopyFileSet(const LineList& set, const PrefixTable& prefixes, const std::wstring& gatherFolder)
{
    std::vector<CopyJob> jobs;
    for (const auto& path : set) {
        const std::pair<std::wstring, std::wstring>* row = nullptr;
        for (const auto& p : prefixes) {
            // First match in table order wins. An empty prefix, such as an unknown install folder,
            // is skipped because it would match every path.
            if (!p.first.empty() && path.compare(0, p.first.size(), p.first) == 0) {
                row = &p;
                break;
            }
        }
        if (!row) continue;  // lies outside every product folder: no place for it
        // With gatherFolder "G:\out\", path "C:\P\Update\a.ini" and row {"C:\P\",
        // "MLVU\AppPath\"}, the copy goes to "G:\out\MLVU\AppPath\Update\a.ini".
        const std::wstring dest = gatherFolder + row->second + path.substr(row->first.size());
        if (FileExists(dest)) continue;  // copied already
        jobs.push_back({path, dest, row->first});  // listed twice: copied once
    }
    // Overwrite::No leaves any file already in the gather folder untouched.
    CopyFilesInto(gatherFolder, jobs, Overwrite::No, Redirection::AsIs);
}

void GenMLVLogFiles(const std::wstring& gatherFolder)
{
    CopyFileSet(GetMLVLogFileList(), MLVPrefixes(), gatherFolder);
    // Both lists go into the same gather folder; the prefix tables keep them apart under different
    // subfolders.
    CopyFileSet(GetMLVULogFileList(), MLVUPrefixes(), gatherFolder);
}

void GenGDXLogFiles(const std::wstring& gatherFolder)
{
    CopyFileSet(GetGDXLogFileList(), GDXPrefixes(), gatherFolder);
}

// Among files directly in folder whose names start with prefix (letter case ignored) and whose
// extension is not .upd, picks the newest by local write time. On equal stamps, the first one
// walked is kept.
std::wstring FindNewestVersionsFile(const std::wstring& folder, const std::wstring& prefix)
{
    const std::wstring dir = ExcludeTrailingBackslash(folder);
    const std::wstring upperPrefix = ToUpper(prefix);
    std::wstring best;
    uint32_t bestTime = 0;
    WalkPolicy policy;
    policy.maxDepth = 0;
    WalkFolder(dir, policy, [&](WalkEvent ev, const WalkEntry& e) {
        if (ev != WalkEvent::File) return Walk::Continue;
        const std::wstring name = ExtractFileName(e.path);
        const size_t dot = name.rfind(L'.');
        // A name such as "versions.dat.upd" is skipped, while "versions.dat.bak" still matches the
        // prefix.
        if (dot != std::wstring::npos && SameText(name.substr(dot + 1), L"upd")) return Walk::Continue;
        if (ToUpper(name).compare(0, upperPrefix.size(), upperPrefix) != 0) return Walk::Continue;
        WORD date = 0, time = 0;
        if (!LocalDosDateTime(e.lastWrite, date, time)) date = time = 0;
        // Date above time gives one number that sorts by time, because the DOS date packs year,
        // month and day from high bits to low. For example, 2020-03-01 beats 2020-02-28 23:59.
        // Times within two seconds compare equal.
        const uint32_t stamp = (uint32_t(date) << 16) | time;
        // best.empty() lets a file whose time could not be converted (stamp 0) still be picked
        // when it is the only match.
        if (best.empty() || stamp > bestTime) {
            best = name;
            bestTime = stamp;
        }
        return Walk::Continue;
    });
    // dir has no trailing backslash, so one is put in between.
    return best.empty() ? std::wstring() : dir + L"\\" + best;
}

void GenNeedFileByBDError(const std::wstring& antivirusFolder, const std::wstring& targetFolder,
                          const std::wstring& gatherFolder)
{
    // When PathInside rejects the target, nothing is created or copied.
    if (!PathInside(gatherFolder, targetFolder)) return;
    // The target is created before the rooted check, so it exists even when no file is found.
    if (!DirectoryExists(targetFolder)) ForceDirectories(ExcludeTrailingBackslash(targetFolder));
    // Without an install folder the path has no drive: there is nothing to look at.
    const bool rooted = antivirusFolder.size() > 2 && (antivirusFolder[1] == L':' ||
                                                       antivirusFolder.compare(0, 2, L"\\\\") == 0);
    // "C:\AV" or "\\host\share" pass; an empty text or "AV" returns here.
    if (!rooted) return;
    for (const wchar_t* name : {L"versions.dat", L"versions.id"}) {
        const std::wstring newest = FindNewestVersionsFile(antivirusFolder, name);
        // Overwrite::Yes replaces a copy from an earlier call. The antivirus folder goes in as the
        // source root, as CopyFileSet passes its prefix.
        if (!newest.empty() && FileExists(newest))
            CopyFileInto(gatherFolder, newest, IncludeTrailingBackslash(targetFolder) + ExtractFileName(newest),
                         Overwrite::Yes, IncludeTrailingBackslash(antivirusFolder));
    }
}

}  // namespace pelmo
