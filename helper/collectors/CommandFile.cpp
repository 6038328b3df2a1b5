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

bool IsAbsolute(const std::wstring& path)
{
    return (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') || StartsWithText(path, L"\\\\");
}

// A name with or without a folder: absolute as it stands, otherwise along
// the search folders; a name without an extension is tried only with
// `extension` added, as CreateProcess and LoadLibrary try it (never as it
// stands, so a file "name" beside "name.exe" is not the one run).
// A name on another machine or a device is never looked for (`network` is
// set), nor is a bare name looked for in such a search folder.
bool FindFile(const std::wstring& name, const wchar_t* extension, const ICommandFiles& files, std::wstring& found,
              bool& network)
{
    if (IsNetworkOrDevicePath(name)) {
        network = true;
        return false;
    }
    const std::vector<std::wstring> tries{HasExtension(name) ? name : name + extension};
    if (IsAbsolute(name)) {
        for (const auto& t : tries)
            if (files.FileExists(t)) {
                found = t;
                return true;
            }
        return false;
    }
    if (name.empty() || name.find(L':') != std::wstring::npos) return false;
    for (const auto& folder : files.SearchFolders()) {
        if (folder.empty() || IsNetworkOrDevicePath(folder)) continue;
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
    std::wstring Expand(const std::wstring& text, Expansion expansion) const override
    {
        // Only a process that keeps the 64-bit values apart (a 32-bit one on
        // 64-bit Windows) has ProgramW6432 to read them from.
        const std::wstring source =
            expansion == Expansion::Native && GetEnvironmentVariableW(L"ProgramW6432", nullptr, 0) != 0
                ? NativeVariableNames(text)
                : text;
        std::wstring expanded;
        return ExpandEnvironment(source, expanded) ? expanded : source;
    }
    std::vector<std::wstring> SearchFolders() const override
    {
        const std::wstring windows = ExcludeTrailingBackslash(AppFrame().FolderByKind(FolderKind::Windows));
        std::vector<std::wstring> folders{SystemFolder(), windows + L"\\System", windows};
        const std::wstring path = Expand(L"%PATH%", Expansion::ThisProcess);
        size_t start = 0;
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

std::wstring NativeVariableNames(const std::wstring& text)
{
    static const struct {
        const wchar_t* name;
        const wchar_t* native;
    } kRenamed[] = {{L"ProgramFiles", L"ProgramW6432"}, {L"CommonProgramFiles", L"CommonProgramW6432"}};
    std::wstring out;
    size_t at = 0;
    // Each pair of percent signs encloses a name, as the expansion reads them.
    for (;;) {
        const size_t open = text.find(L'%', at);
        const size_t close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
        if (close == std::wstring::npos) break;
        const std::wstring name = text.substr(open + 1, close - open - 1);
        out += text.substr(at, open - at + 1);
        bool renamed = false;
        for (const auto& r : kRenamed)
            if (SameText(name, r.name)) {
                out += r.native;
                renamed = true;
                break;
            }
        if (!renamed) out += name;
        out += L'%';
        at = close + 1;
    }
    return out + text.substr(at);
}

const ICommandFiles& RealCommandFiles()
{
    static const RealFiles files;
    return files;
}

CommandFile ResolveCommandFile(const std::wstring& commandLine, const ICommandFiles& files, Expansion expansion)
{
    CommandFile out;
    const std::wstring text = Trim(files.Expand(commandLine, expansion));
    if (text.empty()) return out;
    std::wstring program, rest;
    if (text[0] == L'"') {
        const size_t close = text.find(L'"', 1);
        program = text.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
        rest = close == std::wstring::npos ? std::wstring() : text.substr(close + 1);
        out.found = FindFile(program, L".exe", files, out.path, out.network);
    } else {
        // Unquoted: each reading up to a blank, shortest first, as
        // CreateProcess tries them; the first that names a file wins.
        size_t end = 0;
        while (!out.found) {
            end = text.find(L' ', end + 1);
            const std::wstring candidate = text.substr(0, end);
            if (FindFile(candidate, L".exe", files, out.path, out.network)) {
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
        if (!library.empty()) {
            CommandFile dll;
            dll.found = FindFile(library, L".dll", files, dll.path, dll.network);
            if (!dll.found) dll.path = library;
            return dll;
        }
    }
    if (!out.found) out.path = program;
    else out.network = false;
    return out;
}

ImageReading ImageReadingOf(DWORD serviceType)
{
    // SERVICE_WIN32_OWN_PROCESS and SERVICE_WIN32_SHARE_PROCESS; the user
    // service bits come with one of them.
    return (serviceType & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) != 0 ? ImageReading::CommandLine
                                                                                            : ImageReading::WholePath;
}

CommandFile ResolveImagePath(const std::wstring& imagePath, ImageReading reading, const std::wstring& windowsDir,
                             const ICommandFiles& files)
{
    std::wstring path = Trim(imagePath);
    // "\??\UNC\host\..." and the like name another machine: kept whole, never looked for.
    if (StartsWithText(path, L"\\??\\") && IsNetworkOrDevicePath(path)) return {path, false, true};
    if (StartsWithText(path, L"\\??\\")) path = path.substr(4);
    const std::wstring windows = ExcludeTrailingBackslash(windowsDir);
    if (StartsWithText(path, L"\\SystemRoot\\"))
        path = windows + path.substr(11);
    else if (StartsWithText(path, L"System32\\") || StartsWithText(path, L"SysWOW64\\"))
        path = windows + L"\\" + path;
    if (reading == ImageReading::CommandLine)
        return ResolveCommandFile(path, files, Expansion::Native);
    return ResolveFilePath(path, files, Expansion::Native);
}

CommandFile ResolveFilePath(const std::wstring& path, const ICommandFiles& files, Expansion expansion)
{
    // A path with blanks but no quotes and no arguments is the file itself.
    const std::wstring expanded = files.Expand(Trim(path), expansion);
    if (!expanded.empty() && expanded[0] != L'"' && !IsNetworkOrDevicePath(expanded) && files.FileExists(expanded))
        return {expanded, true};
    return ResolveCommandFile(path, files, expansion);
}

}  // namespace pelmo
