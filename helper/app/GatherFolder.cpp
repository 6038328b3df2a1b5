#include "app/GatherFolder.h"

#include "platform/FolderWalk.h"
#include "platform/FolderChain.h"
#include "platform/HandleFiles.h"
#include "platform/Log.h"
#include "platform/RaceProbe.h"
#include "platform/Session.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

// "<parent>GetInfoDir\", made anew and held in one call, relative to the
// handle parentDir holds parent by. Whatever holds the name already (an
// earlier run's folder, a planted folder or link) is renamed aside first
// through its own handle and never reused; an earlier folder is then
// deleted. On a volume without access lists the folder goes
// without its descriptor, and a note says so. Raises with the reason when the
// folder cannot be made and held.
std::shared_ptr<HeldFolder> MakeHeldFolderIn(const std::wstring& parent, HANDLE parentDir,
                                             std::vector<std::wstring>& notes)
{
    const std::wstring gather = parent + L"GetInfoDir";
    bool link = false;
    UniqueFile old = OpenEntryIn(parentDir, L"GetInfoDir",
                                 DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, link);
    const DWORD openError = old ? ERROR_SUCCESS : GetLastError();
    if (old && link) {
        // A link at the name is neither used nor moved (some platforms move
        // a link's target when asked to move the link): this place is
        // refused.
        throw Error(L"a link is at the gather folder's name: " + gather);
    }
    if (old) {
        const std::wstring asideName = Format(L"GetInfoDir-%lu", GetTickCount());
        if (!RenameWithin(old.get(), parentDir, asideName))
            throw Error(L"the folder " + gather + L" is there and cannot be renamed aside: " + GetLastErrorText());
        WriteLog(L"Renamed aside: " + gather + L" -> " + parent + asideName);
        // Deleted as every old folder is (one holding links stays aside
        // whole), by its name while that still names the folder renamed.
        const bool there = IsSameObject(old.get(), parent + asideName);
        old.reset();
        if (there) RemoveFolder(parent + asideName);
    } else if (openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND) {
        SetLastError(openError);
        throw Error(L"the folder " + gather + L" is there and cannot be renamed aside: " + GetLastErrorText());
    }
    const bool acls = KeepsAccessLists(parent, parentDir);
    if (!acls) {
        const std::wstring note = L"the volume of " + parent +
                                  L" keeps no access lists: the gather folder has no protected descriptor";
        WriteLog(note);
        notes.push_back(note);
    }
    std::unique_ptr<HeldFolder> held = CreateHeldPrivateFolder(gather, acls, parentDir);
    if (!held) throw Error(L"the gather folder " + gather + L" cannot be made and held: " + GetLastErrorText());
    // The run works in it by its path from now on: that path must name the
    // folder made, not one put at TEMP's name since TEMP was opened.
    if (!IsSameObject(held->Handle(), gather)) {
        held.reset();
        DeleteEntryIn(parentDir, L"GetInfoDir");
        throw Error(L"the gather folder " + gather + L" was made, but its path names another folder now");
    }
    AtRacePlace(L"gather-folder", gather);
    return std::shared_ptr<HeldFolder>(std::move(held));
}

}  // namespace

std::wstring GetTempFolder()
{
    wchar_t buf[256] = {};
    DWORD n = GetTempPathW(255, buf);
    if (n == 0 || n >= 255) return {};
    return buf;
}

std::shared_ptr<HeldFolder> MakeGatherFolder(const std::wstring& temp, const std::wstring& fallback,
                                             std::vector<std::wstring>& notes)
{
    std::wstring why;
    if (temp.empty()) {
        why = L"no usable temporary folder";
    } else {
        // Checked before a missing folder of it is made, and again on the
        // handles it is opened through: a link put on its way between the
        // two is met.
        why = TempRefusal(temp);
        if (why.empty()) {
            try {
                ForceDirectories(temp);
                const std::wstring parent = IncludeTrailingBackslash(temp);
                UniqueFile dir = OpenTempFolder(parent, why);
                if (dir) return MakeHeldFolderIn(parent, dir.get(), notes);
                if (why.empty())
                    why = L"the gather folder " + parent + L"GetInfoDir cannot be made and held: " + GetLastErrorText();
            } catch (const Error& e) {
                why = e.Message();
            }
        }
    }
    const std::wstring note = why + L"; the gather folder is made beside the program, in " + fallback;
    WriteLog(note);
    notes.push_back(note);
    try {
        // The program's folder is wherever the user started it from: it is
        // opened under TEMP's link rule, so that no link the user could
        // re-point lies on the path the run then writes by; the folder is
        // made through the handle that opened it.
        std::wstring refusal;
        UniqueFile dir = OpenProgramFolder(fallback, refusal);
        if (!dir && !refusal.empty()) throw Error(refusal + L"; no gather folder is made there");
        if (!dir)
            throw Error(L"the gather folder " + fallback + L"GetInfoDir cannot be made and held: " + GetLastErrorText());
        return MakeHeldFolderIn(fallback, dir.get(), notes);
    } catch (const Error& e) {
        WriteLog(L"No gather folder: " + e.Message());
        throw;
    }
}

}  // namespace pelmo
