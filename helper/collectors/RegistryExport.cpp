/*
 * Exports registry keys as text lines in the form of a .reg file. Each key is written as a blank
 * line, the key in brackets with its root name, one "name"=value line per value, and then each
 * subkey the same way, depth first. DoClllectEx writes the Uninstall keys of the local machine and
 * the current user, plus the 32-bit view when wow holds, and DoClllectDNS writes the TCP/IP
 * interface keys. One TRegistry is reused throughout, so each key is closed before the next is
 * opened.
 */
#include "collectors/RegistryExport.h"

#include "platform/Session.h"

namespace pelmo {

namespace {

const wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const wchar_t kUninstall32[] = L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

}  // namespace

// String values have each backslash doubled, and a string that cannot be read gives the name
// followed by kRegReadError. Values of other kinds are written by ValueAsRegText.
std::wstring ExportValueLine(const TRegistry& reg, const std::wstring& name)
{
    const ValueKind kind = reg.ValueKindOf(name);
    if (kind == vkString || kind == vkExpandString) {
        std::wstring text;
        try {
            text = ReplaceAllText(reg.ReadText(name), L"\\", L"\\\\");
        } catch (...) {
            return L"\"" + name + L"\"=" + kRegReadError;
        }
        return L"\"" + name + L"\"=\"" + text + L"\"";
    }
    return L"\"" + name + L"\"=" + reg.ValueAsRegText(name);
}

void ExportKeyTree(TRegistry& reg, LineList& list, const std::wstring& path, const std::wstring& rootName)
{
    // The TRegistry holds one open key, so the previous key is closed first. A key that cannot be
    // opened is skipped with no header line.
    reg.ClosePath();
    if (!reg.OpenPath(path, false)) return;
    list.push_back(L"");
    list.push_back(L"[" + rootName + L"\\" + path + L"]");
    std::vector<std::wstring> values;
    reg.ListValueNames(values);
    for (const auto& name : values) list.push_back(ExportValueLine(reg, name));
    if (!reg.AnySubKeys()) return;
    // The subkey names are read before recursing, because each recursive call closes this key.
    std::vector<std::wstring> subKeys;
    reg.ListSubKeyNames(subKeys);
    for (const auto& sub : subKeys) ExportKeyTree(reg, list, path + L"\\" + sub, rootName);
}

void DoClllectEx(LineList& list)
{
    // Any exception ends the export, and lines already added stay in the list.
    try {
        // Read rights only: a key the administrator may only read is still exported.
        TRegistry reg(KEY_READ);
        // A 64-bit Windows keeps the entries of 32-bit programs in a view of
        // their own: read by this 32-bit program under WOW64, or by the
        // 64-bit build itself.
        const bool wow = sizeof(void*) == 8 || IsWow64();
        // The same Uninstall paths are read under each root, and rootName goes into each key's
        // header.
        for (auto [root, rootName] : {std::pair{HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE"},
                                      std::pair{HKEY_CURRENT_USER, L"HKEY_CURRENT_USER"}}) {
            reg.SelectRootKey(root);
            ExportKeyTree(reg, list, kUninstall, rootName);
            if (wow) ExportKeyTree(reg, list, kUninstall32, rootName);
        }
    } catch (...) {
    }
}

void DoClllectDNS(LineList& list)
{
    try {
        TRegistry reg(KEY_READ);
        reg.SelectRootKey(HKEY_LOCAL_MACHINE);
        ExportKeyTree(reg, list, L"SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\Interfaces",
                      L"HKEY_LOCAL_MACHINE");
    } catch (...) {
    }
}

}  // namespace pelmo
