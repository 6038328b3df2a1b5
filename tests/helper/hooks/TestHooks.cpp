// The test build's hooks, switched by environment variables:
//   PELMO_TEST_CRASH           collector | held | worker | seh | overflow | terminate | zip-worker | check-worker
//                              | overflow-in-steps
//   PELMO_TEST_FAIL            before-archive | no-thread
//   PELMO_TEST_LOGUSER, PELMO_TEST_PROCUSER   user names to compare
//   PELMO_TEST_COMMAND_BOUND_MS                a shorter bound for the commands
//   PELMO_TEST_FAULT_ON        side | pipe | copy | digest | read | pinned
//                              a hardware fault on the first thread of that kind
//   PELMO_TEST_PAUSE           <place>:<subject>  holds the run the first time it reaches
//                              that race place with that subject ("test: paused at ..." in
//                              the log) until the file PELMO_TEST_PAUSE_GO exists (at most 60 s)
//   PELMO_TEST_VOLUME_FLAGS    <hex>  the file-system flags every volume answers with
//                              (a FAT32 or exFAT volume answers without FS_PERSISTENT_ACLS)
#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>

#include "app/Archive.h"
#include "app/BuildHooks.h"
#include "collectors/CommandRunner.h"
#include "collectors/ScheduledTasks.h"
#include "platform/CrashReporter.h"
#include "platform/Error.h"
#include "platform/Handles.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"
#include "platform/RaceProbe.h"
#include "platform/Registry.h"
#include "platform/Session.h"
#include "platform/Text.h"
#include "products/ProductLocations.h"
#include "tests/helper/fakes/SpendStack.h"

namespace pelmo {

namespace {

std::wstring TestSwitch(const wchar_t* name)
{
    wchar_t buf[512] = {};
    DWORD n = GetEnvironmentVariableW(name, buf, 512);
    return n && n < 512 ? std::wstring(buf, n) : std::wstring();
}

int* volatile g_nowhere = nullptr;

DWORD CommandBound()
{
    std::wstring ms = TestSwitch(L"PELMO_TEST_COMMAND_BOUND_MS");
    return ms.empty() ? kCommandTimeoutMs : DWORD(_wtoi(ms.c_str()));
}

}  // namespace

GatherSteps StepsOfThisBuild()
{
    GatherSteps s = RealSteps();
    const auto osInfo = s.getOSInfoEx;
    s.getOSInfoEx = [osInfo](LineList& list) {
        const std::wstring crash = TestSwitch(L"PELMO_TEST_CRASH");
        if (crash == L"collector") *g_nowhere = 1;
        if (crash == L"overflow-in-steps") test::SpendStack();
        if (crash == L"held") {
            // A fault while redirection is off, the console code page is
            // 437 and the log's lock is held: all three must come back.
            Wow64RedirectionOff redirection;
            ConsoleCodePage437 codePage;
            WhileLogLocked([] { *g_nowhere = 4; });
        }
        osInfo(list);
    };
    const auto processes = s.getProcessListEx;
    s.getProcessListEx = [processes](LineList& list) {
        if (TestSwitch(L"PELMO_TEST_CRASH") == L"held") {
            // A file only the real system folder holds is seen while
            // redirection is off.
            const bool off = FileExists(L"C:\\windows\\system32\\pelmo-redirection-probe.txt");
            WriteLog(IsWow64() ? (off ? L"test: redirection off" : L"test: redirection on")
                               : L"test: redirection n/a");
        }
        // A second overflow on the same worker thread: its stack has its
        // guard page back after the first.
        if (TestSwitch(L"PELMO_TEST_CRASH") == L"overflow-in-steps") test::SpendStack();
        processes(list);
    };
    const auto appPath = s.findAppPath;
    s.findAppPath = [appPath] {
        // An unguarded row that fails: the run ends before the archive row.
        if (TestSwitch(L"PELMO_TEST_FAIL") == L"before-archive") throw Error(L"test: unguarded row failed");
        appPath();
    };
    // A hardware fault on a deflate worker, or on a worker of the archive's
    // check (the calling thread waits on its first entry until a worker
    // has taken one, so a worker surely faults).
    const std::wstring crash = TestSwitch(L"PELMO_TEST_CRASH");
    if (crash == L"zip-worker" || crash == L"check-worker") {
        s.zipGatherFolder = [crash](const std::wstring& g, const std::wstring& a, const std::vector<LastEntry>& last) {
            zip::WriterOptions options;
            if (crash == L"zip-worker") {
                options.beforeDeflate = [] { *g_nowhere = 5; };
            } else {
                auto workerTook = std::make_shared<UniqueHandle>(CreateEventW(nullptr, TRUE, FALSE, nullptr));
                const DWORD caller = GetCurrentThreadId();
                options.checkOptions.threads = 2;
                options.checkOptions.beforeEntry = [workerTook, caller](size_t) {
                    if (GetCurrentThreadId() == caller) {
                        WaitForSingleObject(workerTook->get(), 60000);
                        return;
                    }
                    SetEvent(workerTook->get());
                    *g_nowhere = 6;
                };
            }
            return ZipGatherFolder(g, a, options, last);
        };
    }
    // A shorter bound for the commands, so a test of hanging commands ends soon.
    s.enumTasks = [](const std::wstring& file) { EnumTasks(file, CommandBound()); };
    s.writeSystemInfoFile = [](const std::wstring& gather) { WriteSystemInfoFile(gather, CommandBound()); };
    return s;
}

// Raises a hardware fault on the first worker thread of the kind the test
// names, once per process.
void FaultOnWorker(const wchar_t* kind)
{
    static std::atomic<bool> fired{false};
    if (TestSwitch(L"PELMO_TEST_FAULT_ON") != kind || fired.exchange(true)) return;
    WriteLog(std::wstring(L"test: fault on a ") + kind + L" thread");
    *g_nowhere = 7;
}

// Holds the run at the race place the test names, once, until the test has
// made its change and says go.
void PauseAtRacePlace(const wchar_t* place, const std::wstring& subject)
{
    static std::atomic<bool> fired{false};
    if (TestSwitch(L"PELMO_TEST_PAUSE") != std::wstring(place) + L":" + subject || fired.exchange(true)) return;
    WriteLog(std::wstring(L"test: paused at ") + place + L": " + subject);
    const std::wstring go = TestSwitch(L"PELMO_TEST_PAUSE_GO");
    for (int waited = 0; waited < 60000; waited += 50) {
        if (GetFileAttributesW(go.c_str()) != INVALID_FILE_ATTRIBUTES) {
            WriteLog(L"test: resumed");
            return;
        }
        Sleep(50);
    }
    WriteLog(L"test: the pause ran out");
}

DWORD VolumeFlagsOfTheTest(const std::wstring& volumeRoot, DWORD)
{
    const DWORD flags = DWORD(wcstoul(TestSwitch(L"PELMO_TEST_VOLUME_FLAGS").c_str(), nullptr, 16));
    WriteLog(Format(L"test: the volume %ls answers with flags 0x%08lX", volumeRoot.c_str(), flags));
    return flags;
}

void AtWorkerStart()
{
    if (!TestSwitch(L"PELMO_TEST_VOLUME_FLAGS").empty()) SetVolumeFlagsProbe(&VolumeFlagsOfTheTest);
    if (!TestSwitch(L"PELMO_TEST_PAUSE").empty()) SetRaceProbe(&PauseAtRacePlace);
    if (!TestSwitch(L"PELMO_TEST_FAULT_ON").empty()) SetWorkerProbe(&FaultOnWorker);
    const std::wstring crash = TestSwitch(L"PELMO_TEST_CRASH");
    if (crash == L"worker") throw std::runtime_error("test: escaped the worker");
    if (crash == L"seh") {
        volatile int* nowhere = nullptr;
        *nowhere = 2;
    }
    if (crash == L"overflow") test::SpendStack();
}

void AtButtonClick()
{
    if (TestSwitch(L"PELMO_TEST_CRASH") == L"terminate") std::terminate();
}

bool WorkerStartRefused()
{
    if (TestSwitch(L"PELMO_TEST_FAIL") != L"no-thread") return false;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
}

void UserNamesOfThisBuild(std::wstring& loggedOnUser, std::wstring& processUser)
{
    if (!TestSwitch(L"PELMO_TEST_LOGUSER").empty()) loggedOnUser = TestSwitch(L"PELMO_TEST_LOGUSER");
    if (!TestSwitch(L"PELMO_TEST_PROCUSER").empty()) processUser = TestSwitch(L"PELMO_TEST_PROCUSER");
}

}  // namespace pelmo
