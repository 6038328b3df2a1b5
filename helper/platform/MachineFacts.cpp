/*
 * Gathers the version, edition, bitness, time zone, locale, code pages, uptime and token facts
 * into one MachineFacts value, each from its own platform call. Calls that older systems may lack
 * are looked up by name at run time, and a call that is missing or fails leaves its fields at
 * their defaults. Nothing is cached: each call reads everything afresh.
 */
#include "platform/MachineFacts.h"

#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/Session.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

std::wstring LocaleText(LCTYPE type)
{
    wchar_t buf[128] = {};
    // GetLocaleInfoW returns 0 on failure, which gives an empty string here.
    return GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buf, 128) ? std::wstring(buf) : std::wstring();
}

}  // namespace

std::wstring IntegrityLevelText(DWORD rid)
{
    switch (rid) {
    case 0x1000: return L"Low";
    case 0x2000: return L"Medium";
    case 0x2100: return L"Medium Plus";
    case 0x3000: return L"High";
    case 0x4000: return L"System";
    // An unlisted RID is shown as a number, so 0x2010 becomes "0x2010".
    default: return Format(L"0x%lX", rid);
    }
}

MachineFacts ReadMachineFacts()
{
    MachineFacts m;
    // The real version: RtlGetVersion answers whatever the manifest or a
    // compatibility mode makes GetVersionEx say.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    auto rtlGetVersion = ProcAddress<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion");
    // A status of 0 is success. When ntdll has no such call or it fails, QueryVersionEx is tried;
    // when both fail, the version fields stay 0.
    if ((rtlGetVersion && rtlGetVersion(&v) == 0) || QueryVersionEx(v, true)) {
        m.major = v.dwMajorVersion;
        m.minor = v.dwMinorVersion;
        m.build = v.dwBuildNumber;
        m.servicePack = v.szCSDVersion;
        m.edition = v.wProductType == VER_NT_WORKSTATION        ? L"Workstation"
                    : v.wProductType == VER_NT_DOMAIN_CONTROLLER ? L"Domain controller"
                    : v.wProductType == VER_NT_SERVER            ? L"Server"
                                                                 : L"";
    }
    using GetProductInfoFn = BOOL(WINAPI*)(DWORD, DWORD, DWORD, DWORD, DWORD*);
    DWORD product = 0;
    auto getProductInfo = ProcAddress<GetProductInfoFn>(L"kernel32.dll", "GetProductInfo");
    // Major and minor come from m, so they are 0 when no version was read; the service pack
    // numbers come from v, which stays zeroed when nothing filled it.
    if (getProductInfo && getProductInfo(m.major, m.minor, v.wServicePackMajor, v.wServicePackMinor, &product))
        m.edition += Format(L" (product 0x%lX)", product);

    m.wow64 = IsWow64();
    SYSTEM_INFO si{};
    using NativeInfoFn = void(WINAPI*)(SYSTEM_INFO*);
    // GetNativeSystemInfo reports the real architecture even to a WOW64 process, where
    // GetSystemInfo would report the emulated one.
    if (auto native = ProcAddress<NativeInfoFn>(L"kernel32.dll", "GetNativeSystemInfo"))
        native(&si);
    else
        GetSystemInfo(&si);
    m.windows64 = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                  si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 || si.wProcessorArchitecture == 12;

    TIME_ZONE_INFORMATION tz{};
    const DWORD zone = GetTimeZoneInformation(&tz);
    if (zone != TIME_ZONE_ID_INVALID) {
        const bool daylight = zone == TIME_ZONE_ID_DAYLIGHT;
        m.timeZone = daylight ? tz.DaylightName : tz.StandardName;
        // Bias is UTC minus local time in minutes, so it is negated. For example, Bias -60 with
        // StandardBias 0 gives +60. Any result other than daylight, including an unknown zone
        // state, uses the standard name and bias.
        m.utcOffsetMinutes = -(tz.Bias + (daylight ? tz.DaylightBias : tz.StandardBias));
    }
    const std::wstring language = LocaleText(LOCALE_SENGLANGUAGE), country = LocaleText(LOCALE_SENGCOUNTRY);
    m.userLocale = language + (country.empty() ? L"" : L" (" + country + L")") +
                   Format(L", locale 0x%04lX", static_cast<unsigned long>(GetUserDefaultLCID()));
    m.ansiCodePage = GetACP();
    m.oemCodePage = GetOEMCP();
    m.uptimeMs = TickCount64();

    HANDLE raw = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        UniqueHandle token(raw);
        DWORD elevation = 0, size = 0;
        // TokenElevation (20) exists from Vista on.
        if (GetTokenInformation(token.get(), TOKEN_INFORMATION_CLASS(20), &elevation, sizeof(elevation), &size))
            m.elevated = elevation ? 1 : 0;
        m.integrityLevel = GetTokenIntegrityLevel(token.get());
    }
    m.user = GetCurrentUserName();
    m.loggedOnUser = GetLoggedOnUserName();
    DWORD session = 0;
    // sessionId stays 0 when the lookup fails.
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) m.sessionId = session;
    return m;
}

}  // namespace pelmo
