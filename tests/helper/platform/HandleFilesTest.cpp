#include "platform/HandleFiles.h"
#include "platform/FolderChain.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <tuple>

#include "platform/FileCopy.h"
#include "platform/FolderWalk.h"
#include "platform/PrivateFiles.h"
#include "platform/RunJournal.h"
#include "tests/helper/fakes/TempDir.h"

namespace pelmo {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::UnderWine;
using test::WriteBytes;

// Which reparse tags make a link: the name surrogates only, with the tags
// Windows documents (winnt.h).
TEST(HandleFiles, ReparseTagsThatAreLinks)
{
    struct Case {
        const char* what;
        DWORD tag;
        bool link;
    };
    const Case cases[] = {
        {"junction (mount point)", 0xA0000003, true},
        {"symbolic link", 0xA000000C, true},
        {"WSL symbolic link", 0xA000001D, true},
        {"global reparse", 0xA0000019, true},
        {"container link", 0xA0000027, true},
        {"OneDrive cloud file", 0x9000001A, false},
        {"cloud file, another variant", 0x9000601A, false},
        {"deduplicated file", 0x80000013, false},
        {"WOF-compressed file", 0x80000017, false},
        {"app execution alias", 0x8000001B, false},
        {"hierarchical storage", 0xC0000004, false},
        {"projected file system", 0x9000001C, false},
        {"AF_UNIX socket", 0x80000023, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLinkTag(c.tag), c.link) << c.what;
        EXPECT_EQ(IsLinkEntry(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, c.tag), c.link) << c.what;
        EXPECT_FALSE(IsLinkEntry(FILE_ATTRIBUTE_DIRECTORY, c.tag)) << c.what << ": no reparse point, no link";
    }
    // A reparse point whose tag is not known is taken for a link.
    EXPECT_TRUE(IsLinkEntry(FILE_ATTRIBUTE_REPARSE_POINT, 0));
    EXPECT_FALSE(IsLinkEntry(FILE_ATTRIBUTE_NORMAL, 0));
}

// The \\?\ form keeps every name exactly.
TEST(HandleFiles, ExactPathKeepsOddNames)
{
    struct Case {
        std::wstring path, exact;
    };
    const Case cases[] = {
        {L"C:\\data\\x.", L"\\\\?\\C:\\data\\x."},
        {L"C:\\data\\NUL.log", L"\\\\?\\C:\\data\\NUL.log"},
        {L"C:\\data\\COM1.log", L"\\\\?\\C:\\data\\COM1.log"},
        {L"C:\\data\\NUL", L"\\\\?\\C:\\data\\NUL"},
        {L"C:\\data\\blanks  ", L"\\\\?\\C:\\data\\blanks  "},
        {L"C:\\x.\\inner.txt", L"\\\\?\\C:\\x.\\inner.txt"},
        {L"\\\\server\\share\\x.", L"\\\\?\\UNC\\server\\share\\x."},
        {L"\\\\?\\C:\\data\\x.", L"\\\\?\\C:\\data\\x."},
        // "." and ".." folders are resolved; the last name stays as it is.
        {L"C:\\data\\..\\other\\x.", L"\\\\?\\C:\\other\\x."},
        {L"C:\\data\\.\\COM1.log", L"\\\\?\\C:\\data\\COM1.log"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExactPath(c.path), c.exact) << ToUtf8(c.path);
}

// Files whose names the system's path parsing would change are walked,
// copied and deleted as themselves; "x" and "x." stay two files.
TEST(HandleFiles, OddNamesAreWalkedCopiedAndDeletedAsThemselves)
{
    TempDir dir;
    const std::wstring src = dir.Path() + L"src\\";
    ForceDirectories(src);
    const std::pair<std::wstring, std::string> files[] = {
        {L"x", "plain x"}, {L"x.", "dotted x"}, {L"NUL.log", "not the null device"},
        {L"COM1.log", "not a port"}, {L"blanks  ", "trailing blanks"},
    };
    for (const auto& [name, bytes] : files) {
        UniqueFile h(CreateFileW((L"\\\\?\\" + src + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(h) << ToUtf8(name) << " " << GetLastError();
        ASSERT_TRUE(WriteAllBytes(h.get(), bytes.data(), bytes.size()));
    }
    LineList listed;
    ListFolderFiles(src, listed);
    ASSERT_EQ(listed.size(), std::size(files));
    StartJournal();
    const std::wstring dst = dir.Path() + L"dst\\";
    for (const std::wstring& file : listed)
        EXPECT_TRUE(CopyFileInto(dst, file, dst + ExtractFileName(file), Overwrite::No)) << ToUtf8(file);
    EXPECT_TRUE(JournalLeftOutFiles().empty());
    for (const auto& [name, bytes] : files) {
        UniqueFile h = OpenNoFollow(dst + name, GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(h) << ToUtf8(name);
        std::string got(64, '\0');
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(h.get(), got.data(), DWORD(got.size()), &n, nullptr));
        got.resize(n);
        EXPECT_EQ(got, bytes) << ToUtf8(name);
    }
    EXPECT_TRUE(RemoveFolder(dst));
    EXPECT_TRUE(RemoveFolder(src));
    EXPECT_EQ(GetFileAttributesW(ExactPath(src).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(ExactPath(dst).c_str()), INVALID_FILE_ATTRIBUTES);
}

// A source with a second name may be a file the user could not read: it
// is left out, with its reason in the journal, and nothing is written.
TEST(HandleFiles, AHardLinkIsLeftOut)
{
    TempDir dir;
    WriteBytes(dir.Path() + L"secret.txt", "only for administrators");
    ASSERT_TRUE(CreateHardLinkW((dir.Path() + L"planted.log").c_str(), (dir.Path() + L"secret.txt").c_str(), nullptr));
    StartJournal();
    const std::wstring dst = dir.Path() + L"gather\\";
    EXPECT_FALSE(CopyFileInto(dst, dir.Path() + L"planted.log", dst + L"planted.log", Overwrite::Yes));
    EXPECT_FALSE(FileExists(dst + L"planted.log"));
    const std::vector<LeftOutFile> left = JournalLeftOutFiles();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, dir.Path() + L"planted.log");
    EXPECT_EQ(left[0].reason, LeftOutReason::HardLink);
    EXPECT_STREQ(LeftOutReasonText(left[0].reason), L"a hard link");
    // Once the second name is gone, the file is an ordinary one again.
    ASSERT_TRUE(DeleteFileW((dir.Path() + L"secret.txt").c_str()));
    EXPECT_TRUE(CopyFileInto(dst, dir.Path() + L"planted.log", dst + L"planted.log", Overwrite::Yes));
    EXPECT_EQ(ReadBytes(dst + L"planted.log"), "only for administrators");
}

// The tree delete goes through handles: read-only entries, deep folders and
// odd names go; an entry held open without delete sharing keeps its tree,
// which is then renamed aside whole.
TEST(HandleFiles, TreeDeleteByHandle)
{
    TempDir dir;
    const std::wstring root = dir.Path() + L"tree\\";
    std::wstring deep = root;
    for (int i = 0; i < 30; ++i) deep += L"level " + std::to_wstring(i) + L"\\";
    ASSERT_GT(deep.size(), 260u);
    ASSERT_TRUE(ForceDirectories(deep));
    WriteBytes(deep + L"far.txt", "far");
    WriteBytes(root + L"ro.txt", "read-only");
    SetFileAttributesW((root + L"ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    {
        UniqueFile h(CreateFileW((L"\\\\?\\" + root + L"x.").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(h);
    }
    EXPECT_TRUE(DeleteTreeByHandle(root));
    EXPECT_FALSE(DirectoryExists(root));

    const std::wstring held = dir.Path() + L"held\\";
    WriteBytes(held + L"a\\open.txt", "open");
    UniqueFile h(CreateFileW((held + L"a\\open.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             0, nullptr));
    ASSERT_TRUE(h);
    EXPECT_FALSE(DeleteTreeByHandle(held));
    EXPECT_TRUE(FileExists(held + L"a\\open.txt"));
}

// A file of the tree that is a second name of a file elsewhere is left in
// the tree (which is then renamed aside whole): deleting it would clear the
// read-only attribute of the file both names share.
TEST(HandleFiles, TreeDeleteLeavesAFileWithASecondName)
{
    TempDir dir;
    const std::wstring root = dir.Path() + L"tree\\";
    WriteBytes(root + L"plain.txt", "plain");
    WriteBytes(dir.Path() + L"service.exe", "a file elsewhere");
    ASSERT_TRUE(SetFileAttributesW((dir.Path() + L"service.exe").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateHardLinkW((root + L"second.exe").c_str(), (dir.Path() + L"service.exe").c_str(), nullptr));
    EXPECT_FALSE(DeleteTreeByHandle(root));
    EXPECT_FALSE(FileExists(root + L"plain.txt"));
    EXPECT_TRUE(FileExists(root + L"second.exe"));
    EXPECT_NE(GetFileAttributesW((dir.Path() + L"service.exe").c_str()) & FILE_ATTRIBUTE_READONLY, 0u)
        << "the file elsewhere keeps its read-only attribute";
    SetFileAttributesW((dir.Path() + L"service.exe").c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW((root + L"second.exe").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The gather folder is made and held in one call: a name that is taken is
// never taken over, and the held folder cannot be renamed.
TEST(HandleFiles, CreateAndHoldInOneCall)
{
    TempDir dir;
    const std::wstring folder = dir.Path() + L"GetInfoDir\\";
    std::unique_ptr<HeldFolder> held = CreateHeldPrivateFolder(folder, true);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Path(), folder);
    EXPECT_TRUE(DirectoryExists(folder));
    EXPECT_FALSE(CreateHeldPrivateFolder(folder, true)) << "an existing folder is never taken for a new one";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(MoveFileExW((dir.Path() + L"GetInfoDir").c_str(), (dir.Path() + L"swapped").c_str(), 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    // Files are made inside while it is held; removing empties it through
    // the hold and ends it.
    WriteBytes(folder + L"sub\\report.txt", "x");
    EXPECT_TRUE(held->Remove());
    EXPECT_FALSE(DirectoryExists(folder));
    // A file at the name blocks it too.
    WriteBytes(dir.Path() + L"blocked", "file");
    EXPECT_FALSE(CreateHeldPrivateFolder(dir.Path() + L"blocked", false));
}

// The TEMP check with the answers Windows gives for each folder on the way:
// a junction an administrator made for a moved profile is fine, one the
// user made is not, and TEMP that is a link is refused whoever made it.
TEST(HandleFiles, TempUnderALinkTheUserMade)
{
    struct Case {
        const char* what;
        const wchar_t* linkFolder;  // the folder on the way that is a link, or null
        bool ownedByAdministrators;
        const wchar_t* refusal;
    };
    const wchar_t* temp = L"C:\\Users\\u\\AppData\\Local\\Temp\\";
    const Case cases[] = {
        {"no link on the way", nullptr, false, L""},
        {"profile moved by an administrator", L"C:\\Users\\u", true, L""},
        {"profile folder linked by the user", L"C:\\Users\\u\\AppData",
         false, L"the temporary folder lies under a link the user could have made: C:\\Users\\u\\AppData"},
        {"TEMP is a link the user made", L"C:\\Users\\u\\AppData\\Local\\Temp", false,
         L"the temporary folder is itself a link: C:\\Users\\u\\AppData\\Local\\Temp"},
        {"TEMP is a link an administrator made", L"C:\\Users\\u\\AppData\\Local\\Temp", true,
         L"the temporary folder is itself a link: C:\\Users\\u\\AppData\\Local\\Temp"},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> asked;
        const std::wstring refusal = TempRefusal(temp, [&](const std::wstring& folder) {
            asked.push_back(folder);
            FolderOnPath q;
            q.exists = true;
            q.link = c.linkFolder && folder == c.linkFolder;
            q.ownedByAdministrators = q.link && c.ownedByAdministrators;
            return q;
        });
        EXPECT_EQ(refusal, c.refusal) << c.what;
        if (!c.linkFolder || c.ownedByAdministrators) {
            EXPECT_EQ(asked, (std::vector<std::wstring>{L"C:\\Users", L"C:\\Users\\u", L"C:\\Users\\u\\AppData",
                                                       L"C:\\Users\\u\\AppData\\Local",
                                                       L"C:\\Users\\u\\AppData\\Local\\Temp"}))
                << c.what << ": every folder below the root is asked, the root never";
        }
    }
    // A TEMP that does not exist is not refused here: making the folder fails.
    EXPECT_EQ(TempRefusal(L"Q:\\nowhere\\temp", [](const std::wstring&) { return FolderOnPath{}; }), L"");
}

// Windows' answer for a link's owner, given in place of Wine's (every file
// there has the same owner): which links Administrators or SYSTEM own.
std::wstring g_linkByAdministrators;
bool LinkOwnerOfTheTest(const std::wstring& link, bool) { return SameText(link, g_linkByAdministrators); }

// A folder files are copied out of is opened from its volume's root one
// name at a time: a link on the way ("loop", a Unix link the host made to
// its own folder) is gone through only when Administrators or SYSTEM own it
// (an administrator's junction), and the folder itself is never one.
TEST(HandleFiles, AProductFolderUnderALinkTheUserMade)
{
    wchar_t buf[1024] = {};
    if (!GetEnvironmentVariableW(L"PELMO_LINK_FIXTURE", buf, 1024)) GTEST_SKIP() << "no link fixture";
    const std::wstring root = L"Z:" + ReplaceAllText(buf, L"/", L"\\") + L"\\";
    if (!IsReparsePoint(root + L"tree\\loop")) GTEST_SKIP() << "no link fixture";
    const std::wstring loop = root + L"tree\\loop";
    const std::wstring listedIn = loop + L"\\sub\\";
    struct Case {
        std::wstring folder;
        std::wstring byAdministrators;
        std::wstring refusal;  // empty: its files are read
    } cases[] = {
        {listedIn, L"", L"the folder it was listed in lies under a link the user could have made: " + loop},
        {listedIn, loop, L""},
        {root + L"tree\\sub\\", L"", L""},
        {root + L"whole\\", root + L"whole", L"the folder it was listed in is itself a link: " + root + L"whole"},
    };
    SetLinkOwnerProbe(&LinkOwnerOfTheTest);
    struct ProbeOff {
        ~ProbeOff() { SetLinkOwnerProbe(nullptr); }
    } probeOff;
    TempDir dir;
    const std::wstring gather = dir.Path() + L"gather\\";
    int n = 0;
    for (const Case& c : cases) {
        g_linkByAdministrators = c.byAdministrators;
        std::wstring refusal = L"unset";
        UniqueFile folder = OpenListedFolder(c.folder, refusal);
        EXPECT_EQ(refusal, c.refusal) << ToUtf8(c.folder);
        EXPECT_EQ(bool(folder), c.refusal.empty()) << ToUtf8(c.folder);
        // Its files, copied one by one and as a list, are read or left out
        // with that reason.
        const std::wstring file = c.folder + (c.folder == root + L"whole\\" ? L"keep.txt" : L"b.txt");
        const std::wstring one = gather + Format(L"one%d.txt", n), list = gather + Format(L"list%d.txt", n);
        ++n;
        StartJournal();
        EXPECT_EQ(CopyFileInto(gather, file, one, Overwrite::No, c.folder), c.refusal.empty()) << ToUtf8(file);
        CopyFilesInto(gather, {{file, list, c.folder}}, Overwrite::No, Redirection::AsIs);
        EXPECT_EQ(FileExists(list), c.refusal.empty()) << ToUtf8(file);
        if (c.refusal.empty()) {
            EXPECT_EQ(ReadBytes(one), "b");
            EXPECT_TRUE(JournalLeftOutFiles().empty());
            continue;
        }
        const std::vector<LeftOutFile> left = JournalLeftOutFiles();
        ASSERT_EQ(left.size(), 2u);
        for (const LeftOutFile& l : left) {
            EXPECT_EQ(l.reason, LeftOutReason::Link);
            EXPECT_EQ(l.detail, c.refusal);
        }
    }
    EXPECT_TRUE(RemoveFolder(gather));
}

// The real answers: a Unix link made on the host side is a link here.
TEST(HandleFiles, TempThatIsALinkIsRefused)
{
    wchar_t buf[1024] = {};
    if (!GetEnvironmentVariableW(L"PELMO_LINK_FIXTURE", buf, 1024)) GTEST_SKIP() << "no link fixture";
    const std::wstring root = L"Z:" + ReplaceAllText(buf, L"/", L"\\") + L"\\";
    if (!IsReparsePoint(root + L"whole")) GTEST_SKIP() << "no link fixture";
    EXPECT_EQ(TempRefusal(root + L"whole\\"), L"the temporary folder is itself a link: " + root + L"whole");
    EXPECT_EQ(TempRefusal(root + L"outside\\"), L"");
    EXPECT_TRUE(QueryFolderOnPath(root + L"whole").link);
    EXPECT_FALSE(QueryFolderOnPath(root + L"outside").link);
    // The same rule on the handles TEMP is opened through.
    std::wstring refusal;
    EXPECT_FALSE(OpenTempFolder(root + L"whole\\", refusal));
    EXPECT_EQ(refusal, L"the temporary folder is itself a link: " + root + L"whole");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANT_ACCESS_FILE));
    EXPECT_FALSE(OpenTempFolder(root + L"tree\\loop\\sub\\", refusal));
    EXPECT_EQ(refusal, L"the temporary folder lies under a link the user could have made: " + root + L"tree\\loop");
    EXPECT_TRUE(OpenTempFolder(root + L"outside\\", refusal));
    EXPECT_EQ(refusal, L"");
}

// The gather folder is made through the handle TEMP was opened by, and an
// earlier folder at its name is renamed aside through its own handle. TEMP
// renamed away and another folder put at its name after the open (as a
// user's process could, between a check and the making) never gets it: it
// is made in the folder the handle holds, wherever that is now. (Made there
// without the descriptor: Wine faults setting one through a handle of a
// folder made below a folder renamed since it was opened.)
TEST(HandleFiles, TheGatherFolderIsMadeWhereTempWasOpened)
{
    TempDir dir;
    const std::wstring temp = dir.Path() + L"Temp\\";
    ASSERT_TRUE(ForceDirectories(temp + L"GetInfoDir\\old"));
    std::wstring refusal;
    UniqueFile held = OpenTempFolder(temp, refusal);
    ASSERT_TRUE(held) << ToUtf8(refusal);

    bool link = true;
    UniqueFile old = OpenEntryIn(held.get(), L"GetInfoDir", DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, link);
    ASSERT_TRUE(old) << GetLastError();
    EXPECT_FALSE(link);
    EXPECT_TRUE(RenameWithin(old.get(), held.get(), L"GetInfoDir-aside"));
    EXPECT_FALSE(RenameWithin(old.get(), held.get(), L"..\\out")) << "a name, never a path";
    old.reset();
    EXPECT_TRUE(DirectoryExists(temp + L"GetInfoDir-aside\\old"));
    EXPECT_FALSE(OpenEntryIn(held.get(), L"GetInfoDir", FILE_READ_ATTRIBUTES, link));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    std::unique_ptr<HeldFolder> gather = CreateHeldPrivateFolder(temp + L"GetInfoDir", true, held.get());
    ASSERT_TRUE(gather);
    EXPECT_TRUE(DirectoryExists(temp + L"GetInfoDir"));
    EXPECT_TRUE(IsSameObject(gather->Handle(), temp + L"GetInfoDir"));
    if (!UnderWine())  // Wine keeps no access lists here
        EXPECT_EQ(DaclText(temp + L"GetInfoDir"), L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)");
    EXPECT_FALSE(CreateHeldPrivateFolder(temp + L"GetInfoDir", true, held.get())) << "never over an existing folder";
    EXPECT_TRUE(gather->Remove());

    ASSERT_TRUE(MoveFileExW((dir.Path() + L"Temp").c_str(), (dir.Path() + L"moved").c_str(), 0));
    ASSERT_TRUE(ForceDirectories(temp));  // the decoy at TEMP's name
    gather = CreateHeldPrivateFolder(temp + L"GetInfoDir", false, held.get());
    ASSERT_TRUE(gather) << GetLastError();
    EXPECT_FALSE(DirectoryExists(temp + L"GetInfoDir")) << "never in the decoy";
    EXPECT_TRUE(DirectoryExists(dir.Path() + L"moved\\GetInfoDir"));
    // Its path no longer names it, which the run checks before working in
    // it by that path; a folder planted at the name is not taken for it.
    if (!UnderWine())  // Wine answers nothing through a handle of a folder renamed since
        EXPECT_TRUE(IsSameObject(gather->Handle(), dir.Path() + L"moved\\GetInfoDir"));
    EXPECT_FALSE(IsSameObject(gather->Handle(), temp + L"GetInfoDir"));
    ASSERT_TRUE(ForceDirectories(temp + L"GetInfoDir"));
    EXPECT_FALSE(IsSameObject(gather->Handle(), temp + L"GetInfoDir"));
}

// TEMP as the system often gives it, in short names ("ADMINI~1"), and a
// product folder read from the registry that way: each name is matched
// against its folder's listing in its long form.
TEST(HandleFiles, AFolderNamedInShortNamesOpensFromTheRoot)
{
    TempDir dir;
    const std::wstring folder = dir.Path() + L"A long folder name\\Temp";
    ASSERT_TRUE(ForceDirectories(folder));
    WriteBytes(folder + L"\\x.txt", "x");
    wchar_t buf[1024] = {};
    const DWORD n = GetShortPathNameW(folder.c_str(), buf, 1024);
    ASSERT_TRUE(n > 0 && n < 1024);
    const std::wstring shortForm(buf, n);
    if (shortForm.find(L'~') == std::wstring::npos) GTEST_SKIP() << "no short names here: " << ToUtf8(shortForm);
    std::wstring refusal;
    UniqueFile h = OpenTempFolder(shortForm, refusal);
    ASSERT_TRUE(h) << GetLastError();
    EXPECT_TRUE(IsSameObject(h.get(), folder));
    const std::wstring gather = dir.Path() + L"gather\\";
    StartJournal();
    EXPECT_TRUE(CopyFileInto(gather, shortForm + L"\\x.txt", gather + L"x.txt", Overwrite::No, shortForm + L"\\"));
    EXPECT_EQ(ReadBytes(gather + L"x.txt"), "x");
    EXPECT_TRUE(JournalLeftOutFiles().empty());
    EXPECT_TRUE(RemoveFolder(gather));
}

// Who may change a link, as Windows answers for the links it and its
// administrators make: only a link that Administrators or SYSTEM own and
// that no one else may re-point, delete or re-permit is gone through.
TEST(HandleFiles, OnlyALinkNoUserMayChangeIsTrusted)
{
    const std::pair<const wchar_t*, bool> cases[] = {
        // "Documents and Settings": Everyone may list and read, no more.
        {L"O:SYG:SYD:(D;;0x1;;;WD)(A;;0x1200a9;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)", true},
        // A profile an administrator moved: made in C:\Users, as it inherits.
        {L"O:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)", true},
        // The same link made inside the user's profile: the user may re-point it.
        {L"O:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-1001)", false},
        // Only writing its attributes (where a junction's target may be set).
        {L"O:BAG:SYD:(A;;FA;;;BA)(A;;0x100;;;AU)", false},
        {L"O:BAG:SYD:(A;;FA;;;BA)(A;;SD;;;BU)", false},
        {L"O:BAG:SYD:(A;;FA;;;BA)(A;;WD;;;IU)", false},
        {L"O:BAG:SYD:(A;;FA;;;BA)(A;;GW;;;BU)", false},
        // Made by the user, whatever it allows.
        {L"O:S-1-5-21-1-2-3-1001G:SYD:(A;;FA;;;BA)", false},
    };
    for (const auto& [sddl, trusted] : cases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
            << ToUtf8(sddl);
        UniqueLocal owner(sd);
        EXPECT_EQ(OnlyAdministratorsControl(sd), trusted) << ToUtf8(sddl);
    }
    // No access list at all: everyone may do anything.
    SECURITY_DESCRIPTOR open{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                         0, &admins));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&open, admins, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    EXPECT_FALSE(OnlyAdministratorsControl(&open));
    FreeSid(admins);
}

// Who may delete or add entries in the folder a link lies in, as Windows
// gives the folders' descriptors: a link there is gone through only when no
// one but Administrators and SYSTEM may delete it or change the folder's
// rules (adding an entry cannot take an existing link's name).
TEST(HandleFiles, TheFolderALinkLiesInAsWindowsAnswers)
{
    struct Row {
        const wchar_t* what;
        const wchar_t* sddl;
        bool onlyAdministrators;
    };
    const Row rows[] = {
        {L"C:\\ (Authenticated Users may add folders)",
         L"O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)(A;OICI;0x1200a9;;;BU)", true},
        {L"C:\\Users", L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;WD)", true},
        {L"C:\\ProgramData (users may add, the maker owns)",
         L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)", true},
        {L"a profile folder", L"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)",
         false},
        {L"owned by Administrators, the user may delete entries",
         L"O:BAD:(A;OICI;FA;;;BA)(A;;0x40;;;S-1-5-21-1-2-3-1001)", false},
        {L"owned by Administrators, the user may change its rules", L"O:BAD:(A;OICI;FA;;;BA)(A;;WD;;;BU)", false},
        {L"owned by the user", L"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;BA)", false},
    };
    for (const Row& r : rows) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(r.sddl, SDDL_REVISION_1, &sd, nullptr))
            << ToUtf8(r.what);
        UniqueLocal owner(sd);
        EXPECT_EQ(OnlyAdministratorsDeleteEntries(sd), r.onlyAdministrators) << ToUtf8(r.what);
    }
}

// A link on the way is held while it is judged with an access that counts
// for sharing: a process of the prefix can neither rename nor delete it
// meanwhile (Wine moves a Unix link's target when asked to move the link;
// the fixture's link leads to a folder of its own).
TEST(HandleFiles, ALinkOnTheWayCannotBeMovedWhileJudged)
{
    wchar_t buf[1024] = {};
    if (!GetEnvironmentVariableW(L"PELMO_LINK_FIXTURE", buf, 1024)) GTEST_SKIP() << "no link fixture";
    const std::wstring root = L"Z:" + ReplaceAllText(buf, L"/", L"\\") + L"\\hold\\";
    if (!IsReparsePoint(root + L"linked")) GTEST_SKIP() << "no link fixture";
    int judged = 0;
    DWORD moveError = ERROR_SUCCESS;
    std::wstring refusal;
    UniqueFile folder = OpenFolderFromRoot(
        root + L"linked\\",
        [&](const std::wstring& link, HANDLE, HANDLE, bool) {
            ++judged;
            if (MoveFileExW(link.c_str(), (link + L"-moved").c_str(), 0)) {
                MoveFileExW((link + L"-moved").c_str(), link.c_str(), 0);  // put back for the next run
                moveError = ERROR_SUCCESS;
            } else {
                moveError = GetLastError();
            }
            return std::wstring();
        },
        refusal);
    EXPECT_EQ(judged, 1);
    EXPECT_EQ(refusal, L"");
    EXPECT_TRUE(folder);
    EXPECT_NE(moveError, DWORD(ERROR_SUCCESS)) << "the link was renamed while it was held";
    EXPECT_TRUE(IsReparsePoint(root + L"linked"));
}

// Folders below a held folder, opened (or made) one name at a time: a Unix
// link the host made on the way is refused (Wine opens through it and
// shows the handle as a plain folder; the listing read again shows the
// link), a file is then made in the last folder, and "." or ".." never
// climb out.
TEST(HandleFiles, FoldersBelowAHeldFolderNeverGoThroughALink)
{
    wchar_t buf[1024] = {};
    if (!GetEnvironmentVariableW(L"PELMO_LINK_FIXTURE", buf, 1024)) GTEST_SKIP() << "no link fixture";
    const std::wstring root = L"Z:" + ReplaceAllText(buf, L"/", L"\\") + L"\\";
    if (!IsReparsePoint(root + L"whole")) GTEST_SKIP() << "no link fixture";
    UniqueFile top = OpenNoFollow(root, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(top);
    // "case1" and "case2" each hold "AppPath" and "apppath", as a Unix folder
    // may, one a plain folder and the other a link, the other way round in
    // the second and made in the other order (so in one of them a listing
    // gives the plain folder first): the one asked for is the one checked.
    for (const wchar_t* through :
         {L"whole", L"whole\\made", L"tree\\sub\\out", L"case1\\AppPath", L"case2\\apppath"}) {
        SetLastError(0);
        EXPECT_FALSE(OpenFolderBelow(top.get(), through, true)) << through;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_CANT_ACCESS_FILE)) << through;
    }
    EXPECT_FALSE(DirectoryExists(root + L"outside\\made"));
    for (const wchar_t* outside : {L"..", L"tree\\..\\..", L"tree\\.\\sub"}) {
        SetLastError(0);
        EXPECT_FALSE(OpenFolderBelow(top.get(), outside, true)) << outside;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME)) << outside;
    }
    EXPECT_FALSE(OpenFolderBelow(top.get(), L"tree\\a.txt", false)) << "a file on the way";
    EXPECT_TRUE(OpenFolderBelow(top.get(), L"case1\\apppath", false)) << "the plain folder of the two";
    EXPECT_TRUE(OpenFolderBelow(top.get(), L"case2\\AppPath", false)) << "the plain folder of the two";

    TempDir dir;
    UniqueFile held = OpenNoFollow(dir.Path(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(held);
    UniqueFile made = OpenFolderBelow(held.get(), L"one\\two", true);
    ASSERT_TRUE(made);
    UniqueFile file = CreateFileIn(made.get(), L"x.", FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(file);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), "new", 3, &written, nullptr));
    file.reset();
    EXPECT_EQ(ReadBytes(ExactPath(dir.Path() + L"one\\two\\x.")), "new");
    EXPECT_FALSE(CreateFileIn(made.get(), L"x.", FILE_ATTRIBUTE_NORMAL)) << "never over an existing file";
    EXPECT_TRUE(OpenFolderBelow(held.get(), L"one\\two", false));
    EXPECT_TRUE(OpenFolderBelow(held.get(), L"", false)) << "the folder itself";
}

// A source is opened through the folder it was listed in, one folder at a
// time: a folder on its way that is a link (here a Unix link the host made,
// which Wine opens through when asked by path) leaves it out as a link,
// where opening by its path would have copied the file the link leads to.
TEST(HandleFiles, ASourceListedBelowAFolderIsNeverReachedThroughALink)
{
    wchar_t buf[1024] = {};
    if (!GetEnvironmentVariableW(L"PELMO_LINK_FIXTURE", buf, 1024)) GTEST_SKIP() << "no link fixture";
    const std::wstring root = L"Z:" + ReplaceAllText(buf, L"/", L"\\") + L"\\";
    if (!IsReparsePoint(root + L"tree\\sub\\out")) GTEST_SKIP() << "no link fixture";
    const std::wstring listedIn = root + L"tree\\";
    TempDir dir;
    const std::wstring gather = dir.Path() + L"gather\\";
    StartJournal();
    EXPECT_TRUE(CopyFileInto(gather, listedIn + L"sub\\b.txt", gather + L"b.txt", Overwrite::No, listedIn));
    EXPECT_EQ(ReadBytes(gather + L"b.txt"), "b");
    EXPECT_TRUE(CopyFileInto(gather, listedIn + L"a.txt", gather + L"a.txt", Overwrite::No, listedIn));
    EXPECT_EQ(ReadBytes(gather + L"a.txt"), "a");
    EXPECT_TRUE(JournalLeftOutFiles().empty());

    const std::wstring through = listedIn + L"sub\\out\\keep.txt";
    EXPECT_FALSE(CopyFileInto(gather, through, gather + L"keep.txt", Overwrite::No, listedIn));
    EXPECT_FALSE(FileExists(gather + L"keep.txt"));
    std::vector<LeftOutFile> left = JournalLeftOutFiles();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, through);
    EXPECT_EQ(left[0].reason, LeftOutReason::Link);
    EXPECT_EQ(left[0].detail, L"a folder on its way is a link");
    // Nothing is read through a folder it was listed in that is itself a
    // link ("whole" leads to "outside"), and nothing outside that folder.
    // A folder gone since the listing: the file vanished.
    StartJournal();
    EXPECT_FALSE(CopyFileInto(gather, root + L"whole\\keep.txt", gather + L"whole.txt", Overwrite::No,
                              root + L"whole\\"));
    EXPECT_FALSE(CopyFileInto(gather, root + L"outside\\keep.txt", gather + L"outside.txt", Overwrite::No,
                              listedIn));
    EXPECT_FALSE(CopyFileInto(gather, listedIn + L"gone\\c.txt", gather + L"c.txt", Overwrite::No, listedIn));
    EXPECT_FALSE(FileExists(gather + L"whole.txt"));
    EXPECT_FALSE(FileExists(gather + L"outside.txt"));
    left = JournalLeftOutFiles();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].reason, LeftOutReason::Link);
    EXPECT_EQ(left[0].detail, L"the folder it was listed in is itself a link: " + root + L"whole");
    EXPECT_EQ(left[1].reason, LeftOutReason::CannotOpen);
    EXPECT_EQ(left[1].detail, L"it lies outside the folder it was listed in");
    EXPECT_EQ(left[2].reason, LeftOutReason::Vanished);
    // Copied as a list, the folder is checked once and its files are all
    // left out; the others are copied.
    StartJournal();
    CopyFilesInto(gather,
                  {{root + L"whole\\keep.txt", gather + L"w1.txt", root + L"whole\\"},
                   {listedIn + L"a.txt", gather + L"a2.txt", listedIn},
                   {root + L"whole\\keep.txt", gather + L"w2.txt", root + L"whole\\"}},
                  Overwrite::No, Redirection::AsIs);
    EXPECT_EQ(ReadBytes(gather + L"a2.txt"), "a");
    EXPECT_FALSE(FileExists(gather + L"w1.txt"));
    EXPECT_FALSE(FileExists(gather + L"w2.txt"));
    left = JournalLeftOutFiles();
    ASSERT_EQ(left.size(), 2u);
    for (const LeftOutFile& l : left) EXPECT_EQ(l.reason, LeftOutReason::Link) << ToUtf8(l.detail);
    EXPECT_TRUE(RemoveFolder(gather));
}

// Names the system's path parsing would change, and names it keeps.
TEST(HandleFiles, NamesThePathParsingWouldChange)
{
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"C:\\data\\NUL.log", true},      {L"C:\\data\\nul", true},         {L"C:\\data\\COM1.log", true},
        {L"C:\\data\\com9", true},         {L"C:\\data\\LPT3.txt.bak", true}, {L"C:\\data\\CON .txt", true},
        {L"C:\\data\\aux", true},          {L"C:\\data\\prn.dll", true},     {L"C:\\data\\COM\u00B9.log", true},
        {L"C:\\data\\x.", true},           {L"C:\\data\\blanks  ", true},    {L"CONOUT$", true},
        {L"C:\\data\\COM10.log", false},   {L"C:\\data\\COMX.log", false},   {L"C:\\data\\nullable.log", false},
        {L"C:\\data\\CONSOLE.log", false}, {L"C:\\NUL\\plain.log", false},   {L"C:\\data\\.hidden", false},
        {L"C:\\data\\", false},            {L"C:\\data\\x.y", false},
        {L"C:\\logs.\\app.dll", true},       {L"C:\\logs \\app.dll", true},    {L"C:\\data\\..\\app.dll", false},
        {L"C:\\data\\.\\app.dll", false},
    };
    for (const auto& [path, alters] : cases) EXPECT_EQ(NameParsingAlters(path), alters) << ToUtf8(path);
}

}  // namespace
}  // namespace pelmo
