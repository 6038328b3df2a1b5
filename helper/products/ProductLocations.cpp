/*
 * Derives the vendor's product names, registry keys and folders from one process-wide
 * ProductRunState, whose version pair starts as "9" and "8". Naming turns on whether the version
 * text converts to an integer above 8: newer versions use the product folder name (plain or Beta,
 * from the Update.ini flag), older ones "Molvane " plus the version. FindAppPathFor tries a fixed
 * chain of sources for the program folder and may switch the state to the older pair, which
 * changes every name derived afterwards. Registry reads go through ProductKey on the 32-bit view
 * of HKEY_LOCAL_MACHINE.
 */
#include "products/ProductLocations.h"

#include <vector>

#include "platform/AppFolders.h"
#include "platform/FileVersion.h"
#include "platform/Handles.h"
#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "platform/Session.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

const wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const wchar_t kPelmoKey[] = L"SOFTWARE\\Pelmo\\";

// One key of HKLM, opened for reading in the 32-bit view.
class ProductKey : public RegistryReader {
public:
    explicit ProductKey(const std::wstring& path) : RegistryReader(HKEY_LOCAL_MACHINE, path, View::Wow32) {}
    // A text value (unexpanded); false when it is missing or not text.
    bool Read(const wchar_t* name, std::wstring& out) const { return ReadText(name, out); }
};

// Whole text must be a number: "9" gives true, "8" false, "9a" false (end points at "a"), empty
// false.
bool NamingFor(const std::wstring& version)
{
    wchar_t* end = nullptr;
    std::wstring t = Trim(version);
    long v = t.empty() ? 0 : wcstol(t.c_str(), &end, 10);
    // The empty check comes first, so end is read only after wcstol has set it.
    if (t.empty() || *end) v = 0;
    return v > 8;
}

std::wstring UninstallNameFor(const std::wstring& version)
{
    // With version "9" and no beta this gives "Molvane_is1"; with "8" it gives "Molvane 8_is1".
    return NamingFor(version) ? GetProductDirName() + L"_is1" : L"Molvane " + version + L"_is1";
}

std::wstring KeyNameFor(const std::wstring& version)
{
    return NamingFor(version) ? GetProductDirName() : L"Molvane " + version;
}

// After this, the current version "8" fails NamingFor, so every name switches to the older form;
// the cached folder name is left as is.
void SwitchToOlderVersion()
{
    ProductRun().productVersion = L"8";
    ProductRun().prevProductVersion = L"7";
}

bool Usable(const std::wstring& path) { return !path.empty() && DirectoryExists(path); }

}  // namespace

ProductRunState& ProductRun()
{
    // Function-local static: built on first use and shared by every caller.
    static ProductRunState state;
    return state;
}

std::wstring& AppPath() { return ProductRun().appPath; }

bool UsesNewNaming(const std::wstring& version) { return NamingFor(version); }

std::wstring GetProductDirName()
{
    std::wstring& name = ProductRun().productDirName;
    // Cached after the first call, so the beta check runs once per run.
    if (name.empty()) name = IsBetaEdition() ? L"Molvane Beta" : L"Molvane";
    return name;
}

std::wstring GetProductName()
{
    const std::wstring& v = ProductRun().productVersion;
    // The older form here carries a "V" ("Molvane V8"), unlike the key names ("Molvane 8").
    return NamingFor(v) ? GetProductDirName() : L"Molvane V" + v;
}

std::wstring GetUninstallKeyName() { return UninstallNameFor(ProductRun().productVersion); }
std::wstring GetPrevUninstallKeyName() { return UninstallNameFor(ProductRun().prevProductVersion); }
std::wstring GetProductKeyName() { return KeyNameFor(ProductRun().productVersion); }
std::wstring GetPrevProductKeyName() { return KeyNameFor(ProductRun().prevProductVersion); }
// The service name always carries the version, e.g. "MolvaneService9", whatever the naming rule.
std::wstring GetServiceName() { return L"MolvaneService" + ProductRun().productVersion; }
std::wstring InstallTargetName() { return L"MLV" + ProductRun().productVersion + L"AppPath"; }

std::wstring GetInstallLocation(const std::wstring& entryName)
{
    ProductKey key(kUninstallKey + entryName);
    if (!key) return {};
    std::wstring result;
    // The Inno Setup value is tried only when InstallLocation cannot be read; a present but empty
    // InstallLocation gives empty.
    if (!key.Read(L"InstallLocation", result)) key.Read(L"Inno Setup: App Path", result);
    if (!result.empty()) result = IncludeTrailingBackslash(result);
    return result;
}

bool ReadEntryInstallLocation(const std::wstring& entryName, std::wstring& location)
{
    ProductKey key(kUninstallKey + entryName);
    // Cleared first, so a false return always leaves the location empty.
    location.clear();
    if (!key) return false;
    // True whenever the entry opens, even if the value is missing.
    if (key.Read(L"InstallLocation", location) && !location.empty()) location = IncludeTrailingBackslash(location);
    return true;
}

namespace {

std::wstring ServiceState(const std::wstring& name)
{
    // Connect access is enough to open a service for status queries.
    UniqueSc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return L"not known";
    UniqueSc service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    // Any failure to open the service is reported as not installed.
    if (!service) return L"not installed";
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service.get(), &status)) return L"not known";
    switch (status.dwCurrentState) {
    case SERVICE_RUNNING: return L"running";
    case SERVICE_STOPPED: return L"stopped";
    case SERVICE_START_PENDING: return L"starting";
    case SERVICE_STOP_PENDING: return L"stopping";
    case SERVICE_PAUSED: return L"paused";
    // Other states, such as pending continue or pause, are shown by number.
    default: return Format(L"state %lu", status.dwCurrentState);
    }
}

}  // namespace

std::vector<InstalledProduct> InstalledProducts()
{
    struct Known {
        std::wstring entry;
        const wchar_t* edition;
        bool main;
    };
    // The first row uses the current uninstall name, so after a switch to the older version it
    // looks up the older entry.
    const Known known[] = {{GetUninstallKeyName(), IsBetaEdition() ? L"Beta" : L"standard", true},
                           {L"Molvane Ultimate_is1", L"Ultimate", false},
                           {L"Pelmo Gardex_is1", L"anti-malware", false}};
    std::vector<InstalledProduct> out;
    for (const Known& k : known) {
        ProductKey key(kUninstallKey + k.entry);
        if (!key) continue;
        InstalledProduct p;
        key.Read(L"DisplayName", p.name);
        if (p.name.empty()) p.name = k.entry;
        p.folder = GetInstallLocation(k.entry);
        std::wstring icon;
        if (key.Read(L"DisplayIcon", icon)) {
            // A DisplayIcon of "\"C:\P\a.exe\",0" loses ",0" after the last comma, then its
            // quotes, leaving C:\P\a.exe; without a closing quote the rest after the opening one
            // is kept.
            icon = Trim(icon.substr(0, icon.rfind(L',') == std::wstring::npos ? icon.size() : icon.rfind(L',')));
            if (icon.size() > 1 && icon.front() == L'"') icon = icon.substr(1, icon.find(L'"', 1) - 1);
            p.version = FixedFileVersion(icon);
        }
        // The main product's program, as its own key names it.
        std::wstring program;
        // Second source, main product only: the program path in the product's own key.
        if (p.version.empty() && k.main && ProductKey(kPelmoKey + GetProductKeyName()).Read(L"apppath", program))
            p.version = FixedFileVersion(program);
        // Last source: the version text the uninstall entry states.
        if (p.version.empty()) key.Read(L"DisplayVersion", p.version);
        p.edition = k.edition;
        p.service = k.main ? GetServiceName() + L": " + ServiceState(GetServiceName()) : L"";
        out.push_back(std::move(p));
    }
    return out;
}

std::wstring GetProductInstallDir()
{
    std::wstring result;
    try {
        // The Beta entry is checked first; the loop stops at the first non-empty location.
        for (const wchar_t* entry : {L"Molvane Beta_is1", L"Molvane_is1"})
            if (ReadEntryInstallLocation(entry, result) && !result.empty()) break;
    } catch (...) {
        result.clear();
    }
    // The default under Program Files is returned without checking that it exists.
    if (result.empty())
        result = ExcludeTrailingBackslash(GetSpecialFolder(nullptr, CSIDL_PROGRAM_FILES)) +
                 L"\\Pelmo\\Molvane\\";
    return result;
}

bool IsBetaEdition()
{
    int& flag = ProductRun().betaFlag;
    // Cached tri-state: -1 unread, else the stored value.
    if (flag != -1) return flag == 1;
    try {
        const std::wstring ini = GetProductInstallDir() + L"Update\\Update.ini";
        // A missing file leaves the flag at -1, so the check repeats on the next call.
        if (!FileExists(ini)) return false;
        // Read only: the vendor's file keeps its attributes.
        TIniFile file(ini, IniAccess::Read);
        // Any value other than 1 counts as not beta but is cached as read.
        flag = file.ReadInteger(L"Beta", L"Value", 0);
        return flag == 1;
    } catch (...) {
        // A fault after the flag was stored keeps that value.
        if (flag == -1) flag = 0;
        return false;
    }
}

std::wstring GetServiceBinaryPath(const std::wstring& serviceName)
{
    try {
        // Without rights for this access the manager does not open and the result is empty.
        UniqueSc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager) return {};
        UniqueSc service(OpenServiceW(manager.get(), serviceName.c_str(), SERVICE_QUERY_CONFIG));
        if (!service) return {};
        DWORD needed = 0;
        // The sizing call is expected to fail with ERROR_INSUFFICIENT_BUFFER and report the needed
        // size.
        QueryServiceConfigW(service.get(), nullptr, 0, &needed);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return {};
        std::vector<BYTE> buf(needed, 0);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
        if (!QueryServiceConfigW(service.get(), config, needed, &needed)) return {};
        // Returned as the service manager stores it, which may include quotes or arguments.
        return config->lpBinaryPathName ? std::wstring(config->lpBinaryPathName) : std::wstring();
    } catch (...) {
        return {};
    }
}

void FindAppPathFor(const std::wstring& hostExecutable)
{
    std::wstring& app = AppPath();
    // 1. Inside a host process: the host's own folder.
    if (!hostExecutable.empty()) {
        // Taken as is: no check that the folder exists.
        app = ExtractFilePath(hostExecutable);
        return;
    }
    // 2. The first uninstall entry that opens.
    for (const wchar_t* entry : {L"Molvane_is1", L"Molvane Beta_is1", L"Molvane Ultimate_is1"}) {
        ProductKey key(kUninstallKey + std::wstring(entry));
        if (!key) continue;
        std::wstring value;
        if (key.Read(L"InstallLocation", value)) app = ExtractFilePath(value);
        break;
    }
    if (Usable(app)) return;
    // 3. The Ultimate suite's key.
    {
        ProductKey key(kPelmoKey + std::wstring(L"Molvane Ultimate"));
        std::wstring value;
        // Value names such as "mlvuv9uninstallpath"; the older version's name is tried when the
        // current one is missing.
        if (key.Read((L"mlvuv" + ProductRun().productVersion + L"uninstallpath").c_str(), value)) {
            app = ExtractFilePath(value);
        } else if (key.Read((L"mlvuv" + ProductRun().prevProductVersion + L"uninstallpath").c_str(), value)) {
            app = ExtractFilePath(value);
            // Switched after the read, so every later name uses the older pair.
            SwitchToOlderVersion();
        }
    }
    if (Usable(app)) return;
    // 4. and 5. The product's own key, then the older version's.
    {
        // Uses the version pair as it stands, which step 3 may already have switched.
        ProductKey key(kPelmoKey + GetProductKeyName());
        std::wstring value;
        if (key.Read(L"apppath", value)) app = ExtractFilePath(value);
    }
    if (Usable(app)) return;
    {
        ProductKey key(kPelmoKey + GetPrevProductKeyName());
        std::wstring value;
        if (key.Read(L"apppath", value)) {
            app = ExtractFilePath(value);
            SwitchToOlderVersion();
        }
    }
    if (Usable(app)) return;
    // 6. The folder of the product's service, when it holds the engine.
    app = ExtractFilePath(GetServiceBinaryPath(GetServiceName()));
    // The service folder is accepted only when it holds an Antivirus sub-folder.
    if (Usable(app) && DirectoryExists(IncludeTrailingBackslash(app) + L"Antivirus")) return;
    // 7. The anti-malware module's quarantine folder.
    app.clear();
    try {
        const std::wstring ini = AppFrame().CommonAppDataDir + L"\\Pelmo\\" + GetProductName() + L"\\AntivirusConfig.ini";
        if (!FileExists(ini)) return;
        TIniFile file(ini, IniAccess::Read);
        const std::wstring quarantine = file.ReadString(L"Antivirus", L"QuarantinePath", L"");
        if (quarantine.empty() || !DirectoryExists(quarantine)) return;
        const std::wstring lower = ToLower(quarantine);
        // Both spellings are matched. "D:\P\Antivirus\BackupRec\" gives at 5 and candidate
        // "D:\P\", with the original case kept.
        size_t at = lower.find(L"antivirus\\backuprec");
        if (at == std::wstring::npos) at = lower.find(L"antivirus\\bakcuprec");
        if (at == std::wstring::npos) return;
        const std::wstring candidate = quarantine.substr(0, at);
        // Accepted only when the candidate holds an Antivirus folder.
        if (DirectoryExists(candidate + L"Antivirus")) app = candidate;
    } catch (...) {
        app.clear();
    }
}

void FindAppPath()
{
    const std::wstring module = ModuleFileName(ThisModule());
    // When this module's name ends in ".dll", the process's own program is passed as the host;
    // otherwise no host.
    FindAppPathFor(EndsWithText(module, L".dll") ? ModuleFileName(nullptr) : std::wstring());
}

}  // namespace pelmo
