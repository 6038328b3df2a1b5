#include "zip/ZipWriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "platform/CrashReporter.h"
#include "platform/Handles.h"
#include "platform/Text.h"
#include "tests/helper/fakes/TempDir.h"

namespace pelmo::zip {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// Text with long-range repeats and a pseudo-random binary part, so that
// chunk boundaries and the primed dictionary matter.
std::string Corpus(size_t size, uint32_t seed)
{
    std::string out;
    out.reserve(size);
    uint32_t x = seed;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        if ((x >> 28) < 10)
            out += "2026-12-10 10:51:30.123  >>|CopyFile(C:\\Program Files\\Pelmo\\Molvane\\" +
                   std::to_string(x % 997) + ".log) succ|<<\r\n";
        else
            for (int i = 0; i < 64; ++i) out.push_back(char((x = x * 1664525u + 1013904223u) >> 24));
    }
    out.resize(size);
    return out;
}

// Sets the last-access time of every file below root to one fixed time.
// Each entry carries its file's access time, which reading the file moves
// on: archives packed one after the other from the same files are compared
// byte for byte only with the access times set alike before each.
void PinAccessTimes(const std::wstring& root)
{
    const FILETIME pinned{0x92810000u, 0x01DC7AB1u};  // 2026-01-01 00:00 UTC
    WIN32_FIND_DATAW data{};
    UniqueFind find(FindFirstFileW((root + L"*").c_str(), &data));
    if (!find) return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            PinAccessTimes(root + name + L"\\");
            continue;
        }
        UniqueFile f(CreateFileW((root + name).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(f && SetFileTime(f.get(), nullptr, &pinned, nullptr)) << ToUtf8(root + name);
    } while (FindNextFileW(find.get(), &data));
}

std::string Pack(const std::wstring& root, const std::wstring& archive, WriterOptions options, int* count = nullptr)
{
    PinAccessTimes(root);
    ZipWriter w(archive, options);
    int n = w.AddFolder(root);
    w.Finish();
    if (count) *count = n;
    return ReadBytes(archive);
}

uint16_t U16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

std::string InflateRaw(const std::string& data)
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out(64u << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    int rc = inflate(&z, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// Appends four bytes to prefix so that the whole has the CRC-32 target: a
// file of the same size and CRC as another, with other bytes.
std::string WithCrc(std::string prefix, uint32_t target)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t top[256];
    for (uint32_t i = 0; i < 256; ++i) top[table[i] >> 24] = i;
    uint32_t want = target ^ 0xFFFFFFFFu, r = want;
    uint32_t index[4];
    for (int k = 3; k >= 0; --k) {
        index[k] = top[r >> 24];
        r = (r ^ table[index[k]]) << 8;
    }
    r = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(prefix.data()), uInt(prefix.size()))) ^ 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) {
        const uint8_t b = uint8_t((r ^ index[k]) & 0xFF);
        prefix.push_back(char(b));
        r = (r >> 8) ^ table[(r ^ b) & 0xFF];
    }
    return prefix;
}

uint32_t Crc(const std::string& s)
{
    return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

// Identical files are deflated once; the archive is byte for byte the one
// made without the shortcut, and a file of the same size and CRC-32 but other
// bytes is never taken for a copy.
TEST(ZipWriter, IdenticalFilesAreDeflatedOnceAndTheArchiveIsUnchanged)
{
    TempDir dir;
    std::wstring root = dir.Path() + L"root\\";
    const std::string big = Corpus(3u << 20, 11), small = Corpus(6000, 12);
    std::string forged = WithCrc(Corpus(big.size() - 4, 13), Crc(big));
    ASSERT_EQ(forged.size(), big.size());
    ASSERT_EQ(Crc(forged), Crc(big));
    ASSERT_NE(forged, big);
    WriteBytes(root + L"AppPath\\big.bin", big);
    WriteBytes(root + L"AppPath\\small.log", small);
    WriteBytes(root + L"AppPath\\tiny.txt", "tiny");
    WriteBytes(root + L"MLV9AppPath\\big.bin", big);
    WriteBytes(root + L"MLV9AppPath\\small.log", small);
    WriteBytes(root + L"MLV9AppPath\\tiny.txt", "tiny");
    WriteBytes(root + L"Same size\\forged.bin", forged);
    WriteBytes(root + L"Same size\\other.log", Corpus(6000, 14));
    WriteBytes(root + L"Same size\\x-big.bin", big);  // a third copy, after the forged one
    for (unsigned threads : {1u, 3u}) {
        WriterOptions fresh{threads, 64 * 1024};
        fresh.reuseDuplicates = false;
        WriterOptions reuse{threads, 64 * 1024};
        const std::string a = Pack(root, dir.Path() + L"fresh.zip", fresh);
        PinAccessTimes(root);
        ZipWriter w(dir.Path() + L"reuse.zip", reuse);
        EXPECT_EQ(w.AddFolder(root), 9);
        w.Finish();
        EXPECT_EQ(w.Reused(), 3) << threads;  // big.bin twice and small.log; not the forged file, not tiny.txt
        EXPECT_TRUE(a == ReadBytes(dir.Path() + L"reuse.zip")) << threads;
    }
}

TEST(ZipWriter, SameBytesWhateverTheThreadCount)
{
    TempDir dir;
    std::wstring root = dir.Path() + L"root\\";
    WriteBytes(root + L"big.bin", Corpus(3u << 20, 7));
    WriteBytes(root + L"a.txt", Corpus(1000, 1));
    WriteBytes(root + L"empty.txt", "");
    for (int i = 0; i < 30; ++i) WriteBytes(root + L"sub\\f" + std::to_wstring(i) + L".log", Corpus(5000 + i * 300, i));
    WriterOptions one{1, 64 * 1024};
    WriterOptions four{4, 64 * 1024};
    WriterOptions tight{3, 64 * 1024, 256 * 1024};
    int n1 = 0, n4 = 0, n3 = 0;
    std::string a = Pack(root, dir.Path() + L"one.zip", one, &n1);
    std::string b = Pack(root, dir.Path() + L"four.zip", four, &n4);
    std::string c = Pack(root, dir.Path() + L"tight.zip", tight, &n3);
    EXPECT_EQ(n1, 33);
    EXPECT_EQ(n4, 33);
    EXPECT_EQ(n3, 33);
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == c);
}

TEST(ZipWriter, ChunkedStreamInflatesToTheOriginal)
{
    TempDir dir;
    std::wstring root = dir.Path() + L"root\\";
    const std::string data = Corpus((5u << 20) + 12345, 3);
    WriteBytes(root + L"one.bin", data);
    std::string zip = Pack(root, dir.Path() + L"a.zip", WriterOptions{2, 40 * 1024});
    ASSERT_GT(zip.size(), 30u);
    ASSERT_EQ(zip.substr(0, 4), "PK\x03\x04");
    EXPECT_EQ(U16(zip, 4), 20);     // version needed
    EXPECT_EQ(U16(zip, 6), 0x0002); // maximum compression
    EXPECT_EQ(U16(zip, 8), 8);      // deflate
    const size_t start = 30 + U16(zip, 26) + U16(zip, 28);
    uint32_t crc = 0, csize = 0, usize = 0;
    std::memcpy(&crc, zip.data() + 14, 4);
    std::memcpy(&csize, zip.data() + 18, 4);
    std::memcpy(&usize, zip.data() + 22, 4);
    EXPECT_EQ(usize, data.size());
    EXPECT_EQ(crc, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
    EXPECT_TRUE(InflateRaw(zip.substr(start, csize)) == data);
}

TEST(ZipWriter, NoArchiveIsLeftWhenPackingDoesNotFinish)
{
    TempDir dir;
    std::wstring root = dir.Path() + L"root\\";
    WriteBytes(root + L"x.txt", Corpus(200000, 5));
    std::wstring archive = dir.Path() + L"out.zip";
    {
        ZipWriter w(archive);
        w.AddFolder(root);
    }
    EXPECT_FALSE(FileExists(archive));
    EXPECT_FALSE(FileExists(archive + L".part"));
    EXPECT_THROW(ZipWriter(dir.Path() + L"missing\\out.zip"), Error);
    EXPECT_FALSE(FileExists(dir.Path() + L"missing\\out.zip"));
}

// What another process of the user does to put its own file in the
// archive's place: open it to write, rename it away, delete it, or move a
// file of its own over its name. Each must be refused while the writer, and
// then its caller, holds the archive.
void ExpectNoSwap(const std::wstring& path, const std::wstring& planted)
{
    SCOPED_TRACE(ToUtf8(path));
    UniqueFile write(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(write) << "opened for writing";
    EXPECT_FALSE(MoveFileExW(path.c_str(), (path + L".away").c_str(), 0)) << "renamed";
    EXPECT_FALSE(DeleteFileW(path.c_str())) << "deleted";
    EXPECT_FALSE(MoveFileExW(planted.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) << "replaced";
    EXPECT_TRUE(FileExists(planted));
}

TEST(ZipWriter, TheArchiveIsHeldFromItsWritingThroughItsCheckToItsCaller)
{
    TempDir dir;
    const std::wstring root = dir.Path() + L"root\\";
    WriteBytes(root + L"x.txt", Corpus(300000, 9));
    const std::wstring archive = dir.Path() + L"out.zip";
    const std::wstring planted = dir.Path() + L"planted.zip";
    WriteBytes(planted, "PK\x05\x06 not this run's");
    WriterOptions options;
    options.holdArchive = true;
    bool checked = false;
    options.beforeCheck = [&](HANDLE) {
        ExpectNoSwap(archive + L".part", planted);
        checked = true;
    };
    ZipWriter w(archive, options);
    ASSERT_EQ(w.AddFolder(root), 1);
    w.Finish();
    EXPECT_TRUE(checked);
    UniqueFile held = w.TakeArchive();
    ASSERT_TRUE(held);
    EXPECT_FALSE(w.TakeArchive()) << "handed on once only";
    EXPECT_FALSE(FileExists(archive + L".part"));
    ExpectNoSwap(archive, planted);
    // Read through the handle it is the archive that was checked, at its name.
    const std::string bytes = ReadBytes(held.get());
    EXPECT_TRUE(CheckOpenArchive(held.get()).ok);
    held.reset();
    EXPECT_EQ(ReadBytes(archive), bytes);
    EXPECT_TRUE(CheckArchive(archive).ok);
}

TEST(ZipWriter, SkipsItsOwnArchiveAndUnreadableFiles)
{
    TempDir dir;
    std::wstring root = dir.Path();
    WriteBytes(root + L"keep.txt", "keep");
    WriteBytes(root + L"locked.txt", "locked");
    WriteBytes(root + L"old.zip", "old archive at the same path");
    UniqueFile lock(CreateFileW((root + L"locked.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(lock);
    int count = 0;
    std::string zip = Pack(root, root + L"old.zip", WriterOptions{}, &count);
    EXPECT_EQ(count, 1);
    EXPECT_NE(zip.find("keep.txt"), std::string::npos);
    EXPECT_EQ(zip.find("locked.txt"), std::string::npos);
    EXPECT_EQ(zip.find("old.zip"), std::string::npos);
}

// A folder link inside the folder being packed is passed over and listed,
// never walked: nothing behind it is packed, and a link back up makes no
// loop. The links are the host's where it made them (Wine cannot make one),
// else the platform's own.
TEST(ZipWriter, LinkedFoldersAreNotWalked)
{
    TempDir dir;
    std::wstring root = test::HostLinkFixture(L"zip");
    if (!root.empty()) {
        // zip\root\a.txt, zip\root\sub\b.txt, zip\root\planted -> zip\outside,
        // zip\root\sub\loop -> zip\root, zip\outside\secret.txt
        root += L"root\\";
    } else {
        const std::wstring outside = dir.Path() + L"outside\\";
        WriteBytes(outside + L"secret.txt", "outside the gather folder");
        root = dir.Path() + L"root\\";
        WriteBytes(root + L"a.txt", "a");
        WriteBytes(root + L"sub\\b.txt", "b");
        if (!test::MakeDirectoryLink(root + L"planted", ExcludeTrailingBackslash(outside)) ||
            !test::MakeDirectoryLink(root + L"sub\\loop", ExcludeTrailingBackslash(root)))
            GTEST_SKIP() << "this platform cannot make directory links and the host made none (PELMO_LINK_FIXTURE)";
    }
    ASSERT_TRUE(IsReparsePoint(root + L"planted"));
    const std::wstring archive = dir.Path() + L"l.zip";
    ZipWriter w(archive, WriterOptions{});
    EXPECT_EQ(w.AddFolder(root), 2);
    w.Finish();
    const std::string zip = ReadBytes(archive);
    EXPECT_NE(zip.find("a.txt"), std::string::npos);
    EXPECT_NE(zip.find("sub/b.txt"), std::string::npos);
    EXPECT_EQ(zip.find("secret.txt"), std::string::npos);
    EXPECT_EQ(zip.find("planted"), std::string::npos);
    EXPECT_EQ(zip.find("loop"), std::string::npos);
    std::vector<std::wstring> passed;
    for (const SkippedFile& p : w.PassedOver()) {
        EXPECT_EQ(p.kind, SkippedFile::Kind::Link) << ToUtf8(p.path);
        passed.push_back(ExtractFileName(ExcludeTrailingBackslash(p.path)));
    }
    std::sort(passed.begin(), passed.end());
    EXPECT_EQ(passed, (std::vector<std::wstring>{L"loop", L"planted"}));
    EXPECT_TRUE(w.Skipped().empty());
}

// The extra fields of one header: id and data.
std::map<uint16_t, std::string> ExtraFields(const std::string& extra)
{
    std::map<uint16_t, std::string> out;
    for (size_t x = 0; x + 4 <= extra.size();) {
        const uint16_t id = U16(extra, x), len = U16(extra, x + 2);
        out[id] = extra.substr(x + 4, len);
        x += 4 + len;
    }
    return out;
}

uint32_t U32(const std::string& b, size_t at) { return uint32_t(U16(b, at)) | uint32_t(U16(b, at + 2)) << 16; }
uint64_t U64(const std::string& b, size_t at) { return uint64_t(U32(b, at)) | uint64_t(U32(b, at + 4)) << 32; }

FILETIME Utc(WORD year, WORD month, WORD day, WORD hour)
{
    SYSTEMTIME t{year, month, 0, day, hour, 0, 0, 0};
    FILETIME f{};
    EXPECT_TRUE(SystemTimeToFileTime(&t, &f));
    return f;
}

uint64_t Value(const FILETIME& f) { return uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime; }

// Both headers of every entry carry the NTFS field with the file's exact UTC
// times; an entry whose name is stored as OEM text and is not plain ASCII
// carries the Unicode Path field too, while its stored name and flags stay.
TEST(ZipWriter, EntriesCarryTheirExactTimesAndTheirUnicodeName)
{
    struct Case {
        std::wstring name;
        bool utf8Flag;      // stored in UTF-8 (does not fit the OEM code page)
        bool unicodePath;   // carries the Unicode Path field
    };
    // The test prefix's OEM code page is 437: it holds e-acute, not Japanese.
    const Case cases[] = {
        {L"plain.txt", false, false},
        {L"caf\u00e9.log", false, true},
        {L"\u65e5\u672c.log", true, false},
    };
    const FILETIME written = Utc(2026, 7, 15, 10), accessed = Utc(2026, 8, 1, 9), created = Utc(2025, 1, 2, 3);
    TempDir dir;
    const std::wstring root = dir.Path() + L"in\\";
    // The times as the file system keeps them (a Linux file system under
    // Wine keeps its own creation time).
    std::map<std::wstring, uint64_t> createdKept;
    for (const auto& c : cases) {
        FILETIME kept[3] = {};
        WriteBytes(root + c.name, "text of " + ToUtf8(c.name));
        UniqueFile f(CreateFileW((root + c.name).c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(f);
        ASSERT_TRUE(SetFileTime(f.get(), &created, &accessed, &written));
        ASSERT_TRUE(GetFileTime(f.get(), &kept[0], &kept[1], &kept[2]));
        EXPECT_EQ(Value(kept[2]), Value(written));
        EXPECT_EQ(Value(kept[1]), Value(accessed));
        createdKept[c.name] = Value(kept[0]);
    }
    {
        ZipWriter w(dir.Path() + L"out.zip");
        EXPECT_EQ(w.AddFolder(root), 3);
        w.Finish();
    }
    const std::string zip = ReadBytes(dir.Path() + L"out.zip");
    WORD date = 0, time = 0;
    ASSERT_TRUE(LocalDosDateTime(written, date, time));
    int seen = 0;
    for (size_t cd = zip.find("PK\1\2"); cd != std::string::npos; cd = zip.find("PK\1\2", cd + 1)) {
        const size_t nameLen = U16(zip, cd + 28), extraLen = U16(zip, cd + 30);
        const std::string stored = zip.substr(cd + 46, nameLen);
        const size_t local = U32(zip, cd + 42);
        const size_t localNameLen = U16(zip, local + 26), localExtraLen = U16(zip, local + 28);
        const auto* c = [&]() -> const Case* {
            for (const auto& k : cases)
                if (FromCodePage(stored, k.utf8Flag ? CP_UTF8 : CP_OEMCP) == k.name) return &k;
            return nullptr;
        }();
        ASSERT_NE(c, nullptr) << stored;
        SCOPED_TRACE(ToUtf8(c->name));
        ++seen;
        EXPECT_EQ((U16(zip, cd + 8) & 0x0800) != 0, c->utf8Flag);
        EXPECT_EQ(U16(zip, cd + 8), U16(zip, local + 6));
        EXPECT_EQ(U16(zip, cd + 12), time);
        EXPECT_EQ(U16(zip, cd + 14), date);
        EXPECT_EQ(U16(zip, local + 10), time);
        EXPECT_EQ(U16(zip, local + 12), date);
        for (const std::string& extra :
             {zip.substr(cd + 46 + nameLen, extraLen), zip.substr(local + 30 + localNameLen, localExtraLen)}) {
            const auto fields = ExtraFields(extra);
            ASSERT_EQ(fields.count(0x000A), 1u);
            const std::string& ntfs = fields.at(0x000A);
            ASSERT_EQ(ntfs.size(), 32u);
            EXPECT_EQ(U32(ntfs, 0), 0u);
            EXPECT_EQ(U16(ntfs, 4), 1u);
            EXPECT_EQ(U16(ntfs, 6), 24u);
            EXPECT_EQ(U64(ntfs, 8), Value(written));
            EXPECT_EQ(U64(ntfs, 16), Value(accessed));
            EXPECT_EQ(U64(ntfs, 24), createdKept[c->name]);
            EXPECT_EQ(fields.count(0x7075), c->unicodePath ? 1u : 0u);
            if (c->unicodePath) {
                const std::string& up = fields.at(0x7075);
                ASSERT_GE(up.size(), 5u);
                EXPECT_EQ(up[0], 1);
                EXPECT_EQ(U32(up, 1), Crc(stored));
                EXPECT_EQ(up.substr(5), ToUtf8(c->name));
            }
        }
    }
    EXPECT_EQ(seen, 3);
}

TEST(ZipWriter, Zip64SizesFromTheBoundOrTheFloor)
{
    struct Case {
        uint64_t size;
        bool zip64;
    };
    constexpr Case kCases[] = {
        {0, false},          {1u << 20, false},           {0xEFFFFFFFull, false},
        {0xF0000000ull, true}, {0xFFFFFFFFull, true}, {1ull << 32, true},
    };
    for (const auto& c : kCases) EXPECT_EQ(NeedsZip64Sizes(c.size), c.zip64) << c.size;
    // Incompressible input costs deflate 325 bytes per MiB in the writer's
    // chunks: the bound allows at least that.
    for (uint64_t mib : {1ull, 16ull, 4095ull}) EXPECT_GE(DeflateBound(mib << 20), (mib << 20) + 325 * mib) << mib;
    // And the real worst case stays within it.
    TempDir dir;
    std::string noise(4u << 20, '\0');
    uint32_t x = 99;
    for (auto& ch : noise) ch = char((x = x * 1664525u + 1013904223u) >> 24);
    WriteBytes(dir.Path() + L"in\\noise.bin", noise);
    const std::string zip = Pack(dir.Path() + L"in\\", dir.Path() + L"out.zip", WriterOptions{});
    EXPECT_LE(U32(zip, 18), DeflateBound(noise.size()));
    EXPECT_GT(U32(zip, 18), noise.size());
}

// A worker that cannot start leaves the packing to the threads that did
// (or to the caller's thread): the archive is the same byte for byte.
TEST(ZipWriter, PacksWithTheThreadsThatStarted)
{
    TempDir dir;
    const std::wstring root = dir.Path() + L"in\\";
    WriteBytes(root + L"a.log", Corpus(3u << 20, 5));
    WriteBytes(root + L"b.txt", Corpus(70000, 6));
    WriterOptions plain;
    plain.threads = 4;
    plain.chunkBytes = 256u << 10;
    const std::string expected = Pack(root, dir.Path() + L"plain.zip", plain);
    for (unsigned refusedFrom : {0u, 1u, 3u}) {
        SCOPED_TRACE(refusedFrom);
        WriterOptions options = plain;
        unsigned asked = 0;
        options.beforeWorkerStart = [&](unsigned i) {
            ++asked;
            // What std::thread raises when CreateThread fails.
            if (i >= refusedFrom) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
        int count = 0;
        EXPECT_EQ(Pack(root, dir.Path() + L"fewer.zip", options, &count), expected);
        EXPECT_EQ(count, 2);
        EXPECT_EQ(asked, refusedFrom + 1);
    }
}

int* volatile g_nowhere = nullptr;

// A hardware fault on a deflate worker fails the packing, which leaves no
// archive behind; the process goes on and packs again.
TEST(ZipWriter, AFaultOnADeflateWorkerFailsThePackingOnly)
{
    TempDir dir;
    const std::wstring root = dir.Path() + L"in\\";
    WriteBytes(root + L"a.log", Corpus(1u << 20, 8));
    const std::wstring archive = dir.Path() + L"out.zip";
    {
        WriterOptions options;
        options.threads = 2;
        const DWORD caller = GetCurrentThreadId();
        DWORD faultedOn = 0;
        options.beforeDeflate = [&] {
            faultedOn = GetCurrentThreadId();
            *g_nowhere = 1;
        };
        try {
            ZipWriter w(archive, options);
            w.AddFolder(root);
            w.Finish();
            ADD_FAILURE() << "the packing went on after the fault";
        } catch (const HardwareFault& f) {
            EXPECT_EQ(f.Code(), DWORD(EXCEPTION_ACCESS_VIOLATION));
        }
        EXPECT_NE(faultedOn, 0u);
        EXPECT_NE(faultedOn, caller);
        EXPECT_FALSE(FileExists(archive));
        EXPECT_FALSE(FileExists(archive + L".part"));
    }
    int count = 0;
    Pack(root, archive, WriterOptions{}, &count);
    EXPECT_EQ(count, 1);
}

TEST(ZipWriter, OemCodePageTest)
{
    EXPECT_TRUE(FitsOemCodePage(L"Pelmo_Debug_Info.txt"));
    EXPECT_TRUE(FitsOemCodePage(L"AppPath/Antivirus/versions.dat"));
    EXPECT_FALSE(FitsOemCodePage(L"\u65e5\u672c.log"));
    EXPECT_FALSE(FitsOemCodePage(L"\u0416.txt"));
}

}  // namespace
}  // namespace pelmo::zip

namespace pelmo::zip {
namespace {

// A read that fails part-way (as ReadFile does over a range another process
// has locked) leaves the whole entry out: the archive is byte for byte the
// one made without that file, and the file is listed with its reason.
TEST(ZipWriter, AnEntryWhoseReadFailsIsLeftOutWhole)
{
    struct Case {
        const char* what;
        uint64_t failAt;    // first offset a read of the victim fails at
        unsigned threads;
        size_t chunk;
    };
    const Case cases[] = {
        {"mid-file, many chunks written", 1u << 20, 2, 64u << 10},
        {"mid-file, one thread", 1u << 20, 1, 64u << 10},
        {"first read", 0, 3, 1u << 20},
        {"last chunk", 3u << 20, 2, 256u << 10},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The archive without the victim is packed from the same folder once
        // the victim is gone, so the other entries' times (the creation time
        // too, which a Linux file system under Wine keeps for itself) match.
        const std::wstring full = dir.Path() + L"full\\";
        CreateDirectoryW(full.c_str(), nullptr);
        WriteBytes(full + L"a.txt", Corpus(70000, 1));
        WriteBytes(full + L"z.txt", Corpus(50000, 3));
        const std::string victim = Corpus((3u << 20) + 12345, 2);
        WriteBytes(full + L"m.bin", victim);
        WriterOptions options;
        options.threads = c.threads;
        options.chunkBytes = c.chunk;
        const uint64_t victimSize = victim.size();
        options.read = [&](HANDLE h, void* buf, DWORD want, DWORD* got) -> BOOL {
            LARGE_INTEGER size{}, pos{}, zero{};
            GetFileSizeEx(h, &size);
            SetFilePointerEx(h, zero, &pos, FILE_CURRENT);
            if (uint64_t(size.QuadPart) == victimSize && uint64_t(pos.QuadPart) + want > c.failAt) {
                // Whatever lies before the locked range is read first.
                DWORD before = DWORD(c.failAt > uint64_t(pos.QuadPart) ? c.failAt - uint64_t(pos.QuadPart) : 0);
                if (before) return ReadFile(h, buf, before, got, nullptr);
                *got = 0;
                SetLastError(ERROR_LOCK_VIOLATION);
                return FALSE;
            }
            return ReadFile(h, buf, want, got, nullptr);
        };
        int count = 0;
        std::string made;
        std::vector<SkippedFile> skipped;
        {
            PinAccessTimes(full);
            ZipWriter w(dir.Path() + L"full.zip", options);
            count = w.AddFolder(full);
            w.Finish();
            skipped = w.Skipped();
            made = ReadBytes(dir.Path() + L"full.zip");
        }
        WriterOptions plain;
        plain.threads = c.threads;
        plain.chunkBytes = c.chunk;
        ASSERT_TRUE(DeleteFileW((full + L"m.bin").c_str()));
        const std::string expected = Pack(full, dir.Path() + L"without.zip", plain);
        EXPECT_EQ(count, 2) << c.what;
        EXPECT_TRUE(made == expected) << c.what << ": " << made.size() << " vs " << expected.size();
        ASSERT_EQ(skipped.size(), 1u) << c.what;
        EXPECT_EQ(skipped[0].path, full + L"m.bin");
        EXPECT_EQ(skipped[0].reason,
                  Format(L"read error at offset %llu (error 33)", static_cast<unsigned long long>(c.failAt)))
            << c.what;
    }
}

// A file nobody may open is left out and named.
TEST(ZipWriter, AFileThatCannotBeOpenedIsListed)
{
    TempDir dir;
    const std::wstring root = dir.Path() + L"root\\";
    CreateDirectoryW(root.c_str(), nullptr);
    WriteBytes(root + L"free.txt", "free");
    WriteBytes(root + L"held.txt", "held");
    UniqueFile held(CreateFileW((root + L"held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    ZipWriter w(dir.Path() + L"a.zip");
    EXPECT_EQ(w.AddFolder(root), 1);
    w.Finish();
    ASSERT_EQ(w.Skipped().size(), 1u);
    EXPECT_EQ(w.Skipped()[0].path, root + L"held.txt");
    EXPECT_EQ(w.Skipped()[0].reason, L"cannot be opened (error 32)");
}

// A file with a second name is checked through the handle it is read from
// and left out: its bytes may be a file the user could not read.
TEST(ZipWriter, AHardLinkIsLeftOut)
{
    TempDir dir;
    const std::wstring root = dir.Path() + L"root\\";
    CreateDirectoryW(root.c_str(), nullptr);
    WriteBytes(root + L"free.txt", "free");
    WriteBytes(dir.Path() + L"secret.txt", "secret");
    ASSERT_TRUE(CreateHardLinkW((root + L"linked.log").c_str(), (dir.Path() + L"secret.txt").c_str(), nullptr));
    ZipWriter w(dir.Path() + L"a.zip");
    EXPECT_EQ(w.AddFolder(root), 1);
    w.Finish();
    ASSERT_EQ(w.Skipped().size(), 1u);
    EXPECT_EQ(w.Skipped()[0].path, root + L"linked.log");
    EXPECT_EQ(w.Skipped()[0].kind, SkippedFile::Kind::HardLink);
    EXPECT_EQ(w.Skipped()[0].reason, L"2 names");
}

}  // namespace
}  // namespace pelmo::zip
