/*
 * Works out which file a command line, a registered path or a service image path runs, with every
 * file test, expansion and folder list coming from an ICommandFiles. ResolveImagePath rewrites
 * service-manager prefixes and passes the path to ResolveFilePath. ResolveFilePath takes the whole
 * expanded path when it is an existing file and otherwise hands it to ResolveCommandFile.
 * ResolveCommandFile splits the program from its arguments, looks candidates up with FindFile, and
 * swaps a rundll32 program for the library its arguments name. RealCommandFiles gives one shared
 * instance for this machine.
 */
#include "collectors/CommandFile.h"

#include "platform/AppFolders.h"
#include "platform/OptionalApi.h"
#include "platform/Registry.h"

namespace pelmo {

namespace {

bool HasExtension(const std::wstring& path)
{
    const std::wstring name = ExtractFileName(path);
    return name.find(L'.') != std::wstring::npos;
}

// Drive-rooted ("C:\x") or UNC ("\\server\x") only; "C:x" and "\x" are not absolute.
bool IsAbsolute(const std::wstring& path)
{
    return (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') || StartsWithText(path, L"\\\\");
}

// A name with or without a folder: absolute as it stands, otherwise along
// the search folders; `extension` is tried when the name has none.
bool FindFile(const std::wstring& name, const wchar_t* extension, const ICommandFiles& files, std::wstring& found)
{
    // The name as given comes before the name plus extension, within each folder: "notepad" tries
    // "<folder>\notepad", then "<folder>\notepad.exe", and only then the next folder.
    std::vector<std::wstring> tries{name};
    if (!HasExtension(name)) tries.push_back(name + extension);
    if (IsAbsolute(name)) {
        for (const auto& t : tries)
            if (files.FileExists(t)) {
                found = t;
                return true;
            }
        return false;
    }
    // An empty relative name, or one with a colon such as the drive-relative "C:x", is never
    // searched for.
    if (name.empty() || name.find(L':') != std::wstring::npos) return false;
    for (const auto& folder : files.SearchFolders()) {
        if (folder.empty()) continue;
        for (const auto& t : tries) {
            const std::wstring candidate = IncludeTrailingBackslash(folder) + t;
            if (files.FileExists(candidate)) {
                found = candidate;
                return true;
            }
        }
    }
    return false;
}

bool IsRundll32(const std::wstring& path)
{
    const std::wstring name = ExtractFileName(path);
    return SameText(name, L"rundll32.exe") || SameText(name, L"rundll32");
}

// The library of rundll32's arguments: "x.dll,Entry args" or "\"x y.dll\",Entry".
std::wstring RundllLibrary(const std::wstring& arguments)
{
    // Examples: "\"x y.dll\",Entry" gives "x y.dll", "a.dll b" gives "a.dll", and "a b.dll,E"
    // gives "a b.dll" because a comma wins over a blank. An unclosed quote yields everything after
    // it.
    std::wstring rest = Trim(arguments);
    if (!rest.empty() && rest[0] == L'"') {
        const size_t close = rest.find(L'"', 1);
        return rest.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
    }
    // Up to the comma, blanks included; without one, up to a blank.
    size_t end = rest.find(L',');
    if (end == std::wstring::npos) end = rest.find(L' ');
    return Trim(rest.substr(0, end));
}

class RealFiles final : public ICommandFiles {
public:
    bool FileExists(const std::wstring& path) const override
    {
        Wow64RedirectionOff off;
        return pelmo::FileExists(path);
    }
    std::wstring Expand(const std::wstring& text) const override
    {
        std::wstring expanded;
        // When expansion fails the text is returned unchanged.
        return ExpandEnvironment(text, expanded) ? expanded : text;
    }
    std::vector<std::wstring> SearchFolders() const override
    {
        const std::wstring windows = ExcludeTrailingBackslash(AppFrame().FolderByKind(FolderKind::Windows));
        std::vector<std::wstring> folders{SystemFolder(), windows + L"\\System", windows};
        const std::wstring path = Expand(L"%PATH%");
        size_t start = 0;
        // A literal "%PATH%" left by expansion adds no entries. Pieces are split on ';', trimmed
        // and unquoted, and relative or empty ones are dropped: "C:\A;\"C:\B c\";bin;" adds C:\A
        // and C:\B c.
        while (start <= path.size() && path != L"%PATH%") {
            size_t semi = path.find(L';', start);
            if (semi == std::wstring::npos) semi = path.size();
            std::wstring folder = Trim(path.substr(start, semi - start));
            if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
                folder = folder.substr(1, folder.size() - 2);
            if (IsAbsolute(folder)) folders.push_back(ExcludeTrailingBackslash(folder));
            start = semi + 1;
        }
        return folders;
    }
};

}  // namespace

const ICommandFiles& RealCommandFiles()
{
    // A function-local static, built on the first call; every caller gets the same object.
    static const RealFiles files;
    return files;
}

CommandFile ResolveCommandFile(const std::wstring& commandLine, const ICommandFiles& files)
{
    CommandFile out;
    // Expansion comes before splitting, so blanks inside an expanded variable split the text like
    // typed ones.
    const std::wstring text = Trim(files.Expand(commandLine));
    if (text.empty()) return out;
    std::wstring program, rest;
    if (text[0] == L'"') {
        const size_t close = text.find(L'"', 1);
        program = text.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
        rest = close == std::wstring::npos ? std::wstring() : text.substr(close + 1);
        out.found = FindFile(program, L".exe", files, out.path);
    } else {
        // Unquoted: each reading up to a blank, shortest first, as
        // CreateProcess tries them; the first that names a file wins.
        size_t end = 0;
        // Example "C:\Program Files\App\a.exe -x": the first pass tries "C:\Program" and
        // "C:\Program.exe", the second finds the exe and leaves " -x", leading blank kept, as the
        // arguments. Once end is npos the whole text has been tried and the loop stops.
        while (!out.found) {
            end = text.find(L' ', end + 1);
            const std::wstring candidate = text.substr(0, end);
            if (FindFile(candidate, L".exe", files, out.path)) {
                out.found = true;
                program = candidate;
                rest = end == std::wstring::npos ? std::wstring() : text.substr(end);
            }
            if (end == std::wstring::npos) break;
        }
        if (!out.found) {
            // No file: the shortest reading whose name has an extension is
            // the likeliest one meant, else the first word.
            size_t cut = text.find(L' ');
            // The last pass, at npos, tests the whole text; when no reading has an extension, cut
            // stays at the first blank.
            for (size_t at = cut;; at = text.find(L' ', at + 1)) {
                if (HasExtension(text.substr(0, at))) {
                    cut = at;
                    break;
                }
                if (at == std::wstring::npos) break;
            }
            program = text.substr(0, cut);
            rest = cut == std::wstring::npos ? std::wstring() : text.substr(cut);
        }
    }
    if (IsRundll32(out.found ? out.path : program)) {
        const std::wstring library = RundllLibrary(rest);
        // A bare rundll32 stays the result; otherwise the library is, found or not, with ".dll" as
        // its default extension.
        if (!library.empty()) {
            CommandFile dll;
            dll.found = FindFile(library, L".dll", files, dll.path);
            if (!dll.found) dll.path = library;
            return dll;
        }
    }
    if (!out.found) out.path = program;
    return out;
}

CommandFile ResolveImagePath(const std::wstring& imagePath, const std::wstring& windowsDir, const ICommandFiles& files)
{
    std::wstring path = Trim(imagePath);
    // Example with windowsDir "C:\Windows\": "\SystemRoot\System32\d.sys" becomes
    // "C:\Windows\System32\d.sys", since substr(11) keeps the backslash after the 11-character
    // prefix.
    if (StartsWithText(path, L"\\??\\")) path = path.substr(4);
    const std::wstring windows = ExcludeTrailingBackslash(windowsDir);
    if (StartsWithText(path, L"\\SystemRoot\\"))
        path = windows + path.substr(11);
    else if (StartsWithText(path, L"System32\\") || StartsWithText(path, L"SysWOW64\\"))
        path = windows + L"\\" + path;
    return ResolveFilePath(path, files);
}

CommandFile ResolveFilePath(const std::wstring& path, const ICommandFiles& files)
{
    // A path with blanks but no quotes and no arguments is the file itself.
    const std::wstring expanded = files.Expand(Trim(path));
    // Quoted text skips this test. ResolveCommandFile gets the unexpanded path and expands it
    // itself.
    if (!expanded.empty() && expanded[0] != L'"' && files.FileExists(expanded)) return {expanded, true};
    return ResolveCommandFile(path, files);
}

}  // namespace pelmo
