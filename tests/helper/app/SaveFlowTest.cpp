#include "app/SaveFlow.h"

#include <gtest/gtest.h>

#include "platform/Handles.h"
#include "platform/PrivateFiles.h"
#include "platform/Text.h"
#include "tests/helper/fakes/TempDir.h"

namespace pelmo {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

TEST(SaveFlow, DesktopOfTheLoggedOnUser)
{
    struct Case {
        const wchar_t *desktop, *logUser, *procUser, *expected;
    };
    const Case cases[] = {
        {L"C:\\Users\\B\\Desktop", L"A", L"B", L"C:\\Users\\A\\Desktop"},
        {L"C:\\Users\\b\\Desktop", L"Anna", L"B", L"C:\\Users\\Anna\\Desktop"},
        {L"C:\\Users\\B\\Desktop", L"b", L"B", L"C:\\Users\\B\\Desktop"},
        {L"C:\\Users\\B\\Desktop", L"", L"B", L"C:\\Users\\B\\Desktop"},
        {L"C:\\Users\\Bob\\Desktop", L"A", L"B", L"C:\\Users\\Bob\\Desktop"},
        {L"C:\\B\\Users\\B\\Desktop", L"A", L"B", L"C:\\A\\Users\\A\\Desktop"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RewriteForLoggedOnUser(c.desktop, c.logUser, c.procUser), c.expected) << ToUtf8(c.desktop);
}

// Where the report goes when the button is pressed.
TEST(SaveFlow, SaveFileFromTheDesktopOrTheProgramFolder)
{
    TempDir dir;
    const std::wstring desktop = dir.Path() + L"Users\\B\\Desktop";
    const std::wstring other = dir.Path() + L"Users\\A\\Desktop";
    const std::wstring program = dir.Path() + L"program";
    ForceDirectories(desktop);
    ForceDirectories(other);
    ForceDirectories(program);
    struct Case {
        const char* what;
        std::wstring desktop, logUser, procUser, expected;
        bool namesAsked;
    };
    const Case cases[] = {
        {"own desktop", desktop, L"B", L"B", desktop + L"\\Pelmo_Debug_Info.zip", true},
        {"the logged-on user's desktop", desktop, L"A", L"B", other + L"\\Pelmo_Debug_Info.zip", true},
        {"no desktop", L"", L"A", L"B", program + L"\\Pelmo_Debug_Info.zip", false},
        {"a desktop that does not exist", dir.Path() + L"gone", L"", L"", program + L"\\Pelmo_Debug_Info.zip", true},
        {"a trailing backslash", desktop + L"\\", L"", L"", desktop + L"\\Pelmo_Debug_Info.zip", true},
    };
    for (const auto& c : cases) {
        bool asked = false;
        const std::wstring file = ChooseSaveFile(
            c.desktop,
            [&](std::wstring& logUser, std::wstring& procUser) {
                asked = true;
                logUser = c.logUser;
                procUser = c.procUser;
            },
            program);
        EXPECT_EQ(file, c.expected) << c.what;
        EXPECT_EQ(asked, c.namesAsked) << c.what;
    }
}

// The last message offers only what exists and was made by this run.
TEST(SaveFlow, EndOfRunMessageOffersWhatThisRunMade)
{
    TempDir dir;
    const std::wstring saved = dir.Path() + L"Pelmo_Debug_Info.zip";
    const std::wstring elsewhere = dir.Path() + L"Pelmo_Debug_Info (2).zip";
    const std::wstring rescue = dir.Path() + L"Pelmo_Debug_Info";
    const std::wstring log = dir.Path() + L"Pelmo_Debug_Trevio.log";
    WriteBytes(saved, "PK");
    WriteBytes(elsewhere, "PK");
    ForceDirectories(rescue);
    const std::wstring missing = dir.Path() + L"missing";
    struct Case {
        const char* what;
        SaveKind kind;
        std::wstring path, saveFile;
        std::wstring text, open, copyLogInto;
        bool deleteLog;
    };
    const Case cases[] = {
        {"saved", SaveKind::Saved, saved, saved,
         L"The report file: Pelmo_Debug_Info.zip has been saved to:\r" + saved, saved, L"", true},
        {"saved under a free name", SaveKind::Saved, elsewhere, saved,
         L"The report file: Pelmo_Debug_Info.zip has been saved to:\r" + elsewhere, elsewhere, L"", true},
        {"saved, then gone", SaveKind::Saved, missing, saved, L"Please send the following log file to us.\r" + log,
         log, L"", false},
        {"rescued", SaveKind::Rescued, rescue, saved,
         L"Please zip the following folder and send the zipped file to us.\r" + rescue, rescue, rescue + L"\\",
         false},
        {"rescued, then gone", SaveKind::Rescued, missing, saved, L"Please send the following log file to us.\r" + log,
         log, L"", false},
        // An old archive at the save path is never offered for a run that made none.
        {"nothing but the log", SaveKind::LogOnly, L"", saved, L"Please send the following log file to us.\r" + log,
         log, L"", false},
    };
    for (const auto& c : cases) {
        const FinalMessage m = EndOfRunMessage({c.kind, c.path}, c.saveFile, log);
        EXPECT_EQ(m.text, c.text) << c.what;
        EXPECT_EQ(m.openPath, c.open) << c.what;
        EXPECT_EQ(m.copyLogInto, c.copyLogInto) << c.what;
        EXPECT_EQ(m.deleteLog, c.deleteLog) << c.what;
    }
}

// The token the save flow is given: this process's own, made for
// impersonation. Under a real elevation the window passes the logged-on
// user's unelevated token; Wine runs every process with one administrator
// token, so the rights it would apply cannot be shown, only that every step
// runs with a token in place and the thread's own token is back afterwards.
UniqueHandle OwnImpersonationToken()
{
    HANDLE own = nullptr, dup = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own)) return UniqueHandle();
    UniqueHandle ownToken(own);
    if (!DuplicateTokenEx(own, TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE, nullptr, SecurityImpersonation,
                          TokenImpersonation, &dup))
        return UniqueHandle();
    return UniqueHandle(dup);
}

bool ThreadImpersonates()
{
    HANDLE t = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t)) return false;
    CloseHandle(t);
    return true;
}

// Every way the save flow can end, with and without the user's token.
TEST(SaveFlow, SaveReportOffersOnlyThisRunsReport)
{
    enum class Archive { Made, NotMade, OldOnly };
    enum class Desk { There, Missing, HeldOldReport, EarlierRescue };
    struct Case {
        const char* what;
        Archive archive;
        bool gather;  // a held gather folder with this run's files
        Desk desk;
        SaveKind kind;
        const wchar_t* offered;  // below the test folder; "" for none
    };
    const Case cases[] = {
        {"saved to the desktop", Archive::Made, true, Desk::There, SaveKind::Saved, L"desk\\Pelmo_Debug_Info.zip"},
        {"an old report held open: a free name", Archive::Made, true, Desk::HeldOldReport, SaveKind::Saved,
         L"desk\\Pelmo_Debug_Info (2).zip"},
        {"no copy possible: offered from TEMP", Archive::Made, true, Desk::Missing, SaveKind::Saved,
         L"temp\\Pelmo_Debug_Info.zip"},
        {"no archive: rescued", Archive::NotMade, true, Desk::There, SaveKind::Rescued, L"desk\\Pelmo_Debug_Info\\"},
        {"no archive, an earlier rescue kept", Archive::NotMade, true, Desk::EarlierRescue, SaveKind::Rescued,
         L"desk\\Pelmo_Debug_Info (2)\\"},
        {"the rescue folder cannot be made: the gather folder", Archive::NotMade, true, Desk::Missing,
         SaveKind::Rescued, L"temp\\GetInfoDir\\"},
        {"nothing gathered", Archive::NotMade, false, Desk::There, SaveKind::LogOnly, L""},
        {"an archive this run did not make", Archive::OldOnly, false, Desk::There, SaveKind::LogOnly, L""},
    };
    const UniqueHandle token = OwnImpersonationToken();
    ASSERT_TRUE(token);
    for (const bool withToken : {false, true}) {
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + (withToken ? ", with the user's token" : ", by handle");
            TempDir dir;
            const std::wstring temp = dir.Path() + L"temp\\";
            const std::wstring desk = dir.Path() + L"desk\\";
            ForceDirectories(temp);
            if (c.desk != Desk::Missing) ForceDirectories(desk);
            GatherResult result;
            result.archivePath = temp + L"Pelmo_Debug_Info.zip";
            result.archiveMade = c.archive == Archive::Made;
            if (c.archive != Archive::NotMade) WriteBytes(result.archivePath, "PK this run");
            if (c.gather) {
                std::unique_ptr<HeldFolder> held = CreateHeldPrivateFolder(temp + L"GetInfoDir", true);
                ASSERT_TRUE(held) << what;
                result.gatherHold = std::move(held);
                WriteBytes(temp + L"GetInfoDir\\RunInfo.txt", "record");
                WriteBytes(temp + L"GetInfoDir\\AppPath\\a.log", "log");
            }
            UniqueFile heldOld;
            if (c.desk == Desk::HeldOldReport) {
                WriteBytes(desk + L"Pelmo_Debug_Info.zip", "old");
                heldOld.reset(CreateFileW((desk + L"Pelmo_Debug_Info.zip").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
                ASSERT_TRUE(heldOld) << what;
                EXPECT_FALSE(ClearSaveFile(desk + L"Pelmo_Debug_Info.zip", withToken ? token.get() : nullptr)) << what;
            }
            if (c.desk == Desk::EarlierRescue) WriteBytes(desk + L"Pelmo_Debug_Info\\old.txt", "earlier");

            const SaveOutcome out =
                SaveReport(result, desk + L"Pelmo_Debug_Info.zip", withToken ? token.get() : nullptr);
            EXPECT_FALSE(ThreadImpersonates()) << what << ": the thread's own token is back";
            EXPECT_EQ(out.kind, c.kind) << what;
            EXPECT_EQ(out.path, *c.offered ? dir.Path() + c.offered : std::wstring()) << what;
            switch (c.kind) {
            case SaveKind::Saved:
                EXPECT_EQ(ReadBytes(out.path), "PK this run") << what;
                break;
            case SaveKind::Rescued:
                EXPECT_EQ(ReadBytes(out.path + L"RunInfo.txt"), "record") << what;
                EXPECT_EQ(ReadBytes(out.path + L"AppPath\\a.log"), "log") << what;
                EXPECT_FALSE(FileExists(out.path + L"old.txt")) << what << ": never merged into an earlier rescue";
                // A complete copy ends the gather folder; an offered gather folder stays.
                EXPECT_EQ(DirectoryExists(temp + L"GetInfoDir"), out.path == temp + L"GetInfoDir\\") << what;
                break;
            case SaveKind::LogOnly:
                EXPECT_FALSE(FileExists(desk + L"Pelmo_Debug_Info.zip")) << what;
                break;
            }
            if (c.desk == Desk::HeldOldReport) {
                EXPECT_EQ(ReadBytes(desk + L"Pelmo_Debug_Info.zip"), "old") << what;
            }
            if (c.desk == Desk::EarlierRescue) {
                EXPECT_EQ(ReadBytes(desk + L"Pelmo_Debug_Info\\old.txt"), "earlier") << what;
            }
            result.gatherHold.reset();
        }
    }
}

// The old report goes by handle before the run; what cannot go stays and
// is said.
TEST(SaveFlow, ClearSaveFileByHandle)
{
    TempDir dir;
    const std::wstring file = dir.Path() + L"Pelmo_Debug_Info.zip";
    EXPECT_TRUE(ClearSaveFile(file)) << "nothing there";
    WriteBytes(file, "old");
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(ClearSaveFile(file)) << "an old report, read-only";
    EXPECT_FALSE(FileExists(file));
    ForceDirectories(file);
    EXPECT_FALSE(ClearSaveFile(file)) << "a folder at the name is not a report";
    EXPECT_TRUE(DirectoryExists(file));
}

}  // namespace
}  // namespace pelmo
