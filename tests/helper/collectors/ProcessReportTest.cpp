#include "collectors/ProcessReport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/OptionalApi.h"
#include "platform/Session.h"

namespace pelmo {
namespace {

TEST(ProcessReportText, RuntimeSizePriorityAndCpu)
{
    struct RuntimeCase {
        uint64_t ms;
        const wchar_t* text;
    };
    const RuntimeCase runtimes[] = {
        {0, L"0 ms"},          {999, L"999 ms"},         {1500, L"1,50 s"},        {59999, L"59,99 s"},
        {61000, L"1:01 min"},  {3599999, L"59:59 min"},  {3725000, L"1:02 h"},     {3456000000ull, L"960:00 h"},
    };
    for (const auto& c : runtimes) EXPECT_EQ(RuntimeText(c.ms, L','), c.text) << c.ms;
    EXPECT_EQ(RuntimeText(1500, L'.'), L"1.50 s");
    // A process started 40 days ago: the whole elapsed time, not 9 days.
    const uint64_t day = 864000000000ull;  // 100 ns units
    EXPECT_EQ(RuntimeText(RuntimeMs(1000 * day, 1040 * day), L','), L"960:00 h");
    EXPECT_EQ(RuntimeMs(5 * day, 4 * day), 86400000u);

    struct SizeCase {
        int64_t bytes;
        const wchar_t* text;
    };
    const SizeCase sizes[] = {
        {0, L"0 Bytes"},           {1023, L"1023 Bytes"},         {1024, L"1,00 KB"},
        {1536, L"1,50 KB"},        {1048576, L"1,00 MB"},         {500107862016ll, L"465,76 GB"},
        {-2048, L"2,00 KB"},       {1073741824ll, L"1,00 GB"},
    };
    for (const auto& c : sizes) EXPECT_EQ(SizeText(c.bytes, L','), c.text) << c.bytes;

    struct PriorityCase {
        int32_t p;
        const wchar_t* text;
    };
    const PriorityCase priorities[] = {{32, L"normal"},   {64, L"idle"},      {128, L"high"},
                                       {256, L"realtime"}, {16384, L"normal-"}, {32768, L"normal+"},
                                       {0, L""},          {-1, L""},          {0x4001, L"$4001"}};
    for (const auto& c : priorities) EXPECT_EQ(PriorityClassText(c.p), c.text) << c.p;

    EXPECT_EQ(CpuText(100, 100, 1000), L"");  // no CPU time: no text at all
    EXPECT_EQ(CpuText(100, 104, 1000), L"");  // rounds to 0 %
    EXPECT_EQ(CpuText(100, 125, 1000), L",2%");  // 2.5 rounds to even
    EXPECT_EQ(CpuText(100, 135, 1000), L",4%");
    EXPECT_EQ(CpuText(0, 1500, 1000), L",150%");  // several processors
    EXPECT_EQ(CpuText(0, 10, 0), L"");

    VirtualMemoryFigures f{1572864, 2147483648ull, 524287, 4294967296ull, 107374182400ll, 500107862016ll};
    EXPECT_EQ(VirtualMemoryText(f, L','),
              L"2/2048 MB(free/total), PageSize:0/4096 MB(free/total), SysDrv:100,00 GB/465,76 GB");
}

TEST(ProcessReportText, TableColumnsAndPadding)
{
    ProcessRecord idle;
    idle.name = L"Idle";
    idle.threads = 2;
    ProcessRecord explorer;
    explorer.name = L"explorer.exe";
    explorer.folder = L"C:\\Windows";
    explorer.pid = 0x1a2b;
    explorer.priority = 32;
    explorer.gdi = 120;
    explorer.user = 45;
    explorer.handles = 1234;
    explorer.threads = 56;
    explorer.mem = 80;
    explorer.vmem = 40;
    explorer.runtime = 3725000;
    explorer.cpuText = L",3%";
    explorer.io = 17;
    const std::wstring text = FormatProcessReport({idle, explorer}, L"VM", L"heap", L',');
    const std::wstring expected =
        L"pid, name       gdi,u, hnd,thd| io|mem,  vmem| runtime, cpu\r\n"
        L"0000 Idle         0   0  0   , 2| -1|   0M,  0M| ,0 ms            \r\n"
        L"1a2b explorer.exe 120 45 1234,56| 17|  80M, 40M| normal,1:02 h,3% C:\\Windows\r\n"
        L"\r\n"
        L"Virtual memory:VM\r\n"
        L"GlobalAtomInfo:\r\n"
        L"DesktopHeap:heap\r\n";
    EXPECT_EQ(text, expected);

    // A process outside session 0 brings the session column.
    explorer.session = 12;
    const std::wstring withSession = FormatProcessReport({idle, explorer}, L"", L"", L',');
    EXPECT_EQ(withSession.substr(0, withSession.find(L"\r\n")),
              L"pid, name       sid gdi,u, hnd,thd| io|mem,  vmem| runtime, cpu");
    EXPECT_NE(withSession.find(L"0000 Idle         0  0   0  "), std::wstring::npos);
    EXPECT_NE(withSession.find(L"1a2b explorer.exe 12 120 45 "), std::wstring::npos);

    // No processes: the header (the name heading is never cut) and the trailer.
    EXPECT_EQ(FormatProcessReport({}, L"x", L"", L','),
              L"pid, namehnd,thd| io|mem,  vmem| runtime, cpu\r\n\r\nVirtual memory:x\r\nGlobalAtomInfo:\r\nDesktopHeap:\r\n");
}

TEST(ProcessReportText, ImagePaths)
{
    EXPECT_EQ(NormaliseImagePath(L"\\SystemRoot\\System32\\smss.exe", L"C:\\Windows\\system32"),
              L"C:\\Windows\\system32\\smss.exe");
    EXPECT_EQ(NormaliseImagePath(L"\\systemroot\\system32\\csrss.exe", L"C:\\W\\system32"), L"C:\\W\\system32\\csrss.exe");
    EXPECT_EQ(NormaliseImagePath(L"\\??\\C:\\Windows\\system32\\winlogon.exe", L"x"),
              L"C:\\Windows\\system32\\winlogon.exe");
    EXPECT_EQ(NormaliseImagePath(L"C:\\P\\a.exe", L"x"), L"C:\\P\\a.exe");
}

// Drives and their devices as QueryDosDeviceW names them: a device name is
// matched whole, so HarddiskVolume1 never takes HarddiskVolume10's paths,
// in either order of the drives.
TEST(ProcessReportText, DevicePathsToDrives)
{
    const std::vector<DriveDevice> ascending{{L"C:", L"\\Device\\HarddiskVolume1"},
                                             {L"D:", L"\\Device\\HarddiskVolume10"},
                                             {L"E:", L"\\Device\\CdRom0"}};
    const std::vector<DriveDevice> descending(ascending.rbegin(), ascending.rend());
    struct Case {
        const wchar_t* device;
        const wchar_t* path;
    };
    const Case cases[] = {
        {L"\\Device\\HarddiskVolume10\\Tools\\a.exe", L"D:\\Tools\\a.exe"},
        {L"\\Device\\HarddiskVolume1\\Windows\\x.exe", L"C:\\Windows\\x.exe"},
        {L"\\device\\harddiskvolume1\\w.exe", L"C:\\w.exe"},
        {L"\\Device\\HarddiskVolume100\\b.exe", L""},  // no drive of its own
        {L"\\Device\\Mup\\srv\\share\\c.exe", L""},
        {L"\\Device\\HarddiskVolume1", L""},
        {L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DevicePathToDosPath(c.device, ascending), c.path) << ToUtf8(c.device);
        EXPECT_EQ(DevicePathToDosPath(c.device, descending), c.path) << ToUtf8(c.device);
    }
    EXPECT_EQ(DevicePathToDosPath(L"\\Device\\HarddiskVolume1\\a.exe", {}), L"");
}

// The image calls as Windows answers them, each with its own way of saying
// that the buffer is too small.
struct FakeImageCalls {
    std::wstring full, device, module, longForm;  // empty: the call is absent
    DWORD fullError = 0;  // set: QueryFullProcessImageNameW fails with it
    std::vector<DriveDevice> drives{{L"C:", L"\\Device\\HarddiskVolume1"}, {L"D:", L"\\Device\\HarddiskVolume10"}};
    mutable std::vector<DWORD> sizes;  // every buffer size asked with

    ImagePathCalls Calls() const
    {
        ImagePathCalls c;
        if (!full.empty() || fullError)
            c.queryFullName = [this](wchar_t* buf, DWORD& size) -> BOOL {
                sizes.push_back(size);
                if (fullError) {
                    SetLastError(fullError);
                    return FALSE;
                }
                // Too small: FALSE and ERROR_INSUFFICIENT_BUFFER.
                if (size <= full.size()) {
                    SetLastError(ERROR_INSUFFICIENT_BUFFER);
                    return FALSE;
                }
                wcscpy(buf, full.c_str());
                size = DWORD(full.size());
                return TRUE;
            };
        if (!device.empty())
            c.imageFileName = [this](wchar_t* buf, DWORD size) -> DWORD {
                sizes.push_back(size);
                // Too small: 0 and ERROR_INSUFFICIENT_BUFFER.
                if (size <= device.size()) {
                    SetLastError(ERROR_INSUFFICIENT_BUFFER);
                    return 0;
                }
                wcscpy(buf, device.c_str());
                return DWORD(device.size());
            };
        if (!module.empty())
            c.moduleFileName = [this](wchar_t* buf, DWORD size) -> DWORD {
                sizes.push_back(size);
                // Too small, as on XP: cut to size characters without a NUL,
                // size returned, no error.
                if (size <= module.size()) {
                    wmemcpy(buf, module.c_str(), size);
                    return size;
                }
                wcscpy(buf, module.c_str());
                return DWORD(module.size());
            };
        c.longPathName = [this](const wchar_t* path, wchar_t* buf, DWORD size) -> DWORD {
            const std::wstring answer = longForm.empty() ? std::wstring(path) : longForm;
            // Too small: the size it needs, the NUL included.
            if (size <= answer.size()) return DWORD(answer.size() + 1);
            wcscpy(buf, answer.c_str());
            return DWORD(answer.size());
        };
        c.drives = [this] { return drives; };
        return c;
    }
};

TEST(ProcessReportText, ImagePathsThroughTheCallsWindowsHas)
{
    const std::wstring deep = L"C:\\Data\\" + std::wstring(300, L'x') + L"\\tool.exe";
    const std::wstring deepD = L"D:\\" + std::wstring(400, L'y') + L"\\tool.exe";
    struct Case {
        const char* what;
        FakeImageCalls calls;
        std::wstring path;
    };
    const Case cases[] = {
        {"Vista on: the full name of a path beyond MAX_PATH", {deep}, deep},
        {"Vista on: the long form of a short name",
         {L"C:\\PROGRA~1\\VENDOR~1\\app.exe", {}, {}, L"C:\\Program Files\\Vendor " + std::wstring(290, L'z') + L"\\app.exe"},
         L"C:\\Program Files\\Vendor " + std::wstring(290, L'z') + L"\\app.exe"},
        {"XP: a device path on the tenth volume",
         {{}, L"\\Device\\HarddiskVolume10\\" + std::wstring(400, L'y') + L"\\tool.exe"}, deepD},
        {"XP: a device with no drive, then the module name cut short",
         {{}, L"\\Device\\Mup\\srv\\tool.exe", deep}, deep},
        {"2000: the module name alone", {{}, {}, L"C:\\WINNT\\explorer.exe"}, L"C:\\WINNT\\explorer.exe"},
        {"the full name refused, the device path answers",
         {{}, L"\\Device\\HarddiskVolume1\\a.exe", {}, {}, ERROR_ACCESS_DENIED}, L"C:\\a.exe"},
        {"nothing answers", {{}, {}, {}, {}, ERROR_ACCESS_DENIED}, L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImagePathFrom(c.calls.Calls()), c.path) << c.what;
        for (DWORD size : c.calls.sizes) EXPECT_LE(size, 32768u) << c.what;
    }
    // The first question uses MAX_PATH and one more, then the buffer grows.
    FakeImageCalls grown{deep};
    EXPECT_EQ(ImagePathFrom(grown.Calls()), deep);
    EXPECT_EQ(grown.sizes, (std::vector<DWORD>{261, 522}));
    // A path that fits a MAX_PATH buffer needs one question.
    FakeImageCalls once{L"C:\\Windows\\explorer.exe"};
    EXPECT_EQ(ImagePathFrom(once.Calls()), L"C:\\Windows\\explorer.exe");
    EXPECT_EQ(once.sizes, (std::vector<DWORD>{261}));
}

// The real calls: this process's device path (GetProcessImageFileNameW,
// the way XP answers) goes back to its drive through the machine's own
// devices.
TEST(ProcessReportReal, DevicePathOfThisProcessGoesBackToItsDrive)
{
    using ImageFileNameFn = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD);
    const auto imageFileName =
        reinterpret_cast<ImageFileNameFn>(GetProcAddress(LoadSystemLibrary(L"psapi.dll"), "GetProcessImageFileNameW"));
    ASSERT_NE(imageFileName, nullptr);
    const std::vector<DriveDevice> drives = DriveDevices();
    ASSERT_FALSE(drives.empty());
    for (const auto& [drive, device] : drives) {
        EXPECT_EQ(drive.size(), 2u);
        EXPECT_EQ(DevicePathToDosPath(device + L"\\x\\a.exe", drives), drive + L"\\x\\a.exe") << ToUtf8(device);
    }
    ImagePathCalls calls;
    calls.imageFileName = [&](wchar_t* buf, DWORD size) { return imageFileName(GetCurrentProcess(), buf, size); };
    calls.drives = DriveDevices;
    const std::wstring image = ImagePathFrom(calls);
    EXPECT_TRUE(SameText(image, ModuleFileName(nullptr))) << ToUtf8(image) << " " << ToUtf8(ModuleFileName(nullptr));
}

// The row of a process in a report text, by pid.
std::wstring RowOf(const std::wstring& text, DWORD pid)
{
    size_t pos = 0;
    while ((pos = text.find(L"\r\n", pos)) != std::wstring::npos) {
        pos += 2;
        std::wstring row = text.substr(pos, text.find(L"\r\n", pos) - pos);
        size_t blank = row.find(L' ');
        if (blank == 0 || blank == std::wstring::npos) continue;
        if (wcstoul(row.substr(0, blank).c_str(), nullptr, 16) == pid && row.find_first_not_of(L"0123456789abcdef") == blank)
            return row;
    }
    return {};
}

// A process's CPU time so far, kernel and user, in milliseconds.
uint64_t CpuMsOf(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    auto value = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return (value(kernel) + value(user)) / 10000;
}

// Wine answers GetProcessTimes for another process with the caller's own
// times, so the CPU load of other processes cannot be shown there.
bool OnWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(ProcessReportReal, BusyAndIdleProcesses)
{
    wchar_t sys[MAX_PATH] = {};
    GetSystemDirectoryW(sys, MAX_PATH);
    const std::wstring cmd = std::wstring(sys) + L"\\cmd.exe";
    // A child that loops for a long while, and one that never runs at all.
    std::wstring busyLine = L"\"" + cmd + L"\" /c for /L %i in (1,1,100000000) do @rem";
    std::wstring idleLine = L"\"" + cmd + L"\" /c exit";
    STARTUPINFOW si{sizeof(si)};
    PROCESS_INFORMATION busy{}, idle{};
    ASSERT_TRUE(CreateProcessW(nullptr, busyLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &busy));
    ASSERT_TRUE(CreateProcessW(nullptr, idleLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &idle));
    UniqueHandle busyProcess(busy.hProcess), busyThread(busy.hThread), idleProcess(idle.hProcess),
        idleThread(idle.hThread);
    // Past the busy child's start-up, however long a busy machine makes it:
    // until the child has used CPU time of its own (on Wine the answer is
    // this process's times, so the wait ends at once; the children's loads
    // are not checked there).
    for (int i = 0; i < 600 && !OnWine() && CpuMsOf(busyProcess.get()) < 50; ++i) Sleep(100);
    const std::wstring quiet = BuildProcessReport();

    // Then with a thread of this process spinning through both samples: the
    // report starts once the thread runs.
    std::atomic<bool> stop{false}, spinning{false};
    std::thread spin([&] {
        volatile uint64_t x = 0;
        spinning = true;
        while (!stop) x = x + 1;
    });
    while (!spinning) Sleep(10);
    const std::wstring loaded = BuildProcessReport();
    stop = true;
    spin.join();
    TerminateProcess(busyProcess.get(), 0);
    TerminateProcess(idleProcess.get(), 0);

    const std::wstring busyRow = RowOf(quiet, busy.dwProcessId);
    const std::wstring idleRow = RowOf(quiet, idle.dwProcessId);
    ASSERT_FALSE(busyRow.empty());
    ASSERT_FALSE(idleRow.empty());
    EXPECT_NE(busyRow.find(L"cmd.exe"), std::wstring::npos);
    // A 32-bit program starts the 32-bit cmd.exe, from the WOW64 system folder.
    wchar_t wow[MAX_PATH] = {};
    const std::wstring cmdFolder = IsWow64() && GetSystemWow64DirectoryW(wow, MAX_PATH) ? std::wstring(wow) : std::wstring(sys);
    EXPECT_NE(ToLower(busyRow).find(ToLower(cmdFolder)), std::wstring::npos) << ToUtf8(busyRow);
    const std::wstring selfRow = RowOf(loaded, GetCurrentProcessId());
    EXPECT_NE(selfRow.find(L"%"), std::wstring::npos) << ToUtf8(selfRow);
    if (OnWine()) {
        std::printf("note: Wine gives every process the caller's CPU times; the children's loads are not checked\n");
    } else {
        EXPECT_NE(busyRow.find(L"%"), std::wstring::npos) << ToUtf8(busyRow);
        EXPECT_EQ(idleRow.find(L"%"), std::wstring::npos) << ToUtf8(idleRow);
    }
}

TEST(ProcessReportReal, ThisProcessIsInTheTable)
{
    LineList list;
    // The two samples lie a second apart. The performance counter reads the
    // clock itself; Wine's tick count is a copy its server refreshes now and
    // then, which lags on a busy machine.
    LARGE_INTEGER start, end, frequency;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    GetProcessListEx(list);
    QueryPerformanceCounter(&end);
    EXPECT_GE((end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart, 995);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], std::wstring(81, L'*'));
    const std::wstring& text = list[1];
    EXPECT_EQ(text.rfind(L"pid, name", 0), 0u);
    const std::wstring self = ExtractFileName(ModuleFileName(nullptr));
    const std::wstring pid = Format(L"%lx ", GetCurrentProcessId());
    bool found = false;
    size_t pos = 0;
    while ((pos = text.find(L"\r\n", pos)) != std::wstring::npos) {
        pos += 2;
        std::wstring row = text.substr(pos, text.find(L"\r\n", pos) - pos);
        size_t firstBlank = row.find(L' ');
        if (firstBlank == std::wstring::npos) continue;
        std::wstring rowPid = row.substr(0, firstBlank);
        rowPid.erase(0, std::min(rowPid.find_first_not_of(L'0'), rowPid.size() - 1));
        if (rowPid + L" " == pid) {
            found = true;
            EXPECT_NE(row.find(self), std::wstring::npos) << ToUtf8(row);
            EXPECT_NE(row.find(L"normal,"), std::wstring::npos) << ToUtf8(row);
            EXPECT_NE(row.find(ExcludeTrailingBackslash(ExtractFilePath(ModuleFileName(nullptr)))), std::wstring::npos)
                << ToUtf8(row);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_NE(text.find(L"\r\n\r\nVirtual memory:"), std::wstring::npos);
    EXPECT_NE(text.find(L"\r\nGlobalAtomInfo:\r\nDesktopHeap:"), std::wstring::npos);
    EXPECT_EQ(text.substr(text.size() - 2), L"\r\n");
}

}  // namespace
}  // namespace pelmo
