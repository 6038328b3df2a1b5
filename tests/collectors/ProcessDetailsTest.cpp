/*
 * Tests the process listing in two ways. One test starts a real child and finds it, with its
 * parent, command line, image and user, both in ReadProcessDetails and in the lines and tree that
 * ProcessDetailLines writes. The other passes a hand-built list to check each line's wording,
 * covering processes that cannot be opened and fields that are not known. In the tree each level
 * sits two spaces deeper than its parent.
 */
#include "collectors/ProcessDetails.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/Handles.h"
#include "platform/Session.h"
#include "platform/Text.h"
#include "tests/fakes/ChildProcess.h"

namespace pelmo {
namespace {

// A child started with a known command line: it is found with its parent,
// its command line, its image and its user, and it hangs below this
// process in the tree.
TEST(ProcessDetails, AKnownChildWithItsParentAndCommandLine)
{
    test::ChildProcess started(L"sleep \"pelmo marker\" --x=1", true);
    ASSERT_TRUE(started.Started());
    // Past its start-up, however long a busy machine makes it: the child
    // has written its first line.
    ASSERT_EQ(started.ReadOutput(16), "before the pause");
    const std::wstring& program = started.Program();
    const std::wstring& commandLine = started.CommandLine();
    const DWORD childPid = started.Pid();

    // One snapshot serves both the child's fields and the lines below, so pids and parents agree
    // between them.
    const std::vector<ProcessDetail> all = ReadProcessDetails();
    auto child = std::find_if(all.begin(), all.end(), [&](const ProcessDetail& d) { return d.pid == childPid; });
    ASSERT_NE(child, all.end());
    EXPECT_EQ(child->parentPid, GetCurrentProcessId());
    EXPECT_EQ(child->openError, 0u);
    EXPECT_EQ(child->commandLineError, 0u);
    EXPECT_EQ(child->commandLine, commandLine);
    EXPECT_TRUE(SameText(child->image, program)) << ToUtf8(child->image);
    // The child is expected to share this test program's bitness, so 8-byte pointers mean 64.
    EXPECT_EQ(child->bits, sizeof(void*) == 8 ? 64 : 32);
    EXPECT_TRUE(EndsWithText(child->user, L"\\" + GetCurrentUserName())) << ToUtf8(child->user);
    // 19 characters is the "YYYY-MM-DD hh:mm:ss" form, as in "2026-12-12 10:00:01".
    EXPECT_EQ(child->started.size(), 19u);
    auto self = std::find_if(all.begin(), all.end(),
                             [](const ProcessDetail& d) { return d.pid == GetCurrentProcessId(); });
    ASSERT_NE(self, all.end());

    const LineList lines = ProcessDetailLines(all);
    // The child's detail line starts with pid, parent, session and image name, and ends with the
    // command line.
    const std::wstring line = Format(L"pid %lu, parent %lu, session %lu, FakeConsole.exe, user ", child->pid,
                                     child->parentPid, child->session);
    auto found = std::find_if(lines.begin(), lines.end(), [&](const std::wstring& l) { return l.rfind(line, 0) == 0; });
    ASSERT_NE(found, lines.end());
    EXPECT_TRUE(EndsWithText(*found, L", command line " + commandLine)) << ToUtf8(*found);
    // The tree: the child right below this process, one level deeper.
    auto tree = std::find(lines.begin(), lines.end(), L"Process tree:");
    ASSERT_NE(tree, lines.end());
    // This process's tree row ends in " (pid)" and holds its name. Its indent is the reference
    // against which the child's row is measured.
    auto parentRow = std::find_if(tree, lines.end(), [&](const std::wstring& l) {
        return EndsWithText(l, Format(L" (%lu)", GetCurrentProcessId())) && l.find(self->name) != std::wstring::npos;
    });
    ASSERT_NE(parentRow, lines.end());
    const size_t indent = parentRow->find_first_not_of(L' ');
    auto childRow = std::find_if(parentRow + 1, lines.end(), [&](const std::wstring& l) {
        return EndsWithText(l, Format(L"FakeConsole.exe (%lu)", childPid));
    });
    ASSERT_NE(childRow, lines.end());
    EXPECT_EQ(childRow->find_first_not_of(L' '), indent + 2);
}

TEST(ProcessDetails, LinesForProcessesThatCannotBeOpenedAndTheTree)
{
    std::vector<ProcessDetail> list(4);
    // Fields in order: pid, parent, session, name, open error, user, integrity, bits, started,
    // image, command line, command-line error. 0x2000 reads Medium and 0x3000 High. Zero or empty
    // fields read "not known", and a nonzero open error ends the line right after the name.
    list[0] = {4, 0, 0, L"System", 5};
    list[1] = {100, 4, 1, L"a.exe", 0, L"PC\\anna", 0x2000, 64, L"2026-12-12 10:00:01", L"C:\\a.exe", L"a.exe /x", 0};
    list[2] = {200, 100, 1, L"b.exe", 0, L"PC\\anna", 0x3000, 32, L"", L"C:\\b.exe", L"", 299};
    list[3] = {300, 300, 1, L"self.exe", 0, L"", 0, 0, L"", L"", L"", 0};
    const LineList lines = ProcessDetailLines(list);
    EXPECT_EQ(lines[0], L"pid 4, parent 0, session 0, System: cannot be opened (error 5)");
    EXPECT_EQ(lines[1], L"pid 100, parent 4, session 1, a.exe, user PC\\anna, integrity Medium, 64-bit, started "
                        L"2026-12-12 10:00:01, image C:\\a.exe, command line a.exe /x");
    EXPECT_EQ(lines[2], L"pid 200, parent 100, session 1, b.exe, user PC\\anna, integrity High, 32-bit, started not "
                        L"known, image C:\\b.exe, command line not readable (error 299)");
    EXPECT_EQ(lines[3], L"pid 300, parent 300, session 1, self.exe, user not known, integrity not known, bitness not "
                        L"known, started not known, image not known, command line ");
    // After the detail lines come a blank line and the tree: 100 under System (4), 200 under 100,
    // and 300, its own parent, at the top level.
    EXPECT_EQ(LineList(lines.begin() + 4, lines.end()),
              (LineList{L"", L"Process tree:", L"System (4)", L"  a.exe (100)", L"    b.exe (200)", L"self.exe (300)"}));
}

}  // namespace
}  // namespace pelmo
