#include "platform/FileTrust.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/FileDigest.h"
#include "platform/Handles.h"
#include "platform/NtFiles.h"
#include "platform/OptionalApi.h"
#include "platform/Registry.h"
#include "platform/Session.h"
#include "platform/Text.h"
#include "tests/helper/fakes/ChildProcess.h"
#include "tests/helper/fakes/TempDir.h"

namespace pelmo {
namespace {

using test::UnderWine;

// The signing fixture made on the host side (tests/helper/harness/signing.sh).
std::wstring SigningFixture()
{
    wchar_t buf[1024] = {};
    if (!GetEnvironmentVariableW(L"PELMO_SIGNING_FIXTURE", buf, 1024)) return {};
    std::wstring path = L"Z:" + ReplaceAllText(buf, L"/", L"\\") + L"\\";
    return FileExists(path + L"sha256sums.txt") ? path : std::wstring();
}

// sha256sum's lines: digest, two blanks, the path below files/.
std::map<std::wstring, std::wstring> ExpectedDigests(const std::wstring& root)
{
    std::map<std::wstring, std::wstring> out;
    std::istringstream in(test::ReadBytes(root + L"sha256sums.txt"));
    for (std::string line; std::getline(in, line);)
        if (line.size() > 66) out[ReplaceAllText(FromUtf8(line.substr(66)), L"/", L"\\")] = FromUtf8(line.substr(0, 64));
    return out;
}

// The fixture's signer: the CN of "subject=O=...,CN=..." from openssl.
std::wstring FixtureSigner(const std::wstring& root)
{
    const std::string subject = test::ReadBytes(root + L"keys\\subject.txt");
    const size_t cn = subject.find("CN=");
    return cn == std::string::npos ? L"" : Trim(FromUtf8(subject.substr(cn + 3, subject.find_first_of(",\n", cn) - cn - 3)));
}

// The time stamp (UTC) the fixture's authority gave a file, as local text,
// as the list shows it.
std::wstring FixtureStampTime(const std::wstring& root, const std::wstring& file)
{
    std::istringstream in(test::ReadBytes(root + L"stamps.txt"));
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || ReplaceAllText(FromUtf8(line.substr(0, tab)), L"/", L"\\") != file) continue;
        SYSTEMTIME utc{};
        if (sscanf(line.c_str() + tab + 1, "%hu-%hu-%hu %hu:%hu:%hu", &utc.wYear, &utc.wMonth, &utc.wDay, &utc.wHour,
                   &utc.wMinute, &utc.wSecond) != 6)
            return {};
        FILETIME ft{};
        SystemTimeToFileTime(&utc, &ft);
        return LocalTimestampText(ft);
    }
    return {};
}

// Each case of the fixture, against what the host's tools say of it. Wine's
// trust provider checks the digest but not the root: a file signed with the
// self-signed certificate is "signed, trusted" there and "signed, untrusted
// root" on Windows.
TEST(FileTrust, EachFixtureCaseHasItsStatusSignerDigestAndTime)
{
    const std::wstring root = SigningFixture();
    if (root.empty()) GTEST_SKIP() << "no signing fixture (PELMO_SIGNING_FIXTURE)";
    ASSERT_TRUE(TrustApiAvailable());
    const auto digests = ExpectedDigests(root);
    const std::wstring signer = FixtureSigner(root);
    ASSERT_EQ(signer, L"Pelmo Test Signer");
    const wchar_t* selfSigned = UnderWine() ? L"signed, trusted" : L"signed, untrusted root";
    struct Case {
        const wchar_t* file;
        std::wstring status;
        bool hasSigner;
    } cases[] = {
        {L"signed.dll", selfSigned, true},
        {L"with blanks\\signed app.exe", selfSigned, true},
        {L"tampered.exe", L"signed, bad digest", true},
        {L"unsigned.exe", L"unsigned", false},
    };
    for (const auto& c : cases) {
        const std::wstring path = root + L"files\\" + c.file;
        const FileTrust trust = CheckFileTrust(path, false);
        EXPECT_EQ(TrustStatusText(trust), c.status) << c.file;
        EXPECT_EQ(trust.signer, c.hasSigner ? signer : L"") << c.file;
        EXPECT_EQ(trust.issuer, c.hasSigner ? signer : L"") << c.file;  // self-signed
        const std::wstring stamp = c.hasSigner ? FixtureStampTime(root, c.file) : L"";
        EXPECT_TRUE(!c.hasSigner || !stamp.empty()) << "no time stamp for " << ToUtf8(c.file);
        EXPECT_EQ(trust.signingTime, stamp) << c.file;
        const FileDigests d = GetFileDigests(path, kDigestMD5 | kDigestSHA256);
        EXPECT_EQ(d.error, 0u) << c.file;
        EXPECT_EQ(d.sha256, digests.at(c.file)) << c.file;
        EXPECT_EQ(d.size, test::ReadBytes(path).size()) << c.file;
    }
    const FileTrust missing = CheckFileTrust(root + L"files\\missing.exe", false);
    EXPECT_EQ(TrustStatusText(missing), L"unreadable: error 2");
}

// A file held open without read sharing by another process cannot be read:
// its status says so with the system's error.
TEST(FileTrust, AFileHeldByAnotherProcessIsUnreadable)
{
    test::TempDir dir;
    const std::wstring path = dir.Path() + L"held.exe";
    test::WriteBytes(path, "MZ held");
    // The child says "held" on its output once it holds the file, and holds
    // it until it is ended at the end of the test.
    test::ChildProcess holder(L"hold \"" + path + L"\" 600000", true);
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(holder.ReadOutput(4), "held") << "the holder ended without holding the file";
    EXPECT_EQ(TrustStatusText(CheckFileTrust(path, false)), L"unreadable: error 32");
    const FileDigests d = GetFileDigests(path, kDigestSHA256);
    EXPECT_EQ(d.error, DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(d.sha256.empty());
}

// Only formats that can carry a signature go to the trust provider; the
// rest are unsigned at once, and the provider is not asked (a missing file
// with a text head is not opened).
TEST(FileTrust, FormatsThatCanHoldASignature)
{
    struct Case {
        const wchar_t* path;
        std::string head;
        bool can;
    } cases[] = {
        {L"C:\\x\\engine.dll", "MZ\x90\0\x03\0\0\0", true},
        {L"C:\\x\\renamed.log", "MZ\x90\0", true},
        {L"C:\\x\\setup.cab", "MSCF\0\0\0\0", true},
        {L"C:\\x\\setup.msi", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), true},
        {L"C:\\x\\run.PS1", "# text", true},
        {L"C:\\x\\job.vbs", "' text", true},
        {L"C:\\x\\app.msix", "PK\x03\x04", true},
        {L"C:\\x\\update.log", "2026-12-", false},
        {L"C:\\x\\crash.dmp", "MDMP\x93\xA7\0\0", false},
        {L"C:\\x\\empty.dat", "", false},
        {L"C:\\x\\M", "M", false},
        {L"C:\\x\\archive.zip", "PK\x03\x04", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CanHoldSignature(c.path, c.head), c.can) << ToUtf8(c.path);
    // A log this system's catalogs do not list.
    test::TempDir dir;
    const std::string text = "2026-12-12 log line";
    test::WriteBytes(dir.Path() + L"update.log", text);
    const FileTrust t = CheckFileTrust(dir.Path() + L"update.log", false, &text);
    EXPECT_EQ(TrustStatusText(t), L"unsigned");
}

// Each answer of the trust provider as the line shows it, as Windows
// returns them for a file's own signature and for a catalog's member.
TEST(FileTrust, EachProviderAnswerHasItsStatus)
{
    const auto E = TrustSource::Embedded, C = TrustSource::Catalog;
    struct Case {
        LONG result;
        TrustSource source;
        const wchar_t* text;
    } cases[] = {
        {ERROR_SUCCESS, E, L"signed, trusted"},
        {ERROR_SUCCESS, C, L"catalog-signed"},
        {LONG(0x800B0109), E, L"signed, untrusted root"},  // CERT_E_UNTRUSTEDROOT
        {LONG(0x800B010A), E, L"signed, untrusted root"},  // CERT_E_CHAINING: no chain to any root
        {LONG(0x800B010D), E, L"signed, untrusted root"},  // CERT_E_UNTRUSTEDTESTROOT
        {LONG(0x800B0109), C, L"signed, untrusted root"},
        {LONG(0x80096010), E, L"signed, bad digest"},  // TRUST_E_BAD_DIGEST: changed after signing
        {LONG(0x80096010), C, L"signed, bad digest"},
        {LONG(0x800B0100), E, L"unsigned"},  // TRUST_E_NOSIGNATURE
        {LONG(0x800B0003), E, L"unsigned"},  // TRUST_E_SUBJECT_FORM_UNKNOWN
        {LONG(0x800B0001), E, L"unsigned"},  // TRUST_E_PROVIDER_UNKNOWN
        {LONG(0x800B0100), C, L"signed, not trusted (0x800B0100)"},
        {LONG(0x800B0101), E, L"signed, not trusted (0x800B0101)"},  // CERT_E_EXPIRED
        {LONG(0x800B010C), E, L"signed, not trusted (0x800B010C)"},  // CERT_E_REVOKED
        {LONG(0x800B0111), E, L"signed, not trusted (0x800B0111)"},  // TRUST_E_EXPLICIT_DISTRUST
        {LONG(0x800B0004), E, L"signed, not trusted (0x800B0004)"},  // TRUST_E_SUBJECT_NOT_TRUSTED
        {LONG(0x800B0110), E, L"signed, not trusted (0x800B0110)"},  // CERT_E_WRONG_USAGE
        {LONG(0x80096004), E, L"signed, not trusted (0x80096004)"},  // TRUST_E_CERT_SIGNATURE
        {LONG(0x80092026), E, L"signed, not trusted (0x80092026)"},  // CRYPT_E_SECURITY_SETTINGS
        {LONG(0x80070020), E, L"unreadable: error 32"},               // the file is held
        {LONG(0x80092003), E, L"unreadable: error 2148081667"},       // CRYPT_E_FILE_ERROR
    };
    for (const auto& c : cases) {
        const FileTrust t = TrustVerdict(c.result, c.source);
        EXPECT_EQ(TrustStatusText(t), c.text) << std::hex << c.result << " " << int(c.source);
        EXPECT_EQ(t.result, c.result);
    }
}

// A trust provider and catalogs as Windows 8 to 11 answer: a SHA-256
// member checks only with its catalog context (hCatAdmin), which Windows
// reads only when the structure's size says it is there. Everything that
// reaches them is recorded.
namespace catalogs {

const HCATADMIN kAdmin256 = reinterpret_cast<HCATADMIN>(0x2560);
const HCATADMIN kAdmin1 = reinterpret_cast<HCATADMIN>(0x1010);
const HCATINFO kInfo = reinterpret_cast<HCATINFO>(0x77);

struct State {
    bool sha256Listed = false, sha1Listed = false;
    LONG sha256Result = ERROR_SUCCESS, sha1Result = ERROR_SUCCESS, fileResult = LONG(TRUST_E_NOSIGNATURE);
    std::vector<HANDLE> fileHandles;
    struct Member {
        DWORD cbStruct;
        HCATADMIN admin;
        DWORD hashSize;
        HANDLE file;
    };
    std::vector<Member> members;
    std::vector<std::string> looked;  // the hashes the catalogs were searched by
    int acquired = 0, released = 0, calculated = 0;
} g;

LONG WINAPI Verify(HWND, GUID*, LPVOID p)
{
    auto* data = static_cast<WINTRUST_DATA*>(p);
    if (data->dwStateAction == WTD_STATEACTION_CLOSE) return ERROR_SUCCESS;
    if (data->dwUnionChoice == WTD_CHOICE_FILE) {
        g.fileHandles.push_back(data->pFile->hFile);
        return g.fileResult;
    }
    const auto* m = reinterpret_cast<const CatalogMemberInfo*>(data->pCatalog);
    const bool hasAdmin = m->cbStruct >= offsetof(CatalogMemberInfo, hCatAdmin) + sizeof(HCATADMIN);
    const HCATADMIN admin = hasAdmin ? m->hCatAdmin : nullptr;
    g.members.push_back({m->cbStruct, admin, m->cbCalculatedFileHash, m->hMemberFile});
    if (m->cbCalculatedFileHash == 32) return admin == kAdmin256 ? g.sha256Result : LONG(TRUST_E_NOSIGNATURE);
    return g.sha1Result;
}
BOOL WINAPI Acquire(HCATADMIN* admin, const GUID*, DWORD)
{
    ++g.acquired;
    *admin = kAdmin1;
    return TRUE;
}
BOOL WINAPI Acquire2(HCATADMIN* admin, const GUID*, PCWSTR algorithm, const void*, DWORD)
{
    ++g.acquired;
    *admin = lstrcmpW(algorithm, L"SHA256") == 0 ? kAdmin256 : kAdmin1;
    return TRUE;
}
BOOL WINAPI Calc(HANDLE, DWORD* size, BYTE* hash, DWORD)
{
    ++g.calculated;
    if (*size < 20) return FALSE;
    *size = 20;
    memset(hash, 0xCD, 20);
    return TRUE;
}
BOOL WINAPI Calc2(HCATADMIN, HANDLE, DWORD* size, BYTE* hash, DWORD)
{
    ++g.calculated;
    if (*size < 32) return FALSE;
    *size = 32;
    memset(hash, 0xAB, 32);
    return TRUE;
}
HCATINFO WINAPI Enum(HCATADMIN, BYTE* hash, DWORD size, DWORD, HCATINFO*)
{
    g.looked.emplace_back(reinterpret_cast<const char*>(hash), size);
    return (size == 32 ? g.sha256Listed : g.sha1Listed) ? kInfo : nullptr;
}
BOOL WINAPI Info(HCATINFO, CATALOG_INFO* info, DWORD)
{
    lstrcpyW(info->wszCatalogFile, L"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\Pelmo.cat");
    return TRUE;
}
BOOL WINAPI ReleaseCatalog(HCATADMIN, HCATINFO, DWORD) { return TRUE; }
BOOL WINAPI Release(HCATADMIN, DWORD)
{
    ++g.released;
    return TRUE;
}

TrustCalls Calls(bool windows8)
{
    TrustCalls c;
    c.verify = Verify;
    c.acquire = Acquire;
    c.calc = Calc;
    if (windows8) {
        c.acquire2 = Acquire2;
        c.calc2 = Calc2;
    }
    c.enumCatalog = Enum;
    c.catalogInfo = Info;
    c.releaseCatalog = ReleaseCatalog;
    c.release = Release;
    return c;
}

}  // namespace catalogs

TEST(FileTrust, CatalogMembersAsWindows8To11CheckThem)
{
    // The layout Windows 8 declares: hCatAdmin after pcCatalogContext.
    EXPECT_EQ(sizeof(CatalogMemberInfo), sizeof(void*) == 4 ? 40u : 72u);
    const LONG kExpired = LONG(0x800B0101);
    struct Case {
        const char* what;
        const wchar_t* name;
        std::string head;
        bool windows8, sha256Listed, sha1Listed;
        LONG sha256Result, sha1Result, fileResult;
        const wchar_t* status;
        size_t fileChecks;
        std::vector<DWORD> memberHashes;
    } cases[] = {
        {"an inbox file listed by SHA-256", L"inbox.dll", "MZ", true, true, true, ERROR_SUCCESS, ERROR_SUCCESS,
         LONG(TRUST_E_NOSIGNATURE), L"catalog-signed", 1, {32}},
        {"a SHA-256 member that does not check falls back to SHA-1", L"old.sys", "MZ", true, true, true,
         LONG(TRUST_E_BAD_DIGEST), ERROR_SUCCESS, LONG(TRUST_E_NOSIGNATURE), L"catalog-signed", 1, {32, 20}},
        {"Windows 2000 to 7 search SHA-1 catalogs only", L"seven.dll", "MZ", false, true, true, ERROR_SUCCESS,
         ERROR_SUCCESS, LONG(TRUST_E_NOSIGNATURE), L"catalog-signed", 1, {20}},
        {"listed by no catalog", L"own.exe", "MZ", true, false, false, ERROR_SUCCESS, ERROR_SUCCESS,
         LONG(TRUST_E_NOSIGNATURE), L"unsigned", 1, {}},
        {"both members refused: the first refusal", L"expired.dll", "MZ", true, true, true, kExpired, kExpired,
         LONG(TRUST_E_NOSIGNATURE), L"signed, not trusted (0x800B0101)", 1, {32, 20}},
        {"a signed file's own signature: no catalog asked", L"signed.exe", "MZ", true, true, true, ERROR_SUCCESS,
         ERROR_SUCCESS, ERROR_SUCCESS, L"signed, trusted", 1, {}},
        {"a text file a catalog lists", L"pelmo.inf", "[Version", true, true, false, ERROR_SUCCESS, ERROR_SUCCESS,
         ERROR_SUCCESS, L"catalog-signed", 0, {32}},
        {"a log no catalog lists", L"update.log", "2026-12-", true, false, false, ERROR_SUCCESS, ERROR_SUCCESS,
         ERROR_SUCCESS, L"unsigned", 0, {}},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const std::wstring path = dir.Path() + c.name;
        test::WriteBytes(path, c.head + " body");
        UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file) << c.what;
        catalogs::g = {};
        catalogs::g.sha256Listed = c.sha256Listed;
        catalogs::g.sha1Listed = c.sha1Listed;
        catalogs::g.sha256Result = c.sha256Result;
        catalogs::g.sha1Result = c.sha1Result;
        catalogs::g.fileResult = c.fileResult;
        // The digests the run took: plain SHA-256 and SHA-1.
        FileDigests digests;
        digests.head = c.head;
        for (int i = 0; i < 32; ++i) digests.sha256 += L"12";
        for (int i = 0; i < 20; ++i) digests.sha1 += L"34";
        const FileTrust t = CheckFileTrust(file.get(), path, &digests, catalogs::Calls(c.windows8));
        EXPECT_EQ(TrustStatusText(t), c.status) << c.what;
        // The trust provider sees the caller's handle: one file, one answer.
        EXPECT_EQ(catalogs::g.fileHandles, std::vector<HANDLE>(c.fileChecks, file.get())) << c.what;
        std::vector<DWORD> hashes;
        for (const auto& m : catalogs::g.members) {
            hashes.push_back(m.hashSize);
            EXPECT_EQ(m.cbStruct, sizeof(CatalogMemberInfo)) << c.what;
            EXPECT_EQ(m.file, file.get()) << c.what;
            // A SHA-256 member carries its catalog context; so does a SHA-1 one.
            EXPECT_EQ(m.admin, m.hashSize == 32 ? catalogs::kAdmin256 : catalogs::kAdmin1) << c.what;
        }
        EXPECT_EQ(hashes, c.memberHashes) << c.what;
        if (CanHoldSignature(path, c.head)) {
            // An image is listed by its Authenticode hash, which the catalog
            // functions calculate.
            EXPECT_EQ(catalogs::g.calculated, int(catalogs::g.looked.size())) << c.what;
        } else {
            // Any other file by its plain digest, known already: no read.
            EXPECT_EQ(catalogs::g.calculated, 0) << c.what;
            EXPECT_FALSE(catalogs::g.looked.empty()) << c.what;
            for (const auto& h : catalogs::g.looked)
                EXPECT_EQ(h, h.size() == 32 ? std::string(32, '\x12') : std::string(20, '\x34')) << c.what;
        }
        EXPECT_EQ(catalogs::g.acquired, catalogs::g.released) << c.what;
        if (!c.memberHashes.empty()) {
            EXPECT_TRUE(EndsWithText(t.catalog, L"\\Pelmo.cat")) << c.what;
        }
    }
}

// DER of one element: tag, length (short or long form), content.
std::string Der(unsigned char tag, const std::string& content)
{
    std::string out(1, char(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        out += char(n);
    } else {
        std::string len;
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), char(v & 0xFF));
        out += char(0x80 | len.size());
        out += len;
    }
    return out + content;
}

// A TSTInfo: version, policy, messageImprint (SHA-256 of 4 bytes), serial
// number and the time given.
std::string TstInfo(const std::string& time, const std::string& tail = "")
{
    const std::string sha256Oid("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
    const std::string imprint =
        Der(0x30, Der(0x30, Der(0x06, sha256Oid) + std::string("\x05\x00", 2)) + Der(0x04, "\x01\x02\x03\x04"));
    return Der(0x30, Der(0x02, "\x01") + Der(0x06, "\x2A\x03\x04") + imprint + Der(0x02, "\x05") + time + tail);
}

// The time stamp's bytes come from a signature's unsigned attributes, which
// anyone can change: every malformed form is refused, none is read past
// its end (each blob lies in a buffer of its own exact size).
TEST(FileTrust, TimeStampTokensOfEveryShape)
{
    const std::string good = TstInfo(Der(0x18, "20260712103000Z"));
    const std::string hugeTime("\x30\x11\x02\x01\x01\x06\x01\x2A\x30\x00\x02\x01\x05\x18\x84\xFF\xFF\xFF\xF0", 19);
    struct Case {
        const char* what;
        std::string blob;
        bool ok;
    } cases[] = {
        {"a TSTInfo", good, true},
        {"a TSTInfo in its OCTET STRING", Der(0x04, good), true},
        {"a TSTInfo with an accuracy after the time", TstInfo(Der(0x18, "20260712103000Z"), Der(0x30, Der(0x02, "\x01"))),
         true},
        {"19 bytes whose time is 0xFFFFFFF0 long", hugeTime, false},
        {"the same in an OCTET STRING", Der(0x04, hugeTime), false},
        {"a sequence 0xFFFFFFF0 long", std::string("\x30\x84\xFF\xFF\xFF\xF0\x02\x01\x01", 9), false},
        {"an OCTET STRING 0xFFFFFFF0 long", std::string("\x04\x84\xFF\xFF\xFF\xF0\x30\x00", 8), false},
        {"a length of five bytes", std::string("\x30\x85\x01\x00\x00\x00\x00\x02\x01\x01", 10), false},
        {"cut short", good.substr(0, good.size() - 6), false},
        {"cut in its header", good.substr(0, 1), false},
        {"nothing", "", false},
        {"four fields", Der(0x30, Der(0x02, "\x01") + Der(0x06, "\x2A\x03") + Der(0x30, "") + Der(0x02, "\x05")),
         false},
        {"an integer for the time", TstInfo(Der(0x02, "\x07")), false},
        {"letters in the time", TstInfo(Der(0x18, "2026AB12103000Z")), false},
        {"a thirteenth month", TstInfo(Der(0x18, "20261312103000Z")), false},
        {"a set, not a sequence", std::string(1, '\x31') + good.substr(1), false},
        {"an OCTET STRING of no sequence", Der(0x04, Der(0x02, "\x01")), false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<BYTE[]> exact(new BYTE[c.blob.size() + 1]);
        memcpy(exact.get(), c.blob.data(), c.blob.size());
        FILETIME utc{};
        EXPECT_EQ(TimeStampTime(exact.get(), c.blob.size(), utc), c.ok) << c.what;
        if (!c.ok) continue;
        SYSTEMTIME t{};
        ASSERT_TRUE(FileTimeToSystemTime(&utc, &t)) << c.what;
        EXPECT_EQ(TimestampText(t), L"2026-07-12 10:30:00") << c.what;
    }
}

TEST(FileDigest, OneReadGivesBothDigestsAndIsSharedAfterwards)
{
    test::TempDir dir;
    const std::wstring path = dir.Path() + L"abc.bin";
    test::WriteBytes(path, "abc");
    const FileDigests both = GetFileDigests(path, kDigestMD5 | kDigestSHA256);
    EXPECT_EQ(both.md5, L"900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(both.sha256, L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The SHA-1 the older catalogs list files by comes with the SHA-256.
    EXPECT_EQ(both.sha1, L"a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_TRUE(GetFileDigests(path, kDigestMD5).sha1.empty());
    EXPECT_EQ(both.size, 3u);
    EXPECT_EQ(both.head, "abc");
    const FileDigests empty = GetFileDigests(dir.Path() + L"none", kDigestSHA256);
    EXPECT_EQ(empty.error, DWORD(ERROR_FILE_NOT_FOUND));

    ForgetFileDigests();
    const unsigned before = FileDigestsComputed();
    EXPECT_EQ(SharedFileDigests(path, kDigestMD5 | kDigestSHA256).sha256, both.sha256);
    EXPECT_EQ(SharedFileMD5(path), both.md5);
    EXPECT_EQ(SharedFileDigests(path, kDigestSHA256).sha256, both.sha256);
    EXPECT_EQ(SharedFileDigests(path, kDigestSHA256).sha1, both.sha1);
    EXPECT_EQ(FileDigestsComputed() - before, 1u);
    // MD5 first, then SHA-256: the second read takes only what is missing.
    ForgetFileDigests();
    EXPECT_EQ(SharedFileMD5(path), both.md5);
    const FileDigests later = SharedFileDigests(path, kDigestMD5 | kDigestSHA256);
    EXPECT_EQ(later.md5, both.md5);
    EXPECT_EQ(later.sha256, both.sha256);
    EXPECT_EQ(FileDigestsComputed() - before, 3u);
}

namespace sharing {

FILETIME WriteTimeOf(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    return data.ftLastWriteTime;
}

void SetWriteTime(const std::wstring& path, const FILETIME& written)
{
    UniqueFile f(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(f);
    ASSERT_TRUE(SetFileTime(f.get(), nullptr, nullptr, &written));
}

uint64_t ChangeTimeOf(const std::wstring& path)
{
    UniqueFile f(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr));
    nt::NtBasicInfo basic{};
    nt::NtIoStatus io{};
    if (!f || !nt::Succeeded(nt::Nt().queryInformation(f.get(), &io, &basic, sizeof(basic), nt::kBasicInformation)))
        return 0;
    return uint64_t(basic.changeTime.QuadPart);
}

// What the file's owner does between two shared reads of `first`, and
// which file `second` then names.
struct Move {
    const char* what;
    // Does the move; `second` is the path the next read takes.
    void (*act)(const std::wstring& dir, const std::wstring& first, std::wstring& second);
    bool sameFile;  // the next read must give the first digests, read no more (the move
                    // is then made before the first read: a new name changes the change time)
};

const Move kMoves[] = {
    {"rewritten in place, its size and last-write time set back",
     [](const std::wstring&, const std::wstring& first, std::wstring& second) {
         const FILETIME written = WriteTimeOf(first);
         const uint64_t changed = ChangeTimeOf(first);
         // The system's clock for the change time ticks coarsely: write again
         // until it shows the change (bounded).
         for (int i = 0; i < 100 && ChangeTimeOf(first) == changed; ++i) {
             if (i) Sleep(20);
             test::WriteBytes(first, "xyz");
             SetWriteTime(first, written);
         }
         ASSERT_NE(ChangeTimeOf(first), changed);
         second = first;
     },
     false},
    {"another file of the same size and last-write time renamed over its name",
     [](const std::wstring& dir, const std::wstring& first, std::wstring& second) {
         const FILETIME written = WriteTimeOf(first);
         const std::wstring other = dir + L"other.bin";
         test::WriteBytes(other, "xyz");
         SetWriteTime(other, written);
         ASSERT_TRUE(MoveFileExW(other.c_str(), first.c_str(), MOVEFILE_REPLACE_EXISTING));
         second = first;
     },
     false},
    {"a second name of it",
     [](const std::wstring& dir, const std::wstring& first, std::wstring& second) {
         second = dir + L"second name.bin";
         ASSERT_TRUE(CreateHardLinkW(second.c_str(), first.c_str(), nullptr));
     },
     true},
};

}  // namespace sharing

// The run's digests are those of the file a path names when it is read:
// whatever its owner sets the size and last-write time to, a changed file
// or another file at the same name is read again, and a second name of the
// same file shares its digests.
TEST(FileDigest, SharedDigestsFollowTheFileNotItsNameOrTimes)
{
    const std::wstring abc = L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::wstring xyz = L"3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";
    for (const auto& move : sharing::kMoves) {
        SCOPED_TRACE(move.what);
        test::TempDir dir;
        const std::wstring first = dir.Path() + L"file.bin";
        test::WriteBytes(first, "abc");
        std::wstring second;
        if (move.sameFile) move.act(dir.Path(), first, second);
        ForgetFileDigests();
        ASSERT_EQ(SharedFileDigests(first, kDigestSHA256).sha256, abc);
        if (!move.sameFile) move.act(dir.Path(), first, second);
        if (HasFatalFailure()) continue;
        const unsigned before = FileDigestsComputed();
        const FileDigests later = SharedFileDigests(second, kDigestSHA256);
        // Through a handle the caller holds, the same answer.
        DWORD error = 0;
        UniqueFile held(OpenFileForDigest(second, false, error));
        ASSERT_TRUE(held);
        const FileDigests throughHandle = SharedFileDigests(second, held.get(), kDigestSHA256, nullptr, false);
        if (move.sameFile) {
            EXPECT_EQ(later.sha256, abc);
            EXPECT_EQ(throughHandle.sha256, abc);
            EXPECT_EQ(FileDigestsComputed() - before, 0u);
        } else {
            EXPECT_EQ(later.sha256, xyz);
            EXPECT_EQ(throughHandle.sha256, xyz);
            EXPECT_EQ(FileDigestsComputed() - before, 1u);
        }
    }
}

// A read asked to stop ends with ERROR_CANCELLED and no digests, whatever
// the file's size (read in turn, or read ahead on a second thread).
TEST(FileDigest, ACancelledReadGivesNoDigests)
{
    test::TempDir dir;
    for (size_t size : {size_t(100), size_t(5u << 20)}) {
        const std::wstring path = dir.Path() + L"f" + std::to_wstring(size);
        test::WriteBytes(path, std::string(size, 'x'));
        std::atomic<bool> cancel{true};
        const FileDigests d = GetFileDigests(path, kDigestMD5 | kDigestSHA256, &cancel);
        EXPECT_EQ(d.error, DWORD(ERROR_CANCELLED)) << size;
        EXPECT_TRUE(d.md5.empty() && d.sha256.empty() && d.head.empty()) << size;
        cancel = false;
        EXPECT_EQ(GetFileDigests(path, kDigestSHA256, &cancel).sha256.size(), 64u) << size;
    }
}

// Digests taken ahead on two threads are the ones a list then reads: each
// file is read once, and the answers match those of a plain read.
TEST(FileDigest, DigestsTakenAheadAreReadOnce)
{
    test::TempDir dir;
    std::vector<std::wstring> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back(dir.Path() + L"f" + std::to_wstring(i) + L".bin");
        test::WriteBytes(paths.back(), std::string(size_t(1 + i * 50000), char('a' + i % 26)));
    }
    ForgetFileDigests();
    const unsigned before = FileDigestsComputed();
    DigestFilesAhead(paths, kDigestMD5 | kDigestSHA256, 2);
    EXPECT_EQ(FileDigestsComputed() - before, 40u);
    for (const auto& p : paths) {
        // Outside the system folder redirection changes nothing: the same digest.
        const FileDigests shared = SharedFileDigests(p, kDigestMD5 | kDigestSHA256, nullptr, true);
        const FileDigests plain = GetFileDigests(p, kDigestMD5 | kDigestSHA256);
        EXPECT_EQ(shared.md5, plain.md5);
        EXPECT_EQ(shared.sha256, plain.sha256);
        EXPECT_EQ(shared.size, plain.size);
    }
    EXPECT_EQ(FileDigestsComputed() - before, 40u);
    // In the system folder a 64-bit Windows shows the 32-bit build another
    // file with redirection off.
    const std::wstring notepad = SystemFolder() + L"\\notepad.exe";
    LoadWOW64Funcs();
    const FileDigests on = SharedFileDigests(notepad, kDigestSHA256);
    const FileDigests off = SharedFileDigests(notepad, kDigestSHA256, nullptr, true);
    ASSERT_EQ(on.error, 0u);
    ASSERT_EQ(off.error, 0u);
    if (IsWow64())
        EXPECT_NE(on.sha256, off.sha256);
    else
        EXPECT_EQ(on.sha256, off.sha256);
}

}  // namespace
}  // namespace pelmo
