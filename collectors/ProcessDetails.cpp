/*
 * Gathers one record per running process from a Toolhelp snapshot and turns the records into
 * report lines and an indented process tree. Each process is opened with query and memory-read
 * rights, or with limited query rights when that fails. Its token user and integrity, bitness,
 * start time, image and command line are then read. ReadCommandLine first asks the system for the
 * command line directly, and where that fails reads it from the process's PEB using the layout of
 * the target's bitness. ProcessDetailLines only formats what ReadProcessDetails collected.
 */
#include "collectors/ProcessDetails.h"

#include <tlhelp32.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "collectors/ProcessReport.h"
#include "platform/Handles.h"
#include "platform/MachineFacts.h"
#include "platform/Session.h"

namespace pelmo {

namespace {

using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
// The WOW64 functions with which a 32-bit process reads a 64-bit one.
using NtWow64QueryInformationProcess64Fn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using NtWow64ReadVirtualMemory64Fn = LONG(WINAPI*)(HANDLE, ULONGLONG, PVOID, ULONGLONG, PULONGLONG);

// PROCESS_BASIC_INFORMATION in its 64-bit layout, as the WOW64 query fills it for a 32-bit build;
// pad puts peb at offset 8.
struct BasicInfo64 {
    LONG exitStatus;
    ULONG pad;
    ULONGLONG peb;
    ULONGLONG affinity, priority, pid, parent;
};

template <typename Fn>
Fn Ntdll(const char* name)
{
    // Resolved at run time; every caller checks the result for null before calling it.
    return ProcAddress<Fn>(L"ntdll.dll", name);
}

// Reads a UNICODE_STRING's text at an address of the process, within a bound.
template <typename Read>
bool ReadUnicode(Read read, uint64_t lengthAt, uint64_t bufferAt, bool wide64, std::wstring& out)
{
    // Length is in bytes: a length of 11 gives 5 characters read from 10 bytes.
    USHORT length = 0;
    if (!read(lengthAt, &length, sizeof(length))) return false;
    // Zeroed first so a 4-byte pointer read fills only the low half of the 64-bit value.
    uint64_t buffer = 0;
    if (!read(bufferAt, &buffer, wide64 ? 8 : 4)) return false;
    // An empty string's buffer address is never followed.
    if (length == 0) {
        out.clear();
        return true;
    }
    std::wstring text(length / sizeof(wchar_t), L'\0');
    if (!read(buffer, text.data(), length - length % sizeof(wchar_t))) return false;
    out = std::move(text);
    return true;
}

}  // namespace

namespace {

// The command line as the system keeps it for the process
// (ProcessCommandLineInformation, Windows 8.1): limited query rights are
// enough, so protected processes answer too, and WOW64 hands it over in this
// process's own layout.
bool QueryCommandLine(HANDLE process, std::wstring& commandLine)
{
    auto query = Ntdll<NtQueryInformationProcessFn>("NtQueryInformationProcess");
    if (!query) return false;
    // Class 60 answers with a UNICODE_STRING followed by its text in the same buffer.
    constexpr ULONG kCommandLineInformation = 60;
    constexpr LONG kInfoLengthMismatch = LONG(0xC0000004);
    std::vector<BYTE> buf(4096);
    // Starts at 4096 bytes and grows to what the call reports it needs, at most three tries. It
    // gives up when the size asked for is no larger than the buffer it already has, or is above 1
    // MiB (1 << 20).
    for (int attempt = 0; attempt < 3; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(process, kCommandLineInformation, buf.data(), ULONG(buf.size()), &needed);
        if (status == 0) {
            // UNICODE_STRING in this build's own layout; on a 64-bit build alignment puts the
            // pointer at offset 8.
            struct Text {
                USHORT length, maximum;
                const wchar_t* buffer;
            };
            const auto* text = reinterpret_cast<const Text*>(buf.data());
            const BYTE* start = reinterpret_cast<const BYTE*>(text->buffer);
            // The text lies in the answer's own buffer.
            if (text->length && (start < buf.data() || start + text->length > buf.data() + buf.size())) return false;
            commandLine.assign(text->buffer ? text->buffer : L"", text->length / sizeof(wchar_t));
            return true;
        }
        if (status != kInfoLengthMismatch || needed <= buf.size() || needed > (1u << 20)) return false;
        buf.resize(needed);
    }
    return false;
}

}  // namespace

// Returns true with error 0 on success. On failure error is ERROR_NOT_SUPPORTED when an ntdll
// function is missing, ERROR_ACCESS_DENIED when the basic query fails, and ERROR_PARTIAL_COPY when
// the PEB or its strings cannot be read.
bool ReadCommandLine(HANDLE process, std::wstring& commandLine, DWORD& error)
{
    if (QueryCommandLine(process, commandLine)) {
        error = 0;
        return true;
    }
    error = ERROR_NOT_SUPPORTED;
    bool targetWow64 = false;
    // The result is not checked; a failed call leaves targetWow64 false.
    IsWow64Process(process, targetWow64);
    const bool self64 = sizeof(void*) == 8;
    // Offsets of the parameters block in the PEB and of the command line
    // in it, for a 32-bit and a 64-bit process.
    if (!self64 && !targetWow64 && IsWow64()) {
        // A 64-bit process seen from this 32-bit one.
        auto query = Ntdll<NtWow64QueryInformationProcess64Fn>("NtWow64QueryInformationProcess64");
        auto read64 = Ntdll<NtWow64ReadVirtualMemory64Fn>("NtWow64ReadVirtualMemory64");
        if (!query || !read64) return false;
        BasicInfo64 info{};
        // Class 0 is ProcessBasicInformation, answered in its 64-bit layout.
        if (query(process, 0, &info, sizeof(info), nullptr) != 0) {
            error = ERROR_ACCESS_DENIED;
            return false;
        }
        // A read counts only when every byte asked for arrives.
        auto read = [&](uint64_t at, void* to, size_t n) {
            ULONGLONG got = 0;
            return read64(process, at, to, n, &got) == 0 && got == n;
        };
        uint64_t params = 0;
        // In the 64-bit layout the parameters block pointer lies at PEB + 0x20, and the command
        // line's Length at +0x70 and Buffer at +0x78 in that block.
        if (!read(info.peb + 0x20, &params, 8) ||
            !ReadUnicode(read, params + 0x70, params + 0x78, true, commandLine)) {
            error = ERROR_PARTIAL_COPY;
            return false;
        }
        error = 0;
        return true;
    }
    // Used for a target of this build's own bitness, and for a 32-bit target seen from a 64-bit
    // build.
    auto read = [&](uint64_t at, void* to, size_t n) {
        SIZE_T got = 0;
        return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(uintptr_t(at)), to, n, &got) && got == n;
    };
    auto query = Ntdll<NtQueryInformationProcessFn>("NtQueryInformationProcess");
    if (!query) return false;
    uint64_t peb = 0;
    bool target64 = self64;
    if (self64 && targetWow64) {
        // A 32-bit process seen from this 64-bit one: its own PEB.
        ULONG_PTR peb32 = 0;
        // A zero answer means the process has no 32-bit PEB, and it is handled as a refused query.
        if (query(process, 26 /* ProcessWow64Information */, &peb32, sizeof(peb32), nullptr) != 0 || !peb32) {
            error = ERROR_ACCESS_DENIED;
            return false;
        }
        peb = peb32;
        target64 = false;
    } else {
        // PROCESS_BASIC_INFORMATION in this build's pointer size; the PEB address is its second
        // field.
        struct {
            PVOID reserved1;
            PVOID peb;
            PVOID reserved2[4];
        } info{};
        if (query(process, 0 /* ProcessBasicInformation */, &info, sizeof(info), nullptr) != 0) {
            error = ERROR_ACCESS_DENIED;
            return false;
        }
        peb = uintptr_t(info.peb);
    }
    uint64_t params = 0;
    // The 32-bit layout puts the parameters pointer at PEB + 0x10, Length at +0x40 and Buffer at
    // +0x44. It serves a 32-bit build on 32-bit Windows and a WOW64 target seen from a 64-bit
    // build.
    const bool ok = target64 ? read(peb + 0x20, &params, 8) &&
                                   ReadUnicode(read, params + 0x70, params + 0x78, true, commandLine)
                             : read(peb + 0x10, &params, 4) &&
                                   ReadUnicode(read, params + 0x40, params + 0x44, false, commandLine);
    if (!ok) {
        error = ERROR_PARTIAL_COPY;
        return false;
    }
    error = 0;
    return true;
}

std::vector<ProcessDetail> ReadProcessDetails()
{
    std::vector<ProcessDetail> out;
    UniqueFile snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // A failed snapshot gives an empty list.
    if (!snap) return out;
    // True for a 64-bit build or a 32-bit build running under WOW64; only then can a process be
    // 64-bit.
    const bool windows64 = sizeof(void*) == 8 || IsWow64();
    PROCESSENTRY32W e{};
    // dwSize must be set before Process32FirstW reads the entry.
    e.dwSize = sizeof(e);
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
        ProcessDetail d;
        d.pid = e.th32ProcessID;
        d.parentPid = e.th32ParentProcessID;
        d.name = e.szExeFile;
        ProcessIdToSessionId(d.pid, &d.session);
        // VM_READ is needed only by ReadCommandLine's fallback through the PEB.
        UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, d.pid));
        if (!h) {
            d.openError = GetLastError();
            // A protected process (Vista on) still opens for the limited
            // queries: its user, times, image and, from 8.1, command line.
            constexpr DWORD kQueryLimited = 0x1000;
            h.reset(OpenProcess(kQueryLimited, FALSE, d.pid));
            if (!h) {
                // Only the snapshot fields and openError are kept for a process that opens with
                // neither set of rights.
                out.push_back(std::move(d));
                continue;
            }
            d.openError = 0;
        }
        UniqueHandle token;
        if (OpenProcessToken(h.get(), TOKEN_QUERY, token.put())) {
            d.user = TokenAccountName(token.get(), AccountForm::WithDomain);
            d.integrity = GetTokenIntegrityLevel(token.get());
        }
        bool wow64 = false;
        // Left unset when the call fails; the lines then say bitness not known.
        if (IsWow64Process(h.get(), wow64)) d.bits = windows64 && !wow64 ? 64 : 32;
        FILETIME created{}, exited{}, kernel{}, user{};
        // A zero creation time is treated as not known.
        if (GetProcessTimes(h.get(), &created, &exited, &kernel, &user) && (created.dwLowDateTime || created.dwHighDateTime))
            d.started = LocalTimestampText(created);
        d.image = ProcessImagePath(h.get());
        // The return value is not needed: commandLineError tells the lines whether the text is
        // usable.
        ReadCommandLine(h.get(), d.commandLine, d.commandLineError);
        out.push_back(std::move(d));
    }
    return out;
}

LineList ProcessDetailLines(const std::vector<ProcessDetail>& processes)
{
    LineList out;
    for (const ProcessDetail& d : processes) {
        std::wstring line = Format(L"pid %lu, parent %lu, session %lu, ", d.pid, d.parentPid, d.session) + d.name;
        // An unopened process shows only its ids, session, name and error.
        if (d.openError) {
            out.push_back(line + Format(L": cannot be opened (error %lu)", d.openError));
            continue;
        }
        line += L", user " + (d.user.empty() ? L"not known" : d.user);
        line += L", integrity " + (d.integrity ? IntegrityLevelText(d.integrity) : L"not known");
        line += d.bits ? Format(L", %d-bit", d.bits) : L", bitness not known";
        line += L", started " + (d.started.empty() ? L"not known" : d.started);
        line += L", image " + (d.image.empty() ? L"not known" : d.image);
        line += d.commandLineError ? Format(L", command line not readable (error %lu)", d.commandLineError)
                                   : L", command line " + d.commandLine;
        out.push_back(line);
    }
    out.push_back(L"");
    out.push_back(L"Process tree:");
    std::set<DWORD> pids;
    for (const ProcessDetail& d : processes) pids.insert(d.pid);
    std::multimap<DWORD, const ProcessDetail*> children;
    for (const ProcessDetail& d : processes)
        if (d.parentPid != d.pid && pids.count(d.parentPid)) children.emplace(d.parentPid, &d);
    std::set<DWORD> shown;
    std::function<void(const ProcessDetail&, int)> show = [&](const ProcessDetail& d, int depth) {
        // The shown set prints each pid at most once. The depth limit stops a long chain of reused
        // ids.
        if (!shown.insert(d.pid).second || depth > 64) return;  // a loop of reused ids ends here
        out.push_back(std::wstring(size_t(depth) * 2, L' ') + d.name + Format(L" (%lu)", d.pid));
        auto range = children.equal_range(d.pid);
        for (auto it = range.first; it != range.second; ++it) show(*it->second, depth + 1);
    };
    for (const ProcessDetail& d : processes)
        if (d.parentPid == d.pid || !pids.count(d.parentPid)) show(d, 0);
    // Processes in a cycle of parents have no root: with A parent of B and B parent of A, this
    // pass prints A at depth 0 with B under it.
    for (const ProcessDetail& d : processes) show(d, 0);  // any left in a loop of parents
    return out;
}

}  // namespace pelmo
