// Packs a folder with the report's archive writer:
//   ZipTool <root folder> <archive> [threads] [chunk KiB] [check|nocheck] [MiB in flight]
//   ZipTool --md5 <file>   (digest on stdout)
//   ZipTool --record <root folder> <archive>   (packs as the archive row does,
//                          the run record "RunInfo.txt" of the archive's
//                          totals last; the number of files packed on stdout)
//   ZipTool --check <archive>   (the writer's read-back check on its own:
//                          "ok <entries>" or "failed at <entry>: <reason>";
//                          exit code 1 when it fails)
//   ZipTool --signatures <product folder>   (the signature list of this
//                          machine and that folder; its line count on stdout)
// Prints the number of files packed; exit code 1 on failure. On stderr, the
// process's own figures for the benches: "in-process <ms> ms, peak working
// set <bytes> bytes", the time measured from the start of wmain.
#include <cstdio>
#include <functional>
#include <string>

#include "platform/Text.h"

#include <psapi.h>
#include "app/Archive.h"
#include "app/RunRecord.h"
#include "collectors/Signatures.h"
#include "platform/Registry.h"
#include "products/FileManifest.h"
#include "zip/ZipCheck.h"
#include "zip/ZipWriter.h"

namespace {

LARGE_INTEGER g_start;

void PrintOwnFigures()
{
    LARGE_INTEGER now, freq;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&freq);
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof(pmc);
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc));
    fwprintf(stderr, L"in-process %llu ms, peak working set %llu bytes\n",
             (unsigned long long)((now.QuadPart - g_start.QuadPart) * 1000 / freq.QuadPart),
             (unsigned long long)pmc.PeakWorkingSetSize);
}

// Runs one packing and prints the number of files it packed and the
// process's own figures; exit code 1 when it raises.
int PackAndReport(const std::function<int()>& pack)
{
    try {
        const int count = pack();
        printf("%d\n", count);
        fflush(stdout);
        PrintOwnFigures();
        return 0;
    } catch (const pelmo::Error& e) {
        fprintf(stderr, "ZipTool: %s\n", e.what());
        return 1;
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    QueryPerformanceCounter(&g_start);
    // ZipTool --md5 <file>: the manifest's digest of one file.
    if (argc == 3 && std::wstring(argv[1]) == L"--md5") {
        wprintf(L"%ls\n", pelmo::GetFileMD5(argv[2]).c_str());
        PrintOwnFigures();
        return 0;
    }
    if (argc == 3 && std::wstring(argv[1]) == L"--signatures") {
        pelmo::LoadWOW64Funcs();
        std::vector<pelmo::SignatureBlock> blocks = pelmo::MachineSignatureBlocks();
        pelmo::LineList files;
        pelmo::ListFolderFiles(argv[2], files);
        blocks.push_back(pelmo::FileSignatureBlock(L"Product files", files));
        const pelmo::LineList lines = pelmo::SignatureLines(blocks, pelmo::RealSignatureOptions());
        wprintf(L"%u\n", unsigned(lines.size()));
        PrintOwnFigures();
        return 0;
    }
    if (argc == 4 && std::wstring(argv[1]) == L"--record") {
        pelmo::LastEntry record{L"RunInfo.txt", [](const pelmo::zip::ZipTotals& totals) {
                                    pelmo::RunRecord r;
                                    pelmo::RecordArchiveTotals(r, totals);
                                    return pelmo::LineListBytes(pelmo::RunInfoLines(r));
                                }};
        return PackAndReport([&] { return pelmo::ZipGatherFolder(argv[2], argv[3], {}, {record}).files; });
    }
    if (argc == 3 && std::wstring(argv[1]) == L"--check") {
        const pelmo::zip::CheckResult result = pelmo::zip::CheckArchive(argv[2]);
        if (result.ok)
            printf("ok %llu\n", static_cast<unsigned long long>(result.entries));
        else
            printf("failed at %s: %s\n", pelmo::ToUtf8(result.entry).c_str(), pelmo::ToUtf8(result.reason).c_str());
        fflush(stdout);
        return result.ok ? 0 : 1;
    }
    if (argc < 3) {
        fwprintf(stderr, L"usage: ZipTool <root> <archive> [threads] [chunkKiB]\n");
        return 2;
    }
    pelmo::zip::WriterOptions options;
    if (argc > 3) options.threads = unsigned(_wtoi(argv[3]));
    if (argc > 4) options.chunkBytes = size_t(_wtoi(argv[4])) * 1024;
    if (argc > 5 && std::wstring(argv[5]) == L"nocheck") options.check = false;  // the packing alone
    if (argc > 6) options.maxBytesInFlight = size_t(_wtoi(argv[6])) << 20;
    return PackAndReport([&] {
        pelmo::zip::ZipWriter writer(argv[2], options);
        const int count = writer.AddFolder(pelmo::IncludeTrailingBackslash(argv[1]));
        writer.Finish();
        return count;
    });
}
