#include "platform/FolderWalk.h"

#include <algorithm>
#include <cwchar>
#include <deque>

#include "platform/HandleFiles.h"
#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/RunJournal.h"

namespace pelmo {

namespace {

struct Item {
    std::wstring name;
    DWORD attributes;
    uint64_t size;
    FILETIME lastWrite;
    DWORD tag;  // the reparse tag of a reparse point
};

bool IsDots(const wchar_t* name) { return !wcscmp(name, L".") || !wcscmp(name, L".."); }

bool MatchesAll(const std::wstring& mask) { return mask == L"*" || mask == L"*.*"; }

// The entries of one folder matching pattern, "." and ".." left out. False
// when the folder cannot be enumerated; a pattern that matches nothing is
// not a failure.
bool ReadEntries(const std::wstring& dir, const std::wstring& pattern, std::vector<Item>& out)
{
    WIN32_FIND_DATAW fd;
    // The exact form: a folder named "x." is not "x", "NUL.log" no device.
    UniqueFind find(FindFirstFileNoShortNames(ExactPath(dir) + pattern, fd));
    if (!find) {
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES;
    }
    do {
        if (IsDots(fd.cFileName)) continue;
        out.push_back({fd.cFileName, fd.dwFileAttributes, (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                       fd.ftLastWriteTime,
                       (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0});
    } while (FindNextFileW(find.get(), &fd));
    return true;
}

// One folder of the walk: its entries as the policy wants them, read whole
// before any is visited, so no find handle stays open down the tree.
struct Frame {
    std::wstring dir;       // with trailing backslash
    std::wstring relative;  // with trailing backslash, or empty for the start
    int depth = 0;
    std::vector<Item> files;    // FilesThenFolders: the files; otherwise every entry
    std::vector<Item> folders;  // FilesThenFolders: the folders
    size_t next = 0;
    WalkEntry self;  // the folder itself, for FolderDone
};

class Walker {
public:
    Walker(const WalkPolicy& policy, const WalkVisitor& visit) : m_policy(policy), m_visit(visit) {}

    bool Run(const std::wstring& folder)
    {
        Frame root;
        root.dir = IncludeTrailingBackslash(folder);
        if (!Load(root)) return false;
        switch (m_policy.shape) {
        case WalkShape::BreadthFirst: return Breadth(std::move(root));
        case WalkShape::DepthFirst:
        case WalkShape::FilesThenFolders: return Depth(std::move(root));
        }
        return false;
    }

private:
    bool Hidden(const Item& it) const
    {
        return m_policy.hidden == WalkHidden::Skipped &&
               (it.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    }
    static bool Folder(const Item& it) { return it.attributes & FILE_ATTRIBUTE_DIRECTORY; }
    // Only reparse points that name another object are links; cloud files,
    // deduplicated and compressed files are ordinary entries.
    static bool Linked(const Item& it) { return IsLinkEntry(it.attributes, it.tag); }

    // Fills the frame's entries; false when the folder cannot be enumerated.
    bool Load(Frame& f) const
    {
        std::vector<Item> all;
        if (!ReadEntries(f.dir, L"*", all)) return false;
        std::vector<Item> files;
        if (!MatchesAll(m_policy.mask)) {
            if (!ReadEntries(f.dir, m_policy.mask, files)) return false;
            files.erase(std::remove_if(files.begin(), files.end(), Folder), files.end());
            all.erase(std::remove_if(all.begin(), all.end(), [](const Item& i) { return !Folder(i); }), all.end());
        }
        auto keep = [&](std::vector<Item>& v) {
            if (m_policy.order == WalkOrder::NameOrdinal)
                std::stable_sort(v.begin(), v.end(),
                                 [](const Item& a, const Item& b) { return CompareOrdinalNoCase(a.name, b.name) < 0; });
        };
        keep(all);
        keep(files);
        if (MatchesAll(m_policy.mask)) {
            for (auto& it : all) (m_policy.shape == WalkShape::FilesThenFolders && Folder(it) ? f.folders : f.files)
                .push_back(std::move(it));
        } else if (m_policy.shape == WalkShape::FilesThenFolders) {
            f.files = std::move(files);
            f.folders = std::move(all);
        } else {
            // The matching files first, then the folders.
            f.files = std::move(files);
            f.files.insert(f.files.end(), all.begin(), all.end());
        }
        return true;
    }

    static WalkEntry Entry(const Frame& f, const Item& it)
    {
        return {f.dir + it.name, f.relative + it.name, it.attributes, it.size, it.lastWrite, f.depth, it.tag};
    }

    bool Skipped(const Item& folder) const
    {
        return std::find(m_policy.skipFolders.begin(), m_policy.skipFolders.end(), folder.name) !=
               m_policy.skipFolders.end();
    }

    // Visits a file entry; false when the walk ends.
    bool File(const Frame& f, const Item& it)
    {
        WalkEvent ev = WalkEvent::File;
        if (Hidden(it)) ev = WalkEvent::Hidden;
        else if (Linked(it) && m_policy.linkedFiles == WalkLinkedFiles::Skipped) ev = WalkEvent::Link;
        return m_visit(ev, Entry(f, it)) == Walk::Continue;
    }

    enum class Enter { No, Yes, Stop };
    // Visits a folder entry and says whether to enter it.
    Enter FolderEntry(const Frame& f, const Item& it)
    {
        if (Skipped(it)) return Enter::No;
        const WalkEntry e = Entry(f, it);
        if (Hidden(it)) return m_visit(WalkEvent::Hidden, e) == Walk::Continue ? Enter::No : Enter::Stop;
        if (Linked(it)) return m_visit(WalkEvent::Link, e) == Walk::Continue ? Enter::No : Enter::Stop;
        const bool enter = f.depth < m_policy.maxDepth;
        if (m_visit(enter ? WalkEvent::Folder : WalkEvent::TooDeep, e) != Walk::Continue) return Enter::Stop;
        return enter ? Enter::Yes : Enter::No;
    }

    // A sub-folder's frame, its entries not read yet.
    static Frame Sub(const Frame& parent, const Item& it)
    {
        Frame child;
        child.dir = parent.dir + it.name + L"\\";
        child.relative = parent.relative + it.name + L"\\";
        child.depth = parent.depth + 1;
        child.self = Entry(parent, it);
        return child;
    }

    // Reads a sub-folder's entries; false when the walk ends (an unlistable
    // folder that ends it). An unlistable folder otherwise stays empty.
    bool Open(Frame& child)
    {
        if (Load(child)) return true;
        child.files.clear();
        child.folders.clear();
        return m_policy.unlistable != WalkUnlistable::EndsWalk;
    }

    bool Depth(Frame root)
    {
        const bool filesFirst = m_policy.shape == WalkShape::FilesThenFolders;
        std::vector<Frame> stack;
        stack.push_back(std::move(root));
        bool filesDone = false;  // FilesThenFolders: the top frame's files are visited
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (filesFirst && !filesDone) {
                for (const Item& it : top.files)
                    if (!File(top, it)) return false;
                filesDone = true;
            }
            const std::vector<Item>& list = filesFirst ? top.folders : top.files;
            if (top.next >= list.size()) {
                const bool isRoot = stack.size() == 1;
                const WalkEntry self = std::move(top.self);
                stack.pop_back();
                if (!isRoot && m_visit(WalkEvent::FolderDone, self) != Walk::Continue) return false;
                continue;
            }
            const Item it = list[top.next++];
            if (!Folder(it)) {
                if (!File(top, it)) return false;
                continue;
            }
            const Enter enter = FolderEntry(top, it);
            if (enter == Enter::Stop) return false;
            if (enter == Enter::No) continue;
            Frame child = Sub(top, it);
            if (!Open(child)) return false;
            stack.push_back(std::move(child));
            filesDone = false;
        }
        return true;
    }

    bool Breadth(Frame root)
    {
        std::deque<Frame> queue;
        queue.push_back(std::move(root));
        bool loaded = true;  // the start folder's entries are read already
        while (!queue.empty()) {
            Frame f = std::move(queue.front());
            queue.pop_front();
            // A folder's entries are read when its turn comes.
            if (!loaded && !Open(f)) return false;
            loaded = false;
            for (const Item& it : f.files) {
                if (!Folder(it)) {
                    if (!File(f, it)) return false;
                    continue;
                }
                const Enter enter = FolderEntry(f, it);
                if (enter == Enter::Stop) return false;
                if (enter == Enter::No) continue;
                queue.push_back(Sub(f, it));
            }
        }
        return true;
    }

    const WalkPolicy& m_policy;
    const WalkVisitor& m_visit;
};

}  // namespace

bool WalkFolder(const std::wstring& folder, const WalkPolicy& policy, const WalkVisitor& visit)
{
    if (folder.empty()) return false;
    return Walker(policy, visit).Run(folder);
}

void JournalPassedOver(WalkEvent ev, const WalkEntry& e)
{
    if (ev == WalkEvent::Link) JournalLeftOut(e.path, LeftOutReason::Link, L"a link is never followed");
    if (ev == WalkEvent::TooDeep)
        JournalLeftOut(e.path, LeftOutReason::TooDeep, Format(L"a folder %d levels down", e.depth + 1));
}

void ListFolderFiles(const std::wstring& folder, LineList& list, PassedOver passed)
{
    WalkPolicy policy;
    policy.linkedFiles = WalkLinkedFiles::Listed;
    policy.skipFolders = {L".svn"};
    WalkFolder(folder, policy, [&](WalkEvent ev, const WalkEntry& e) {
        if (ev == WalkEvent::File) list.push_back(e.path);
        if (passed == PassedOver::Journaled) JournalPassedOver(ev, e);
        return Walk::Continue;
    });
}

namespace {

// The whole tree, hidden entries and linked files included, as deep as it goes.
WalkPolicy WholeTree()
{
    WalkPolicy policy;
    policy.linkedFiles = WalkLinkedFiles::Listed;
    policy.maxDepth = INT_MAX;
    return policy;
}

}  // namespace

bool HoldsLinks(const std::wstring& folder)
{
    bool found = false;
    WalkFolder(folder, WholeTree(), [&](WalkEvent ev, const WalkEntry& e) {
        if (ev == WalkEvent::Link || (ev == WalkEvent::File && IsLinkEntry(e.attributes, e.reparseTag))) {
            found = true;
            return Walk::Stop;
        }
        return Walk::Continue;
    });
    return found;
}

bool MoveAside(const std::wstring& folder)
{
    const std::wstring dir = ExcludeTrailingBackslash(folder);
    const std::wstring aside = Format(L"%ls-%lu", dir.c_str(), GetTickCount());
    return MoveFileExW(LongPath(dir).c_str(), LongPath(aside).c_str(), 0) != FALSE;
}

bool RemoveFolder(const std::wstring& path)
{
    std::wstring dir = ExcludeTrailingBackslash(path);
    if (dir.empty()) return false;
    // A folder that is a link is left alone. Everything below goes through
    // handles: each entry is opened without following a link, relative to
    // its folder's handle, checked through its handle and deleted through
    // it; a link inside is removed itself and never entered. What cannot go
    // (a file held open, a link the system opened through) leaves the tree
    // whole under another name instead, so nothing is followed.
    if (IsReparsePoint(dir)) return false;
    if (!DirectoryExists(dir)) return false;
    // A folder found holding links goes aside whole at once: some platforms
    // act on a link's target when asked to delete the link.
    if (HoldsLinks(dir)) return MoveAside(dir);
    if (DeleteTreeByHandle(dir)) return true;
    return !DirectoryExists(dir) || MoveAside(dir);
}

}  // namespace pelmo
