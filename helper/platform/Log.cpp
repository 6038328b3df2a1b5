#include "platform/Log.h"

#include <atomic>
#include <mutex>

#include "platform/ExactPaths.h"
#include "platform/HandleFiles.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

std::atomic<int> g_enabled{-1};  // -1: not decided yet

TLogManage& Manager()
{
    static TLogManage manager;
    return manager;
}

std::wstring TimeSeparator()
{
    wchar_t sep[8] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIME, sep, 8) <= 1) return L":";
    return sep;
}

}  // namespace

std::wstring LogTimeStamp(const SYSTEMTIME& t)
{
    std::wstring sep = TimeSeparator();
    return Format(L"%04u-%02u-%02u %02u%ls%02u%ls%02u.%03u  ", t.wYear, t.wMonth, t.wDay, t.wHour,
                  sep.c_str(), t.wMinute, sep.c_str(), t.wSecond, t.wMilliseconds);
}

namespace {

// The log file at path for reading and appending, made when missing, opened
// without following a link at its name and shared for reading only; refused
// (ERROR_CANT_ACCESS_FILE) when its name is a link, a folder, a device or one
// of several names of its file: the elevated run never writes through a
// name the user could have pointed at another file.
UniqueFile OpenLogFile(const std::wstring& path)
{
    UniqueFile h(CreateFileW(ExactPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return h;
    FileFacts f;
    if (!ReadFacts(h.get(), f) || IsLink(f) || IsFolder(f) || !f.disk || f.links > 1) {
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return UniqueFile();
    }
    return h;
}

}  // namespace

bool TrimLogFile(HANDLE log, int32_t limit)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(log, &size)) return false;
    if (size.QuadPart <= limit) return true;
    // Only the tail is kept: read, written over the start, and the file cut
    // after it, all through the one handle.
    LARGE_INTEGER from{};
    from.QuadPart = size.QuadPart - limit;
    if (!SetFilePointerEx(log, from, nullptr, FILE_BEGIN)) return false;
    std::string tail(size_t(limit), '\0');
    DWORD got = 0, total = 0;
    while (total < DWORD(limit)) {
        if (!ReadFile(log, tail.data() + total, DWORD(limit) - total, &got, nullptr)) return false;
        if (got == 0) break;
        total += got;
    }
    if (total != DWORD(limit)) return false;
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(log, zero, nullptr, FILE_BEGIN)) return false;
    if (!WriteAllBytes(log, tail.data(), DWORD(limit))) return false;
    return SetEndOfFile(log) != FALSE;
}

bool TrimLogFile(const std::wstring& path, int32_t limit)
{
    if (!FileExists(path)) return true;
    UniqueFile log = OpenLogFile(path);
    return log && TrimLogFile(log.get(), limit);
}

TLogObj::TLogObj(const std::wstring& fileName)
{
    m_modulePath = ModuleFileName(ThisModule());
    std::wstring base = fileName.empty() ? ChangeFileExt(m_modulePath, L".log") : fileName;
    m_fileName = base;
    sizeLimit = kLogSizeLimit;
    const std::wstring dir = ExtractFileDir(base);
    if (!dir.empty() && !DirectoryExists(dir)) ForceDirectories(dir);
    // A name held by another process, or refused, moves the log on to the
    // next: name_1.log, name_2.log, ...
    for (int n = 0;; ++n) {
        if (n > 0) m_fileName = ChangeFileExt(base, L"_" + std::to_wstring(n) + L".log");
        m_stream = OpenLogFile(m_fileName);
        if (m_stream) break;
        if (n >= 1000) throw Error(L"Cannot open file " + m_fileName);
    }
    TrimLogFile(m_stream.get(), kLogSizeLimit);
    LARGE_INTEGER size{};
    GetFileSizeEx(m_stream.get(), &size);
    m_size = int32_t(size.QuadPart);
    LARGE_INTEGER zero{};
    SetFilePointerEx(m_stream.get(), zero, nullptr, FILE_END);
}

TLogObj::~TLogObj()
{
    // A file nothing was written to goes again, through its handle.
    if (m_size == 0 && m_stream) DeleteByHandle(m_stream.get());
    m_stream.reset();
}

void TLogObj::Write(const std::wstring& text, bool detail)
{
    CriticalSection::Guard hold(m_lock);
    if (detail && !FileExists(ExtractFilePath(m_modulePath) + L"detaillog.ldt")) return;
    if (m_size == 0) {
        const unsigned char bom[2] = {0xFF, 0xFE};
        if (!WriteAllBytes(m_stream.get(), bom, 2)) throw Error(L"Log write failed");
        m_size = 2;
    }
    std::wstring line;
    if (timeStamps) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        line = LogTimeStamp(now);
    }
    line += text;
    line += L"\r\n";
    DWORD bytes = DWORD(line.size() * sizeof(wchar_t));
    if (!WriteAllBytes(m_stream.get(), line.data(), bytes)) throw Error(L"Log write failed");
    m_size += int32_t(bytes);
}

void TLogManage::SetFileName(const std::wstring& path)
{
    CriticalSection::Guard hold(m_lock);
    m_fileName = path;
    if (m_writer && !SameText(m_writer->FileName(), path)) m_writer.reset();
}

std::wstring TLogManage::FileName()
{
    CriticalSection::Guard hold(m_lock);
    return m_fileName;
}

void TLogManage::Write(const std::wstring& text, bool detail)
{
    CriticalSection::Guard hold(m_lock);
    try {
        if (!m_writer) {
            m_writer = std::make_unique<TLogObj>(m_fileName);
            m_writer->timeStamps = m_timeStamps;
            m_writer->sizeLimit = m_sizeLimit;
        }
        m_writer->Write(text, detail);
        if (m_closeAfterEachLine) m_writer.reset();
    } catch (...) {
        m_writer.reset();
    }
}

void TLogManage::WhileLocked(const std::function<void()>& fn)
{
    CriticalSection::Guard hold(m_lock);
    fn();
}

bool HasLogSwitch(const std::vector<std::wstring>& args)
{
    for (const auto& a : args) {
        if (a.size() == 4 && (a[0] == L'-' || a[0] == L'/') && SameText(a.substr(1), L"LOG")) return true;
    }
    return false;
}

void InitLogging()
{
    int expected = -1;
    g_enabled.compare_exchange_strong(expected, HasLogSwitch(CommandLineArguments()) ? 1 : 0);
}

bool LoggingEnabled()
{
    if (g_enabled.load() < 0) InitLogging();
    return g_enabled.load() == 1;
}

void SetLoggingEnabled(bool on) { g_enabled.store(on ? 1 : 0); }

void SetLogFileName(const std::wstring& path) { Manager().SetFileName(path); }

void WhileLogLocked(const std::function<void()>& fn) { Manager().WhileLocked(fn); }

void WriteLog(const std::wstring& text)
{
    if (!LoggingEnabled()) return;
    try {
        Manager().Write(L">>|" + text + L"|<<", false);
    } catch (...) {
    }
}

}  // namespace pelmo
