// "Processes.txt": how each process was started. One line per process with
// its pid and parent, session, user, integrity level, bitness, start time,
// full image path and command line; a process that may not be opened says
// so. Then the tree of processes by parent. Nothing here raises but what the
// allocator does: a field the platform does not give stays empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace pelmo {

struct ProcessDetail {
    DWORD pid = 0, parentPid = 0, session = 0;
    std::wstring name;  // the image name of the process list
    DWORD openError = 0;  // non-zero: the process could not be opened
    std::wstring user;    // domain\name
    DWORD integrity = 0;  // integrity RID, 0 when not known
    int bits = 0;         // 32 or 64; 0 when not known
    std::wstring started; // local, "yyyy-mm-dd hh:nn:ss"
    std::wstring image;
    std::wstring commandLine;
    DWORD commandLineError = 0;  // non-zero: the command line could not be read
    uint64_t created = 0;  // creation time, UTC in 100 ns units; 0 when not known
};

// Every process of the machine, in the order of the process list.
std::vector<ProcessDetail> ReadProcessDetails();
// The command line of an open process (PROCESS_QUERY_INFORMATION and
// PROCESS_VM_READ), read from its parameters block, a 64-bit process from a
// 32-bit tool through the WOW64 functions; false with the error when not.
bool ReadCommandLine(HANDLE process, std::wstring& commandLine, DWORD& error);
// One line per process, then the tree. A process hangs below its parent id
// only when that process started no later than it: after the parent ended,
// Windows may give its id to a newer process. Where either start time is not
// known, the id alone links them. Levels deeper than 64 keep the indent of
// level 64 and say their level.
LineList ProcessDetailLines(const std::vector<ProcessDetail>& processes);

}  // namespace pelmo
