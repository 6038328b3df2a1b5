#include "platform/FileVersion.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/HandleFiles.h"
#include "platform/OptionalApi.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

// A value VerQueryValueW found, accepted only when it lies wholly inside the
// block: the block comes from any file in a product folder.
bool Query(const std::vector<BYTE>& block, const std::wstring& path, void*& value, UINT& len, size_t unit = 1)
{
    if (!VersionQuery(block.data(), path, value, len)) return false;
    const BYTE* p = static_cast<const BYTE*>(value);
    const BYTE* begin = block.data();
    if (p < begin || p > begin + block.size()) return false;
    const size_t room = size_t(begin + block.size() - p);
    if (size_t(len) * unit > room) len = UINT(room / unit);
    return true;
}

std::wstring QueryString(const std::vector<BYTE>& block, const std::wstring& path)
{
    void* value = nullptr;
    UINT len = 0;
    if (!Query(block, path, value, len, sizeof(wchar_t)) || len == 0) return {};
    std::wstring s(len, L'\0');
    std::memcpy(s.data(), value, len * sizeof(wchar_t));  // the value need not be aligned
    size_t nul = s.find(L'\0');
    if (nul != std::wstring::npos) s.resize(nul);
    return s;
}

bool LoadVersionBlock(const std::wstring& fileName, std::vector<BYTE>& block)
{
    // The version API loads the file as a library, and the loader drops a
    // trailing dot or blank of a name, even in the exact form: "x." would
    // show the version of "x", "logs.\app.dll" that of "logs\app.dll". Such
    // a file shows none.
    if (NameEndsInDotOrBlank(fileName)) return false;
    // A file named "NUL.dll" or "COM1.log" is read as itself, never as the
    // device its plain path would open (a serial port can block for ever);
    // other names keep the plain form every system's version API takes.
    const std::wstring name = NameParsingAlters(fileName) ? ExactPath(fileName) : fileName;
    DWORD size = VersionInfoSize(name);
    if (size == 0) return false;
    block.assign(size, 0);
    return VersionInfo(name, size, block.data());
}

// One node of a version block: length, value length, type, NUL-terminated
// key, value, children. Every field is read within [at, limit).
struct VersionNode {
    size_t end = 0;       // one past the node
    size_t children = 0;  // where the first child starts
    std::wstring key;
};

WORD WordAt(const BYTE* data, size_t at)
{
    WORD w;
    std::memcpy(&w, data + at, sizeof(w));
    return w;
}

size_t Align4(size_t v) { return (v + 3) & ~size_t(3); }

bool ReadVersionNode(const BYTE* data, size_t at, size_t limit, VersionNode& node)
{
    if (at > limit || limit - at < 6) return false;
    const size_t length = WordAt(data, at);
    if (length < 6 || length > limit - at) return false;
    node.end = at + length;
    node.key.clear();
    size_t p = at + 6;
    for (;;) {
        if (node.end - p < 2) return false;  // no NUL inside the node
        const wchar_t c = wchar_t(WordAt(data, p));
        p += 2;
        if (c == 0) break;
        node.key.push_back(c);
    }
    const size_t valueBytes = WordAt(data, at + 4) == 1 ? size_t(WordAt(data, at + 2)) * 2 : WordAt(data, at + 2);
    p = Align4(p);
    if (p > node.end || valueBytes > node.end - p) return false;
    node.children = std::min(Align4(p + valueBytes), node.end);
    return true;
}

}  // namespace

std::wstring FirstStringTableKey(const BYTE* data, size_t size)
{
    VersionNode root;
    if (!data || !ReadVersionNode(data, 0, size, root)) return {};
    for (size_t at = root.children; at < root.end;) {
        VersionNode child;
        if (!ReadVersionNode(data, at, root.end, child)) break;
        if (child.key == L"StringFileInfo") {
            VersionNode table;
            if (ReadVersionNode(data, child.children, child.end, table)) return table.key.substr(0, 8);
        }
        at = Align4(child.end);
    }
    return {};
}


bool ReadFileVersionInfo(const std::wstring& fileName, TFileInfo& info, const std::wstring& extraName)
{
    try {
        std::vector<BYTE> block;
        if (!LoadVersionBlock(fileName, block)) return false;
        void* value = nullptr;
        UINT len = 0;
        if (!Query(block, L"\\VarFileInfo\\Translation", value, len) || len < 4) return false;
        const WORD* tr = static_cast<const WORD*>(value);
        std::wstring path = Format(L"\\StringFileInfo\\%04X%04X\\", tr[0], tr[1]);
        if (!Query(block, path, value, len)) {
            if (Query(block, L"\\StringFileInfo\\", value, len)) {
                std::wstring key = FirstStringTableKey(block.data(), block.size());
                if (!key.empty()) path = L"\\StringFileInfo\\" + key + L"\\";
            }
        }
        std::wstring* fields[] = {&info.CompanyName,     &info.FileDescription, &info.FileVersion, &info.InternalName,
                                  &info.LegalCopyright,  &info.LegalTrademarks, &info.OriginalFileName,
                                  &info.ProductName,     &info.ProductVersion,  &info.Comments};
        const wchar_t* names[] = {L"CompanyName",    L"FileDescription", L"FileVersion",      L"InternalName",
                                  L"LegalCopyright", L"LegalTrademarks", L"OriginalFileName", L"ProductName",
                                  L"ProductVersion", L"Comments"};
        for (size_t i = 0; i < 10; ++i) *fields[i] = QueryString(block, path + names[i]);
        if (Query(block, L"\\", value, len) && len >= sizeof(VS_FIXEDFILEINFO))
            info.Fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
        if (!extraName.empty()) info.Extra = QueryString(block, path + extraName);
        return true;
    } catch (...) {
        return false;
    }
}

std::wstring GetFileVersion(const std::wstring& fileName, int mode)
{
    TFileInfo info;
    if (!ReadFileVersionInfo(fileName, info, L"WOW Version")) return L"Unknown";
    switch (mode) {
    case 0: return info.Comments;
    case 1: return info.CompanyName;
    case 2: return info.FileDescription;
    case 3: return info.FileVersion;
    case 4: return info.InternalName;
    case 5: return info.LegalCopyright;
    case 6: return info.LegalTrademarks;
    case 7: return info.OriginalFileName;
    case 8: return info.ProductName;
    case 9: return info.ProductVersion;
    case 10: return info.Extra;
    default: return {};
    }
}

std::wstring FixedFileVersion(const std::wstring& fileName)
{
    if (!FileExists(fileName)) return {};
    std::vector<BYTE> block;
    if (!LoadVersionBlock(fileName, block)) return {};
    void* value = nullptr;
    UINT len = 0;
    if (!Query(block, L"\\", value, len) || len < sizeof(VS_FIXEDFILEINFO)) return {};
    const auto* f = static_cast<const VS_FIXEDFILEINFO*>(value);
    return Format(L"%u.%u.%u.%u", unsigned(HIWORD(f->dwFileVersionMS)), unsigned(LOWORD(f->dwFileVersionMS)),
                  unsigned(HIWORD(f->dwFileVersionLS)), unsigned(LOWORD(f->dwFileVersionLS)));
}

}  // namespace pelmo
