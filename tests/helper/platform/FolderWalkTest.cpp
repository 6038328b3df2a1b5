/*
 * Tests the folder walker and the tree helpers built on it against real temporary folders.
 * MakeTree builds one shared tree, and Trace turns each walk callback into a "kind:relative path"
 * line, so a whole walk under a given policy compares as one list. The later tests cover stopping
 * early, a missing start, paths longer than MAX_PATH, removing read-only entries, and links. The
 * link cases use a fixture the host made, named by PELMO_LINK_FIXTURE, or links the platform makes
 * itself, and they skip when neither exists.
 */
#include "platform/FolderWalk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/FileCopy.h"
#include "platform/Text.h"
#include "tests/helper/fakes/TempDir.h"

namespace pelmo {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// The walk as a list of "<event>:<relative path>" texts.
LineList Trace(const std::wstring& root, const WalkPolicy& policy)
{
    LineList out;
    // The callback always answers Continue, so the trace holds every event the policy lets the
    // walk report.
    WalkFolder(root, policy, [&](WalkEvent ev, const WalkEntry& e) {
        // F is a file, D a folder met, E a folder finished, T a folder past the depth bound and H
        // a hidden entry; any other event becomes L, which is how links show in the link test.
        const wchar_t* kind = ev == WalkEvent::File         ? L"F"
                              : ev == WalkEvent::Folder     ? L"D"
                              : ev == WalkEvent::FolderDone ? L"E"
                              : ev == WalkEvent::TooDeep    ? L"T"
                              : ev == WalkEvent::Hidden     ? L"H"
                                                            : L"L";
        out.push_back(std::wstring(kind) + L":" + e.relative);
        return Walk::Continue;
    });
    return out;
}

// b.txt, h.txt (hidden), .svn\s.txt, a\y.txt, a\deep\x.txt, c\z.log
void MakeTree(const std::wstring& root)
{
    WriteBytes(root + L"b.txt", "b");
    WriteBytes(root + L"h.txt", "h");
    // Only h.txt is marked hidden, so the "hidden skipped" case differs from "files then folders"
    // in that one line only.
    SetFileAttributesW((root + L"h.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
    // WriteBytes makes the missing folders on the way; ".svn" is both a dot name and the folder
    // the skip case names.
    WriteBytes(root + L".svn\\s.txt", "s");
    WriteBytes(root + L"a\\y.txt", "y");
    WriteBytes(root + L"a\\deep\\x.txt", "x");
    WriteBytes(root + L"c\\z.log", "z");
}

TEST(FolderWalk, ShapesOrdersAndFilters)
{
    TempDir dir;
    MakeTree(dir.Path());
    struct Case {
        const char* what;
        WalkPolicy policy;
        LineList expected;
    };
    // Every case walks in NameOrdinal order so the expected lists are fixed; '.' sorts before
    // letters, which puts ".svn" first and "b.txt" between "a" and "c".
    auto policy = [](WalkShape shape, auto&& tweak) {
        WalkPolicy p;
        p.shape = shape;
        p.order = WalkOrder::NameOrdinal;
        tweak(p);
        return p;
    };
    auto none = [](WalkPolicy&) {};
    // Depth-first reports a folder, its contents, then E; files-then-folders lists a folder's
    // files before its subfolders; breadth-first finishes each level before the next and reports
    // no E.
    const Case cases[] = {
        {"depth-first", policy(WalkShape::DepthFirst, none),
         {L"D:.svn", L"F:.svn\\s.txt", L"E:.svn", L"D:a", L"D:a\\deep", L"F:a\\deep\\x.txt", L"E:a\\deep",
          L"F:a\\y.txt", L"E:a", L"F:b.txt", L"D:c", L"F:c\\z.log", L"E:c", L"F:h.txt"}},
        {"files then folders", policy(WalkShape::FilesThenFolders, none),
         {L"F:b.txt", L"F:h.txt", L"D:.svn", L"F:.svn\\s.txt", L"E:.svn", L"D:a", L"F:a\\y.txt", L"D:a\\deep",
          L"F:a\\deep\\x.txt", L"E:a\\deep", L"E:a", L"D:c", L"F:c\\z.log", L"E:c"}},
        {"breadth-first", policy(WalkShape::BreadthFirst, none),
         {L"D:.svn", L"D:a", L"F:b.txt", L"D:c", L"F:h.txt", L"F:.svn\\s.txt", L"D:a\\deep", L"F:a\\y.txt",
          L"F:c\\z.log", L"F:a\\deep\\x.txt"}},
        {"hidden skipped", policy(WalkShape::FilesThenFolders, [](WalkPolicy& p) { p.hidden = WalkHidden::Skipped; }),
         {L"F:b.txt", L"H:h.txt", L"D:.svn", L"F:.svn\\s.txt", L"E:.svn", L"D:a", L"F:a\\y.txt", L"D:a\\deep",
          L"F:a\\deep\\x.txt", L"E:a\\deep", L"E:a", L"D:c", L"F:c\\z.log", L"E:c"}},
        {"mask, folders still entered", policy(WalkShape::FilesThenFolders, [](WalkPolicy& p) { p.mask = L"*.log"; }),
         {L"D:.svn", L"E:.svn", L"D:a", L"D:a\\deep", L"E:a\\deep", L"E:a", L"D:c", L"F:c\\z.log", L"E:c"}},
        {"named folder skipped", policy(WalkShape::DepthFirst, [](WalkPolicy& p) { p.skipFolders = {L".svn"}; }),
         {L"D:a", L"D:a\\deep", L"F:a\\deep\\x.txt", L"E:a\\deep", L"F:a\\y.txt", L"E:a", L"F:b.txt", L"D:c",
          L"F:c\\z.log", L"E:c", L"F:h.txt"}},
        {"depth bound: met, not entered", policy(WalkShape::DepthFirst, [](WalkPolicy& p) { p.maxDepth = 1; }),
         {L"D:.svn", L"F:.svn\\s.txt", L"E:.svn", L"D:a", L"T:a\\deep", L"F:a\\y.txt", L"E:a", L"F:b.txt", L"D:c",
          L"F:c\\z.log", L"E:c", L"F:h.txt"}},
        {"start folder only", policy(WalkShape::BreadthFirst, [](WalkPolicy& p) { p.maxDepth = 0; }),
         {L"T:.svn", L"T:a", L"F:b.txt", L"T:c", L"F:h.txt"}},
    };
    // Wine shows names that start with a dot as hidden; Windows does not.
    const bool dotHidden = GetFileAttributesW((dir.Path() + L".svn").c_str()) & FILE_ATTRIBUTE_HIDDEN;
    for (const auto& c : cases) {
        LineList expected = c.expected;
        // Only the cases that skip hidden entries depend on whether ".svn" counts as hidden.
        if (dotHidden && c.policy.hidden == WalkHidden::Skipped) {
            // A hidden folder that is skipped is never entered, so its file and its E line drop
            // out of the expected list.
            std::erase_if(expected, [](const std::wstring& t) { return t.find(L".svn\\") != std::wstring::npos || t == L"E:.svn"; });
            // The folder itself is still reported, but as hidden.
            std::replace(expected.begin(), expected.end(), std::wstring(L"D:.svn"), std::wstring(L"H:.svn"));
        }
        EXPECT_EQ(Trace(dir.Path(), c.policy), expected) << c.what;
    }

    // The file system's order holds the same entries.
    for (WalkShape shape : {WalkShape::DepthFirst, WalkShape::BreadthFirst, WalkShape::FilesThenFolders}) {
        WalkPolicy sorted;
        sorted.shape = shape;
        sorted.order = WalkOrder::NameOrdinal;
        WalkPolicy found = sorted;
        // Found order is whatever the file system lists, so both traces are sorted and compared as
        // sets of lines.
        found.order = WalkOrder::Found;
        LineList a = Trace(dir.Path(), sorted), b = Trace(dir.Path(), found);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }
}

TEST(FolderWalk, StopsWhenAskedAndFailsOnAMissingStart)
{
    TempDir dir;
    MakeTree(dir.Path());
    int seen = 0;
    EXPECT_FALSE(WalkFolder(dir.Path(), WalkPolicy{}, [&](WalkEvent ev, const WalkEntry&) {
        // The && only counts files. The walk must report no further file after Stop, and the walk
        // that was stopped returns false.
        return ev == WalkEvent::File && ++seen == 2 ? Walk::Stop : Walk::Continue;
    }));
    EXPECT_EQ(seen, 2);
    // A start that does not exist gives false and no callbacks.
    EXPECT_FALSE(WalkFolder(dir.Path() + L"missing", WalkPolicy{}, [](WalkEvent, const WalkEntry&) {
        ADD_FAILURE() << "a missing folder has no entries";
        return Walk::Continue;
    }));
    // An empty start also gives false.
    EXPECT_FALSE(WalkFolder(L"", WalkPolicy{}, [](WalkEvent, const WalkEntry&) { return Walk::Continue; }));
    // Sizes and times come with the entries.
    WalkPolicy top;
    // A depth of 0 keeps the walk to b.txt and h.txt, each written as one byte, hence the size of
    // 1.
    top.maxDepth = 0;
    WalkFolder(dir.Path(), top, [&](WalkEvent ev, const WalkEntry& e) {
        if (ev == WalkEvent::File) {
            EXPECT_EQ(e.size, 1u) << ToUtf8(e.path);
            EXPECT_NE(e.lastWrite.dwHighDateTime, 0u);
            EXPECT_EQ(e.path, dir.Path() + e.relative);
        }
        return Walk::Continue;
    });
}

TEST(FolderWalk, PathsBeyondMaxPathAreWalkedCopiedAndRemoved)
{
    TempDir dir;
    std::wstring deep = dir.Path() + L"tree\\";
    // Each segment "folder-of-twenty-0N\" is 20 characters, so 14 of them add 280 and push the
    // path past MAX_PATH (260) before the temporary folder is even counted.
    for (int i = 0; i < 14; ++i) deep += L"folder-of-twenty-0" + std::to_wstring(i % 10) + L"\\";
    ASSERT_GT(deep.size(), size_t(MAX_PATH));
    ASSERT_TRUE(ForceDirectories(deep));
    const std::wstring file = deep + L"far.txt";
    // The plain path is too long for CreateFileW, so it goes through LongPath.
    HANDLE h = CreateFileW(LongPath(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    WriteFile(h, "far", 3, &put, nullptr);
    CloseHandle(h);

    LineList files;
    // Both listings reach the one deep file and give it as its plain full path.
    ListFolderFiles(dir.Path() + L"tree", files);
    EXPECT_EQ(files, LineList{file});
    LineList level;
    GetFiles(dir.Path() + L"tree", level);
    EXPECT_EQ(level, LineList{file});

    EXPECT_TRUE(CopyFolder(dir.Path() + L"copy\\", dir.Path() + L"tree\\"));
    // Adding 5 skips "tree\" after the temporary folder, which leaves the file's path relative to
    // the tree.
    const std::wstring copied = dir.Path() + L"copy\\" + file.substr(dir.Path().size() + 5);
    EXPECT_TRUE(FileExists(copied));

    // RemoveFolder takes the folder with or without a trailing backslash.
    EXPECT_TRUE(RemoveFolder(dir.Path() + L"tree\\"));
    EXPECT_FALSE(DirectoryExists(dir.Path() + L"tree"));
    EXPECT_TRUE(RemoveFolder(dir.Path() + L"copy"));
}

TEST(FolderWalk, RemoveFolderDeletesReadOnlyAndHiddenEntries)
{
    TempDir dir;
    std::wstring root = dir.Path() + L"tree\\";
    WriteBytes(root + L"a.txt", "a");
    WriteBytes(root + L"sub\\deep\\b.txt", "b");
    // A read-only hidden file and a read-only folder must not stop the removal.
    SetFileAttributesW((root + L"a.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW((root + L"sub").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(RemoveFolder(root));
    EXPECT_FALSE(DirectoryExists(root));
    // Removing a folder that is already gone returns false.
    EXPECT_FALSE(RemoveFolder(root));
}

// The link fixture is made on the host side before the run (Unix links to
// folders, which Wine shows as reparse points):
//   tree\a.txt, tree\sub\b.txt, tree\sub\out -> outside, tree\loop -> tree
//   outside\keep.txt, whole -> outside
std::wstring LinkFixture()
{
    wchar_t buf[1024] = {};
    // An unset variable gives an empty path, which makes the link tests skip.
    if (!GetEnvironmentVariableW(L"PELMO_LINK_FIXTURE", buf, 1024)) return {};
    // The host path's slashes become backslashes under the Z: drive.
    std::wstring path = L"Z:" + ReplaceAllText(buf, L"/", L"\\") + L"\\";
    // A variable that names no fixture also gives an empty path.
    return DirectoryExists(path + L"tree") ? path : std::wstring();
}

TEST(FolderWalk, LinksAreReportedAndNeverEnteredWhateverThePolicy)
{
    const std::wstring root = LinkFixture();
    if (root.empty()) GTEST_SKIP() << "no link fixture (PELMO_LINK_FIXTURE)";
    for (WalkShape shape : {WalkShape::DepthFirst, WalkShape::BreadthFirst, WalkShape::FilesThenFolders}) {
        WalkPolicy p;
        p.shape = shape;
        p.order = WalkOrder::NameOrdinal;
        // With no depth bound, only the links keep the walk from looping through "loop" back into
        // tree.
        p.maxDepth = INT_MAX;
        p.linkedFiles = WalkLinkedFiles::Listed;
        LineList trace = Trace(root + L"tree", p);
        LineList files, links;
        for (const auto& t : trace) {
            // Files and links are gathered and sorted, so the check holds for every shape whatever
            // the order.
            if (t[0] == L'F') files.push_back(t.substr(2));
            if (t[0] == L'L') links.push_back(t.substr(2));
        }
        std::sort(files.begin(), files.end());
        std::sort(links.begin(), links.end());
        EXPECT_EQ(files, (LineList{L"a.txt", L"sub\\b.txt"})) << int(shape);
        EXPECT_EQ(links, (LineList{L"loop", L"sub\\out"})) << int(shape);
    }
    EXPECT_TRUE(HoldsLinks(root + L"tree"));
    EXPECT_FALSE(HoldsLinks(root + L"outside"));
    LineList listed;
    ListFolderFiles(root + L"tree", listed);
    // The listing, like the walk, gives only a.txt and sub\b.txt.
    EXPECT_EQ(listed.size(), 2u);

    // Copied without its links; the copy holds none.
    TempDir dir;
    EXPECT_TRUE(CopyFolder(dir.Path() + L"copy\\", root + L"tree\\"));
    EXPECT_EQ(ReadBytes(dir.Path() + L"copy\\sub\\b.txt"), "b");
    EXPECT_FALSE(HoldsLinks(dir.Path() + L"copy"));
    EXPECT_FALSE(FileExists(dir.Path() + L"copy\\sub\\out\\keep.txt"));

    // A folder that is a link is left alone; one that holds links is moved
    // aside whole, and nothing behind a link is deleted.
    EXPECT_FALSE(RemoveFolder(root + L"whole"));
    EXPECT_TRUE(IsReparsePoint(root + L"whole"));
    // "tree" holds links, so it is moved aside whole; "outside", behind its links, keeps keep.txt.
    EXPECT_TRUE(RemoveFolder(root + L"tree"));
    EXPECT_FALSE(DirectoryExists(root + L"tree"));
    EXPECT_EQ(ReadBytes(root + L"outside\\keep.txt"), "keep");
}

// A gather folder that holds a link is moved aside whole, the link and what
// it points at untouched; a gather folder that is itself a link is left
// alone. The links are the host's where it made them (Wine cannot make
// one), else the platform's own.
TEST(FolderWalk, RemoveFolderNeverFollowsAPlatformMadeLink)
{
    TempDir dir;
    std::wstring outside, gather, linked;
    // An empty result means the host made no fixture named "remove", and the test makes its own
    // links instead.
    const std::wstring host = test::HostLinkFixture(L"remove");
    if (!host.empty()) {
        // remove\GetInfoDir\report.txt, remove\GetInfoDir\planted -> outside,
        // remove\outside\keep.txt, remove\linked -> outside
        outside = host + L"outside\\";
        gather = host + L"GetInfoDir\\";
        linked = host + L"linked";
    } else {
        outside = dir.Path() + L"outside\\";
        WriteBytes(outside + L"keep.txt", "keep");
        gather = dir.Path() + L"GetInfoDir\\";
        WriteBytes(gather + L"report.txt", "x");
        linked = dir.Path() + L"linked";
        // When the platform cannot make a link, there is nothing to test, so the test skips.
        if (!test::MakeDirectoryLink(gather + L"planted", ExcludeTrailingBackslash(outside)))
            GTEST_SKIP() << "this platform cannot make directory links and the host made none (PELMO_LINK_FIXTURE)";
        ASSERT_TRUE(test::MakeDirectoryLink(linked, ExcludeTrailingBackslash(outside)));
    }
    // Both links are checked before removal, so a pass below cannot come from plain folders.
    ASSERT_TRUE(IsReparsePoint(gather + L"planted"));
    ASSERT_TRUE(IsReparsePoint(linked));
    // The folder holding the link is moved aside whole, the link untouched.
    EXPECT_TRUE(RemoveFolder(gather));
    EXPECT_FALSE(DirectoryExists(gather));
    EXPECT_EQ(ReadBytes(outside + L"keep.txt"), "keep");

    // A gather folder that is itself a link is left alone.
    EXPECT_FALSE(RemoveFolder(linked + L"\\"));
    EXPECT_TRUE(IsReparsePoint(linked));
    EXPECT_EQ(ReadBytes(outside + L"keep.txt"), "keep");
}

}  // namespace
}  // namespace pelmo
