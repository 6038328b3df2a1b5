#include "platform/SecretMask.h"

#include <algorithm>
#include <optional>

namespace pelmo {

namespace {

struct Span {
    size_t begin = 0, end = 0;  // [begin, end) of the text to replace
    SecretRule rule = SecretRule::PasswordSwitch;
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsNameChar(wchar_t c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == L'-' || c == L'_' || c == L'.'; }

// The words of a command line: runs of non-blank characters, a blank inside
// double quotes not ending one.
std::vector<std::pair<size_t, size_t>> Words(std::wstring_view text)
{
    std::vector<std::pair<size_t, size_t>> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (i == text.size()) break;
        const size_t begin = i;
        bool quoted = false;
        while (i < text.size() && (quoted || !IsBlank(text[i]))) {
            if (text[i] == L'"') quoted = !quoted;
            ++i;
        }
        words.emplace_back(begin, i);
    }
    return words;
}

// The part of [begin, end) that holds the value itself: without the quotes
// around it. Empty when there is nothing to mask, or when it is masked
// already.
std::optional<std::pair<size_t, size_t>> ValueSpan(std::wstring_view text, size_t begin, size_t end)
{
    if (begin < end && text[begin] == L'"') {
        ++begin;
        const size_t close = text.find(L'"', begin);
        if (close != std::wstring_view::npos && close < end) end = close;
    } else if (end > begin && text[end - 1] == L'"' &&
               std::count(text.begin() + std::ptrdiff_t(begin), text.begin() + std::ptrdiff_t(end), L'"') % 2 == 1) {
        // The closing quote of a word quoted before its switch: "--password=v".
        --end;
    }
    // A closing parenthesis that none in the value opens closes the text
    // around it: "(held by tool --password=v)".
    const std::wstring_view value = text.substr(begin, end - begin);
    if (!value.empty() && value.back() == L')' &&
        std::count(value.begin(), value.end(), L')') > std::count(value.begin(), value.end(), L'('))
        --end;
    if (begin >= end || text.substr(begin, end - begin) == kRedacted) return std::nullopt;
    return std::make_pair(begin, end);
}

bool EndsWith(const std::wstring& s, const wchar_t* suffix)
{
    const size_t n = wcslen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The names of switches and settings that hold a secret, compared in lower
// case without '-', '_' and '.': "--db-password", "/ClientSecret",
// "api_key", "Pwd".
enum class NameMatch { Whole, Ending };
struct SecretName {
    const wchar_t* name;
    NameMatch match;
    SecretRule rule;
};
constexpr SecretName kSecretNames[] = {
    {L"pass", NameMatch::Whole, SecretRule::PasswordSwitch},
    {L"pw", NameMatch::Whole, SecretRule::PasswordSwitch},
    {L"pwd", NameMatch::Ending, SecretRule::PasswordSwitch},
    {L"password", NameMatch::Ending, SecretRule::PasswordSwitch},
    {L"passwd", NameMatch::Ending, SecretRule::PasswordSwitch},
    {L"passphrase", NameMatch::Ending, SecretRule::PasswordSwitch},
    {L"token", NameMatch::Ending, SecretRule::TokenSwitch},
    {L"secret", NameMatch::Ending, SecretRule::TokenSwitch},
    {L"apikey", NameMatch::Ending, SecretRule::TokenSwitch},
    {L"accesskey", NameMatch::Ending, SecretRule::TokenSwitch},
    {L"secretkey", NameMatch::Ending, SecretRule::TokenSwitch},
    {L"oauth2bearer", NameMatch::Whole, SecretRule::TokenSwitch},
    {L"privatekey", NameMatch::Ending, SecretRule::TokenSwitch},
};

// The rule a switch or setting name falls under, by its name alone.
std::optional<SecretRule> RuleOfName(std::wstring_view name)
{
    const std::wstring lower = ToLower(name);
    // "--no-password" and the like switch a prompt off; they take no value.
    // "--reset-password alice" names whose password is reset.
    if (lower.rfind(L"no-", 0) == 0 || lower.rfind(L"no_", 0) == 0 || lower.rfind(L"reset", 0) == 0)
        return std::nullopt;
    std::wstring n;
    for (wchar_t c : lower)
        if (c != L'-' && c != L'_' && c != L'.') n.push_back(c);
    for (const SecretName& s : kSecretNames)
        if (s.match == NameMatch::Whole ? n == s.name : EndsWith(n, s.name)) return s.rule;
    return std::nullopt;
}

// Settings in a "name=value;name=value" list (a connection string, an
// msbuild property list): the values whose names are secrets.
void SettingSpans(std::wstring_view text, size_t begin, size_t end, std::vector<Span>& spans)
{
    size_t i = begin;
    while (i < end) {
        size_t stop = text.find(L';', i);
        if (stop == std::wstring_view::npos || stop > end) stop = end;
        const size_t eq = text.find(L'=', i);
        // A value in quotes may hold ';': Password='a;b'.
        size_t valueBegin = eq + 1, valueEnd = stop;
        if (eq != std::wstring_view::npos && eq < stop) {
            while (valueBegin < stop && text[valueBegin] == L' ') ++valueBegin;
            if (valueBegin < stop && (text[valueBegin] == L'\'' || text[valueBegin] == L'"')) {
                const size_t close = text.find(text[valueBegin], valueBegin + 1);
                if (close != std::wstring_view::npos && close < end) {
                    ++valueBegin;
                    valueEnd = close;
                    stop = text.find(L';', close);
                    if (stop == std::wstring_view::npos || stop > end) stop = end;
                } else {
                    valueBegin = eq + 1;
                }
            } else {
                valueBegin = eq + 1;
            }
            // A value never runs into the next command of a cmd line:
            // "set A_TOKEN=1 & other.exe" holds the value "1".
            for (size_t k = valueBegin; k + 1 < valueEnd; ++k)
                if (IsBlank(text[k]) && (text[k + 1] == L'&' || text[k + 1] == L'|')) {
                    valueEnd = k;
                    break;
                }
        }
        if (eq != std::wstring_view::npos && eq < stop) {
            size_t nameBegin = i, nameEnd = eq;
            while (nameBegin < nameEnd && (IsBlank(text[nameBegin]) || text[nameBegin] == L'"')) ++nameBegin;
            while (nameEnd > nameBegin && IsBlank(text[nameEnd - 1])) --nameEnd;
            std::wstring name(text.substr(nameBegin, nameEnd - nameBegin));
            name.erase(std::remove(name.begin(), name.end(), L' '), name.end());
            // "User Id", "Password", "Configuration": letters, digits, '_' and '.'.
            const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](wchar_t c) {
                return IsAsciiLetter(c) || IsAsciiDigit(c) || c == L'_' || c == L'.';
            });
            // The shell's working folders, "PWD=/home/u", are no secrets.
            const bool folderVariable = name == L"PWD" || name == L"OLDPWD";
            if (auto rule = plain && !folderVariable ? RuleOfName(name) : std::nullopt)
                if (auto value = ValueSpan(text, valueBegin, valueEnd))
                    spans.push_back({value->first, value->second, *rule});
        }
        i = stop + 1;
    }
}

std::wstring ProgramName(std::wstring_view word);

bool IsOneOf(const std::wstring& name, std::initializer_list<const wchar_t*> names)
{
    for (const wchar_t* n : names)
        if (name == n) return true;
    return false;
}

// A word that separates the commands of a cmd line.
bool IsCommandSeparator(std::wstring_view word)
{
    return word == L"&" || word == L"&&" || word == L"|" || word == L"||";
}

// A word in quotes that names a program file ("C:\\Program Files\\x.exe"),
// not a command line.
bool NamesAProgram(std::wstring_view word)
{
    std::wstring s = ToLower(word);
    s.erase(std::remove(s.begin(), s.end(), L'"'), s.end());
    for (size_t k = 0; k + 1 < s.size(); ++k)
        if (IsBlank(s[k]) && (s[k + 1] == L'-' || s[k + 1] == L'/')) return false;  // a command line
    return EndsWithText(s, L".exe") || EndsWithText(s, L".com") || EndsWithText(s, L".bat") ||
           EndsWithText(s, L".cmd");
}

// The programs SwitchOfProgram knows, and cmd.
bool HasSwitchesOfItsOwn(const std::wstring& program)
{
    return IsOneOf(program, {L"mysql", L"mysqldump", L"mysqladmin", L"mariadb", L"7z", L"7za", L"7zr", L"7zg",
                             L"sqlcmd", L"bcp", L"osql", L"psexec", L"psexec64", L"paexec", L"docker", L"redis-cli",
                             L"schtasks", L"sc", L"curl", L"cmd"});
}

// A word quoted whole that holds more than one command: "set A=1 & b.exe".
bool HoldsCommands(std::wstring_view word)
{
    for (size_t k = 0; k + 1 < word.size(); ++k)
        if (IsBlank(word[k]) && (word[k + 1] == L'&' || word[k + 1] == L'|')) return true;
    return false;
}

// The switches whose meaning depends on the program: a single letter that
// is a password for one program and a profile, a pattern or a port for
// another.
enum class ProgramSwitch { None, AttachedValue, NextValue, NextValueAfterColon };
ProgramSwitch SwitchOfProgram(const std::wstring& program, bool loginCommand, bool slash, size_t prefix,
                              std::wstring_view name, bool alone)
{
    if (prefix == 2) {
        // curl --user user:password, --proxy-user user:password
        if (alone && (name == L"user" || name == L"proxy-user") && program == L"curl")
            return ProgramSwitch::NextValueAfterColon;
        return ProgramSwitch::None;
    }
    if (slash) {
        // schtasks /S host /U user /P password (and /RP, for every program).
        if (alone && SameText(name, L"p") && program == L"schtasks") return ProgramSwitch::NextValue;
        return ProgramSwitch::None;
    }
    if (alone && name == L"P" && IsOneOf(program, {L"sqlcmd", L"bcp", L"osql"})) return ProgramSwitch::NextValue;
    if (alone && name == L"p" && (IsOneOf(program, {L"psexec", L"psexec64", L"paexec"}) ||
                                  (program == L"docker" && loginCommand)))
        return ProgramSwitch::NextValue;
    if (alone && name == L"a" && program == L"redis-cli") return ProgramSwitch::NextValue;
    if (alone && (name == L"u" || name == L"U") && program == L"curl") return ProgramSwitch::NextValueAfterColon;
    // -pVALUE, -PVALUE: the value written onto the letter.
    if (name.size() > 1 && name[0] == L'p' &&
        IsOneOf(program, {L"mysql", L"mysqldump", L"mysqladmin", L"mariadb", L"7z", L"7za", L"7zr", L"7zg"}))
        return ProgramSwitch::AttachedValue;
    if (name.size() > 1 && name[0] == L'P' && IsOneOf(program, {L"sqlcmd", L"bcp", L"osql"}))
        return ProgramSwitch::AttachedValue;
    return ProgramSwitch::None;
}

// Switches in their four forms: --name=value, --name value, /name:value,
// -name value; schtasks' "/rp value"; "/p:value" (an msbuild property list
// "/p:name=value;..." masks only its secret settings); and the switches of
// known programs (SwitchOfProgram, "sc ... password= value", openssl's
// "pass:value"). Then settings lists, alone or as a switch's value.
void SwitchSpans(std::wstring_view text, std::vector<Span>& spans, size_t offset = 0, int depth = 0)
{
    const auto words = Words(text);
    auto add = [&](size_t begin, size_t end, SecretRule rule) { spans.push_back({offset + begin, offset + end, rule}); };
    auto wordAt = [&](size_t w) { return text.substr(words[w].first, words[w].second - words[w].first); };
    // The program whose switches a word may be: the last word before it,
    // in the same command, that names a program file or a program with
    // switches of its own (lines of a report hold more than the command:
    // "pid 8, ..., command line mysql.exe -pv"); and whether its command is a
    // "login". A new command starts after a separator.
    std::wstring program;
    bool loginCommand = false;
    for (size_t w = 0; w < words.size(); ++w) {
        auto [begin, end] = words[w];
        const std::wstring_view whole = wordAt(w);
        if (IsCommandSeparator(whole)) {
            program.clear();
            continue;
        }
        if (whole[0] != L'-' && whole[0] != L'/' && (NamesAProgram(whole) || HasSwitchesOfItsOwn(ProgramName(whole)))) {
            program = ProgramName(whole);
            loginCommand = false;
            for (size_t v = w + 1; v < words.size() && !IsCommandSeparator(wordAt(v)); ++v)
                if (SameText(wordAt(v), L"login")) loginCommand = true;
            continue;
        }
        if (program == L"cmd" && (SameText(whole, L"/c") || SameText(whole, L"/k"))) {
            program.clear();
            continue;
        }
        size_t i = begin;
        if (text[i] == L'"') ++i;  // "--password=a b"
        size_t prefix = 0;
        if (i < end && (text[i] == L'-' || text[i] == L'/')) {
            prefix = (i + 1 < end && text[i] == L'-' && text[i + 1] == L'-') ? 2 : 1;
        }
        if (prefix == 0) {
            const std::wstring_view whole = text.substr(begin, end - begin);
            // "sc config x obj= .\u password= value"
            if (program == L"sc" && SameText(whole, L"password=")) {
                if (w + 1 < words.size())
                    if (auto value = ValueSpan(text, words[w + 1].first, words[w + 1].second))
                        add(value->first, value->second, SecretRule::PasswordSwitch);
                ++w;
                continue;
            }
            // openssl's "-passin pass:value" (env:, file: and fd: name no secret).
            if (text.substr(i, 5) == L"pass:" && i + 5 < end) {
                if (auto value = ValueSpan(text, i + 5, end)) add(value->first, value->second, SecretRule::PasswordSwitch);
                continue;
            }
            // A command line quoted inside another that holds more than one
            // command: each is read as a command line of its own, so no
            // value runs into the next command.
            if (depth == 0 && whole.size() > 2 && whole[0] == L'"' && HoldsCommands(whole)) {
                const size_t inner = whole.back() == L'"' ? whole.size() - 2 : whole.size() - 1;
                SwitchSpans(text.substr(begin + 1, inner), spans, offset + begin + 1, depth + 1);
                continue;
            }
            const size_t before = spans.size();
            if (text.substr(begin, end - begin).find(L'=') != std::wstring_view::npos) {
                std::vector<Span> settings;
                SettingSpans(text, begin, end, settings);
                for (const Span& s : settings) add(s.begin, s.end, s.rule);
            }
            // A command line quoted inside another: cmd /c "tool --password=v".
            const std::wstring_view word = text.substr(begin, end - begin);
            if (spans.size() == before && depth == 0 && word.size() > 2 && word[0] == L'"' &&
                std::any_of(word.begin(), word.end(), IsBlank)) {
                const size_t inner = word.back() == L'"' ? word.size() - 2 : word.size() - 1;
                SwitchSpans(text.substr(begin + 1, inner), spans, offset + begin + 1, depth + 1);
            }
            continue;
        }
        const size_t nameBegin = i + prefix;
        size_t nameEnd = nameBegin;
        while (nameEnd < end && IsNameChar(text[nameEnd])) ++nameEnd;
        const std::wstring_view name = text.substr(nameBegin, nameEnd - nameBegin);
        if (name.empty()) continue;
        const bool attached = nameEnd < end && (text[nameEnd] == L'=' || text[nameEnd] == L':');
        const bool alone = nameEnd == end || (nameEnd + 1 == end && text[nameEnd] == L'"' && text[begin] == L'"');
        const bool slash = text[i] == L'/';
        // The switches of known programs.
        const ProgramSwitch known = SwitchOfProgram(program, loginCommand, slash, prefix, name, alone);
        // curl --user=user:password
        if (attached && prefix == 2 && program == L"curl" && (name == L"user" || name == L"proxy-user")) {
            const size_t colon = text.substr(nameEnd + 1, end - nameEnd - 1).find(L':');
            if (colon != std::wstring_view::npos)
                if (auto value = ValueSpan(text, nameEnd + 2 + colon, end))
                    add(value->first, value->second, SecretRule::PasswordSwitch);
            continue;
        }
        if (known == ProgramSwitch::AttachedValue) {
            if (auto value = ValueSpan(text, nameBegin + 1, end)) add(value->first, value->second, SecretRule::PasswordSwitch);
            continue;
        }
        if (known == ProgramSwitch::NextValue || known == ProgramSwitch::NextValueAfterColon) {
            // A switch next is no value: "/P /TN x" asks for the password.
            if (w + 1 < words.size() && text[words[w + 1].first] != L'/' && text[words[w + 1].first] != L'-') {
                size_t valueBegin = words[w + 1].first;
                if (known == ProgramSwitch::NextValueAfterColon) {
                    const size_t colon = text.substr(valueBegin, words[w + 1].second - valueBegin).find(L':');
                    valueBegin = colon == std::wstring_view::npos ? words[w + 1].second : valueBegin + colon + 1;
                }
                if (valueBegin < words[w + 1].second)
                    if (auto value = ValueSpan(text, valueBegin, words[w + 1].second))
                        add(value->first, value->second, SecretRule::PasswordSwitch);
                ++w;
            }
            continue;
        }
        if (!attached && !alone) continue;  // "/etc/x", "-x,y": not a switch of these forms
        std::optional<SecretRule> rule;
        if (prefix == 1 && SameText(name, L"p")) {
            if (attached && text[nameEnd] == L':') {
                const size_t valueBegin = nameEnd + 1;
                const std::wstring_view value = text.substr(valueBegin, end - valueBegin);
                if (value.find(L'=') != std::wstring_view::npos) {
                    std::vector<Span> settings;  // /p:Configuration=Release;Password=v
                    SettingSpans(text, valueBegin, end, settings);
                    for (const Span& s : settings) add(s.begin, s.end, s.rule);
                    continue;
                }
                rule = SecretRule::PasswordSwitch;
            }
        } else if (slash && SameText(name, L"rp")) {
            rule = SecretRule::PasswordSwitch;  // schtasks /ru user /rp password
        } else {
            rule = RuleOfName(name);
        }
        if (!rule) {
            // A switch whose value is a settings list: --cs="Server=a;Pwd=v".
            if (attached && text.substr(nameEnd + 1, end - nameEnd - 1).find(L'=') != std::wstring_view::npos) {
                std::vector<Span> settings;
                SettingSpans(text, nameEnd + 1, end, settings);
                for (const Span& s : settings) add(s.begin, s.end, s.rule);
            }
            continue;
        }
        if (attached) {
            if (auto value = ValueSpan(text, nameEnd + 1, end)) add(value->first, value->second, *rule);
        } else if (w + 1 < words.size()) {
            const auto [nextBegin, nextEnd] = words[w + 1];
            if (auto value = ValueSpan(text, nextBegin, nextEnd)) add(value->first, value->second, *rule);
            ++w;  // the value is no switch of its own
        }
    }
}

// The program name of a word, without folder, quotes and ".exe".
std::wstring ProgramName(std::wstring_view word)
{
    std::wstring s(word);
    s.erase(std::remove(s.begin(), s.end(), L'"'), s.end());
    const size_t slash = s.find_last_of(L"\\/");
    if (slash != std::wstring::npos) s.erase(0, slash + 1);
    if (EndsWithText(s, L".exe")) s.resize(s.size() - 4);
    return ToLower(s);
}

// "net use [device] \\server\share password /user:name": the password is
// the positional word after the share; "*" asks for it and is no secret.
void NetUseSpans(std::wstring_view text, std::vector<Span>& spans)
{
    const auto words = Words(text);
    auto word = [&](size_t w) { return text.substr(words[w].first, words[w].second - words[w].first); };
    for (size_t w = 0; w + 1 < words.size(); ++w) {
        const std::wstring program = ProgramName(word(w));
        if ((program != L"net" && program != L"net1") || !SameText(word(w + 1), L"use")) continue;
        bool shareSeen = false;
        for (size_t v = w + 2; v < words.size(); ++v) {
            const std::wstring_view x = word(v);
            if (x == L"&" || x == L"&&" || x == L"|" || x == L"||") break;  // the next command of a cmd line
            if (x[0] == L'/') continue;
            std::wstring_view bare = x;
            if (!bare.empty() && bare[0] == L'"') bare.remove_prefix(1);
            if (!shareSeen) {
                shareSeen = bare.rfind(L"\\\\", 0) == 0;
                continue;  // the device ("X:", "*") or the share
            }
            if (x != L"*")
                if (auto value = ValueSpan(text, words[v].first, words[v].second))
                    spans.push_back({value->first, value->second, SecretRule::NetUsePassword});
            break;
        }
    }
}

// A user name that is a token: long, of letters and digits both, or with
// the prefix of a known kind of token ("git", "anna" and "build-agent" are
// names).
bool LooksLikeToken(std::wstring_view user)
{
    for (const wchar_t* prefix : {L"ghp_", L"gho_", L"ghu_", L"ghs_", L"github_pat_", L"glpat-", L"xoxb-", L"xoxp-"})
        if (user.rfind(prefix, 0) == 0) return true;
    const bool letters = std::any_of(user.begin(), user.end(), IsAsciiLetter);
    const bool digits = std::any_of(user.begin(), user.end(), IsAsciiDigit);
    return user.size() >= 20 && letters && digits;
}

// scheme://user:password@host: the password; scheme://token@host: the token.
void UrlSpans(std::wstring_view text, std::vector<Span>& spans)
{
    for (size_t k = text.find(L"://"); k != std::wstring_view::npos; k = text.find(L"://", k + 3)) {
        size_t s = k;
        while (s > 0 && (IsAsciiLetter(text[s - 1]) || IsAsciiDigit(text[s - 1]) || text[s - 1] == L'+' ||
                         text[s - 1] == L'-' || text[s - 1] == L'.'))
            --s;
        if (s == k || !IsAsciiLetter(text[s])) continue;
        const size_t authority = k + 3;
        size_t end = authority;
        while (end < text.size() && !IsBlank(text[end]) && !wcschr(L"/?#\\\"'<>", text[end])) ++end;
        const size_t at = text.substr(authority, end - authority).rfind(L'@');
        if (at == std::wstring_view::npos) continue;
        const size_t colon = text.substr(authority, at).find(L':');
        if (colon == std::wstring_view::npos) {
            // A token given as the user: "https://ghp_x...@github.com/".
            const std::wstring_view user = text.substr(authority, at);
            if (LooksLikeToken(user) && user != kRedacted)
                spans.push_back({authority, authority + at, SecretRule::UrlUserInfo});
            continue;
        }
        const size_t begin = authority + colon + 1, stop = authority + at;
        if (begin < stop && text.substr(begin, stop - begin) != kRedacted)
            spans.push_back({begin, stop, SecretRule::UrlUserInfo});
    }
}

// "Authorization: Basic v" and "Authorization: Bearer v", any letter case,
// the proxy's header too.
void AuthorizationSpans(std::wstring_view text, std::vector<Span>& spans)
{
    const std::wstring lower = ToLower(text);
    const std::wstring_view header = L"authorization";
    for (size_t k = lower.find(header); k != std::wstring::npos; k = lower.find(header, k + header.size())) {
        if (k > 0 && IsAsciiLetter(lower[k - 1])) continue;
        size_t i = k + header.size();
        // JSON: "Authorization":"Bearer v"
        if (i < lower.size() && lower[i] == L'"') ++i;
        while (i < lower.size() && IsBlank(lower[i])) ++i;
        if (i == lower.size() || (lower[i] != L':' && lower[i] != L'=')) continue;
        ++i;
        while (i < lower.size() && IsBlank(lower[i])) ++i;
        if (i < lower.size() && lower[i] == L'"') ++i;
        std::optional<SecretRule> rule;
        if (lower.compare(i, 5, L"basic") == 0) {
            rule = SecretRule::BasicAuthorization;
            i += 5;
        } else if (lower.compare(i, 6, L"bearer") == 0) {
            rule = SecretRule::BearerAuthorization;
            i += 6;
        } else if (lower.compare(i, 5, L"token") == 0) {
            rule = SecretRule::SecretHeader;  // GitHub's "Authorization: token v"
            i += 5;
        }
        if (!rule || i == lower.size() || !IsBlank(lower[i])) continue;
        while (i < lower.size() && IsBlank(lower[i])) ++i;
        size_t end = i;
        while (end < lower.size() && !IsBlank(lower[end]) && !wcschr(L"\"',;", lower[end])) ++end;
        if (i < end && text.substr(i, end - i) != kRedacted) spans.push_back({i, end, *rule});
    }
}

// Headers whose whole value is a secret: "X-Api-Key: v", "Cookie: a=1; b=2",
// also as JSON ("X-Api-Key":"v"). The value ends at the quote that opened
// the header, at the end of the line, or (the header unquoted) at a blank.
void HeaderSpans(std::wstring_view text, std::vector<Span>& spans)
{
    const std::wstring lower = ToLower(text);
    for (const wchar_t* header : {L"x-api-key", L"api-key", L"x-auth-token", L"private-token", L"x-goog-api-key",
                                  L"ocp-apim-subscription-key", L"x-functions-key", L"cookie"}) {
        const size_t n = wcslen(header);
        for (size_t k = lower.find(header); k != std::wstring::npos; k = lower.find(header, k + n)) {
            if (k > 0 && (IsAsciiLetter(lower[k - 1]) || lower[k - 1] == L'-')) continue;  // "set-cookie" is its own
            const wchar_t opened = k > 0 && (lower[k - 1] == L'"' || lower[k - 1] == L'\'') ? lower[k - 1] : 0;
            size_t i = k + n;
            if (opened && i < lower.size() && lower[i] == opened) ++i;  // "X-Api-Key":"v"
            while (i < lower.size() && lower[i] == L' ') ++i;
            if (i == lower.size() || lower[i] != L':') continue;
            ++i;
            while (i < lower.size() && lower[i] == L' ') ++i;
            wchar_t close = opened;
            if (i < lower.size() && (lower[i] == L'"' || lower[i] == L'\'') && lower[i] == opened) {
                ++i;  // the value's own quotes, in JSON
            }
            size_t end = i;
            while (end < lower.size() && lower[end] != L'\r' && lower[end] != L'\n' &&
                   (close ? lower[end] != close : !IsBlank(lower[end])))
                ++end;
            if (i < end && text.substr(i, end - i) != kRedacted) spans.push_back({i, end, SecretRule::SecretHeader});
        }
    }
}

// Query parameters that carry a secret: "?sig=v", "&token=v",
// "&X-Amz-Signature=v", "&client_secret=v", and every name the switches
// know ("access_token", "api_key", "password").
void QuerySpans(std::wstring_view text, std::vector<Span>& spans)
{
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] != L'?' && text[k] != L'&') continue;
        size_t nameEnd = k + 1;
        while (nameEnd < text.size() && IsNameChar(text[nameEnd])) ++nameEnd;
        if (nameEnd == k + 1 || nameEnd == text.size() || text[nameEnd] != L'=') continue;
        const std::wstring name = ToLower(text.substr(k + 1, nameEnd - k - 1));
        const bool signature = name == L"sig" || name == L"signature" || name == L"x-amz-signature" ||
                               name == L"x-goog-signature" || name == L"x-amz-security-token";
        if (!signature && !RuleOfName(name)) continue;
        size_t end = nameEnd + 1;
        while (end < text.size() && !IsBlank(text[end]) && !wcschr(L"&#\"'<>", text[end])) ++end;
        if (nameEnd + 1 < end && text.substr(nameEnd + 1, end - nameEnd - 1) != kRedacted)
            spans.push_back({nameEnd + 1, end, SecretRule::QueryParameter});
    }
}

bool IsBase64UrlChar(wchar_t c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == L'-' || c == L'_'; }

// JSON web tokens anywhere: "eyJ" and a header, ".", a payload, ".", and a
// signature.
void WebTokenSpans(std::wstring_view text, std::vector<Span>& spans)
{
    for (size_t k = text.find(L"eyJ"); k != std::wstring_view::npos; k = text.find(L"eyJ", k + 3)) {
        if (k > 0 && IsBase64UrlChar(text[k - 1])) continue;
        size_t i = k;
        size_t parts[3] = {0, 0, 0};
        int part = 0;
        for (; i < text.size(); ++i) {
            if (IsBase64UrlChar(text[i]) || text[i] == L'=') {
                ++parts[part];
            } else if (text[i] == L'.' && part < 2) {
                ++part;
            } else {
                break;
            }
        }
        if (part == 2 && parts[0] >= 10 && parts[1] >= 10) {
            spans.push_back({k, i, SecretRule::WebToken});
            k = i;
        }
    }
}

// One pass of rules: their spans replaced, from the end so that the earlier
// positions hold; a span inside one already taken is dropped.
std::wstring Apply(std::wstring text, std::vector<Span> spans, MaskCounts& counts)
{
    // From the end; of two spans that begin together the longer goes first.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin > b.begin : a.end > b.end;
    });
    size_t limit = text.size();
    for (const Span& s : spans) {
        if (s.end > limit) continue;
        text.replace(s.begin, s.end - s.begin, kRedacted);
        ++counts.byRule[size_t(s.rule)];
        limit = s.begin;
    }
    return text;
}

}  // namespace

const wchar_t* SecretRuleName(SecretRule rule)
{
    switch (rule) {
    case SecretRule::PasswordSwitch: return L"password switch";
    case SecretRule::TokenSwitch: return L"token switch";
    case SecretRule::UrlUserInfo: return L"URL user information";
    case SecretRule::BasicAuthorization: return L"basic authorization";
    case SecretRule::BearerAuthorization: return L"bearer authorization";
    case SecretRule::NetUsePassword: return L"net use password";
    case SecretRule::QueryParameter: return L"query parameter";
    case SecretRule::SecretHeader: return L"secret header";
    case SecretRule::WebToken: return L"web token";
    }
    return L"";
}

uint64_t MaskCounts::Total() const
{
    uint64_t total = 0;
    for (uint64_t n : byRule) total += n;
    return total;
}

MaskCounts& MaskCounts::operator+=(const MaskCounts& other)
{
    for (size_t i = 0; i < kSecretRules; ++i) byRule[i] += other.byRule[i];
    return *this;
}

std::wstring MaskSecrets(std::wstring_view text, MaskCounts& counts)
{
    // Quick way out for the many lines with nothing that could match.
    bool maybe = false;
    for (wchar_t c : text)
        if (c == L'-' || c == L'/' || c == L'=' || c == L':' || c == L'\\' || c == L'.') {
            maybe = true;
            break;
        }
    if (!maybe) return std::wstring(text);
    // The whole values of switches first; URLs and headers then look at what
    // is left, so a value is counted once.
    std::vector<Span> spans;
    SwitchSpans(text, spans);
    NetUseSpans(text, spans);
    std::wstring out = Apply(std::wstring(text), std::move(spans), counts);
    spans.clear();
    UrlSpans(out, spans);
    AuthorizationSpans(out, spans);
    HeaderSpans(out, spans);
    QuerySpans(out, spans);
    WebTokenSpans(out, spans);
    return Apply(std::move(out), std::move(spans), counts);
}

void MaskSecretLines(LineList& lines, MaskCounts& counts)
{
    for (std::wstring& line : lines) line = MaskSecrets(line, counts);
}

void MaskTally::Add(const std::wstring& member, const MaskCounts& counts)
{
    if (counts.Total() == 0) return;
    std::lock_guard<std::mutex> lock(m_lock);
    for (MaskedMember& m : m_members)
        if (m.member == member) {
            m.counts += counts;
            return;
        }
    m_members.push_back({member, counts});
}

std::vector<MaskedMember> MaskTally::Members() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_members;
}

std::wstring MaskedSummaryText(const std::vector<MaskedMember>& members)
{
    uint64_t total = 0;
    for (const MaskedMember& m : members) total += m.counts.Total();
    if (total == 0) return L"none";
    std::wstring text = Format(L"%llu %ls", static_cast<unsigned long long>(total), total == 1 ? L"value" : L"values");
    for (const MaskedMember& m : members) {
        if (m.counts.Total() == 0) continue;
        text += Format(L"; %ls: %llu (", m.member.c_str(), static_cast<unsigned long long>(m.counts.Total()));
        bool first = true;
        for (size_t i = 0; i < kSecretRules; ++i) {
            if (!m.counts.byRule[i]) continue;
            text += Format(L"%ls%ls %llu", first ? L"" : L", ", SecretRuleName(SecretRule(i)),
                           static_cast<unsigned long long>(m.counts.byRule[i]));
            first = false;
        }
        text += L")";
    }
    return text;
}

}  // namespace pelmo
