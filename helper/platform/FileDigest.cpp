#include "platform/FileDigest.h"

#include "platform/CrashReporter.h"

#include <wincrypt.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/FileCopy.h"
#include "platform/Handles.h"
#include "platform/NtFiles.h"
#include "platform/OptionalApi.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

// The AES provider type and its SHA-256 (XP SP3), which the Windows 2000
// headers do not name.
constexpr DWORD kProvRsaAes = 24;
constexpr ALG_ID kAlgSha256 = ALG_CLASS_HASH | ALG_TYPE_ANY | 12;

// Each file is digested in reads of this size.
constexpr size_t kReadBytes = 1u << 20;


// The thread's CryptoAPI provider, acquired once: acquiring one costs far
// more than hashing a small file. The AES provider type (XP SP3 on) has
// SHA-256 and MD5; before it, the full RSA type gives MD5 alone.
class ThreadProvider {
public:
    ~ThreadProvider()
    {
        if (m_prov) CryptReleaseContext(m_prov, 0);
    }
    HCRYPTPROV Get()
    {
        if (m_prov || m_tried) return m_prov;
        m_tried = true;
        if (CryptAcquireContextW(&m_prov, nullptr, nullptr, kProvRsaAes, CRYPT_VERIFYCONTEXT)) {
            m_sha256 = true;
        } else if (!CryptAcquireContextW(&m_prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
            m_prov = 0;
        }
        return m_prov;
    }
    bool HasSha256() const { return m_sha256; }

private:
    HCRYPTPROV m_prov = 0;
    bool m_tried = false;
    bool m_sha256 = false;
};

ThreadProvider& CurrentProvider()
{
    thread_local ThreadProvider provider;
    return provider;
}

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
        m_thread = std::thread([this] {
            std::exception_ptr failure;
            RunWorkerBody(L"read", [this] { Run(); }, failure);
            if (failure) {
                std::lock_guard<std::mutex> lock(m_mu);
                m_fault = failure;
                m_failed = true;
                m_cv.notify_all();
            }
        });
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
        if (m_fault) std::rethrow_exception(m_fault);  // a fault on the reading thread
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
    std::exception_ptr m_fault;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::thread m_thread;
};


std::wstring HexOf(HCRYPTHASH hash, DWORD bytes)
{
    BYTE digest[32];
    DWORD len = sizeof(digest);
    if (!CryptGetHashParam(hash, HP_HASHVAL, digest, &len, 0) || len != bytes) return {};
    std::wstring hex;
    hex.reserve(bytes * 2);
    for (DWORD i = 0; i < len; ++i) hex += Format(L"%02x", digest[i]);
    return hex;
}

}  // namespace

HANDLE OpenFileForDigest(const std::wstring& path, bool redirectionOff, DWORD& error)
{
    std::unique_ptr<Wow64RedirectionOff> off;
    if (redirectionOff) off = std::make_unique<Wow64RedirectionOff>();
    const HANDLE file = CreateFileW(LongPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                    nullptr);
    error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    return file;
}

FileDigests GetFileDigests(const std::wstring& path, unsigned kinds, const std::atomic<bool>* cancel,
                           bool redirectionOff)
{
    // The provider first: acquiring it loads a library, which must not meet
    // the redirection turned off.
    CurrentProvider().Get();
    FileDigests out;
    UniqueFile file(OpenFileForDigest(path, redirectionOff, out.error));
    if (!file) return out;
    return GetFileDigests(file.get(), kinds, cancel);
}

FileDigests GetFileDigests(HANDLE file, unsigned kinds, const std::atomic<bool>* cancel)
{
    FileDigests out;
    ThreadProvider& provider = CurrentProvider();
    const HCRYPTPROV prov = provider.Get();
    SetLastError(NO_ERROR);
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        out.error = GetLastError();
        return out;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        out.error = GetLastError();
        return out;
    }
    out.size = uint64_t(size.QuadPart);
    HashHandle md5, sha256, sha1;
    if ((kinds & kDigestMD5) && (!prov || !CryptCreateHash(prov, CALG_MD5, 0, 0, &md5.hash))) {
        out.error = prov ? GetLastError() : NTE_PROV_TYPE_NOT_DEF;
        return out;
    }
    if ((kinds & kDigestSHA256) && prov && provider.HasSha256() && !CryptCreateHash(prov, kAlgSha256, 0, 0, &sha256.hash))
        sha256.hash = 0;  // no SHA-256 here: the other digest still counts
    // The SHA-1 rides along with the SHA-256: the system's older catalogs
    // list files by it, and it costs no read of its own.
    if ((kinds & kDigestSHA256) && prov && !CryptCreateHash(prov, CALG_SHA1, 0, 0, &sha1.hash)) sha1.hash = 0;
    // Sequential reads: a read error (a failing disk, a range another
    // process has locked, a file cut short meanwhile) is an answer of
    // ReadFile, never a fault in a system library working on a mapped view;
    // there are no digests then. A large file is read ahead on a thread of
    // its own while this one hashes the block before, so reading and
    // hashing overlap.
    const uint64_t total = out.size;
    DWORD failure = 0;
    auto hashAll = [&](auto&& next) {
        for (uint64_t left = total; left > 0;) {
            if (cancel && cancel->load()) {
                failure = ERROR_CANCELLED;
                return false;
            }
            const BYTE* data = nullptr;
            DWORD got = 0;
            if (!next(data, got)) {
                failure = GetLastError() ? GetLastError() : ERROR_READ_FAULT;
                return false;
            }
            if (got == 0) {
                failure = ERROR_HANDLE_EOF;  // cut short while read
                return false;
            }
            if (left == total) out.head.assign(reinterpret_cast<const char*>(data), std::min<DWORD>(got, kHeadBytes));
            if ((md5.hash && !CryptHashData(md5.hash, data, got, 0)) ||
                (sha256.hash && !CryptHashData(sha256.hash, data, got, 0)) ||
                (sha1.hash && !CryptHashData(sha1.hash, data, got, 0))) {
                failure = GetLastError();
                return false;
            }
            left -= std::min<uint64_t>(left, got);
        }
        return true;
    };
    auto sequential = [&] {
        thread_local std::vector<BYTE> buffer(kReadBytes);
        uint64_t left = total;
        return hashAll([&](const BYTE*& data, DWORD& got) {
            const DWORD want = DWORD(std::min<uint64_t>(buffer.size(), left));
            if (!ReadFile(file, buffer.data(), want, &got, nullptr)) return false;
            left -= got;
            data = buffer.data();
            return true;
        });
    };
    std::unique_ptr<ReadAhead> ahead;
    if (total > 2 * kReadBytes) {
        try {
            ahead = std::make_unique<ReadAhead>(file, total);
        } catch (const std::system_error&) {
            // No thread to be had: read and hash in turn.
        }
    }
    const bool hashed =
        ahead ? hashAll([&](const BYTE*& data, DWORD& got) {
            SetLastError(0);
            return ahead->Next(data, got);
        })
              : sequential();
    ahead.reset();
    if (!hashed) {
        out.error = failure ? failure : ERROR_READ_FAULT;
        out.head.clear();
        return out;
    }
    if (md5.hash) out.md5 = HexOf(md5.hash, 16);
    if (sha256.hash) out.sha256 = HexOf(sha256.hash, 32);
    if (sha1.hash) out.sha1 = HexOf(sha1.hash, 20);
    return out;
}

std::wstring GetFileMD5(const std::wstring& path) { return GetFileDigests(path, kDigestMD5).md5; }

namespace {

// Digests of this run, by the file's identity (its volume's serial number
// and its file ID), each with the size, last-write and change times the
// file had when it was read. The owner of a file sets its size and
// last-write time at will, and a path may name another file a moment later;
// the change time is the system's own, and the identity is the file's.
struct SharedDigest {
    uint64_t size = 0;
    uint64_t written = 0;
    uint64_t changed = 0;
    std::wstring md5, sha256, sha1;
    std::string head;
};
std::mutex g_digestsLock;
std::unordered_map<std::wstring, SharedDigest> g_digests;
std::atomic<unsigned> g_digestsComputed{0};
// Which run the cache belongs to: a digest a reader of an earlier run
// finishes after ForgetFileDigests is never kept for the next run.
unsigned g_digestsRun = 0;

// What the handle's file is and how it stands now: its identity as a key,
// its size, last-write and change times. False when the system gives no
// identity or no change time for it (then nothing is shared).
struct FileState {
    std::wstring key;
    uint64_t size = 0, written = 0, changed = 0;
    bool operator==(const FileState& o) const
    {
        return key == o.key && size == o.size && written == o.written && changed == o.changed;
    }
};

bool StateOf(HANDLE file, FileState& state)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    const uint64_t index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (index == 0 || !nt::Nt().queryInformation) return false;  // a file system that names no file ID
    nt::NtBasicInfo basic{};
    nt::NtIoStatus io{};
    if (!nt::Succeeded(nt::Nt().queryInformation(file, &io, &basic, sizeof(basic), nt::kBasicInformation))) return false;
    if (basic.changeTime.QuadPart == 0) return false;  // none kept here
    state.key = Format(L"%08lx:%016llx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                       static_cast<unsigned long long>(index));
    state.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    state.written = (uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    state.changed = uint64_t(basic.changeTime.QuadPart);
    return true;
}

// The kinds an entry still lacks of those asked for.
unsigned Missing(const SharedDigest& d, unsigned kinds)
{
    unsigned missing = 0;
    if ((kinds & kDigestMD5) && d.md5.empty()) missing |= kDigestMD5;
    if ((kinds & kDigestSHA256) && d.sha256.empty()) missing |= kDigestSHA256;
    return missing;
}

// The shared digests of the file held open as `file`, read through that
// handle when the run lacks some of them, so the digests are always those
// of the file the caller goes on with.
FileDigests Shared(HANDLE file, unsigned kinds, const std::atomic<bool>* cancel)
{
    FileState state;
    if (!StateOf(file, state)) {
        ++g_digestsComputed;
        return GetFileDigests(file, kinds, cancel);
    }
    SharedDigest known;
    unsigned run = 0;
    {
        std::lock_guard<std::mutex> lock(g_digestsLock);
        run = g_digestsRun;
        auto it = g_digests.find(state.key);
        if (it != g_digests.end() && it->second.size == state.size && it->second.written == state.written &&
            it->second.changed == state.changed)
            known = it->second;
    }
    known.size = state.size;
    known.written = state.written;
    known.changed = state.changed;
    unsigned missing = Missing(known, kinds);
    FileDigests out;
    out.size = state.size;
    if (missing) {
        FileDigests fresh = GetFileDigests(file, missing, cancel);
        ++g_digestsComputed;
        if (fresh.error) return fresh;
        if (!fresh.md5.empty()) known.md5 = fresh.md5;
        known.head = fresh.head;
        if (!fresh.sha256.empty()) known.sha256 = fresh.sha256;
        if (!fresh.sha1.empty()) known.sha1 = fresh.sha1;
        out.size = fresh.size;
        // Kept only when the file did not change while it was read; an
        // unreadable file is tried again by the next reader.
        FileState after;
        if (StateOf(file, after) && after == state && fresh.size == state.size) {
            std::lock_guard<std::mutex> lock(g_digestsLock);
            if (run == g_digestsRun) g_digests[state.key] = known;
        }
    }
    out.head = known.head;
    if (kinds & kDigestMD5) out.md5 = known.md5;
    if (kinds & kDigestSHA256) {
        out.sha256 = known.sha256;
        out.sha1 = known.sha1;
    }
    return out;
}

}  // namespace

bool IsWow64RedirectedPath(const std::wstring& fullPath)
{
    static const std::wstring system = IncludeTrailingBackslash(SystemFolder());
    static const std::wstring windows = IncludeTrailingBackslash(ExtractFilePath(ExcludeTrailingBackslash(system)));
    if (fullPath.size() > system.size() && SameText(fullPath.substr(0, system.size()), system)) return true;
    return SameText(fullPath, windows + L"regedit.exe");
}

FileDigests SharedFileDigests(const std::wstring& path, unsigned kinds, const std::atomic<bool>* cancel,
                              bool redirectionOff)
{
    // The provider first: acquiring it loads a library, which must not meet
    // the redirection turned off.
    CurrentProvider().Get();
    FileDigests out;
    UniqueFile file(OpenFileForDigest(path, redirectionOff, out.error));
    if (!file) return out;
    return Shared(file.get(), kinds, cancel);
}

FileDigests SharedFileDigests(const std::wstring&, HANDLE file, unsigned kinds, const std::atomic<bool>* cancel, bool)
{
    return Shared(file, kinds, cancel);
}

void DigestFilesAhead(const std::vector<std::wstring>& paths, unsigned kinds, unsigned threads)
{
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < paths.size(); i = next++) SharedFileDigests(paths[i], kinds);
    };
    // Each helper runs in a fault scope of its own; a hardware fault there
    // is raised here once every helper is joined.
    std::vector<std::thread> helpers;
    std::vector<std::exception_ptr> failures(threads);
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([&work, &failures, t] { RunWorkerBody(L"digest", work, failures[t]); });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones there do the rest
        }
    }
    {
        struct Join {
            std::vector<std::thread>& threads;
            ~Join()
            {
                for (auto& h : threads) h.join();
            }
        } join{helpers};
        work();
    }
    for (const auto& f : failures)
        if (f) std::rethrow_exception(f);
}

void ForgetFileDigests()
{
    std::lock_guard<std::mutex> lock(g_digestsLock);
    g_digests.clear();
    ++g_digestsRun;
}

unsigned FileDigestsComputed() { return g_digestsComputed.load(); }

}  // namespace pelmo
