#include "platform/CrashReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "collectors/CommandRunner.h"
#include "platform/FileCopy.h"
#include "platform/FileDigest.h"
#include "platform/Handles.h"
#include "platform/Log.h"
#include "platform/OptionalApi.h"
#include "platform/Text.h"
#include "tests/helper/fakes/SpendStack.h"
#include "tests/helper/fakes/TempDir.h"

namespace pelmo {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

TEST(CrashReporter, BugReportFileDropsWholeOldReports)
{
    TempDir dir;
    std::wstring path = dir.Path() + L"bugreport.txt";
    for (int i = 0; i < 300; ++i) {
        std::string report = BuildBugReport(nullptr, nullptr, L"report " + std::to_wstring(i));
        report += std::string(size_t(200 + i * 7), 'x') + "\r\n";
        AppendBugReport(path, report);
        std::string all = ReadBytes(path);
        ASSERT_LE(all.size(), kBugReportLimit) << i;
        ASSERT_EQ(all.rfind("==== Pelmo Helper bug report ====", 0), 0u) << i;
        ASSERT_NE(all.find("What: report " + std::to_string(i) + "\r\n"), std::string::npos) << i;
    }
    std::string all = ReadBytes(path);
    EXPECT_EQ(all.find("What: report 0\r\n"), std::string::npos);
    EXPECT_GT(all.size(), kBugReportLimit / 2);
}

// The file beside the program is the user's to plant: a second name of
// another file (a hard link) is refused and that file stays as it was; a
// file far beyond the bound is cut to the newest reports in one pass.
TEST(CrashReporter, BugReportFileIsWrittenByItsHandleOnly)
{
    TempDir dir;
    const std::wstring victim = dir.Path() + L"victim.txt";
    WriteBytes(victim, "must stay");
    const std::wstring path = dir.Path() + L"bugreport.txt";
    ASSERT_TRUE(CreateHardLinkW(path.c_str(), victim.c_str(), nullptr));
    AppendBugReport(path, BuildBugReport(nullptr, nullptr, L"linked"));
    EXPECT_EQ(ReadBytes(victim), "must stay");
    EXPECT_EQ(ReadBytes(path), "must stay");

    struct Case {
        const char* name;
        std::string existing;
        std::string expectedStart;  // what of the old file is kept, then the new report
    };
    const std::string marker = "==== Pelmo Helper bug report ====";
    const std::string old1 = marker + "\r\nold one\r\n", old2 = marker + "\r\nold two\r\n";
    const Case cases[] = {
        {"empty", "", ""},
        {"two that fit", old1 + old2, old1 + old2},
        // 20 MB of noise before the last report: only that report stays.
        {"far beyond", std::string(20 << 20, 'n') + old2, old2},
        // Noise alone beyond the bound: nothing of it stays.
        {"noise", std::string(kBugReportLimit + 5, 'n'), ""},
        // A report cut at the bound's edge is dropped whole.
        {"cut", marker + std::string(kBugReportLimit - 100, 'c') + old2, old2},
    };
    for (const auto& c : cases) {
        TempDir d;
        const std::wstring file = d.Path() + L"bugreport.txt";
        if (!c.existing.empty()) WriteBytes(file, c.existing);
        const std::string add = BuildBugReport(nullptr, nullptr, L"new");
        AppendBugReport(file, add);
        EXPECT_EQ(ReadBytes(file), c.expectedStart + add) << c.name;
    }
}

TEST(CrashReporter, ReportNamesTheThreadAndItsStack)
{
    std::string r = BuildBugReport(nullptr, nullptr, L"what");
    EXPECT_NE(r.find("Thread: " + std::to_string(GetCurrentThreadId()) + "\r\n"), std::string::npos);
    EXPECT_NE(r.find("Stack:\r\n  0x"), std::string::npos);
    EXPECT_NE(r.find("pelmo_tests.exe+0x"), std::string::npos) << r;
}

__attribute__((noinline)) void Crash(volatile int* p) { *p = 1; }

TEST(CrashReporter, FaultGuardTurnsAHardwareFaultIntoAFailure)
{
    DWORD code = 0;
    volatile int* nowhere = nullptr;
    EXPECT_FALSE(RunFaultGuarded([&] { *nowhere = 5; }, code));
    EXPECT_EQ(code, DWORD(EXCEPTION_ACCESS_VIOLATION));
    volatile int zero = 0;
    code = 0;
    EXPECT_FALSE(RunFaultGuarded([&] { volatile int x = 10 / zero; (void)x; }, code));
    EXPECT_EQ(code, DWORD(EXCEPTION_INT_DIVIDE_BY_ZERO));
    // Nested guards, C++ exceptions passing through, and a clean run.
    bool innerFailed = false;
    EXPECT_TRUE(RunFaultGuarded([&] {
        DWORD inner = 0;
        innerFailed = !RunFaultGuarded([&] { Crash(nowhere); }, inner);
    }, code));
    EXPECT_TRUE(innerFailed);
    EXPECT_THROW(RunFaultGuarded([] { throw std::runtime_error("c++"); }, code), std::runtime_error);
    int ran = 0;
    EXPECT_TRUE(RunFaultGuarded([&] { ++ran; }, code));
    EXPECT_EQ(ran, 1);
    // Outside any guard the handler leaves faults alone (not exercised: it
    // would end the test program).
}

#ifndef _WIN64
__attribute__((noinline)) double X87Divide(double a, double b)
{
    double r;
    asm volatile("fldl %2\n\tfdivl %1\n\tfstpl %0\n\tfwait" : "=m"(r) : "m"(b), "m"(a));
    return r;
}
#endif

// An x87 fault taken and resumed in the handler leaves no exception
// pending: the floating-point code that follows runs without a fault.
TEST(CrashReporter, AFloatingPointFaultLeavesNothingPending)
{
#ifndef _WIN64
    DWORD code = 0;
    const bool ok = RunFaultGuarded([] {
        // Unmask divide-by-zero, then divide by zero: the fault comes at
        // the next waiting instruction.
        unsigned short cw = 0;
        asm volatile("fnstcw %0" : "=m"(cw));
        unsigned short unmasked = cw & ~0x04;
        asm volatile("fldcw %0" : : "m"(unmasked));
        struct Restore {
            unsigned short cw;
            ~Restore() { asm volatile("fnclex\n\tfldcw %0" : : "m"(cw)); }
        } restore{cw};
        volatile double r = X87Divide(1.0, 0.0);
        (void)r;
    }, code);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(code == EXCEPTION_FLT_DIVIDE_BY_ZERO || code == EXCEPTION_FLT_INVALID_OPERATION) << std::hex << code;
    unsigned short status = 0;
    asm volatile("fnstsw %0" : "=m"(status));
    EXPECT_EQ(status & 0x80, 0) << std::hex << status;
    volatile double one = 1.0, three = 3.0;
    EXPECT_NEAR(one / three, 0.3333, 0.001);
#endif
}

// A helper thread's body: a hardware fault there comes back to the caller
// as the failure to raise once the thread is joined.
TEST(CrashReporter, AWorkerBodyKeepsItsFaultForTheCaller)
{
    std::exception_ptr failure;
    std::thread t([&] { RunWorkerBody(L"test", [] { Crash(nullptr); }, failure); });
    t.join();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const HardwareFault& fault) {
        EXPECT_EQ(fault.Code(), DWORD(EXCEPTION_ACCESS_VIOLATION));
    }
    std::exception_ptr none;
    int ran = 0;
    std::thread u([&] { RunWorkerBody(L"test", [&] { ++ran; }, none); });
    u.join();
    EXPECT_FALSE(none);
    EXPECT_EQ(ran, 1);
}


__attribute__((noinline)) int Sum(int n) { return n ? n + Sum(n - 1) : 0; }

// A stack overflow inside a step is that step's failure, and the thread's
// stack gets its guard page back once the catch has ended: the same thread
// overflows twice more, each time only a failure, and then goes on
// working. The steps run inside an outer scope, as a run's do, so no new
// scope re-arms the guard on its own. Without the guard page back the
// second overflow would end the test program.
TEST(CrashReporter, AStackOverflowInAStepCostsOnlyThatStep)
{
    if (!GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadStackGuarantee"))
        GTEST_SKIP() << "no stack is kept for the handlers before Vista: an overflow ends the program there";
    struct Outcome {
        bool ok[3] = {true, true, true};
        DWORD codes[3] = {};
        int after = 0;
        static DWORD WINAPI Body(void* p)
        {
            auto* o = static_cast<Outcome*>(p);
            // As the program's own threads are (the test program is not the
            // program, which arms every thread's guard itself).
            KeepStackForOverflow();
            ArmStackGuard();
            FaultScope run;
            for (int i = 0; i < 3; ++i) o->ok[i] = RunFaultGuarded([] { test::SpendStack(); }, o->codes[i]);
            DWORD none = 0;
            RunFaultGuarded([o] { o->after = Sum(100); }, none);
            return 0;
        }
    } outcome;
    UniqueHandle thread(CreateThread(nullptr, 512 * 1024, &Outcome::Body, &outcome, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                     nullptr));
    ASSERT_TRUE(thread);
    ASSERT_EQ(WaitForSingleObject(thread.get(), 120000), WAIT_OBJECT_0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(outcome.ok[i]) << i;
        EXPECT_EQ(outcome.codes[i], DWORD(EXCEPTION_STACK_OVERFLOW)) << i;
    }
    EXPECT_EQ(outcome.after, 5050);
}

// The test's probe: a hardware fault on the first helper thread of the
// kind named, as the test build raises one.
std::atomic<const wchar_t*> g_faultKind{nullptr};
void FaultOnKind(const wchar_t* kind)
{
    const wchar_t* wanted = g_faultKind.load();
    if (!wanted || std::wstring(kind) != wanted) return;
    if (!g_faultKind.compare_exchange_strong(wanted, nullptr)) return;
    Crash(nullptr);
}

// Each kind of helper thread runs in a fault scope of its own, and its
// fault comes back to the thread that owns it (once joined), as a
// HardwareFault its step's guard turns into that step's failure. The same
// call without the fault works.
TEST(CrashReporter, AFaultOnEachKindOfHelperComesBackToItsOwner)
{
    TempDir dir;
    const std::wstring a = dir.Path() + L"a.txt", b = dir.Path() + L"b.txt", big = dir.Path() + L"big.bin";
    WriteBytes(a, "a");
    WriteBytes(b, "b");
    WriteBytes(big, std::string(3u << 20, 'x'));  // read ahead on a thread of its own
    const std::wstring out = dir.Path() + L"out\\";
    struct Case {
        const wchar_t* kind;
        std::function<void()> run;
    };
    const Case cases[] = {
        {L"copy", [&] { CopyFilesInto(out, {{a, out + L"a.txt"}, {b, out + L"b.txt"}}, Overwrite::Yes, Redirection::AsIs); }},
        {L"digest", [&] { DigestFilesAhead({a, b, big}, kDigestMD5, 2); }},
        {L"read", [&] { EXPECT_EQ(GetFileDigests(big, kDigestMD5).error, 0u); }},
        {L"pipe", [&] {
             LineList lines;
             RunCommand(ToAnsi(SystemCommandLine(L"cmd.exe", L"/D /c cd")), lines, 60000);
         }},
    };
    SetWorkerProbe(&FaultOnKind);
    struct NoProbe {
        ~NoProbe() { SetWorkerProbe(nullptr); }
    } noProbe;
    for (const auto& c : cases) {
        g_faultKind = c.kind;
        try {
            c.run();
            ADD_FAILURE() << "no fault came back from the " << ToUtf8(c.kind) << " thread";
        } catch (const HardwareFault& fault) {
            EXPECT_EQ(fault.Code(), DWORD(EXCEPTION_ACCESS_VIOLATION)) << ToUtf8(c.kind);
        }
        EXPECT_EQ(g_faultKind.load(), nullptr) << ToUtf8(c.kind);
        c.run();  // no fault asked for: it runs through
    }
    EXPECT_EQ(ReadBytes(out + L"b.txt"), "b");
}

// A fault unwinds its step: every destructor between the fault and the
// guard runs, so locks are released and settings restored.
TEST(CrashReporter, FaultInAStepRunsEveryCleanUp)
{
    static int* volatile nowhere = nullptr;
    struct Counter {
        int& n;
        ~Counter() { ++n; }
    };
    int cleaned = 0;
    std::mutex lock;
    DWORD code = 0;
    EXPECT_FALSE(RunFaultGuarded([&] {
        Counter outer{cleaned};
        std::lock_guard<std::mutex> hold(lock);
        [&] {
            Counter inner{cleaned};
            *nowhere = 1;
        }();
        ++cleaned;  // never reached
    }, code));
    EXPECT_EQ(code, DWORD(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(cleaned, 2);
    // The lock is free for another thread.
    bool taken = false;
    std::thread other([&] {
        if (lock.try_lock()) {
            taken = true;
            lock.unlock();
        }
    });
    other.join();
    EXPECT_TRUE(taken);
    // The log's own lock, held by a line being written, is released too.
    TempDir dir;
    SetLoggingEnabled(true);
    SetLogFileName(dir.Path() + L"fault.log");
    EXPECT_FALSE(RunFaultGuarded([&] { WhileLogLocked([] { *nowhere = 2; }); }, code));
    std::thread logger([] { WriteLog(L"after the fault"); });
    logger.join();
    SetLogFileName(L"");
    SetLoggingEnabled(false);
    const std::string log = ReadBytes(dir.Path() + L"fault.log");
    EXPECT_NE(log.find(reinterpret_cast<const char*>(L"after the fault"), 0, 30), std::string::npos);
    // A thrown fault names the code; the guard can be used again at once.
    try {
        FaultScope scope;
        *nowhere = 3;
        ADD_FAILURE() << "no fault";
    } catch (const HardwareFault& f) {
        EXPECT_EQ(f.Code(), DWORD(EXCEPTION_ACCESS_VIOLATION));
        EXPECT_NE(f.Message().find(L"pelmo_tests.exe+0x"), std::wstring::npos) << f.Message();
    }
}

// Faults that a system library raises and handles itself stay its own.
TEST(CrashReporter, FaultsInsideSystemLibrariesAreLeftToThem)
{
    DWORD code = 0;
    BOOL bad = FALSE;
    EXPECT_TRUE(RunFaultGuarded([&] { bad = IsBadReadPtr(reinterpret_cast<void*>(16), 4); }, code));
    EXPECT_TRUE(bad);
    EXPECT_TRUE(RunFaultGuarded([&] { bad = IsBadWritePtr(reinterpret_cast<void*>(32), 4); }, code));
    EXPECT_TRUE(bad);
}

}  // namespace
}  // namespace pelmo
