#include "products/FileManifest.h"

#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/FileCopy.h"
#include "platform/FileVersion.h"
#include "platform/Handles.h"
#include "products/ProductLocations.h"

namespace pelmo {

namespace {


// Each file is digested in reads of this size.
constexpr size_t kReadBytes = 1u << 20;


// The thread's CryptoAPI provider, acquired once: acquiring one costs far
// more than hashing a small file.
class ThreadProvider {
public:
    ~ThreadProvider()
    {
        if (m_prov) CryptReleaseContext(m_prov, 0);
    }
    HCRYPTPROV Get()
    {
        if (!m_prov && !CryptAcquireContextW(&m_prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) m_prov = 0;
        return m_prov;
    }

private:
    HCRYPTPROV m_prov = 0;
};

struct HashHandle {
    HCRYPTHASH hash = 0;
    ~HashHandle()
    {
        if (hash) CryptDestroyHash(hash);
    }
};

// Reads a file block by block on a thread of its own, one block ahead of
// the reader: two buffers, one being read into while the other is used.
class ReadAhead {
public:
    ReadAhead(HANDLE file, uint64_t total) : m_file(file), m_left(total)
    {
        for (auto& b : m_blocks) b.data.resize(kReadBytes);
        m_thread = std::thread([this] { Run(); });
    }
    ~ReadAhead()
    {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next block; false on a read error. The block stays valid until the
    // next call.
    bool Next(const BYTE*& data, DWORD& got)
    {
        std::unique_lock<std::mutex> lock(m_mu);
        if (m_using >= 0) {
            m_blocks[m_using].full = false;  // handed back for the next read
            m_cv.notify_all();
        }
        const int i = m_next;
        m_cv.wait(lock, [&] { return m_blocks[i].full || m_failed; });
        if (!m_blocks[i].full) return false;
        m_using = i;
        m_next = 1 - i;
        data = m_blocks[i].data.data();
        got = m_blocks[i].got;
        return true;
    }

private:
    struct Block {
        std::vector<BYTE> data;
        DWORD got = 0;
        bool full = false;
    };

    void Run()
    {
        for (int i = 0;; i = 1 - i) {
            {
                std::unique_lock<std::mutex> lock(m_mu);
                m_cv.wait(lock, [&] { return m_stop || !m_blocks[i].full; });
                if (m_stop || m_left == 0) return;
            }
            Block& b = m_blocks[i];
            const DWORD want = DWORD(std::min<uint64_t>(b.data.size(), m_left));
            DWORD got = 0;
            const bool ok = ReadFile(m_file, b.data.data(), want, &got, nullptr) && got > 0;
            std::lock_guard<std::mutex> lock(m_mu);
            if (!ok) {
                m_failed = true;
                m_cv.notify_all();
                return;
            }
            b.got = got;
            b.full = true;
            m_left -= std::min<uint64_t>(m_left, got);
            m_cv.notify_all();
        }
    }

    HANDLE m_file;
    uint64_t m_left;
    Block m_blocks[2];
    int m_next = 0;    // the block Next hands out next
    int m_using = -1;  // the block the caller holds
    bool m_stop = false;
    bool m_failed = false;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::thread m_thread;
};

}  // namespace

std::vector<std::pair<std::wstring, uint64_t>> ListInstallFiles(const std::wstring& folder)
{
    std::vector<std::pair<std::wstring, uint64_t>> out;
    if (!DirectoryExists(folder)) return out;
    // Breadth-first; a folder that cannot be enumerated ends the walk with
    // what was found so far.
    WalkPolicy policy;
    policy.shape = WalkShape::BreadthFirst;
    policy.linkedFiles = WalkLinkedFiles::Listed;
    policy.unlistable = WalkUnlistable::EndsWalk;
    policy.maxDepth = INT_MAX;
    WalkFolder(folder, policy, [&](WalkEvent ev, const WalkEntry& e) {
        if (ev == WalkEvent::File) out.emplace_back(e.path, e.size);
        return Walk::Continue;
    });
    return out;
}

std::wstring GetFileMD5(const std::wstring& path)
{
    UniqueFile file(CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return {};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return {};
    thread_local ThreadProvider provider;
    HashHandle c;
    const HCRYPTPROV prov = provider.Get();
    if (!prov || !CryptCreateHash(prov, CALG_MD5, 0, 0, &c.hash)) return {};
    // Sequential reads: a read error (a failing disk, a range another
    // process has locked, a file cut short meanwhile) is an answer of
    // ReadFile, never a fault in a system library working on a mapped view;
    // there is no digest then. A large file is read ahead on a thread of its
    // own while this one hashes the block before, so reading and hashing
    // overlap.
    const uint64_t total = uint64_t(size.QuadPart);
    auto hashAll = [&](auto&& next) {
        for (uint64_t left = total; left > 0;) {
            const BYTE* data = nullptr;
            DWORD got = 0;
            if (!next(data, got) || got == 0) return false;
            if (!CryptHashData(c.hash, data, got, 0)) return false;
            left -= std::min<uint64_t>(left, got);
        }
        return true;
    };
    auto sequential = [&] {
        thread_local std::vector<BYTE> buffer(kReadBytes);
        uint64_t left = total;
        return hashAll([&](const BYTE*& data, DWORD& got) {
            const DWORD want = DWORD(std::min<uint64_t>(buffer.size(), left));
            if (!ReadFile(file.get(), buffer.data(), want, &got, nullptr)) return false;
            left -= got;
            data = buffer.data();
            return true;
        });
    };
    std::unique_ptr<ReadAhead> ahead;
    if (total > 2 * kReadBytes) {
        try {
            ahead = std::make_unique<ReadAhead>(file.get(), total);
        } catch (const std::system_error&) {
            // No thread to be had: read and hash in turn.
        }
    }
    const bool hashed =
        ahead ? hashAll([&](const BYTE*& data, DWORD& got) { return ahead->Next(data, got); }) : sequential();
    ahead.reset();
    if (!hashed) return {};
    BYTE digest[16];
    DWORD len = sizeof(digest);
    if (!CryptGetHashParam(c.hash, HP_HASHVAL, digest, &len, 0) || len != 16) return {};
    std::wstring hex;
    for (BYTE b : digest) hex += Format(L"%02x", b);
    return hex;
}

namespace {

// Digests of this run, by full path (letter case ignored), each with the
// size and last-write time the file had when it was read.
struct SharedDigest {
    uint64_t size = 0;
    uint64_t written = 0;
    std::wstring md5;
};
std::mutex g_digestsLock;
std::unordered_map<std::wstring, SharedDigest> g_digests;
std::atomic<unsigned> g_digestsComputed{0};

bool SizeAndTime(const std::wstring& path, uint64_t& size, uint64_t& written)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &data)) return false;
    size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    written = (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return true;
}

}  // namespace

std::wstring SharedFileMD5(const std::wstring& path)
{
    const std::wstring key = ToUpper(FullPathName(path));
    uint64_t size = 0, written = 0;
    if (!SizeAndTime(path, size, written)) return GetFileMD5(path);
    {
        std::lock_guard<std::mutex> lock(g_digestsLock);
        auto it = g_digests.find(key);
        if (it != g_digests.end() && it->second.size == size && it->second.written == written) return it->second.md5;
    }
    std::wstring md5 = GetFileMD5(path);
    ++g_digestsComputed;
    // Kept only when the file did not change while it was read; an
    // unreadable file is tried again by the next reader.
    uint64_t sizeAfter = 0, writtenAfter = 0;
    if (!md5.empty() && SizeAndTime(path, sizeAfter, writtenAfter) && sizeAfter == size && writtenAfter == written) {
        std::lock_guard<std::mutex> lock(g_digestsLock);
        g_digests[key] = {size, written, md5};
    }
    return md5;
}

void ForgetFileDigests()
{
    std::lock_guard<std::mutex> lock(g_digestsLock);
    g_digests.clear();
}

unsigned FileDigestsComputed() { return g_digestsComputed.load(); }

std::wstring FileTimeText(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    SYSTEMTIME st{1899, 12, 0, 30, 0, 0, 0, 0};
    FILETIME local{};
    if (GetFileAttributesExW(LongPath(path).c_str(), GetFileExInfoStandard, &data) &&
        FileTimeToLocalFileTime(&data.ftLastWriteTime, &local)) {
        SYSTEMTIME t{};
        if (FileTimeToSystemTime(&local, &t)) st = t;
    }
    return RegionalDateTimeText(st);
}

void GetAppFileInfo(LineList& list)
{
    try {
        const std::wstring app = AppPath();
        if (app.empty() || !DirectoryExists(app)) return;
        LineList files;
        ListFolderFiles(app, files);
        if (files.empty()) return;
        list.push_back(kSeparatorLine);
        const std::wstring base = IncludeTrailingBackslash(app);
        for (const auto& f : files) {
            std::wstring relative = f.size() > base.size() ? f.substr(base.size()) : f;
            list.push_back(relative + L"   Ver:" + FixedFileVersion(f) + L"   MD5:" + SharedFileMD5(f) + L"   DT:" +
                           FileTimeText(f));
        }
    } catch (...) {
        // The lines so far stay.
    }
}

LineList FilesInfoSection(int row)
{
    std::wstring name, entry;
    switch (row) {
    case 1: name = GetPrevProductKeyName(); entry = GetPrevUninstallKeyName(); break;
    case 2: name = GetProductKeyName(); entry = GetUninstallKeyName(); break;
    case 3: name = L"Molvane Ultimate"; entry = L"Molvane Ultimate_is1"; break;
    case 4: name = L"Pelmo Gardex"; entry = L"Pelmo Gardex_is1"; break;
    default: return {};
    }
    LineList lines{L"", L"===== " + name + L" =====", L""};
    std::wstring location;
    if (!ReadEntryInstallLocation(entry, location)) return lines;
    auto files = location.empty() ? decltype(ListInstallFiles(location)){} : ListInstallFiles(location);
    if (files.empty()) return {};
    for (const auto& [path, size] : files) {
        std::wstring line = path + L", " + FixedFileVersion(path) + L", " + std::to_wstring(size) + L", " +
                            SharedFileMD5(path);
        if (row == 4) line += L", DT:" + FileTimeText(path);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace pelmo
