/*
 * Reads, and in a few ways writes, registry values. RegistryReader opens one key once; TRegistry
 * keeps a root, a current key with its path, and access rights with a WOW64 view bit. Its OpenPath
 * and OpenPathForReading take a path with a leading backslash as starting at the root, and any
 * other path as relative to the current key, which the newly opened key replaces. Value reads
 * check kind and size through QueryValueInfo first; ReadText and ReadRawBytes raise
 * ERegistryException on a wrong type, which ValueAsRegText and ReadTextOrNotation catch. The
 * redirection calls work only after LoadWOW64Funcs has run.
 */
#include "platform/Registry.h"

#include <atomic>

#include "platform/Session.h"

namespace pelmo {

namespace {

using DisableFn = BOOL(WINAPI*)(PVOID*);
using RevertFn = BOOL(WINAPI*)(PVOID);
// Null until LoadWOW64Funcs finds them, and always null outside WOW64; while null, both
// redirection calls answer false.
std::atomic<DisableFn> g_disable{nullptr};
std::atomic<RevertFn> g_revert{nullptr};

// OpenPathForReading keeps only these bits of m_access when it swaps in lesser rights.
constexpr REGSAM kViewBits = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

// Reads a value's data whole, growing the buffer from the size the registry
// reports; false when the value does not exist or cannot be read.
bool QueryData(HKEY key, const std::wstring& name, DWORD& type, std::vector<BYTE>& data)
{
    DWORD size = 0;
    LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return false;
    // The value may grow between calls. On ERROR_MORE_DATA, have holds the size now needed, and
    // the buffer grows to at least twice the last size: a reported 100 that has become 300 gives
    // max(300, 200) = 300, then a buffer of 302. After 16 tries it gives up.
    for (int attempt = 0; attempt < 16; ++attempt) {
        data.resize(size + 2);
        DWORD have = size + 2;
        rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &have);
        if (rc == ERROR_SUCCESS) {
            // Shrinks to the bytes actually written, which drops the two spare bytes.
            data.resize(have);
            return true;
        }
        if (rc != ERROR_MORE_DATA) return false;
        size = std::max<DWORD>(have, size * 2);
    }
    return false;
}

// String data as text: up to the first NUL, an odd last byte dropped.
std::wstring TextOf(const std::vector<BYTE>& data)
{
    // An odd byte count loses its last byte: 7 bytes give 3 characters. Text "ab\0c" becomes "ab".
    // No data gives an empty string.
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) text.resize(nul);
    return text;
}

}  // namespace

RegistryReader::RegistryReader(HKEY root, const std::wstring& path, View view)
{
    // On failure the key stays empty, so every read through it answers false.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | REGSAM(view), m_key.put()) != ERROR_SUCCESS) m_key.reset();
}

bool RegistryReader::ReadText(const std::wstring& name, std::wstring& text, MultiString multi) const
{
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!m_key || !QueryData(m_key.get(), name, type, data)) return false;
    // A REG_MULTI_SZ is taken only with FirstString. TextOf then stops at its first NUL, which
    // leaves the first string.
    if (type != REG_SZ && type != REG_EXPAND_SZ && !(type == REG_MULTI_SZ && multi == MultiString::FirstString))
        return false;
    text = TextOf(data);
    return true;
}

ValueKind KindOfType(DWORD type)
{
    switch (type) {
    case REG_SZ: return vkString;
    case REG_EXPAND_SZ: return vkExpandString;
    // Only REG_DWORD counts as an integer. REG_QWORD, REG_MULTI_SZ and every other type become
    // vkUnknown, which ValueAsRegText prints as a hex list.
    case REG_DWORD: return vkInteger;
    case REG_BINARY: return vkBinary;
    default: return vkUnknown;
    }
}

DWORD TypeOfKind(ValueKind kind)
{
    switch (kind) {
    case vkString: return REG_SZ;
    case vkExpandString: return REG_EXPAND_SZ;
    case vkInteger: return REG_DWORD;
    case vkBinary: return REG_BINARY;
    default: return REG_NONE;
    }
}

std::wstring BytesToHexList(const BYTE* data, size_t size, const std::wstring& prefix)
{
    // Two digits per byte with commas between: {0x0A, 0xFF} with "hex:" gives "hex:0A,FF". No
    // bytes give the prefix alone.
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring out = prefix;
    out.reserve(prefix.size() + size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (i) out.push_back(L',');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

TRegistry::TRegistry() : OnWow64(IsWow64()) {}

TRegistry::TRegistry(REGSAM access) : TRegistry() { m_access = access; }

TRegistry::~TRegistry() = default;

void TRegistry::SelectRootKey(HKEY root)
{
    // A new root closes the current key, since its relative path no longer means anything under
    // the new root.
    if (root == m_root) return;
    ClosePath();
    m_root = root;
}

void TRegistry::ClosePath()
{
    m_key.reset();
    m_path.clear();
}

void TRegistry::SelectWowView(const std::wstring& path)
{
    // A relative path is judged together with the current path. Under WOW64 with AutoWowView, a
    // path naming wow6432node anywhere (case ignored) loses the 64-bit bit; any other path gets
    // it. The change stays in m_access for every later open.
    const bool relative = path.empty() || path[0] != L'\\';
    const std::wstring judged = relative ? m_path + L"\\" + path : path;
    if (OnWow64 && AutoWowView) {
        if (ToLower(judged).find(L"wow6432node") != std::wstring::npos)
            m_access &= ~REGSAM(KEY_WOW64_64KEY);
        else
            m_access |= KEY_WOW64_64KEY;
    }
}

HKEY TRegistry::BaseKey(const std::wstring& path, std::wstring& rest, bool& relative) const
{
    // "\Software\X" gives rest "Software\X", opened from m_root. A path without the backslash
    // opens from the current key when one is open, else from the root.
    relative = path.empty() || path[0] != L'\\';
    rest = relative ? path : path.substr(1);
    return (m_key && relative) ? m_key.get() : m_root;
}

void TRegistry::Adopt(HKEY key, const std::wstring& rest, bool relative)
{
    // The path is worked out before the reset, because the reset changes what m_key tests.
    std::wstring path = (m_key && relative) ? m_path + L"\\" + rest : rest;
    m_key.reset(key);
    m_path = path;
}

bool TRegistry::OpenPath(const std::wstring& path, bool create)
{
    SelectWowView(path);
    std::wstring rest;
    bool relative = false;
    HKEY base = BaseKey(path, rest, relative);
    HKEY key = nullptr;
    LONG rc;
    // An empty path never creates; it opens the base key itself again.
    if (create && !path.empty())
        rc = RegCreateKeyExW(base, rest.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, m_access, nullptr, &key,
                             nullptr);
    else
        rc = RegOpenKeyExW(base, rest.c_str(), 0, m_access, &key);
    // On failure the current key and path stay as they were.
    if (rc != ERROR_SUCCESS) return false;
    Adopt(key, rest, relative);
    return true;
}

bool TRegistry::OpenPathForReading(const std::wstring& path)
{
    SelectWowView(path);
    std::wstring rest;
    bool relative = false;
    HKEY base = BaseKey(path, rest, relative);
    const REGSAM view = m_access & kViewBits;
    // Tries the rights from most to fewest, each with the chosen view. The first that opens
    // becomes m_access, so later opens use those rights too.
    for (REGSAM rights : {REGSAM(KEY_READ), REGSAM(0x20009), REGSAM(KEY_QUERY_VALUE)}) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(base, rest.c_str(), 0, rights | view, &key) == ERROR_SUCCESS) {
            m_access = rights | view;
            Adopt(key, rest, relative);
            return true;
        }
    }
    return false;
}

bool TRegistry::QueryKeyCounts(KeyCounts& c) const
{
    // Without an open key the answer is false and c is left untouched.
    if (!m_key) return false;
    return RegQueryInfoKeyW(m_key.get(), nullptr, nullptr, nullptr, &c.subKeys, &c.maxSubKeyLen, nullptr, &c.values,
                            &c.maxValueNameLen, &c.maxDataLen, nullptr, &c.lastWrite) == ERROR_SUCCESS;
}

bool TRegistry::AnySubKeys() const
{
    KeyCounts c;
    return QueryKeyCounts(c) && c.subKeys > 0;
}

void TRegistry::ListSubKeyNames(std::vector<std::wstring>& names) const
{
    names.clear();
    if (!m_key) return;
    // Each call is checked and the walk runs until the registry says there
    // are no more, so a key that changes meanwhile gives real names only.
    std::vector<wchar_t> buf(2049);
    for (DWORD i = 0;; ++i) {
        DWORD len = DWORD(buf.size());
        LONG rc = RegEnumKeyExW(m_key.get(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
        // The buffer doubles and the same index is asked again.
        if (rc == ERROR_MORE_DATA) {
            buf.resize(buf.size() * 2);
            --i;
            continue;
        }
        if (rc != ERROR_SUCCESS) break;
        std::wstring name(buf.data(), len);
        // A subkey named wow6432node (spaces trimmed, case ignored) is left out.
        if (!SameText(Trim(name), L"wow6432node")) names.push_back(name);
    }
}

void TRegistry::ListValueNames(std::vector<std::wstring>& names) const
{
    names.clear();
    if (!m_key) return;
    std::vector<wchar_t> buf(16384);
    for (DWORD i = 0;; ++i) {
        DWORD len = DWORD(buf.size());
        LONG rc = RegEnumValueW(m_key.get(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
        // The buffer doubles only up to 1M characters. Past that, ERROR_MORE_DATA ends the walk
        // like any other error, and the names after it are not listed.
        if (rc == ERROR_MORE_DATA && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            --i;
            continue;
        }
        if (rc != ERROR_SUCCESS) break;
        names.emplace_back(buf.data(), len);
    }
}

bool TRegistry::QueryValueInfo(const std::wstring& name, ValueInfo& info) const
{
    if (!m_key) return false;
    DWORD type = 0, size = 0;
    // Asks for type and size only; no data is read.
    if (RegQueryValueExW(m_key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    info.kind = KindOfType(type);
    info.size = int32_t(size);
    return true;
}

int32_t TRegistry::ValueDataSize(const std::wstring& name) const
{
    ValueInfo info;
    // -1 for a missing value, which keeps it apart from an empty one (0).
    return QueryValueInfo(name, info) ? info.size : -1;
}

ValueKind TRegistry::ValueKindOf(const std::wstring& name) const
{
    ValueInfo info;
    return QueryValueInfo(name, info) ? info.kind : vkUnknown;
}

bool TRegistry::ValuePresent(const std::wstring& name) const
{
    ValueInfo info;
    return QueryValueInfo(name, info);
}

std::wstring TRegistry::ReadText(const std::wstring& name) const
{
    // A missing or empty value gives empty text before its type is ever checked.
    if (ValueDataSize(name) <= 0) return {};
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!QueryData(m_key.get(), name, type, data)) {
        // Gone or unreadable meanwhile: still a string value raises nothing.
        return {};
    }
    // ReadTextOrNotation depends on this throw to switch to reg notation.
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw ERegistryException(Format(L"Invalid data type for '%ls'", name.c_str()));
    return TextOf(data);
}

bool TRegistry::WriteDword(const std::wstring& name, uint32_t value) const
{
    const DWORD v = value;
    return m_key && RegSetValueExW(m_key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                                   sizeof(v)) == ERROR_SUCCESS;
}

bool TRegistry::DeleteValue(const std::wstring& name) const
{
    return m_key && RegDeleteValueW(m_key.get(), name.c_str()) == ERROR_SUCCESS;
}

bool TRegistry::DeleteEmptyKey(const std::wstring& path) const
{
    UniqueHKey key;
    // The path is taken from m_root, not from the current key, and without view bits.
    if (RegOpenKeyExW(m_root, path.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return false;
    DWORD subKeys = 0, values = 0;
    if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS ||
        subKeys != 0 || values != 0)
        return false;
    // Closes the counting handle before the delete.
    key.reset();
    return RegDeleteKeyW(m_root, path.c_str()) == ERROR_SUCCESS;
}

uint32_t TRegistry::ReadDword(const std::wstring& name) const
{
    if (!m_key) return 0;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(m_key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return 0;
    // Missing, non-DWORD and wrong-size values all give 0, the same as a stored zero.
    if (type != REG_DWORD || size != 4) return 0;
    DWORD value = 0;
    size = 4;
    if (RegQueryValueExW(m_key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
        ERROR_SUCCESS)
        return 0;
    return value;
}

int32_t TRegistry::ReadRawBytes(const std::wstring& name, void* buffer, int32_t bufferSize) const
{
    ValueInfo info;
    // A missing value gives 0 without raising.
    if (!QueryValueInfo(name, info)) return 0;
    // Strings and DWORDs raise, as does a buffer smaller than the value. The count returned is
    // what was read, which may be less if the value shrank meanwhile.
    if ((info.kind != vkBinary && info.kind != vkUnknown) || bufferSize < info.size)
        throw ERegistryException(Format(L"Invalid data type for '%ls'", name.c_str()));
    DWORD type = 0, size = DWORD(bufferSize);
    if (RegQueryValueExW(m_key.get(), name.c_str(), nullptr, &type, static_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS)
        throw ERegistryException(Format(L"Failed to get data for '%ls'", name.c_str()));
    return int32_t(size);
}

std::wstring TRegistry::ValueAsRegText(const std::wstring& name) const
{
    ValueInfo info;
    // A missing or empty value gives empty text.
    if (!QueryValueInfo(name, info) || info.size <= 0) return {};
    try {
        switch (info.kind) {
        case vkString:
        case vkExpandString:
            return ReadText(name);
        case vkInteger:
            // 255 gives "dword:000000FF".
            return Format(L"dword:%08X", unsigned(ReadDword(name)));
        default: {
            std::vector<BYTE> data(size_t(info.size));
            int32_t n = ReadRawBytes(name, data.data(), info.size);
            // A negative count becomes zero, so no bytes are printed.
            return BytesToHexList(data.data(), size_t(std::max(n, 0)), L"hex:");
        }
        }
    } catch (...) {
        // Any exception, not only ERegistryException, gives kRegReadError.
        return kRegReadError;
    }
}

std::wstring ReadTextOrNotation(const TRegistry& reg, const std::wstring& name, bool& isText)
{
    // isText stays true unless ReadText raised ERegistryException; any other exception passes on
    // to the caller.
    isText = true;
    try {
        return reg.ReadText(name);
    } catch (const ERegistryException&) {
        isText = false;
        return reg.ValueAsRegText(name);
    }
}

void LoadWOW64Funcs()
{
    // Outside WOW64 both pointers stay null.
    if (!IsWow64()) return;
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    if (!k) return;
    g_disable.store(ProcAddress<DisableFn>(k, "Wow64DisableWow64FsRedirection"));
    g_revert.store(ProcAddress<RevertFn>(k, "Wow64RevertWow64FsRedirection"));
}

bool DisableWow64Redirection(void*& previous)
{
    DisableFn fn = g_disable.load();
    if (!fn) return false;
    // previous receives the state that RevertWow64Redirection later takes back.
    return fn(&previous) != FALSE;
}

bool RevertWow64Redirection(void* previous)
{
    RevertFn fn = g_revert.load();
    if (!fn) return false;
    return fn(previous) != FALSE;
}

}  // namespace pelmo
