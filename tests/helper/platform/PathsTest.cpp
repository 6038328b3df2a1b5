#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/HandleFiles.h"
#include "platform/Handles.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"
#include "tests/helper/fakes/TempDir.h"

namespace pelmo {
namespace {

using test::TempDir;
using test::UnderWine;
using test::WriteBytes;

// Beyond MAX_PATH the \\?\ form switches the system's own parsing off, so
// the path is made absolute and "." and ".." are resolved first.
TEST(Paths, LongPathsAreNormalisedBeforeThePrefix)
{
    TempDir dir;
    std::wstring deep = dir.Path();
    for (int i = 0; i < 20; ++i) {
        deep += L"folder number " + std::to_wstring(i) + L"\\";
        ASSERT_TRUE(ForceDirectories(deep)) << deep.size();
    }
    ASSERT_GT(deep.size(), 260u);
    WriteBytes(LongPath(deep + L"target.txt"), "here");
    // The same file through "." and ".." segments.
    const std::wstring winding = deep + L".\\folder number x\\..\\target.txt";
    const std::wstring p = LongPath(winding);
    EXPECT_EQ(p, L"\\\\?\\" + deep + L"target.txt");
    EXPECT_EQ(test::ReadBytes(p), "here");
    EXPECT_TRUE(FileExists(winding));
    // Relative to the current folder.
    wchar_t cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);
    ASSERT_TRUE(SetCurrentDirectoryW(dir.Path().c_str()));
    const std::wstring relative = deep.substr(dir.Path().size()) + L"target.txt";
    ASSERT_GE(relative.size(), 248u);
    EXPECT_EQ(LongPath(relative), L"\\\\?\\" + deep + L"target.txt");
    SetCurrentDirectoryW(cwd);
    // Short paths and prefixed ones are left as they are.
    EXPECT_EQ(LongPath(L"C:\\a\\..\\b"), L"C:\\a\\..\\b");
    EXPECT_EQ(LongPath(L"\\\\?\\" + deep), L"\\\\?\\" + deep);
}

TEST(Paths, FreeNamesBesideTakenOnes)
{
    TempDir dir;
    const std::wstring zip = dir.Path() + L"Pelmo_Debug_Info.zip";
    WriteBytes(zip, "old");
    EXPECT_EQ(FreeNameBeside(zip), dir.Path() + L"Pelmo_Debug_Info (2).zip");
    WriteBytes(dir.Path() + L"Pelmo_Debug_Info (2).zip", "older");
    CreateDirectoryW((dir.Path() + L"Pelmo_Debug_Info (3).zip").c_str(), nullptr);  // a folder takes the name too
    EXPECT_EQ(FreeNameBeside(zip), dir.Path() + L"Pelmo_Debug_Info (4).zip");
    const std::wstring folder = dir.Path() + L"Pelmo_Debug_Info\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    EXPECT_EQ(FreeNameBeside(folder), dir.Path() + L"Pelmo_Debug_Info (2)\\");
}


// Folders the elevated run makes for itself: administrators and the system
// only, nothing inherited from the folder around them; what is made inside
// inherits that. A finished folder is handed back to its parent's rules.
// Wine 8 does not keep a file's descriptor: it answers with one made from
// the Unix permissions, so the read-back is checked on Windows only.
TEST(PrivateFiles, FoldersAndFilesForTheElevatedRunOnly)
{
    ASSERT_TRUE(PrivateSecurity());
    EXPECT_EQ(DaclTextOf(PrivateSecurity()->lpSecurityDescriptor), L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)");
    EXPECT_FALSE(PrivateSecurity()->bInheritHandle);
    TempDir dir;
    const std::wstring folder = dir.Path() + L"GetInfoDir\\";
    ASSERT_TRUE(CreatePrivateFolder(folder));
    EXPECT_TRUE(DirectoryExists(folder));
    EXPECT_FALSE(CreatePrivateFolder(folder)) << "an existing folder is never taken for a new one";
    WriteBytes(folder + L"inside.txt", "x");
    {
        UniqueFile side(CreateFileW((dir.Path() + L"a.zip.part").c_str(), GENERIC_WRITE | WRITE_DAC, 0,
                                    PrivateSecurity(), CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(side);
        EXPECT_TRUE(MakePrivate(side.get()));
    }
    EXPECT_TRUE(ShareWithParent(folder));
    if (UnderWine()) {
        EXPECT_FALSE(DaclText(folder).empty());
        return;
    }
    EXPECT_EQ(DaclText(dir.Path() + L"a.zip.part"), L"D:P(A;;FA;;;BA)(A;;FA;;;SY)");
    const std::wstring shared = DaclText(folder);
    EXPECT_EQ(shared.rfind(L"D:P", 0), std::wstring::npos) << shared;
    const std::wstring fresh = dir.Path() + L"Second\\";
    ASSERT_TRUE(CreatePrivateFolder(fresh));
    EXPECT_EQ(DaclText(fresh), L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)");
    WriteBytes(fresh + L"inside.txt", "x");
    const std::wstring inside = DaclText(fresh + L"inside.txt");
    EXPECT_NE(inside.find(L"(A;ID;FA;;;BA)"), std::wstring::npos) << inside;
    EXPECT_NE(inside.find(L"(A;ID;FA;;;SY)"), std::wstring::npos) << inside;
}

// What an entry made in a folder inherits from the folder's access list,
// as Windows answers it (each row read back with icacls/SDDL on Windows 10
// for a folder and a file made in a folder of that list): the rule the
// hand-over of a finished tree follows, entry by entry, instead of letting
// the system rewrite the tree below a folder by name.
TEST(PrivateFiles, InheritedAccessListsAsWindowsAnswers)
{
    const std::wstring user = L"S-1-5-21-1-2-3-1001", group = L"S-1-5-21-1-2-3-513";
    struct Row {
        const wchar_t* parent;
        const wchar_t* folder;  // what a folder made in it gets
        const wchar_t* file;    // what a file made in it gets
    };
    const Row rows[] = {
        // A profile's TEMP: everything passes to both, marked inherited.
        {L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)",
         L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;S-1-5-21-1-2-3-1001)",
         L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;S-1-5-21-1-2-3-1001)"},
        // The run's own private folder.
        {L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", L"D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)",
         L"D:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)"},
        // CREATOR OWNER becomes the owner; a folder keeps the original to pass on.
        {L"D:(A;OICIIO;GA;;;CO)", L"D:AI(A;ID;FA;;;S-1-5-21-1-2-3-1001)(A;OICIIOID;GA;;;CO)",
         L"D:AI(A;ID;FA;;;S-1-5-21-1-2-3-1001)"},
        // Generic rights are mapped where they apply, kept where they pass on.
        {L"D:(A;OICI;GR;;;BU)", L"D:AI(A;ID;FR;;;BU)(A;OICIIOID;GR;;;BU)", L"D:AI(A;ID;FR;;;BU)"},
        // No further than one level.
        {L"D:(A;OICINP;FA;;;BU)", L"D:AI(A;ID;FA;;;BU)", L"D:AI(A;ID;FA;;;BU)"},
        // For files only: a folder passes it on without it applying there.
        {L"D:(A;OI;FR;;;AU)", L"D:AI(A;OIIOID;FR;;;AU)", L"D:AI(A;ID;FR;;;AU)"},
        {L"D:(A;OINP;FR;;;AU)", L"D:AI", L"D:AI(A;ID;FR;;;AU)"},
        // For folders only.
        {L"D:(A;CI;FX;;;WD)", L"D:AI(A;CIID;FX;;;WD)", L"D:AI"},
        // Denials keep their place before the grants.
        {L"D:(D;OICI;FW;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;BA)",
         L"D:AI(D;OICIID;FW;;;S-1-5-21-1-2-3-1001)(A;OICIID;FA;;;BA)",
         L"D:AI(D;ID;FW;;;S-1-5-21-1-2-3-1001)(A;ID;FA;;;BA)"},
        // Entries of the folder alone pass to nothing.
        {L"D:(A;;FA;;;BU)(A;OICIID;FA;;;BA)", L"D:AI(A;OICIID;FA;;;BA)", L"D:AI(A;ID;FA;;;BA)"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(InheritedDaclText(r.parent, true, user, group), r.folder) << ToUtf8(r.parent);
        EXPECT_EQ(InheritedDaclText(r.parent, false, user, group), r.file) << ToUtf8(r.parent);
    }
}

std::vector<std::pair<std::wstring, HandOver>> g_handedOver;
void RecordHandOver(const std::wstring& relative, HandOver what) { g_handedOver.emplace_back(relative, what); }

// A finished tree handed to the user: every entry is given its own list
// through its own handle, entries before their folder and the root last;
// a file with a second name (which may be a file the user could not
// otherwise change) keeps what the run gave it. The system's rewriting of a
// tree by name is never asked for. Wine keeps no descriptors on files: what
// is checked is which entry is given its list, and in which order.
TEST(PrivateFiles, FinishedTreeHandedOverEntryByEntry)
{
    TempDir dir;
    UniqueFile parent = OpenNoFollow(dir.Path(), READ_CONTROL | FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(parent);
    std::unique_ptr<HeldFolder> held = CreateHeldPrivateFolder(dir.Path() + L"GetInfoDir", true, parent.get());
    ASSERT_TRUE(held);
    WriteBytes(held->Path() + L"a.txt", "a");
    ASSERT_TRUE(CreateDirectoryW((held->Path() + L"sub").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((held->Path() + L"sub\\deeper").c_str(), nullptr));
    WriteBytes(held->Path() + L"sub\\deeper\\c.txt", "c");
    WriteBytes(dir.Path() + L"service.exe", "a file elsewhere");
    ASSERT_TRUE(CreateHardLinkW((held->Path() + L"sub\\two.exe").c_str(), (dir.Path() + L"service.exe").c_str(),
                                nullptr));
    const std::wstring elsewhere = DaclText(dir.Path() + L"service.exe");
    g_handedOver.clear();
    SetHandOverProbe(&RecordHandOver);
    const bool shared = held->ShareWithParent();
    SetHandOverProbe(nullptr);
    EXPECT_TRUE(shared);
    std::map<std::wstring, HandOver> what;
    std::map<std::wstring, size_t> when;
    for (size_t i = 0; i < g_handedOver.size(); ++i) {
        EXPECT_EQ(what.count(g_handedOver[i].first), 0u) << "handed over twice: " << ToUtf8(g_handedOver[i].first);
        what[g_handedOver[i].first] = g_handedOver[i].second;
        when[g_handedOver[i].first] = i;
    }
    const std::map<std::wstring, HandOver> expected{
        {L"", HandOver::OwnAccessList},
        {L"a.txt", HandOver::OwnAccessList},
        {L"sub", HandOver::OwnAccessList},
        {L"sub\\deeper", HandOver::OwnAccessList},
        {L"sub\\deeper\\c.txt", HandOver::OwnAccessList},
        {L"sub\\two.exe", HandOver::LeftSecondName},
    };
    EXPECT_EQ(what, expected);
    ASSERT_EQ(when.size(), expected.size());
    EXPECT_EQ(when[L""], g_handedOver.size() - 1) << "the root goes last";
    EXPECT_LT(when[L"sub\\deeper\\c.txt"], when[L"sub\\deeper"]);
    EXPECT_LT(when[L"sub\\deeper"], when[L"sub"]);
    EXPECT_LT(when[L"sub\\two.exe"], when[L"sub"]);
    // The files are still the run's to read and to delete.
    EXPECT_EQ(test::ReadBytes(held->Path() + L"sub\\deeper\\c.txt"), "c");
    EXPECT_EQ(test::ReadBytes(dir.Path() + L"service.exe"), "a file elsewhere");
    EXPECT_EQ(DaclText(dir.Path() + L"service.exe"), elsewhere) << "the file a second name leads to is unchanged";
    if (UnderWine()) return;
    // On Windows: the root no longer keeps its parent's entries out.
    EXPECT_EQ(DaclText(held->Path()).rfind(L"D:P", 0), std::wstring::npos) << ToUtf8(DaclText(held->Path()));
}

}  // namespace
}  // namespace pelmo
