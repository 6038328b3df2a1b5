// The one walk of a folder tree. Every listing of files in the program, and
// every tree it copies, deletes or packs, goes through WalkFolder with a
// policy that states what the caller wants: the shape and order of the walk,
// a file mask, hidden and system entries, a depth bound. Links (junctions,
// symbolic links) are never entered, whatever the policy. Paths of any
// length work. Nothing here raises, unless a visitor does.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace pelmo {

// How deep the recursive walks of product folders go below their start.
constexpr int kMaxWalkDepth = 128;

enum class WalkShape {
    // Entries in their order; a sub-folder's entries right where it is met.
    DepthFirst,
    // All entries of a folder, then those of its first sub-folder, and so on.
    BreadthFirst,
    // Per folder: its files, then each sub-folder's whole tree in turn.
    FilesThenFolders,
};
enum class WalkOrder {
    Found,         // as the file system enumerates them
    NameOrdinal,   // by name, ordinal, letter case ignored
};
enum class WalkHidden { Listed, Skipped };        // hidden and system entries, files and folders
enum class WalkLinkedFiles { Listed, Skipped };   // file entries that carry a reparse point
enum class WalkUnlistable { Skipped, EndsWalk };  // a folder that cannot be enumerated

struct WalkPolicy {
    WalkShape shape = WalkShape::DepthFirst;
    WalkOrder order = WalkOrder::Found;
    // Files are matched against this mask by the file system; sub-folders
    // are found with "*" whatever the mask.
    std::wstring mask = L"*";
    WalkHidden hidden = WalkHidden::Listed;
    WalkLinkedFiles linkedFiles = WalkLinkedFiles::Skipped;
    WalkUnlistable unlistable = WalkUnlistable::Skipped;
    // Folders deeper than this below the start are not entered (0: the start
    // folder only), so no tree can exhaust the stack.
    int maxDepth = kMaxWalkDepth;
    // Folder names (exact case) that are never entered.
    std::vector<std::wstring> skipFolders;
};

// Open an entry by ExactPath(path): the name is then taken exactly as the
// folder holds it.
struct WalkEntry {
    std::wstring path;      // full path, without the long-path prefix
    std::wstring relative;  // below the start folder, '\' separated
    DWORD attributes = 0;
    uint64_t size = 0;
    FILETIME lastWrite{};
    int depth = 0;  // 0: directly in the start folder
    DWORD reparseTag = 0;  // of a reparse point; only some tags make a link (IsLinkEntry)
};

enum class WalkEvent {
    File,        // a file (or, when listed, a linked file)
    Folder,      // a folder, before its entries
    FolderDone,  // a folder after its entries (depth-first and files-then-folders walks)
    Link,        // a linked folder, or a linked file the policy skips: reported, never followed
    TooDeep,     // a folder beyond the depth bound: reported, not entered
    Hidden,      // a hidden or system entry the policy skips: reported, neither listed nor entered
};
enum class Walk { Continue, Stop };

using WalkVisitor = std::function<Walk(WalkEvent, const WalkEntry&)>;

// Walks the tree below folder (with or without a trailing backslash). False
// when the start folder cannot be enumerated or the visitor stopped the walk.
bool WalkFolder(const std::wstring& folder, const WalkPolicy& policy, const WalkVisitor& visit);

// Every file under the folder, depth-first; ".svn" folders (exact case) are
// skipped, linked folders are not entered, and nothing deeper than
// kMaxWalkDepth below the start is listed. For a walk whose files are
// copied, the folders passed over (links, too deep) go to the run's journal.
enum class PassedOver { Unnoted, Journaled };
void ListFolderFiles(const std::wstring& folder, LineList& list, PassedOver passed = PassedOver::Unnoted);
// Notes a folder a copy walk passed over (a link, or beyond the depth
// bound) in the run's journal; other events are ignored.
void JournalPassedOver(WalkEvent ev, const WalkEntry& e);

// True when a link lies anywhere below folder.
bool HoldsLinks(const std::wstring& folder);

// Deletes a folder tree without the recycle bin, through handles (paths of
// any length, odd names such as "x." or "NUL.log" too): every entry is
// opened without following a link, relative to its folder's handle, and
// deleted through its handle; a link met on the way is removed itself, never
// entered. A folder that is a link is left alone (false); one found holding
// links, or holding anything that cannot be deleted, is renamed aside whole
// ("<folder>-<ticks>"). True when nothing is left at the path.
bool RemoveFolder(const std::wstring& path);

// Renames a folder to "<folder>-<ticks>"; false when it cannot.
bool MoveAside(const std::wstring& folder);

}  // namespace pelmo
