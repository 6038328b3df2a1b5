/*
 * Tests the three steps of saving a report: rewriting a desktop path from the process's user to
 * the logged-on user, choosing where the archive goes, and wording the final message from what the
 * run left on disk. The last two tests build real folders and files under a TempDir, because their
 * answers depend on what exists; the first works on strings alone.
 */
#include "app/SaveFlow.h"

#include <gtest/gtest.h>

#include "platform/Text.h"
#include "tests/fakes/TempDir.h"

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
    // Each row holds the desktop, the logged-on user, the process user and the expected path. The
    // process user's name is replaced only where it is a whole path segment, matched ignoring
    // case: row 2 swaps "b" for "Anna", row 5 leaves "Bob", and row 6 swaps both "B" segments. Row
    // 3 keeps the path because "b" and "B" match ignoring case, and row 4 keeps it because no
    // logged-on user is known.
    const Case cases[] = {
        {L"C:\\Users\\B\\Desktop", L"A", L"B", L"C:\\Users\\A\\Desktop"},
        {L"C:\\Users\\b\\Desktop", L"Anna", L"B", L"C:\\Users\\Anna\\Desktop"},
        {L"C:\\Users\\B\\Desktop", L"b", L"B", L"C:\\Users\\B\\Desktop"},
        {L"C:\\Users\\B\\Desktop", L"", L"B", L"C:\\Users\\B\\Desktop"},
        {L"C:\\Users\\Bob\\Desktop", L"A", L"B", L"C:\\Users\\Bob\\Desktop"},
        {L"C:\\B\\Users\\B\\Desktop", L"A", L"B", L"C:\\A\\Users\\A\\Desktop"},
    };
    // The desktop is streamed on failure so the failing row can be told apart.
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
    // Both desktops and the program folder are created on disk, while "gone" never is, so the
    // existence checks inside ChooseSaveFile see the intended layout.
    ForceDirectories(desktop);
    ForceDirectories(other);
    ForceDirectories(program);
    struct Case {
        const char* what;
        std::wstring desktop, logUser, procUser, expected;
        bool namesAsked;
    };
    // With no desktop the program folder is used and the names are never asked for. A desktop that
    // does not exist also falls back, but only after asking. Row 2 lands on the other user's
    // desktop because the rewritten path exists. A trailing backslash gives no doubled separator.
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
                // Captured by reference so each row can check whether ChooseSaveFile called the
                // callback.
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
    // The two archives are given content and rescue is made a real folder, so they exist;
    // "missing" is never created.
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
    // A Saved or Rescued path is offered only while it exists, and otherwise the message falls
    // back to the log. The log is deleted only in the two rows that offer an archive. Row 2 names
    // the planned file but shows the path actually written. A rescued folder has the log copied
    // into it, given with a trailing backslash. Lines within the text are split by a bare carriage
    // return.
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
        // The outcome is a kind plus a path, while saveFile is the planned name used in the text.
        const FinalMessage m = EndOfRunMessage({c.kind, c.path}, c.saveFile, log);
        EXPECT_EQ(m.text, c.text) << c.what;
        EXPECT_EQ(m.openPath, c.open) << c.what;
        EXPECT_EQ(m.copyLogInto, c.copyLogInto) << c.what;
        EXPECT_EQ(m.deleteLog, c.deleteLog) << c.what;
    }
}

}  // namespace
}  // namespace pelmo
