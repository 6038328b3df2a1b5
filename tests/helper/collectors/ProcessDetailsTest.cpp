/*
 * Tests ReadProcessDetails against a real child process and ProcessDetailLines against hand-built
 * ProcessDetail lists. The lines are one row per process, then a blank line, "Process tree:" and
 * the tree. In the tree each level indents two spaces, a parent is linked only when it started no
 * later than its child, and the indent stops growing at 64 levels.
 */
#include "collectors/ProcessDetails.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/Handles.h"
#include "platform/Session.h"
#include "platform/Text.h"
#include "tests/helper/fakes/ChildProcess.h"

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

    // The snapshot is taken after the child printed its first line, so it is alive and listed.
    const std::vector<ProcessDetail> all = ReadProcessDetails();
    auto child = std::find_if(all.begin(), all.end(), [&](const ProcessDetail& d) { return d.pid == childPid; });
    ASSERT_NE(child, all.end());
    EXPECT_EQ(child->parentPid, GetCurrentProcessId());
    EXPECT_EQ(child->openError, 0u);
    EXPECT_EQ(child->commandLineError, 0u);
    EXPECT_EQ(child->commandLine, commandLine);
    EXPECT_TRUE(SameText(child->image, program)) << ToUtf8(child->image);
    // The child is expected to run with the same pointer width as this test build.
    EXPECT_EQ(child->bits, sizeof(void*) == 8 ? 64 : 32);
    EXPECT_TRUE(EndsWithText(child->user, L"\\" + GetCurrentUserName())) << ToUtf8(child->user);
    // Nineteen characters fits a start time written as in the next test, such as 2026-12-12
    // 10:00:01.
    EXPECT_EQ(child->started.size(), 19u);
    auto self = std::find_if(all.begin(), all.end(),
                             [](const ProcessDetail& d) { return d.pid == GetCurrentProcessId(); });
    ASSERT_NE(self, all.end());

    const LineList lines = ProcessDetailLines(all);
    // Rows begin with pid, parent and session in decimal, then the name; the prefix ends at "user
    // " so the user value itself may be anything.
    const std::wstring line = Format(L"pid %lu, parent %lu, session %lu, FakeConsole.exe, user ", child->pid,
                                     child->parentPid, child->session);
    // rfind from position 0 is a prefix test.
    auto found = std::find_if(lines.begin(), lines.end(), [&](const std::wstring& l) { return l.rfind(line, 0) == 0; });
    ASSERT_NE(found, lines.end());
    EXPECT_TRUE(EndsWithText(*found, L", command line " + commandLine)) << ToUtf8(*found);
    // The tree: the child right below this process, one level deeper.
    auto tree = std::find(lines.begin(), lines.end(), L"Process tree:");
    ASSERT_NE(tree, lines.end());
    auto parentRow = std::find_if(tree, lines.end(), [&](const std::wstring& l) {
        // This process's tree row ends with its pid in brackets and holds its name; the child's
        // row is searched only below it.
        return EndsWithText(l, Format(L" (%lu)", GetCurrentProcessId())) && l.find(self->name) != std::wstring::npos;
    });
    ASSERT_NE(parentRow, lines.end());
    const size_t indent = parentRow->find_first_not_of(L' ');
    auto childRow = std::find_if(parentRow + 1, lines.end(), [&](const std::wstring& l) {
        return EndsWithText(l, Format(L"FakeConsole.exe (%lu)", childPid));
    });
    ASSERT_NE(childRow, lines.end());
    // One level deeper means exactly two more leading spaces.
    EXPECT_EQ(childRow->find_first_not_of(L' '), indent + 2);
}

TEST(ProcessDetails, LinesForProcessesThatCannotBeOpenedAndTheTree)
{
    std::vector<ProcessDetail> list(4);
    // Fields in order: pid, parent, session, name, open error, user, integrity, bits, start,
    // image, command line and its error; a nonzero open error reduces the row to "cannot be
    // opened".
    list[0] = {4, 0, 0, L"System", 5};
    // Integrity 0x2000 prints as Medium.
    list[1] = {100, 4, 1, L"a.exe", 0, L"PC\\anna", 0x2000, 64, L"2026-12-12 10:00:01", L"C:\\a.exe", L"a.exe /x", 0};
    // Integrity 0x3000 prints as High, an empty start as "not known", and the command line error
    // 299 in place of the text.
    list[2] = {200, 100, 1, L"b.exe", 0, L"PC\\anna", 0x3000, 32, L"", L"C:\\b.exe", L"", 299};
    // Naming itself as parent makes this process a root; its empty fields read "not known" except
    // the command line, which stays empty when its error is 0.
    list[3] = {300, 300, 1, L"self.exe", 0, L"", 0, 0, L"", L"", L"", 0};
    const LineList lines = ProcessDetailLines(list);
    EXPECT_EQ(lines[0], L"pid 4, parent 0, session 0, System: cannot be opened (error 5)");
    EXPECT_EQ(lines[1], L"pid 100, parent 4, session 1, a.exe, user PC\\anna, integrity Medium, 64-bit, started "
                        L"2026-12-12 10:00:01, image C:\\a.exe, command line a.exe /x");
    EXPECT_EQ(lines[2], L"pid 200, parent 100, session 1, b.exe, user PC\\anna, integrity High, 32-bit, started not "
                        L"known, image C:\\b.exe, command line not readable (error 299)");
    EXPECT_EQ(lines[3], L"pid 300, parent 300, session 1, self.exe, user not known, integrity not known, bitness not "
                        L"known, started not known, image not known, command line ");
    // System and self.exe start at column zero; a.exe sits under System and b.exe under a.exe.
    EXPECT_EQ(LineList(lines.begin() + 4, lines.end()),
              (LineList{L"", L"Process tree:", L"System (4)", L"  a.exe (100)", L"    b.exe (200)", L"self.exe (300)"}));
}

// What the process list gives after an id was used again: the child keeps
// the id of its parent, which has ended, and a process started later holds
// that id now. Creation times (100 ns units) tell them apart.
TEST(ProcessDetails, TreeLinksAParentOnlyWhenItStartedFirst)
{
    struct Row {
        DWORD pid, parent;
        const wchar_t* name;
        uint64_t created;
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
        LineList tree;
    };
    // A parent is linked when its created time is at most the child's, or when either time is 0;
    // in the first case later.exe (3000) started after child.exe (2000), so the child becomes a
    // root. In both loops each process is printed once, with a.exe as the root.
    const Case cases[] = {
        {"a later process holds the ended parent's id",
         {{4, 0, L"System", 10}, {100, 4, L"later.exe", 3000}, {200, 100, L"child.exe", 2000}},
         {L"System (4)", L"  later.exe (100)", L"child.exe (200)"}},
        {"the parent started first",
         {{4, 0, L"System", 10}, {100, 4, L"parent.exe", 1000}, {200, 100, L"child.exe", 2000}},
         {L"System (4)", L"  parent.exe (100)", L"    child.exe (200)"}},
        {"both started within one tick of the clock",
         {{100, 4, L"parent.exe", 1000}, {200, 100, L"child.exe", 1000}},
         {L"parent.exe (100)", L"  child.exe (200)"}},
        {"a start time not known: the id links them",
         {{100, 4, L"parent.exe", 0}, {200, 100, L"child.exe", 2000}, {300, 200, L"grandchild.exe", 0}},
         {L"parent.exe (100)", L"  child.exe (200)", L"    grandchild.exe (300)"}},
        {"ids reused in a loop, times not known",
         {{100, 200, L"a.exe", 0}, {200, 100, L"b.exe", 0}},
         {L"a.exe (100)", L"  b.exe (200)"}},
        {"a loop that the times break",
         {{100, 200, L"a.exe", 1000}, {200, 100, L"b.exe", 2000}},
         {L"a.exe (100)", L"  b.exe (200)"}},
    };
    for (const Case& c : cases) {
        std::vector<ProcessDetail> list;
        for (const Row& r : c.rows) {
            ProcessDetail d;
            d.pid = r.pid;
            d.parentPid = r.parent;
            d.name = r.name;
            d.created = r.created;
            list.push_back(d);
        }
        const LineList lines = ProcessDetailLines(list);
        auto tree = std::find(lines.begin(), lines.end(), L"Process tree:");
        ASSERT_NE(tree, lines.end()) << c.what;
        EXPECT_EQ(LineList(tree + 1, lines.end()), c.tree) << c.what;
    }
}

// A chain deeper than 64 levels: every process is printed once, the deeper
// ones at the indent of level 64 with their level.
TEST(ProcessDetails, TreeDeeperThan64LevelsIsPrintedWhole)
{
    constexpr int kCount = 300;
    std::vector<ProcessDetail> list;
    for (int i = 0; i < kCount; ++i) {
        ProcessDetail d;
        d.pid = DWORD(1000 + i);
        // Process 1000 points at pid 4, which is not in the list, so it becomes the root; each
        // later one points at the one before, which started one unit earlier.
        d.parentPid = DWORD(i == 0 ? 4 : 999 + i);
        d.name = Format(L"p%d.exe", i);
        d.created = uint64_t(100 + i);
        list.push_back(d);
    }
    const LineList lines = ProcessDetailLines(list);
    auto tree = std::find(lines.begin(), lines.end(), L"Process tree:");
    ASSERT_NE(tree, lines.end());
    const LineList printed(tree + 1, lines.end());
    ASSERT_EQ(printed.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i) {
        // For i = 70 the expected row is 128 spaces, then "p70.exe (1070), level 70"; i = 64 gets
        // the same indent without the level suffix.
        const std::wstring expected = std::wstring(size_t(std::min(i, 64)) * 2, L' ') +
                                      Format(L"p%d.exe (%d)", i, 1000 + i) + (i > 64 ? Format(L", level %d", i) : L"");
        EXPECT_EQ(printed[size_t(i)], expected) << i;
    }
}

}  // namespace
}  // namespace pelmo
