// The save flow's decisions: where the report goes, what is offered after
// the run (the archive, a rescue copy of the gather folder, or the log), and
// what the window then says. The window only carries them out. Nothing here
// raises; every decision is logged.
#pragma once

#include <functional>
#include <string>

#include "app/GatherDriver.h"
#include "platform/Text.h"

namespace pelmo {

// The report folder for a desktop path: when the process runs under another
// account than the logged-on user, "\<process user>\" becomes "\<logged-on
// user>\" (letter case ignored).
std::wstring RewriteForLoggedOnUser(const std::wstring& desktop, const std::wstring& logUser,
                                    const std::wstring& procUser);

// The save path when the button is pressed: the desktop (rewritten for the
// logged-on user; the user names are asked only when there is a desktop),
// else the program's folder, followed by "\Pelmo_Debug_Info.zip".
std::wstring ChooseSaveFile(const std::wstring& desktop,
                            const std::function<void(std::wstring& logUser, std::wstring& procUser)>& userNames,
                            const std::wstring& programFolder);

// What the user is shown at the end of a run.
enum class SaveKind {
    Saved,    // this run's archive, at path
    Rescued,  // no archive: the gathered files, in the folder at path
    LogOnly,  // nothing to offer but the log
};
struct SaveOutcome {
    SaveKind kind = SaveKind::LogOnly;
    std::wstring path;
};

// Every step in the user's places (the desktop) runs while impersonating
// userToken, the logged-on user's unelevated token (UnelevatedUserToken), so
// the system applies the user's own rights there; sources in the tool's
// private folders are opened before, and copied from handle to handle. With
// no token (null) the same steps work by handle alone: nothing is followed
// through a link, nothing is written over.

// Before the run: removes an old report at saveFile, by handle (a link is
// removed itself, never followed). False, and logged, when something is
// still there.
bool ClearSaveFile(const std::wstring& saveFile, HANDLE userToken = nullptr);

// After the run: offers only what this run made and checked. The archive,
// read through the handle that holds it, is copied to saveFile, or to a free
// name beside it ("Pelmo_Debug_Info (2).zip") when something there could not
// be removed; nothing is ever copied over an existing file. When no copy can
// be made, the archive in the temporary folder is offered. Without an
// archive the held gather folder is copied into a folder made anew beside
// saveFile ("Pelmo_Debug_Info", or a free name), so it holds this run's
// files only; when that folder cannot be made, or a file could not be
// copied, the gather folder itself is offered. Whatever is offered is the
// user's (it inherits the permissions of the folder it lies in).
SaveOutcome SaveReport(const GatherResult& result, const std::wstring& saveFile, HANDLE userToken = nullptr);

// Copies the log into a rescue folder as Pelmo_Debug_Trevio.log, the same
// way: opened first, written with the user's rights where a token is given.
void CopyLogInto(const std::wstring& folder, const std::wstring& logPath, HANDLE userToken = nullptr);

// The window's last words after a run whose outcome is given and whose save
// path was saveFile: the message, the path Explorer shows, and what happens
// to the log. Only what this run made and checked is offered: a file
// that happens to lie at the save path proves nothing.
struct FinalMessage {
    std::wstring text;
    std::wstring openPath;
    bool deleteLog = false;          // the report was saved: the log goes
    std::wstring copyLogInto;        // the rescue folder the log is copied into, or empty
};
FinalMessage EndOfRunMessage(const SaveOutcome& outcome, const std::wstring& saveFile, const std::wstring& logPath);

}  // namespace pelmo
