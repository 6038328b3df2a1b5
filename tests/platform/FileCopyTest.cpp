/*
 * Tests GetFiles and CopyFolder on a fresh temporary folder: GetFiles must list every file, hidden
 * ones included, with shallower files before deeper ones, and CopyFolder must report whether each
 * file reached the destination.
 */
#include "platform/FileCopy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/Text.h"
#include "tests/fakes/TempDir.h"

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
    // Hiding this file checks that GetFiles still lists it; the count of four depends on it.
    SetFileAttributesW((dir.Path() + L"h.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
    LineList files;
    GetFiles(dir.Path(), files);
    ASSERT_EQ(files.size(), 4u);
    // The level is the count of backslashes after the root: top.txt is 0, a\mid.txt is 1,
    // a\deep\x.txt is 2.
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
    // A folder with the report file's name blocks that file's copy, so CopyFolder must return
    // false.
    CreateDirectoryW((dst2 + L"Pelmo_Debug_Info.txt").c_str(), nullptr);
    EXPECT_FALSE(CopyFolder(dst2, src));
    // The other file still arrives, so the copy goes on past a failed file.
    EXPECT_EQ(ReadBytes(dst2 + L"AppPath\\Antivirus\\versions.dat"), "v");
}

}  // namespace
}  // namespace pelmo
