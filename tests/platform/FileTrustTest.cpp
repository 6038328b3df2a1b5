#include "platform/FileTrust.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/FileDigest.h"
#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/Registry.h"
#include "platform/Session.h"
#include "platform/Text.h"
#include "tests/fakes/ChildProcess.h"
#include "tests/fakes/TempDir.h"

namespace pelmo {
namespace {

// The signing fixture made on the host side (tests/harness/signing.sh).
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
        FILETIME ft{}, local{};
        SYSTEMTIME t{};
        SystemTimeToFileTime(&utc, &ft);
        FileTimeToLocalFileTime(&ft, &local);
        FileTimeToSystemTime(&local, &t);
        return TimestampText(t);
    }
    return {};
}

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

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
    const std::string text = "2026-12-12 log line";
    const FileTrust t = CheckFileTrust(L"C:\\nowhere\\update.log", false, &text);
    EXPECT_EQ(TrustStatusText(t), L"unsigned");
}

TEST(FileDigest, OneReadGivesBothDigestsAndIsSharedAfterwards)
{
    test::TempDir dir;
    const std::wstring path = dir.Path() + L"abc.bin";
    test::WriteBytes(path, "abc");
    const FileDigests both = GetFileDigests(path, kDigestMD5 | kDigestSHA256);
    EXPECT_EQ(both.md5, L"900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(both.sha256, L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(both.size, 3u);
    EXPECT_EQ(both.head, "abc");
    const FileDigests empty = GetFileDigests(dir.Path() + L"none", kDigestSHA256);
    EXPECT_EQ(empty.error, DWORD(ERROR_FILE_NOT_FOUND));

    ForgetFileDigests();
    const unsigned before = FileDigestsComputed();
    EXPECT_EQ(SharedFileDigests(path, kDigestMD5 | kDigestSHA256).sha256, both.sha256);
    EXPECT_EQ(SharedFileMD5(path), both.md5);
    EXPECT_EQ(SharedFileDigests(path, kDigestSHA256).sha256, both.sha256);
    EXPECT_EQ(FileDigestsComputed() - before, 1u);
    // MD5 first, then SHA-256: the second read takes only what is missing.
    ForgetFileDigests();
    EXPECT_EQ(SharedFileMD5(path), both.md5);
    const FileDigests later = SharedFileDigests(path, kDigestMD5 | kDigestSHA256);
    EXPECT_EQ(later.md5, both.md5);
    EXPECT_EQ(later.sha256, both.sha256);
    EXPECT_EQ(FileDigestsComputed() - before, 3u);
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
