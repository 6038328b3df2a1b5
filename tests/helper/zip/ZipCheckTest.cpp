#include "zip/ZipCheck.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/Handles.h"
#include "tests/helper/fakes/TempDir.h"
#include "zip/ZipWriter.h"

namespace pelmo::zip {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

std::string Noise(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    for (auto& c : out) c = char((seed = seed * 1664525u + 1013904223u) >> 24);
    return out;
}

// A folder of a few files: text, an empty file, and noise across chunks.
void Fill(const std::wstring& root)
{
    WriteBytes(root + L"a.txt", std::string(5000, 'a') + "end");
    WriteBytes(root + L"empty.log", "");
    WriteBytes(root + L"sub\\noise.bin", Noise(3u << 20, 7));
    WriteBytes(root + L"z.ini", "[s]\r\nk=v\r\n");
}

// Offset of the central record of the entry with this name.
size_t CentralRecordOf(const std::string& zip, const std::string& name)
{
    for (size_t at = zip.find("PK\1\2"); at != std::string::npos; at = zip.find("PK\1\2", at + 1))
        if (zip.compare(at + 46, name.size(), name) == 0) return at;
    return std::string::npos;
}

// Offset of the local header of the entry with this name.
size_t LocalHeaderOf(const std::string& zip, const std::string& name)
{
    for (size_t at = zip.find("PK\3\4"); at != std::string::npos; at = zip.find("PK\3\4", at + 1))
        if (zip.compare(at + 30, name.size(), name) == 0) return at;
    return std::string::npos;
}

uint16_t U16(const std::string& z, size_t at) { return uint16_t(uint8_t(z[at]) | uint8_t(z[at + 1]) << 8); }

// Offset of the data of the entry with this name, past its local header's
// name and extra fields.
size_t DataOf(const std::string& zip, const std::string& name)
{
    const size_t at = LocalHeaderOf(zip, name);
    return at + 30 + U16(zip, at + 26) + U16(zip, at + 28);
}

// Changes the side file through the writer's own handle: nobody else can
// open it while the writer holds it.
void Rewrite(HANDLE side, const std::function<void(std::string&)>& change)
{
    std::string bytes = ReadBytes(side);
    change(bytes);
    WriteBytes(side, bytes);
}

TEST(ZipCheck, ArchivesOfTheWriterReadBackWhole)
{
    TempDir dir;
    Fill(dir.Path() + L"in\\");
    const std::wstring archive = dir.Path() + L"out.zip";
    WriterOptions options;
    options.chunkBytes = 256u << 10;
    ZipWriter w(archive, options);
    EXPECT_EQ(w.AddFolder(dir.Path() + L"in\\"), 4);
    w.Finish();
    CheckResult r = CheckArchive(archive);
    EXPECT_TRUE(r.ok) << ToUtf8(r.entry) << ": " << ToUtf8(r.reason);
    EXPECT_EQ(r.entries, 4u);
}

TEST(ZipCheck, ADamagedArchiveIsNeverMovedIntoPlace)
{
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
        std::wstring entry;  // the entry to blame, empty when none is
    };
    // The noise file is stored nearly as is, so a flipped byte in its middle
    // changes the output without breaking the deflate structure.
    const Case cases[] = {
        {"a byte of stored-block data",
         [](std::string& z) { z[DataOf(z, "sub/noise.bin") + 1000000] ^= 0x55; }, L"sub/noise.bin"},
        {"the deflate stream of a text file",
         [](std::string& z) {
             size_t at = DataOf(z, "a.txt");
             for (int i = 0; i < 8; ++i) z[at + i] = char(0xFF);
         },
         L"a.txt"},
        {"a CRC in the central directory",
         [](std::string& z) { z[CentralRecordOf(z, "z.ini") + 16] ^= 0x01; }, L"z.ini"},
        {"an uncompressed size in the central directory",
         [](std::string& z) { z[CentralRecordOf(z, "z.ini") + 24] ^= 0x01; }, L"z.ini"},
        {"a local header's signature", [](std::string& z) { z[LocalHeaderOf(z, "empty.log")] = 'X'; },
         L"empty.log"},
        {"the end of the archive cut off", [](std::string& z) { z.resize(z.size() - 10); }, L""},
        {"the data cut short",
         [](std::string& z) {
             const size_t cd = z.find("PK\1\2");
             z.erase(cd - 100, 100);
         },
         L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Fill(dir.Path() + L"in\\");
        const std::wstring archive = dir.Path() + L"out.zip";
        WriterOptions options;
        options.beforeCheck = [&](HANDLE side) { Rewrite(side, c.damage); };
        ZipWriter w(archive, options);
        w.AddFolder(dir.Path() + L"in\\");
        try {
            w.Finish();
            ADD_FAILURE() << "the damaged archive passed its check";
        } catch (const ArchiveCheckError& e) {
            if (!c.entry.empty()) {
                EXPECT_EQ(e.Entry(), c.entry) << ToUtf8(e.Message());
            }
            EXPECT_NE(e.Message().find(L"Archive check failed"), std::wstring::npos);
        }
        EXPECT_FALSE(FileExists(archive));
        EXPECT_FALSE(FileExists(archive + L".part"));
    }
}

TEST(ZipCheck, EachLocalHeaderFieldIsComparedWithItsCentralRecord)
{
    // A streaming reader trusts the local header alone, so each of its
    // fields must say what the central record says.
    struct Case {
        const char* what;
        size_t offset;  // in the local header
        const char* reason;
    };
    const Case cases[] = {
        {"flags", 6, "flags"},
        {"method", 8, "method"},
        {"CRC", 14, "CRC"},
        {"compressed size", 18, "sizes"},
        {"uncompressed size", 22, "sizes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Fill(dir.Path() + L"in\\");
        const std::wstring archive = dir.Path() + L"out.zip";
        WriterOptions options;
        options.beforeCheck = [&](HANDLE side) {
            Rewrite(side, [&](std::string& z) { z[LocalHeaderOf(z, "z.ini") + c.offset] ^= 0x01; });
        };
        ZipWriter w(archive, options);
        w.AddFolder(dir.Path() + L"in\\");
        try {
            w.Finish();
            ADD_FAILURE() << "the damaged archive passed its check";
        } catch (const ArchiveCheckError& e) {
            EXPECT_EQ(e.Entry(), L"z.ini") << ToUtf8(e.Message());
            EXPECT_NE(e.Message().find(L"local header " + FromUtf8(c.reason)), std::wstring::npos)
                << ToUtf8(e.Message());
        }
        EXPECT_FALSE(FileExists(archive));
    }
}

// A one-entry archive of "hi", stored, written by hand; the local header
// gets ZIP64 sizes (32-bit fields saturated, both sizes in its extra field)
// when zip64 holds them.
std::string StoredArchive(const std::vector<uint64_t>& zip64 = {}, uint32_t localSize = 2)
{
    auto le = [](std::string& b, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
    };
    const uint32_t crc = 0xD8932AAC;  // of "hi"
    std::string extra;
    if (!zip64.empty()) {
        le(extra, 1, 2), le(extra, zip64.size() * 8, 2);
        for (uint64_t v : zip64) le(extra, v, 8);
    }
    const uint32_t saturated = zip64.empty() ? localSize : 0xFFFFFFFFu;
    std::string zip = "PK\3\4";
    for (uint32_t v : {zip64.empty() ? 10u : 45u, 0u, 0u, 0u, 0x21u}) le(zip, v, 2);
    le(zip, crc, 4), le(zip, saturated, 4), le(zip, saturated, 4), le(zip, 1, 2), le(zip, extra.size(), 2);
    zip += "x" + extra + "hi";
    const size_t cd = zip.size();
    zip += "PK\1\2";
    for (uint32_t v : {45u, 45u, 0u, 0u, 0u, 0x21u}) le(zip, v, 2);
    le(zip, crc, 4), le(zip, 2, 4), le(zip, 2, 4);
    for (uint32_t v : {1u, 0u, 0u, 0u, 0u}) le(zip, v, 2);
    le(zip, 0, 4), le(zip, 0, 4);
    zip += "x";
    const size_t cdSize = zip.size() - cd;
    zip += "PK\5\6";
    for (uint32_t v : {0u, 0u, 1u, 1u}) le(zip, v, 2);
    le(zip, uint32_t(cdSize), 4), le(zip, uint32_t(cd), 4), le(zip, 0, 2);
    return zip;
}

TEST(ZipCheck, LocalZip64SizesAreComparedToo)
{
    struct Case {
        const char* what;
        std::string zip;
        const wchar_t* reason;  // empty: the archive passes
    };
    const Case cases[] = {
        {"plain sizes", StoredArchive(), L""},
        {"ZIP64 sizes that match", StoredArchive({2, 2}), L""},
        {"a ZIP64 size that differs", StoredArchive({3, 2}), L"local header sizes"},
        {"a ZIP64 compressed size that differs", StoredArchive({2, 7}), L"local header sizes"},
        {"a ZIP64 field with one size only", StoredArchive({2}), L"local ZIP64 field"},
        {"a plain size that differs", StoredArchive({}, 3), L"local header sizes"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(dir.Path() + L"one.zip", c.zip);
        const CheckResult r = CheckArchive(dir.Path() + L"one.zip");
        if (!*c.reason) {
            EXPECT_TRUE(r.ok) << ToUtf8(r.reason);
            continue;
        }
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.entry, L"x");
        EXPECT_NE(r.reason.find(c.reason), std::wstring::npos) << ToUtf8(r.reason);
    }
}

int* volatile g_nowhere = nullptr;

TEST(ZipCheck, AFaultOnACheckWorkerFailsTheCheckOnly)
{
    TempDir dir;
    Fill(dir.Path() + L"in\\");
    const std::wstring archive = dir.Path() + L"out.zip";
    ZipWriter w(archive);
    w.AddFolder(dir.Path() + L"in\\");
    w.Finish();
    // The first entry a worker thread takes faults; the calling thread waits
    // on its own first entry until then, so a worker surely takes one.
    const DWORD caller = GetCurrentThreadId();
    UniqueHandle workerFaulting(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CheckOptions options;
    options.threads = 2;
    options.beforeEntry = [&](size_t) {
        if (GetCurrentThreadId() == caller) {
            EXPECT_EQ(WaitForSingleObject(workerFaulting.get(), 60000), WAIT_OBJECT_0);
            return;
        }
        SetEvent(workerFaulting.get());
        *g_nowhere = 1;
    };
    const CheckResult r = CheckArchive(archive, options);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find(L"fault C0000005"), std::wstring::npos) << ToUtf8(r.reason);
    EXPECT_FALSE(r.entry.empty());
    // The process goes on, and the same archive checks whole again.
    EXPECT_TRUE(CheckArchive(archive).ok);
}

TEST(ZipCheck, StoredEntriesAndNonArchives)
{
    TempDir dir;
    // A one-entry archive with a stored entry, written by hand.
    auto le = [](std::string& b, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
    };
    const uint32_t crc = 0xD8932AAC;  // of "hi"
    std::string zip = "PK\3\4";
    for (uint32_t v : {10u, 0u, 0u, 0u, 0x21u}) le(zip, v, 2);
    le(zip, crc, 4), le(zip, 2, 4), le(zip, 2, 4), le(zip, 1, 2), le(zip, 0, 2);
    zip += "xhi";
    const size_t cd = zip.size();
    zip += "PK\1\2";
    for (uint32_t v : {20u, 10u, 0u, 0u, 0u, 0x21u}) le(zip, v, 2);
    le(zip, crc, 4), le(zip, 2, 4), le(zip, 2, 4);
    for (uint32_t v : {1u, 0u, 0u, 0u, 0u}) le(zip, v, 2);
    le(zip, 0, 4), le(zip, 0, 4);
    zip += "x";
    const size_t cdSize = zip.size() - cd;
    zip += "PK\5\6";
    for (uint32_t v : {0u, 0u, 1u, 1u}) le(zip, v, 2);
    le(zip, uint32_t(cdSize), 4), le(zip, uint32_t(cd), 4), le(zip, 0, 2);
    WriteBytes(dir.Path() + L"stored.zip", zip);
    CheckResult r = CheckArchive(dir.Path() + L"stored.zip");
    EXPECT_TRUE(r.ok) << ToUtf8(r.reason);
    EXPECT_EQ(r.entries, 1u);

    zip[30 + 1] = 'H';
    WriteBytes(dir.Path() + L"stored.zip", zip);
    r = CheckArchive(dir.Path() + L"stored.zip");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.entry, L"x");

    WriteBytes(dir.Path() + L"text.zip", "not an archive at all");
    EXPECT_FALSE(CheckArchive(dir.Path() + L"text.zip").ok);
    WriteBytes(dir.Path() + L"empty.zip", "");
    EXPECT_FALSE(CheckArchive(dir.Path() + L"empty.zip").ok);
    EXPECT_FALSE(CheckArchive(dir.Path() + L"missing.zip").ok);
}

}  // namespace
}  // namespace pelmo::zip
