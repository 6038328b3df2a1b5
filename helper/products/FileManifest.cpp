/*
 * Builds the product file listings: the manifest block for the program folder and the per-product
 * sections, each line joining a path with its fixed file version, MD5 digest and, in places, the
 * last-write time. ManifestFiles feeds GetAppFileInfo, which first digests every file ahead on two
 * threads and then reads the shared results line by line. FilesInfoSection turns an uninstall
 * entry into its install location and walks it with ListInstallFiles. An empty AppPath gives an
 * empty manifest block.
 */
#include "products/FileManifest.h"

#include <algorithm>
#include <vector>

#include "platform/CrashReporter.h"
#include "platform/FileCopy.h"
#include "platform/FileDigest.h"
#include "platform/FileVersion.h"
#include "platform/Handles.h"
#include "products/ProductLocations.h"

namespace pelmo {

std::vector<std::pair<std::wstring, uint64_t>> ListInstallFiles(const std::wstring& folder)
{
    std::vector<std::pair<std::wstring, uint64_t>> out;
    if (!DirectoryExists(folder)) return out;
    // Breadth-first; a folder that cannot be enumerated ends the walk with
    // what was found so far.
    WalkPolicy policy;
    policy.shape = WalkShape::BreadthFirst;
    policy.linkedFiles = WalkLinkedFiles::Listed;
    policy.unlistable = WalkUnlistable::EndsWalk;
    // No depth limit: the whole tree under the install folder is listed.
    policy.maxDepth = INT_MAX;
    WalkFolder(folder, policy, [&](WalkEvent ev, const WalkEntry& e) {
        if (ev == WalkEvent::File) out.emplace_back(e.path, e.size);
        return Walk::Continue;
    });
    return out;
}

std::wstring FileTimeText(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Fallback time, kept when the attributes or the local-time conversion fail.
    SYSTEMTIME st{1899, 12, 0, 30, 0, 0, 0, 0};
    if (GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &data)) {
        SYSTEMTIME t{};
        // A failed conversion leaves the fallback in place.
        if (LocalTimeOf(data.ftLastWriteTime, t)) st = t;
    }
    return RegionalDateTimeText(st);
}

LineList ManifestFiles()
{
    LineList files;
    const std::wstring app = AppPath();
    if (app.empty() || !DirectoryExists(app)) return files;
    ListFolderFiles(app, files);
    return files;
}

void GetAppFileInfo(LineList& list)
{
    try {
        const LineList files = ManifestFiles();
        if (files.empty()) return;
        // The SHA-256 is taken in the same read as the MD5: the signature
        // list shows these files too and reuses it. Both cores digest.
        DigestFilesAhead(files, kDigestMD5 | kDigestSHA256, 2);
        list.push_back(kSeparatorLine);
        const std::wstring base = IncludeTrailingBackslash(AppPath());
        for (const auto& f : files) {
            // Drops the AppPath prefix, e.g. base "C:\P\" and "C:\P\a.dll" give "a.dll"; a path no
            // longer than the base is kept whole.
            std::wstring relative = f.size() > base.size() ? f.substr(base.size()) : f;
            // Reads the digests computed ahead rather than reading the file again.
            const FileDigests digests = SharedFileDigests(f, kDigestMD5 | kDigestSHA256);
            list.push_back(relative + L"   Ver:" + FixedFileVersion(f) + L"   MD5:" + digests.md5 + L"   DT:" +
                           FileTimeText(f));
        }
    } catch (const HardwareFault&) {
        throw;  // a fault on one of its threads fails the step, as a fault here would
    } catch (...) {
        // The lines so far stay.
    }
}

LineList FilesInfoSection(int row)
{
    std::wstring name, entry;
    switch (row) {
    // Row 1 is the previous version's product, row 2 the current one's, both named by the version
    // state at call time.
    case 1: name = GetPrevProductKeyName(); entry = GetPrevUninstallKeyName(); break;
    case 2: name = GetProductKeyName(); entry = GetUninstallKeyName(); break;
    case 3: name = L"Molvane Ultimate"; entry = L"Molvane Ultimate_is1"; break;
    case 4: name = L"Pelmo Gardex"; entry = L"Pelmo Gardex_is1"; break;
    default: return {};
    }
    LineList lines{L"", L"===== " + name + L" =====", L""};
    std::wstring location;
    // A missing uninstall entry still yields the three header lines.
    if (!ReadEntryInstallLocation(entry, location)) return lines;
    auto files = location.empty() ? decltype(ListInstallFiles(location)){} : ListInstallFiles(location);
    // An entry whose location is empty or holds no files drops the section entirely, headers
    // included.
    if (files.empty()) return {};
    for (const auto& [path, size] : files) {
        std::wstring line = path + L", " + FixedFileVersion(path) + L", " + std::to_wstring(size) + L", " +
                            SharedFileMD5(path);
        // Only the anti-malware section adds the write time.
        if (row == 4) line += L", DT:" + FileTimeText(path);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace pelmo
