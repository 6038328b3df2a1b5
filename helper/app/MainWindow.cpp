// The stand-alone program: the main window, its save flow and the worker
// thread that runs one gathering.
#include "platform/win.h"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>

#include "app/BuildHooks.h"
#include "app/GatherDriver.h"
#include "app/SaveFlow.h"
#include "collectors/CommandRunner.h"
#include "platform/AppFolders.h"
#include "platform/CrashReporter.h"
#include "platform/FileCopy.h"
#include "platform/Log.h"
#include "platform/OptionalApi.h"
#include "platform/Session.h"
#include "platform/Text.h"
#include "platform/UserToken.h"

namespace pelmo {

namespace {

constexpr int kLabelId = 100;
constexpr int kButtonId = 101;
constexpr int kBarId = 102;
const wchar_t kClassName[] = L"TForm_PelmoInfo";
const wchar_t kCaption[] = L"Pelmo Helper V9";

// Process-wide values of the save flow: written by the window before the
// worker starts and by the worker before its final, synchronous message.
std::wstring SaveFile;
// The logged-on user's unelevated token, for the steps on the desktop; null
// when none can be had (those steps then work by handle alone).
UniqueHandle g_userToken;
SaveOutcome g_outcome;  // what this run offers

struct Form {
    HWND window = nullptr;
    HWND Label1 = nullptr;
    HWND Button_Gen = nullptr;
    HWND PB = nullptr;
    HFONT font = nullptr;
    int barMax = 100;
} g_form;

std::atomic<bool> g_busy{false};     // hourglass for the whole application
std::atomic<bool> g_running{false};  // a run has started; it ends the process

void ProcessMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(int(msg.wParam));
            return;
        }
        if (!IsDialogMessageW(g_form.window, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

void SetBusy(bool busy)
{
    g_busy = busy;
    SetCursor(LoadCursorW(nullptr, busy ? IDC_WAIT : IDC_ARROW));
}

void SetBar(int position) { SendMessageW(g_form.PB, PBM_SETPOS, WPARAM(position), 0); }

void OpenExplorerAt(const std::wstring& path)
{
    // By its full path (a planted "Explorer.exe" beside the program never
    // runs), and without waiting for it: the process ends right after.
    // With the logged-on user's own token only: without one it is not
    // started, and the message box still names the path.
    if (path.empty()) return;
    if (!ShowInExplorer(path, g_userToken.get())) WriteLog(L"Cannot start Explorer: " + GetLastErrorText());
}

void Info(const std::wstring& text)
{
    MessageBoxW(g_form.window, text.c_str(), kCaption, MB_OK | MB_ICONINFORMATION);
}

// ---- the worker thread ---------------------------------------------------

class TGenInfoThread {
public:
    // False when the thread cannot be made.
    static bool Start()
    {
        if (WorkerStartRefused()) return false;
        HANDLE h = CreateThread(nullptr, 0, &TGenInfoThread::ThreadMain, nullptr, 0, nullptr);
        if (!h) return false;
        CloseHandle(h);  // the thread frees itself
        return true;
    }

private:
    static DWORD WINAPI ThreadMain(void*)
    {
        // Room for the crash report's handlers should the worker overflow.
        KeepStackForOverflow();
        try {
            Execute();
        } catch (const Error& e) {
            ReportFatal(L"exception escaped the worker: " + e.Message());
        } catch (const std::exception& e) {
            ReportFatal(L"exception escaped the worker: " + FromUtf8(e.what()));
        } catch (...) {
            ReportFatal(L"exception escaped the worker");
        }
        return 0;
    }

    static void Execute()
    {
        AtWorkerStart();
        g_userToken = UnelevatedUserToken();
        WriteLog(g_userToken ? L"Desktop steps run with the logged-on user's rights"
                             : L"No token of the logged-on user: desktop steps work by handle");
        ClearSaveFile(SaveFile, g_userToken.get());
        // The collectors live as long as the process: a side task that
        // overran its wait may still use them.
        static const GatherSteps steps = StepsOfThisBuild();
        const GatherResult result = GatherReport(g_form.window, 0, steps);
        g_outcome = SaveReport(result, SaveFile, g_userToken.get());
        // g_running stays set: the end-of-run flow ends the process, and a
        // close request meanwhile must not take its message box away.
        SendMessageW(g_form.window, WM_GATHER_PROGRESS, 2, 0);
    }
};

// ---- the window's handlers -----------------------------------------------

void WMGatherProgress(UINT msg, WPARAM wParam, LPARAM lParam);

void Button_GenClick()
{
    EnableWindow(g_form.Button_Gen, FALSE);
    SetBusy(true);
    ProcessMessages();
    AtButtonClick();
    SaveFile = ChooseSaveFile(
        GetSpecialFolder(nullptr, CSIDL_DESKTOPDIRECTORY),
        [](std::wstring& logUser, std::wstring& procUser) {
            logUser = GetLoggedOnUserName();
            procUser = GetProcessUserName(GetCurrentProcessId());
            UserNamesOfThisBuild(logUser, procUser);
        },
        ExtractFileDir(ModuleFileName(nullptr)));
    g_running = true;
    if (!TGenInfoThread::Start()) {
        // No worker: the window says so and goes back to idle.
        WriteLog(L"CreateThread failed: " + GetLastErrorText());
        g_running = false;
        WMGatherProgress(WM_GATHER_PROGRESS, 3, 0);
    }
}

// Fills the bar, hides it and gives the window back to the user.
void FinishBar()
{
    SetBar(g_form.barMax);
    ProcessMessages();
    ShowWindow(g_form.PB, SW_HIDE);
    SetBar(0);
    EnableWindow(g_form.Button_Gen, TRUE);
    SetBusy(false);
    ProcessMessages();
}

[[noreturn]] void EndOfRun()
{
    FinishBar();
    const std::wstring logPath = ApplicationFolder() + L"Pelmo_Debug_Trevio.log";
    const FinalMessage m = EndOfRunMessage(g_outcome, SaveFile, logPath);
    if (!m.copyLogInto.empty()) CopyLogInto(m.copyLogInto, logPath, g_userToken.get());
    Info(m.text);
    OpenExplorerAt(m.openPath);
    if (m.deleteLog) DeleteFileW(logPath.c_str());
    TerminateProcess(GetCurrentProcess(), 0);
    for (;;) Sleep(INFINITE);
}

void WMGatherProgress(UINT msg, WPARAM wParam, LPARAM lParam)
{
    WriteLog(Format(L"msg=%d, wParam=%d, lParam=%d", int(msg), int(wParam), int(lParam)));
    switch (wParam) {
    case 0:
        SetBar(1);
        g_form.barMax = int(lParam);
        SendMessageW(g_form.PB, PBM_SETRANGE32, 0, lParam);
        ShowWindow(g_form.PB, SW_SHOW);
        ProcessMessages();
        break;
    case 1:
        SetBar(int(lParam));
        ProcessMessages();
        break;
    case 2:
        EndOfRun();
    case 3:
        FinishBar();
        MessageBoxW(g_form.window, L"The info file save failed", kCaption, MB_OK | MB_ICONERROR);
        break;
    case 4:
        SetWindowTextW(g_form.Label1, L"In the process of compressing a large file, please wait patiently.");
        break;
    default:
        break;
    }
}

void FormCreate(HWND window)
{
    SetWindowTextW(window, kCaption);
    g_form.font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                              CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
    HINSTANCE inst = GetModuleHandleW(nullptr);
    g_form.Label1 = CreateWindowExW(0, L"STATIC",
                                    L"Pelmo Helper collects infomation about your system...\r\n\r\n"
                                    L"Press the button below to generate an info file.",
                                    WS_CHILD | WS_VISIBLE | SS_LEFT, 28, 22, 254, 39, window,
                                    HMENU(INT_PTR(kLabelId)), inst, nullptr);
    g_form.Button_Gen = CreateWindowExW(0, L"BUTTON", L"Save report",
                                        WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 61, 81, 169, 25,
                                        window, HMENU(INT_PTR(kButtonId)), inst, nullptr);
    g_form.PB = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_TABSTOP | PBS_SMOOTH, 31, 122, 253, 17,
                                window, HMENU(INT_PTR(kBarId)), inst, nullptr);
    for (HWND c : {g_form.Label1, g_form.Button_Gen, g_form.PB}) SendMessageW(c, WM_SETFONT, WPARAM(g_form.font), 0);
}

LRESULT CALLBACK WndProc(HWND h, UINT msg, WPARAM w, LPARAM l)
{
    switch (msg) {
    case WM_CREATE:
        g_form.window = h;
        FormCreate(h);
        return 0;
    case WM_COMMAND:
        if (LOWORD(w) == kButtonId && HIWORD(w) == BN_CLICKED) {
            Button_GenClick();
            return 0;
        }
        break;
    case WM_GATHER_PROGRESS:
        WMGatherProgress(msg, w, l);
        return 0;
    case WM_SETCURSOR:
        if (g_busy) {
            SetCursor(LoadCursorW(nullptr, IDC_WAIT));
            return TRUE;
        }
        break;
    case WM_CTLCOLORSTATIC:
        SetBkMode(HDC(w), TRANSPARENT);
        return LRESULT(GetSysColorBrush(COLOR_BTNFACE));
    case WM_CLOSE:
        // A run is awaited, never abandoned: it ends the process itself.
        if (g_running) {
            WriteLog(L"FormClose ignored: a report is being made");
            return 0;
        }
        DestroyWindow(h);
        return 0;
    case WM_DESTROY:
        WriteLog(L"FormDestroy");
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(h, msg, w, l);
}

int RunApplication(HINSTANCE inst)
{
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = WndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = HBRUSH(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    RegisterClassExW(&wc);

    const DWORD style = WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS;
    const DWORD exStyle = WS_EX_TOOLWINDOW | WS_EX_APPWINDOW | WS_EX_CONTROLPARENT;
    RECT rc{0, 0, 305, 147};
    AdjustWindowRectEx(&rc, style, FALSE, exStyle);
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    HWND window = CreateWindowExW(exStyle, kClassName, kCaption, style, x, y, w, h, nullptr, nullptr, inst, nullptr);
    if (!window) return 1;
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    SetFocus(g_form.Button_Gen);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageW(window, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (g_form.font) DeleteObject(g_form.font);
    return int(msg.wParam);
}

}  // namespace
}  // namespace pelmo

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, LPWSTR, int)
{
    // First of all: later library loads (COM servers, the shell) search the
    // system folder only, never the program's own, user-writable folder.
    pelmo::RestrictLibrarySearchToSystem();
    pelmo::InstallCrashReporter();
    pelmo::IsWindows2000();  // session module: version flags at start
    pelmo::InitLogging();
    pelmo::SetLogFileName(pelmo::ApplicationFolder() + L"Pelmo_Debug_Trevio.log");
    return pelmo::RunApplication(inst);
}
