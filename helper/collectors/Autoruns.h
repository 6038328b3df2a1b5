// What Windows starts by itself at logon: the Startup folders, the Run-type
// keys in both registry views, RunOnceEx, the NT "Windows" Run and Load
// values and the Winlogon shell programs, as one block of the main report.
// GetAutorunListx raises (Error, ERegistryException) when the registry or the
// shell fails as a whole; the driver guards it. A single odd value or shortcut
// costs only its own line.
#pragma once

#include <string>
#include <vector>

#include "collectors/CommandFile.h"
#include "platform/Text.h"

namespace pelmo {

// Items of comma-separated text with quoting: blanks and control characters
// separate like a comma, a quoted item keeps its blanks (a doubled quote is
// one quote), ",," and a final comma give empty items.
std::vector<std::wstring> SplitListItems(const std::wstring& text);
// The pieces of a RunOnceEx entry between bars; bars never give an empty
// piece, pieces of blanks stay.
std::vector<std::wstring> SplitBarPieces(const std::wstring& text);
// The rundll32 lines of one RunOnceEx entry.
LineList RunOnceExLines(const std::wstring& text);

enum class FirstItemFilter { None, Explorer, Userinit };
// Whether a list's first item is the standard program the filter names:
// its bare file name, or that name in the system or the Windows folder.
bool IsStandardFirstItem(FirstItemFilter filter, const std::wstring& item, const std::wstring& windowsDir,
                         const std::wstring& systemDir);

// Reads shortcut files for the Startup group.
class IShortcutReader {
public:
    virtual ~IShortcutReader() = default;
    // The shortcut's line; raises when no shell link object can be made.
    virtual std::wstring Resolve(const std::wstring& path) const = 0;
    // The command the shortcut starts, its target as stored (variables not
    // expanded: a 32-bit process would expand them to the "(x86)" folders)
    // with its arguments; raises as Resolve does. Without a raw target it is
    // the shortcut's line.
    virtual std::wstring RawCommand(const std::wstring& path) const { return Resolve(path); }
};
const IShortcutReader& RealShortcutReader();

// Everything the block reads besides the registry values themselves.
struct AutorunSources {
    bool wow64 = false;
    std::wstring userStartup;    // either may be empty
    std::wstring commonStartup;
    std::wstring windowsDir;     // without trailing backslash
    std::wstring systemDir;
    HKEY currentUser = HKEY_CURRENT_USER;
    HKEY localMachine = HKEY_LOCAL_MACHINE;
    const IShortcutReader* shortcuts = nullptr;
};
AutorunSources RealAutorunSources();

// "\"target\" arguments" of a shortcut file; a file that cannot be loaded
// gives empty parts. Raises when the shell link object cannot be made.
// With ShortcutTarget::Raw the target is as stored, variables unexpanded
// (SLGP_RAWPATH); a shortcut without a stored path gives the expanded one.
enum class ShortcutTarget { Expanded, Raw };
std::wstring ResolveShortcut(const std::wstring& path, ShortcutTarget target = ShortcutTarget::Expanded);

// The block: its title lines, then each group that has lines, under its
// header. A value that is not text shows as name=registry text.
LineList GetAutorunListFrom(const AutorunSources& src);
LineList GetAutorunListx();

// The command lines of the block's groups that have lines, group by group
// ("Startup", "Run", ...): a value's text without its name, a shortcut's
// stored target with its arguments, a Startup file quoted. Values that are
// not text have none. Each says whose environment expands it: the 64-bit
// registry view's values and the Startup folders are read by processes of
// the system's own bitness (Explorer, runonce, Winlogon), the 32-bit view's
// as this process reads them.
struct AutorunCommand {
    std::wstring text;
    Expansion expansion = Expansion::ThisProcess;
};
struct AutorunGroup {
    std::wstring name;
    std::vector<AutorunCommand> commands;
};
std::vector<AutorunGroup> AutorunCommandsFrom(const AutorunSources& src);

}  // namespace pelmo
