#include "platform/FileTrust.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/FileDigest.h"
#include "platform/Handles.h"
#include "platform/Text.h"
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

// The time-stamp authority's time (UTC) as local text, as the list shows it.
std::wstring FixtureStampTime(const std::wstring& root)
{
    const std::string stamps = test::ReadBytes(root + L"keys\\timestamps.txt");
    if (stamps.size() < 19) return {};
    SYSTEMTIME utc{};
    if (sscanf(stamps.c_str(), "%hu-%hu-%hu %hu:%hu:%hu", &utc.wYear, &utc.wMonth, &utc.wDay, &utc.wHour,
               &utc.wMinute, &utc.wSecond) != 6)
        return {};
    FILETIME ft{}, local{};
    SYSTEMTIME t{};
    SystemTimeToFileTime(&utc, &ft);
    FileTimeToLocalFileTime(&ft, &local);
    FileTimeToSystemTime(&local, &t);
    return TimestampText(t);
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
    const std::wstring stamp = FixtureStampTime(root);
    ASSERT_FALSE(stamp.empty()) << "the fixture's time-stamp authority gave no time";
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
        EXPECT_EQ(trust.signingTime, c.hasSigner ? stamp : L"") << c.file;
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
    const std::wstring program = ApplicationFolder() + L"FakeConsole.exe";
    std::wstring commandLine = L"\"" + program + L"\" hold \"" + path + L"\" 30000";
    // The child says "held" on its output once it holds the file.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    UniqueHandle reader(readEnd), writer(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi));
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    writer.reset();
    struct End {
        HANDLE h;
        ~End()
        {
            TerminateProcess(h, 0);
            WaitForSingleObject(h, 10000);
        }
    } end{process.get()};
    char said[6] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(reader.get(), said, 4, &got, nullptr) && got == 4 && std::string(said) == "held")
        << "the holder ended without holding the file";
    EXPECT_EQ(TrustStatusText(CheckFileTrust(path, false)), L"unreadable: error 32");
    const FileDigests d = GetFileDigests(path, kDigestSHA256);
    EXPECT_EQ(d.error, DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(d.sha256.empty());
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

}  // namespace
}  // namespace pelmo
