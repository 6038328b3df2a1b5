/*
 * Gathers one record per running process from a toolhelp snapshot, then turns the records into
 * report lines and a process tree. Each process is opened with full query and memory read rights,
 * or, failing that, with limited query rights; its token, times, image and command line fill the
 * record as far as those rights allow. ReadCommandLine first asks the system for the stored
 * command line, then reads it from the target's PEB, with offsets that depend on whether this
 * process and the target are 32- or 64-bit. ProcessDetailLines links each record to its parent by
 * pid and creation time and prints the tree depth first.
 */
#include "collectors/ProcessDetails.h"

#include <tlhelp32.h>

#include <algorithm>
#include <map>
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

// Layout that NtWow64QueryInformationProcess64 fills for a 64-bit target: pad puts peb on an
// 8-byte boundary.
struct BasicInfo64 {
    LONG exitStatus;
    ULONG pad;
    ULONGLONG peb;
    ULONGLONG affinity, priority, pid, parent;
};

template <typename Fn>
Fn Ntdll(const char* name)
{
    // Null when ntdll lacks the export; every caller checks before calling.
    return ProcAddress<Fn>(L"ntdll.dll", name);
}

// Reads a UNICODE_STRING's text at an address of the process, within a bound.
template <typename Read>
bool ReadUnicode(Read read, uint64_t lengthAt, uint64_t bufferAt, bool wide64, std::wstring& out)
{
    // The USHORT length is a byte count, so the text read is at most 65535 bytes.
    USHORT length = 0;
    if (!read(lengthAt, &length, sizeof(length))) return false;
    uint64_t buffer = 0;
    // A 32-bit target's pointer fills only the low 4 bytes of the zeroed 64-bit value.
    if (!read(bufferAt, &buffer, wide64 ? 8 : 4)) return false;
    if (length == 0) {
        out.clear();
        return true;
    }
    std::wstring text(length / sizeof(wchar_t), L'\0');
    // An odd length is rounded down to whole characters: a length of 9 gives 4 characters and
    // reads 8 bytes.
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
    constexpr ULONG kCommandLineInformation = 60;
    constexpr LONG kInfoLengthMismatch = LONG(0xC0000004);
    // Starts with 4096 bytes; up to three tries, each growing to the size the system asks for, if
    // that is larger and no more than 1 MiB (1048576 bytes).
    std::vector<BYTE> buf(4096);
    for (int attempt = 0; attempt < 3; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(process, kCommandLineInformation, buf.data(), ULONG(buf.size()), &needed);
        if (status == 0) {
            // Mirrors UNICODE_STRING in this process's own layout, which the answer uses.
            struct Text {
                USHORT length, maximum;
                const wchar_t* buffer;
            };
            const auto* text = reinterpret_cast<const Text*>(buf.data());
            const BYTE* start = reinterpret_cast<const BYTE*>(text->buffer);
            // The text lies in the answer's own buffer.
            if (text->length && (start < buf.data() || start + text->length > buf.data() + buf.size())) return false;
            // A zero length gives an empty command line, even when the buffer pointer is null.
            commandLine.assign(text->buffer ? text->buffer : L"", text->length / sizeof(wchar_t));
            return true;
        }
        if (status != kInfoLengthMismatch || needed <= buf.size() || needed > (1u << 20)) return false;
        buf.resize(needed);
    }
    return false;
}

// The creation time of an open process, UTC in 100 ns units; 0 when not
// known.
uint64_t CreationTime(HANDLE process)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    // High and low halves joined: high 1 and low 2 give 0x100000002.
    return (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The parent that the process list names is the parent only when it started
// no later than the child.
bool StartedNoLater(const ProcessDetail& parent, const ProcessDetail& child)
{
    // Unknown times (0) accept the link; otherwise a parent that started after the child is a
    // later process reusing the pid.
    return parent.created == 0 || child.created == 0 || parent.created <= child.created;
}

// Tree indent stops growing at this depth, 128 spaces.
constexpr int kDeepestIndent = 64;

}  // namespace

bool ReadCommandLine(HANDLE process, std::wstring& commandLine, DWORD& error)
{
    if (QueryCommandLine(process, commandLine)) {
        error = 0;
        return true;
    }
    // Stays ERROR_NOT_SUPPORTED when the ntdll functions needed below are missing.
    error = ERROR_NOT_SUPPORTED;
    bool targetWow64 = false;
    // The result is not checked; targetWow64 stays false when the query fails.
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
        // Class 0 is ProcessBasicInformation, returned here in the 64-bit layout.
        if (query(process, 0, &info, sizeof(info), nullptr) != 0) {
            error = ERROR_ACCESS_DENIED;
            return false;
        }
        // A read counts only when all n bytes arrive.
        auto read = [&](uint64_t at, void* to, size_t n) {
            ULONGLONG got = 0;
            return read64(process, at, to, n, &got) == 0 && got == n;
        };
        uint64_t params = 0;
        // PEB, then the parameters block, then the command line, all with 64-bit offsets; any
        // failed read gives ERROR_PARTIAL_COPY.
        if (!read(info.peb + 0x20, &params, 8) ||
            !ReadUnicode(read, params + 0x70, params + 0x78, true, commandLine)) {
            error = ERROR_PARTIAL_COPY;
            return false;
        }
        error = 0;
        return true;
    }
    auto read = [&](uint64_t at, void* to, size_t n) {
        SIZE_T got = 0;
        // Same-width targets, and 32-bit targets seen from 64-bit, are read directly with
        // ReadProcessMemory.
        return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(uintptr_t(at)), to, n, &got) && got == n;
    };
    auto query = Ntdll<NtQueryInformationProcessFn>("NtQueryInformationProcess");
    if (!query) return false;
    uint64_t peb = 0;
    // A target of this process's own width, unless the branch below finds a 32-bit target under
    // WOW64.
    bool target64 = self64;
    if (self64 && targetWow64) {
        // A 32-bit process seen from this 64-bit one: its own PEB.
        ULONG_PTR peb32 = 0;
        // A zero answer means no 32-bit PEB and counts as failure, as does a failed query.
        if (query(process, 26 /* ProcessWow64Information */, &peb32, sizeof(peb32), nullptr) != 0 || !peb32) {
            error = ERROR_ACCESS_DENIED;
            return false;
        }
        peb = peb32;
        target64 = false;
    } else {
        // Only the second pointer, the PEB address, is used.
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
    // A failed snapshot yields an empty list.
    if (!snap) return out;
    // True for a 64-bit build, or a 32-bit one running under WOW64.
    const bool windows64 = sizeof(void*) == 8 || IsWow64();
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
        ProcessDetail d;
        d.pid = e.th32ProcessID;
        d.parentPid = e.th32ParentProcessID;
        d.name = e.szExeFile;
        ProcessIdToSessionId(d.pid, &d.session);
        // Full rights first: the PEB fallback of ReadCommandLine needs memory reads.
        UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, d.pid));
        if (!h) {
            // Kept only when the limited open fails too; such a record holds just ids, session and
            // name.
            d.openError = GetLastError();
            // A protected process (Vista on) still opens for the limited
            // queries: its user, times, image and, from 8.1, command line.
            constexpr DWORD kQueryLimited = 0x1000;
            h.reset(OpenProcess(kQueryLimited, FALSE, d.pid));
            if (!h) {
                out.push_back(std::move(d));
                continue;
            }
            d.openError = 0;
        }
        UniqueHandle token;
        // A token that cannot be opened leaves user empty and integrity 0, printed as not known.
        if (OpenProcessToken(h.get(), TOKEN_QUERY, token.put())) {
            d.user = TokenAccountName(token.get(), AccountForm::WithDomain);
            d.integrity = GetTokenIntegrityLevel(token.get());
        }
        bool wow64 = false;
        // Set only when the query succeeds: on 64-bit Windows a non-WOW64 target gives 64,
        // otherwise 32.
        if (IsWow64Process(h.get(), wow64)) d.bits = windows64 && !wow64 ? 64 : 32;
        FILETIME created{}, exited{}, kernel{}, user{};
        // A zero creation time is treated as unknown and leaves started empty.
        if (GetProcessTimes(h.get(), &created, &exited, &kernel, &user) && (created.dwLowDateTime || created.dwHighDateTime))
            d.started = LocalTimestampText(created);
        d.image = ProcessImagePath(h.get());
        // The result is not used; commandLineError holds 0 on success or the reason.
        ReadCommandLine(h.get(), d.commandLine, d.commandLineError);
        // Kept for StartedNoLater when the tree is built.
        d.created = CreationTime(h.get());
        out.push_back(std::move(d));
    }
    return out;
}

LineList ProcessDetailLines(const std::vector<ProcessDetail>& processes)
{
    LineList out;
    for (const ProcessDetail& d : processes) {
        std::wstring line = Format(L"pid %lu, parent %lu, session %lu, ", d.pid, d.parentPid, d.session) + d.name;
        // An unopened process gets only its ids and name, with the error.
        if (d.openError) {
            out.push_back(line + Format(L": cannot be opened (error %lu)", d.openError));
            continue;
        }
        line += L", user " + (d.user.empty() ? L"not known" : d.user);
        line += L", integrity " + (d.integrity ? IntegrityLevelText(d.integrity) : L"not known");
        line += d.bits ? Format(L", %d-bit", d.bits) : L", bitness not known";
        line += L", started " + (d.started.empty() ? L"not known" : d.started);
        line += L", image " + (d.image.empty() ? L"not known" : d.image);
        // A command line read as empty still prints, after "command line ".
        line += d.commandLineError ? Format(L", command line not readable (error %lu)", d.commandLineError)
                                   : L", command line " + d.commandLine;
        out.push_back(line);
    }
    out.push_back(L"");
    out.push_back(L"Process tree:");
    std::map<DWORD, size_t> byPid;
    // With duplicate pids, emplace keeps the first index, and later ones resolve to it.
    for (size_t i = 0; i < processes.size(); ++i) byPid.emplace(processes[i].pid, i);
    std::vector<std::vector<size_t>> children(processes.size());
    std::vector<bool> linked(processes.size(), false);
    for (size_t i = 0; i < processes.size(); ++i) {
        const ProcessDetail& d = processes[i];
        auto parent = byPid.find(d.parentPid);
        // No link for a self-parent, a parent not in the list, a pid that maps back to the same
        // index, or a parent that started later; each unlinked process becomes a root.
        if (d.parentPid == d.pid || parent == byPid.end() || parent->second == i ||
            !StartedNoLater(processes[parent->second], d))
            continue;
        children[parent->second].push_back(i);
        linked[i] = true;
    }
    // Depth first, without recursion: a chain of any length is printed.
    std::vector<bool> shown(processes.size(), false);
    auto show = [&](size_t root) {
        std::vector<std::pair<size_t, int>> stack{{root, 0}};
        while (!stack.empty()) {
            const auto [i, depth] = stack.back();
            stack.pop_back();
            // A process reached twice is printed once.
            if (shown[i]) continue;  // a loop of reused ids ends here
            shown[i] = true;
            const ProcessDetail& d = processes[i];
            // Depth 3 indents 6 spaces; depth 70 indents 128 and adds ", level 70".
            std::wstring line = std::wstring(size_t(std::min(depth, kDeepestIndent)) * 2, L' ') + d.name +
                                Format(L" (%lu)", d.pid);
            if (depth > kDeepestIndent) line += Format(L", level %d", depth);
            out.push_back(std::move(line));
            // Pushed in reverse so children pop, and print, in list order.
            for (auto it = children[i].rbegin(); it != children[i].rend(); ++it) stack.emplace_back(*it, depth + 1);
        }
    };
    for (size_t i = 0; i < processes.size(); ++i)
        if (!linked[i]) show(i);
    // Processes that only link to each other, for example A and B each naming the other with equal
    // or unknown times, have no root; this pass prints the first as a root with the other below
    // it.
    for (size_t i = 0; i < processes.size(); ++i) show(i);  // any left in a loop of parents
    return out;
}

}  // namespace pelmo
