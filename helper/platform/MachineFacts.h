// Facts about the machine and the process that the run record states:
// Windows' real version (RtlGetVersion, which no compatibility shim
// changes), edition, bitness, time zone, locale and code pages, uptime, and
// the process's rights and session. Nothing here raises: a fact the platform
// does not give stays at its empty value.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win.h"

namespace pelmo {

struct MachineFacts {
    DWORD major = 0, minor = 0, build = 0;
    std::wstring servicePack;
    std::wstring edition;     // "Workstation", "Server", "Domain controller", with the product number where known
    bool windows64 = false;   // the system is 64-bit
    bool wow64 = false;       // this 32-bit process runs on 64-bit Windows
    std::wstring timeZone;    // the zone's name as the system gives it, standard or daylight
    long utcOffsetMinutes = 0;
    std::wstring userLocale;  // language and country, with the locale id
    UINT ansiCodePage = 0, oemCodePage = 0;
    uint64_t uptimeMs = 0;
    int elevated = -1;        // 1 yes, 0 no, -1 not known (before Vista)
    DWORD integrityLevel = 0; // the token's integrity RID; 0 when not known
    std::wstring user, loggedOnUser;
    DWORD sessionId = 0;
};

MachineFacts ReadMachineFacts();

// "Low", "Medium", "High", "System" or the number in hexadecimal.
std::wstring IntegrityLevelText(DWORD rid);

}  // namespace pelmo
