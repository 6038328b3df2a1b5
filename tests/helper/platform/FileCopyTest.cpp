/*
 * Checks the file-copy helpers against real temporary folders. GetFiles must list a tree level by
 * level, hidden files included. CopyFolder must report false when any one file fails, while still
 * copying the rest. CopyFilesInto is run with 202 jobs, including a destination named twice and a
 * source another handle holds. The held file must be left out and logged in the journal as locked.
 */
#include "platform/FileCopy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/RunJournal.h"
#include "platform/Text.h"
#include "tests/helper/fakes/TempDir.h"

namespace pelmo {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

TEST(FileCopy, GetFilesGoesLevelByLevelWithHiddenFiles)
{
    TempDir dir;
    WriteBytes(dir.Path() + L"a\\deep\\x.txt", "x");
    WriteBytes(dir.Path() + L"top.txt", "t");
    WriteBytes(dir.Path() + L"a\\mid.txt", "m");
    WriteBytes(dir.Path() + L"h.txt", "h");
    SetFileAttributesW((dir.Path() + L"h.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
    LineList files;
    GetFiles(dir.Path(), files);
    ASSERT_EQ(files.size(), 4u);
    // Depth is the count of backslashes after the root, so each listed file must be at least as
    // deep as the one before.
    auto level = [&](const std::wstring& f) { return std::count(f.begin() + dir.Path().size(), f.end(), L'\\'); };
    for (size_t i = 1; i < files.size(); ++i) EXPECT_LE(level(files[i - 1]), level(files[i]));
    EXPECT_EQ(files.back(), dir.Path() + L"a\\deep\\x.txt");
}

TEST(FileCopy, CopyFolderReportsWhetherEveryFileArrived)
{
    TempDir dir;
    std::wstring src = dir.Path() + L"GetInfoDir\\";
    WriteBytes(src + L"Pelmo_Debug_Info.txt", "report");
    WriteBytes(src + L"AppPath\\Antivirus\\versions.dat", "v");
    std::wstring dst = dir.Path() + L"Pelmo_Debug_Info\\";
    EXPECT_TRUE(CopyFolder(dst, src));
    EXPECT_EQ(ReadBytes(dst + L"Pelmo_Debug_Info.txt"), "report");
    EXPECT_EQ(ReadBytes(dst + L"AppPath\\Antivirus\\versions.dat"), "v");

    // A folder where one file should go: the copy is incomplete.
    std::wstring dst2 = dir.Path() + L"second\\";
    CreateDirectoryW(dst2.c_str(), nullptr);
    // A directory with the report's name sits where that file should go, so that one copy fails
    // and CopyFolder returns false.
    CreateDirectoryW((dst2 + L"Pelmo_Debug_Info.txt").c_str(), nullptr);
    EXPECT_FALSE(CopyFolder(dst2, src));
    EXPECT_EQ(ReadBytes(dst2 + L"AppPath\\Antivirus\\versions.dat"), "v");
}

// Many copies on two threads: every file arrives whole, a destination named
// twice gets its first source, and a file another program holds is left out
// and noted as locked.
TEST(FileCopy, ManyFilesOnTwoThreadsWithTheirReasons)
{
    TempDir dir;
    const std::wstring src = dir.Path() + L"src\\", gather = dir.Path() + L"gather\\";
    std::vector<CopyJob> jobs;
    for (int i = 0; i < 200; ++i) {
        const std::wstring name = L"d" + std::to_wstring(i % 7) + L"\\f" + std::to_wstring(i) + L".log";
        WriteBytes(src + name, std::string(size_t(1000 + i * 37), char('a' + i % 26)));
        jobs.push_back({src + name, gather + name});
    }
    WriteBytes(src + L"second.log", "second");
    // This is the same destination as job 0. The check loop below expects f0's own content there.
    jobs.push_back({src + L"second.log", gather + L"d0\\f0.log"});  // named twice: the first source wins
    WriteBytes(src + L"held.log", "held");
    jobs.push_back({src + L"held.log", gather + L"held.log"});
    // A share mode of 0 makes every other open fail with ERROR_SHARING_VIOLATION, which is
    // reported as "error 32".
    HANDLE held = CreateFileW((src + L"held.log").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    StartJournal();
    CopyFilesInto(gather, jobs, Overwrite::Yes, Redirection::Off);
    // The handle stays open until the copy has returned, so the file is held for the whole copy.
    CloseHandle(held);
    for (int i = 0; i < 200; ++i) {
        const std::wstring name = L"d" + std::to_wstring(i % 7) + L"\\f" + std::to_wstring(i) + L".log";
        EXPECT_EQ(ReadBytes(gather + name), ReadBytes(src + name)) << i;
    }
    EXPECT_FALSE(FileExists(gather + L"held.log"));
    const std::vector<LeftOutFile> left = JournalLeftOutFiles();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, src + L"held.log");
    EXPECT_EQ(left[0].reason, LeftOutReason::Locked);
    EXPECT_EQ(left[0].detail, L"error 32");
}

}  // namespace
}  // namespace pelmo
