/*
 * Collects what Windows starts on its own: files in the startup folders, the Run, RunOnce and
 * RunOnceEx keys, the policy Run keys, the NT Windows Run and Load values, and the Shell and
 * Userinit values. ReadGroups fills seven groups from the startup folders and three tables of
 * registry rows, each row read under the current-user or local-machine root that AutorunSources
 * supplies. Rows marked wow64Only name Wow6432Node keys and are read only when src.wow64 is set.
 * GetAutorunListFrom prints the groups as a text block, and AutorunCommandsFrom returns each
 * group's command lines with the way their variables are to be expanded.
 */
#include "collectors/Autoruns.h"

#include <shlobj.h>
#include <shobjidl.h>

#include "platform/AppFolders.h"
#include "platform/Com.h"
#include "platform/FolderWalk.h"
#include "platform/Registry.h"
#include "platform/Session.h"

namespace pelmo {

namespace {

// A group's value indexes kGroupNames, kHeaders and the vector ReadGroups returns, so the
// enumerators' order is the output order, and kGroupCount must stay last.
enum Group { kStartup, kRun, kRunOnce, kRunOnceEx, kPoliciesRun, kNtRun, kWindowsShell, kGroupCount };

const wchar_t* const kGroupNames[kGroupCount] = {L"Startup", L"Run", L"RunOnce", L"RunOnceEx",
                                                  L"policies Run", L"NT Run", L"Windows Shell"};

const wchar_t* const kHeaders[kGroupCount] = {
    L"---------- Startup ----------",     L"---------- Run ----------",
    L"---------- RunOnce ----------",     L"---------- RunOnceEx ----------",
    L"---------- policies Run ----------", L"---------- NT Run ----------",
    L"---------- Windows Shell ----------",
};

// Space and the control characters 1 to 32 separate list items; 0 is left out so that
// SplitListItems can stop at an embedded null instead of skipping it.
bool IsSeparatorChar(wchar_t c) { return c >= 1 && c <= 32; }

// Keys whose every value is one command line.
struct CommandKey {
    Group group;
    bool user;
    const wchar_t* path;
    bool wow64Only;
};

// Every value under these keys becomes one line; each wow64Only row repeats a native row under
// Wow6432Node and is expanded as this process would expand it.
const CommandKey kCommandKeys[] = {
    {kRun, true, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", false},
    {kRun, false, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", false},
    {kRun, true, L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", true},
    {kRun, false, L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", true},
    {kRunOnce, true, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", false},
    {kRunOnce, false, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", false},
    {kRunOnce, true, L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce", true},
    {kRunOnce, false, L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce", true},
    {kPoliciesRun, true, L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run", false},
    {kPoliciesRun, false, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\policies\\Explorer\\Run", false},
    {kPoliciesRun, true, L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run",
     true},
    {kPoliciesRun, false, L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\policies\\Explorer\\Run",
     true},
};

struct RunOnceExKey {
    bool user;
    const wchar_t* path;
    bool wow64Only;
};

// Each subkey of a RunOnceEx key is one entry, and its text values hold bar-separated pieces that
// RunOnceExLines turns into command lines.
const RunOnceExKey kRunOnceExKeys[] = {
    {true, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx", false},
    {false, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx", false},
    {true, L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx", true},
    {false, L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnceEx", true},
};

// Values that hold a list of programs.
struct ListValue {
    Group group;
    bool user;
    const wchar_t* path;
    const wchar_t* value;
    FirstItemFilter filter;
    bool wow64Only;
};

const wchar_t kNtWindows[] = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
const wchar_t kNtWindows32[] = L"Software\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
const wchar_t kSystemPolicies[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
const wchar_t kSystemPolicies32[] = L"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
const wchar_t kWinlogon[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
const wchar_t kWinlogon32[] = L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

// Only the Shell and Userinit rows carry a filter, so the standard program at the head of their
// list is not reported; the Run and Load rows report every item.
const ListValue kListValues[] = {
    {kNtRun, true, kNtWindows, L"Run", FirstItemFilter::None, false},
    {kNtRun, true, kNtWindows, L"Load", FirstItemFilter::None, false},
    {kNtRun, false, kNtWindows, L"Run", FirstItemFilter::None, false},
    {kNtRun, false, kNtWindows, L"Load", FirstItemFilter::None, false},
    {kNtRun, true, kNtWindows32, L"Run", FirstItemFilter::None, true},
    {kNtRun, true, kNtWindows32, L"Load", FirstItemFilter::None, true},
    {kNtRun, false, kNtWindows32, L"Run", FirstItemFilter::None, true},
    {kNtRun, false, kNtWindows32, L"Load", FirstItemFilter::None, true},
    {kWindowsShell, true, kSystemPolicies, L"Shell", FirstItemFilter::Explorer, false},
    {kWindowsShell, false, kWinlogon, L"Shell", FirstItemFilter::Explorer, false},
    {kWindowsShell, false, kWinlogon, L"Userinit", FirstItemFilter::Userinit, false},
    {kWindowsShell, true, kSystemPolicies32, L"Shell", FirstItemFilter::Explorer, true},
    {kWindowsShell, false, kWinlogon32, L"Shell", FirstItemFilter::Explorer, true},
    {kWindowsShell, false, kWinlogon32, L"Userinit", FirstItemFilter::Userinit, true},
};

// One line of a group, with the command line it names (empty when the
// value is not text).
struct Entry {
    // The text the report shows for this entry.
    std::wstring line;
    // What AutorunCommandsFrom offers; entries with an empty command are shown but never offered.
    std::wstring command;
    Expansion expansion = Expansion::ThisProcess;
};
using Entries = std::vector<Entry>;

// The reader RealAutorunSources uses: Resolve gives the expanded target, and RawCommand the stored
// path with its variables left in place.
class ShellLinkReader : public IShortcutReader {
public:
    std::wstring Resolve(const std::wstring& path) const override { return ResolveShortcut(path); }
    std::wstring RawCommand(const std::wstring& path) const override
    {
        return ResolveShortcut(path, ShortcutTarget::Raw);
    }
};

// Opens root\path for reading after closing whatever was open.
bool OpenKey(TRegistry& reg, HKEY root, const std::wstring& path)
{
    // A single TRegistry serves every row, so the previous key is closed before the root changes.
    reg.ClosePath();
    reg.SelectRootKey(root);
    return reg.OpenPathForReading(path);
}

// A plain file counts as its quoted path; a .lnk file is shown by its resolved target, and its
// command comes from the raw path, so Native expansion applies to the stored variables.
void AddStartupFolder(const AutorunSources& src, const std::wstring& folder, Entries& lines)
{
    if (folder.empty()) return;
    LineList files;
    ListFolderFiles(folder, files);
    for (const auto& file : files) {
        const std::wstring name = ExtractFileName(file);
        if (SameText(name, L"desktop.ini") || SameText(name, L"Thumbs.db")) continue;
        // Explorer, a process of the system's bitness, starts them.
        if (!EndsWithText(name, L".lnk")) {
            lines.push_back({file, L"\"" + file + L"\"", Expansion::Native});
            continue;
        }
        // ResolveShortcut throws when no shell link object can be made; only that file is then
        // missing from the group.
        try {
            const std::wstring target = src.shortcuts->Resolve(file);
            lines.push_back({target, src.shortcuts->RawCommand(file), Expansion::Native});
        } catch (...) {
            // No shell link object for this one: the other files still count.
        }
    }
}

// The 64-bit view's values are read by processes of the system's bitness;
// the 32-bit view's (Wow6432Node) as this process reads them.
Expansion ExpansionOf(bool wow64Only) { return wow64Only ? Expansion::ThisProcess : Expansion::Native; }

// Each value of the key becomes a "name=text" line; a value that is not text is shown in its
// notation but gets an empty command.
void AddCommandKey(TRegistry& reg, HKEY root, const std::wstring& path, Expansion expansion, Entries& lines)
{
    if (!OpenKey(reg, root, path)) return;
    std::vector<std::wstring> names;
    reg.ListValueNames(names);
    for (const auto& name : names) {
        bool isText = true;
        const std::wstring text = ReadTextOrNotation(reg, name, isText);
        lines.push_back({name + L"=" + text, isText ? text : std::wstring(), expansion});
    }
    reg.ClosePath();
}

// Each text value can yield up to three lines through RunOnceExLines; non-text values yield one
// "name=notation" line with no command.
void AddRunOnceExKey(TRegistry& reg, HKEY root, const std::wstring& path, Expansion expansion, Entries& lines)
{
    if (!OpenKey(reg, root, path)) return;
    std::vector<std::wstring> entries;
    reg.ListSubKeyNames(entries);
    // The subkey names are taken before any of them is opened, because OpenKey closes the current
    // key.
    reg.ClosePath();
    for (const auto& entry : entries) {
        if (!OpenKey(reg, root, path + L"\\" + entry)) continue;
        std::vector<std::wstring> names;
        reg.ListValueNames(names);
        for (const auto& name : names) {
            bool isText = true;
            std::wstring text = ReadTextOrNotation(reg, name, isText);
            if (!isText) {
                lines.push_back({name + L"=" + text, L""});
                continue;
            }
            for (const auto& line : RunOnceExLines(text)) lines.push_back({line, line, expansion});
        }
        reg.ClosePath();
    }
}

void AddListValue(TRegistry& reg, HKEY root, const ListValue& row, const AutorunSources& src, Entries& lines)
{
    if (!OpenKey(reg, root, row.path)) return;
    bool isText = true;
    std::wstring text = ReadTextOrNotation(reg, row.value, isText);
    reg.ClosePath();
    if (!isText) {
        lines.push_back({std::wstring(row.value) + L"=" + text, L""});
        return;
    }
    const auto items = SplitListItems(text);
    for (size_t i = 0; i < items.size(); ++i) {
        if (Trim(items[i]).empty()) continue;
        // Only the first item is compared with the standard program; the same name further down
        // the list is still reported.
        if (i == 0 && IsStandardFirstItem(row.filter, items[i], src.windowsDir, src.systemDir)) continue;
        lines.push_back({items[i], items[i], ExpansionOf(row.wow64Only)});
    }
}

// Every group's entries, in the block's order.
std::vector<Entries> ReadGroups(const AutorunSources& src)
{
    // The user's startup folder is read before the common one, so its files come first in the
    // Startup group.
    std::vector<Entries> groups(kGroupCount);
    AddStartupFolder(src, src.userStartup, groups[kStartup]);
    AddStartupFolder(src, src.commonStartup, groups[kStartup]);

    TRegistry reg(KEY_READ);
    auto rootOf = [&](bool user) { return user ? src.currentUser : src.localMachine; };
    for (const auto& key : kCommandKeys) {
        if (key.wow64Only && !src.wow64) continue;
        AddCommandKey(reg, rootOf(key.user), key.path, ExpansionOf(key.wow64Only), groups[key.group]);
    }
    for (const auto& key : kRunOnceExKeys) {
        if (key.wow64Only && !src.wow64) continue;
        AddRunOnceExKey(reg, rootOf(key.user), key.path, ExpansionOf(key.wow64Only), groups[kRunOnceEx]);
    }
    for (const auto& row : kListValues) {
        if (row.wow64Only && !src.wow64) continue;
        AddListValue(reg, rootOf(row.user), row, src, groups[row.group]);
    }
    return groups;
}

}  // namespace

// Splits a program list on commas and separator characters, with "" inside quotes standing for one
// quote. For example, a leading blank, then "a ""b""", c, gives the items a "b", c and an empty
// item. A trailing comma adds an empty item only when it is the text's last character, and a space
// ends an unquoted item, so "a b" gives two items.
std::vector<std::wstring> SplitListItems(const std::wstring& text)
{
    std::vector<std::wstring> items;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n && IsSeparatorChar(text[i])) ++i;
    // An embedded null ends the list; anything after it is ignored.
    while (i < n && text[i] != L'\0') {
        std::wstring item;
        if (text[i] == L'"') {
            ++i;
            // A quoted item that reaches the end of the text without a closing quote keeps what
            // was read so far.
            while (i < n) {
                if (text[i] == L'"') {
                    if (i + 1 < n && text[i + 1] == L'"') {
                        item.push_back(L'"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item.push_back(text[i++]);
            }
        } else {
            while (i < n && text[i] > L' ' && text[i] != L',') item.push_back(text[i++]);
        }
        items.push_back(item);
        while (i < n && IsSeparatorChar(text[i])) ++i;
        if (i < n && text[i] == L',') {
            if (i + 1 == n) items.emplace_back();
            ++i;
            while (i < n && IsSeparatorChar(text[i])) ++i;
        }
    }
    return items;
}

// Splits on '|' and drops empty pieces, so later pieces move forward: "a||b" gives ["a","b"], and
// empty text gives no pieces.
std::vector<std::wstring> SplitBarPieces(const std::wstring& text)
{
    std::vector<std::wstring> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t bar = text.find(L'|', start);
        if (bar == std::wstring::npos) bar = text.size();
        if (bar > start) pieces.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    return pieces;
}

// For example, "a.dll|Entry|arg" gives "rundll32.exe a.dll", "rundll32.exe a.dll,Entry" and
// "rundll32.exe a.dll,Entry arg"; when the first two pieces are blank, the third piece is the
// command on its own.
LineList RunOnceExLines(const std::wstring& text)
{
    const auto p = SplitBarPieces(text);
    LineList lines;
    if (!p.empty() && !Trim(p[0]).empty()) lines.push_back(L"rundll32.exe " + p[0]);
    if (p.size() >= 2 && !Trim(p[1]).empty()) lines.push_back(L"rundll32.exe " + p[0] + L"," + p[1]);
    if (p.size() >= 3) {
        if (Trim(p[0]).empty() && Trim(p[1]).empty())
            lines.push_back(p[2]);
        else
            lines.push_back(L"rundll32.exe " + p[0] + L"," + p[1] + L" " + p[2]);
    }
    return lines;
}

// True only for the filter's program name, on its own or under systemDir or windowsDir, with
// letter case ignored; with no filter, nothing is standard.
bool IsStandardFirstItem(FirstItemFilter filter, const std::wstring& item, const std::wstring& windowsDir,
                         const std::wstring& systemDir)
{
    const wchar_t* name = nullptr;
    switch (filter) {
    case FirstItemFilter::Explorer: name = L"explorer.exe"; break;
    case FirstItemFilter::Userinit: name = L"userinit.exe"; break;
    default: return false;
    }
    return SameText(item, name) || SameText(item, systemDir + L"\\" + name) ||
           SameText(item, windowsDir + L"\\" + name);
}

const IShortcutReader& RealShortcutReader()
{
    // A function-local static, so the pointer stored in src.shortcuts stays valid for the rest of
    // the process.
    static const ShellLinkReader reader;
    return reader;
}

AutorunSources RealAutorunSources()
{
    AutorunSources src;
    src.wow64 = IsWow64();
    src.userStartup = AppFrame().FolderByKind(FolderKind::Startup);
    src.commonStartup = GetSpecialFolder(nullptr, CSIDL_COMMON_STARTUP);
    src.windowsDir = AppFrame().FolderByKind(FolderKind::Windows);
    src.systemDir = AppFrame().FolderByKind(FolderKind::System);
    src.shortcuts = &RealShortcutReader();
    return src;
}

// Returns the quoted target, a space and the arguments; a shortcut that cannot be loaded gives a
// quoted empty target. Throws only when the shell link object cannot be created.
std::wstring ResolveShortcut(const std::wstring& path, ShortcutTarget kind)
{
    OleScope ole;  // declared first, so the objects below are released before it ends
    ComPtr<IShellLinkW> link;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void());
    if (FAILED(hr) || !link) throw Error(Format(L"no shell link object (0x%08lX)", static_cast<unsigned long>(hr)));
    wchar_t target[MAX_PATH + 1] = {};
    wchar_t arguments[MAX_PATH + 1] = {};
    ComPtr<IPersistFile> file;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, file.put_void())) && file &&
        SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
        // A 32-bit process's GetPath expands the stored variables with its
        // own environment; the raw path leaves that to the caller.
        bool raw = false;
        if (kind == ShortcutTarget::Raw)
            raw = SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) && target[0] != L'\0';
        // When the raw path fails or comes back empty, the expanded path is used instead.
        if (!raw && FAILED(link->GetPath(target, MAX_PATH, nullptr, SLGP_UNCPRIORITY))) target[0] = L'\0';
        if (FAILED(link->GetArguments(arguments, MAX_PATH))) arguments[0] = L'\0';
    }
    // GetPath and GetArguments are given MAX_PATH characters, so forcing a null into the extra
    // slot keeps the buffers terminated whatever they filled.
    target[MAX_PATH] = L'\0';
    arguments[MAX_PATH] = L'\0';
    return L"\"" + std::wstring(target) + L"\" " + arguments;
}

LineList GetAutorunListFrom(const AutorunSources& src)
{
    const std::vector<Entries> groups = ReadGroups(src);
    // The block opens with a blank line, a title and another blank line; a group with no entries
    // gets no header.
    LineList block{L"", L"===== Autoruns =====", L""};
    for (int g = 0; g < kGroupCount; ++g) {
        if (groups[g].empty()) continue;
        block.push_back(kHeaders[g]);
        for (const auto& e : groups[g]) block.push_back(e.line);
    }
    return block;
}

std::vector<AutorunGroup> AutorunCommandsFrom(const AutorunSources& src)
{
    const std::vector<Entries> groups = ReadGroups(src);
    std::vector<AutorunGroup> out;
    // A group with entries is returned even if none of them has a command, for example a group
    // that holds only non-text values; it then has an empty command list.
    for (int g = 0; g < kGroupCount; ++g) {
        if (groups[g].empty()) continue;
        AutorunGroup group{kGroupNames[g], {}};
        for (const auto& e : groups[g])
            if (!Trim(e.command).empty()) group.commands.push_back({e.command, e.expansion});
        out.push_back(std::move(group));
    }
    return out;
}

// Reads the live system through RealAutorunSources.
LineList GetAutorunListx() { return GetAutorunListFrom(RealAutorunSources()); }

}  // namespace pelmo
