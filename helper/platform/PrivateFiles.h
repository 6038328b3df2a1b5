// Folders and files that only the elevated run may touch: their security
// descriptor grants access to Administrators and SYSTEM alone, is protected
// (nothing is inherited from the user-writable folder around them) and is
// inherited by everything made inside. Nothing here raises.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Handles.h"
#include "platform/win.h"

namespace pelmo {

// Attributes with that descriptor, built once; null when the system cannot
// build it (the object then gets the default descriptor).
SECURITY_ATTRIBUTES* PrivateSecurity();

// Gives an open file or folder (opened with WRITE_DAC) that descriptor.
bool MakePrivate(HANDLE object);

// Creates the folder anew (its parent must exist). False when anything is
// already at that path or the folder cannot be made: nothing that this call
// did not create is ever taken for its result.
bool CreatePrivateFolder(const std::wstring& path);

// Hands a finished file to the user: its own entries go and it inherits
// from its parent again, as if it had been made there plainly. Never for a
// folder: the system would then rewrite every entry below it by name.
bool ShareWithParent(const std::wstring& path);
// The same through an open handle (opened with WRITE_DAC), so no link at
// the path can take the change elsewhere.
bool ShareWithParent(HANDLE object);

// The access list an entry made in a folder whose access list is parent
// gets from it, by the system's rules of inheritance: a file takes the
// entries marked for objects (OI), a folder those marked for containers
// (CI, still passed on unless NP), and an entry marked for objects only
// as one that passes to files below it (OI|IO); generic rights are mapped
// to a file's rights and CREATOR OWNER / CREATOR GROUP become owner and
// group in the effective entry, with the original kept to pass on. Every
// entry is marked inherited. Empty when parent cannot be read.
std::vector<BYTE> InheritedDacl(PACL parent, bool folder, PSID owner, PSID group);
// The same in SDDL: a parent's "D:..." and the SIDs of owner and group
// ("BA", "S-1-5-21-..."), giving "D:AI..." (for checks).
std::wstring InheritedDaclText(const std::wstring& parentSddl, bool folder, const std::wstring& owner,
                               const std::wstring& group);

// What happened to one entry of a tree handed to the user: given its own
// access list through its own handle, or left as the run made it (a link,
// or a file with more than one name: a second name may be a file the user
// could not otherwise change).
enum class HandOver { OwnAccessList, LeftLink, LeftSecondName, Failed };
// A test's look at each entry as it is handed over (its path below the
// tree's root, "" for the root); the product sets none.
using HandOverProbe = void (*)(const std::wstring& relative, HandOver what);
void SetHandOverProbe(HandOverProbe probe);

// Hands a finished tree the run made (its root held by root, opened with
// READ_CONTROL, WRITE_DAC and FILE_LIST_DIRECTORY) to the user, entry by
// entry: each is opened relative to its folder's handle without following a
// link, and given through that handle alone the access list it would have
// inherited had the tree been made plainly in the folder parent holds
// (opened with READ_CONTROL). Nothing inherits down the tree by name, no
// link is entered, no file with a second name is changed; the entries go
// before their folder and the root last, so nothing below is open to the
// user while the walk still goes on there. True when every entry was given
// its list.
bool ShareTreeWithParent(HANDLE root, HANDLE parent);

// A folder this run made and holds open without delete sharing: it cannot
// be renamed, deleted or swapped for a link while the object lives.
class HeldFolder {
public:
    HeldFolder(std::wstring path, UniqueFile handle, UniqueFile parent = UniqueFile())
        : m_path(std::move(path)), m_handle(std::move(handle)), m_parent(std::move(parent))
    {
    }
    const std::wstring& Path() const { return m_path; }  // with trailing backslash
    HANDLE Handle() const { return m_handle.get(); }
    // Hands the folder and all in it to the user (ShareTreeWithParent), as
    // if made plainly in its parent: the parent it was made in when that is
    // held, else its parent by path, read for its access list only.
    bool ShareWithParent() const;
    // Deletes the folder's tree through the held handle, then the folder;
    // what cannot go is renamed aside whole. The hold ends.
    bool Remove();

private:
    std::wstring m_path;
    UniqueFile m_handle;
    UniqueFile m_parent;  // READ_CONTROL, when made relative to a held parent
};

// Makes the folder anew and holds it, in one call: the name must be free;
// with protect, the protected descriptor is given at creation and set again
// through the handle. With parent (a handle of the folder path lies in),
// the folder is made relative to that handle: no path is parsed again.
// Null, with the error set, when it cannot be made.
std::unique_ptr<HeldFolder> CreateHeldPrivateFolder(const std::wstring& path, bool protect, HANDLE parent = nullptr);

// True when the volume that holds path keeps access lists
// (FS_PERSISTENT_ACLS); FAT32 and exFAT do not. True when it cannot be told.
// Asked through onVolume (a handle of a folder there) where the system can.
bool KeepsAccessLists(const std::wstring& path, HANDLE onVolume = nullptr);
// A test's answer in place of the volume's file-system flags (the root of
// the volume asked about, and the flags it gave); the product sets none.
using VolumeFlagsProbe = DWORD (*)(const std::wstring& volumeRoot, DWORD flags);
void SetVolumeFlagsProbe(VolumeFlagsProbe probe);

// True for a descriptor whose owner is Administrators or SYSTEM (an owner
// the user cannot be) and whose access list lets no one else change, delete
// or re-point the object (entries that only pass to objects made below do
// not count). A missing or null access list lets everyone.
bool OnlyAdministratorsControl(PSECURITY_DESCRIPTOR sd);
// True for a folder's descriptor that lets no one but Administrators and
// SYSTEM delete its entries or change who may (its owner is one of them):
// a link in it cannot be replaced. Adding entries does not count (a new
// entry cannot take a link's name), so a link in C:\ may stand.
bool OnlyAdministratorsDeleteEntries(PSECURITY_DESCRIPTOR sd);
// That answer for a link, read through a handle of the link itself (opened
// with READ_CONTROL): a link the user could not have made, nor re-point;
// with folder (a handle of the folder the link lies in), also a link the
// user could not delete and make anew.
bool LinkOwnedByAdministrators(const std::wstring& link, HANDLE h, HANDLE folder = nullptr);
// A test's answer in place of that owner check (the link asked about, and
// the system's answer); the product sets none.
using LinkOwnerProbe = bool (*)(const std::wstring& link, bool owned);
void SetLinkOwnerProbe(LinkOwnerProbe probe);

// The rule for a link met on the way to a folder the run uses (what names
// that folder in the answer): the folder itself must not be a link, and a
// link above it must be owned by Administrators or SYSTEM (an administrator
// moved a profile folder with a junction, say). Why not, or empty.
std::wstring LinkRule(const wchar_t* what, const std::wstring& link, bool last, bool ownedByAdministrators);

// What the TEMP check learns of one folder on the way: is it a link, and is
// its owner Administrators or SYSTEM (an owner the user cannot be).
struct FolderOnPath {
    bool exists = false;
    bool link = false;
    bool ownedByAdministrators = false;
};
using FolderQuery = std::function<FolderOnPath(const std::wstring& folder)>;
// The answers of this system: opened without following a link, read through
// the handle.
FolderOnPath QueryFolderOnPath(const std::wstring& folder);
// Why a TEMP folder must not hold the gather folder, or empty when it may:
// TEMP is itself a link, or a folder on its way is a link that Administrators
// or SYSTEM do not own (a link the user could have made). A profile folder an
// administrator moved with a junction is fine. The volume's root is not asked.
std::wstring TempRefusal(const std::wstring& temp, const FolderQuery& query = QueryFolderOnPath);
// TEMP opened from its volume's root by handle under that rule
// (OpenFolderFromRoot): the check made again on the handles the gather
// folder is then made through, so a link put on the way after TempRefusal
// is met. An invalid handle when it cannot be opened; with refusal set when
// it must not be used.
UniqueFile OpenTempFolder(const std::wstring& temp, std::wstring& refusal);

// A folder files are copied out of (a product's folder), opened from its
// volume's root by handle (OpenFolderFromRoot) under the same rule: a link
// on the way is gone through only when Administrators or SYSTEM own it, and
// the folder itself must not be one. Its files are then opened relative to
// this handle, so nothing put on the way later changes what is read. An
// invalid handle when it cannot be opened; with refusal set (and
// ERROR_CANT_ACCESS_FILE) when its files must not be read through it.
UniqueFile OpenListedFolder(const std::wstring& folder, std::wstring& refusal);

// The program's folder, where the gather folder goes when TEMP is refused,
// opened from its volume's root under the same rule as TEMP: the folder
// itself must not be a link, and a link on its way must be one the user
// could neither have made nor re-point. Its path then names, for the whole
// run, the folder made and held in it (a folder with an open entry below it
// cannot be renamed). An invalid handle when it cannot be opened; with
// refusal set when it must not be used.
UniqueFile OpenProgramFolder(const std::wstring& folder, std::wstring& refusal);

// A descriptor's access list in SDDL form, or empty.
std::wstring DaclTextOf(PSECURITY_DESCRIPTOR sd);
// The descriptor of a file or folder in SDDL form (owner and group left
// out), or empty. For checks.
std::wstring DaclText(const std::wstring& path);

}  // namespace pelmo
