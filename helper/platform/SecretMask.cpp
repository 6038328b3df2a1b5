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
};

// The rule a switch or setting name falls under, by its name alone.
std::optional<SecretRule> RuleOfName(std::wstring_view name)
{
    const std::wstring lower = ToLower(name);
    // "--no-password" and the like switch a prompt off; they take no value.
    if (lower.rfind(L"no-", 0) == 0 || lower.rfind(L"no_", 0) == 0) return std::nullopt;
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
            if (auto rule = plain ? RuleOfName(name) : std::nullopt)
                if (auto value = ValueSpan(text, valueBegin, valueEnd))
                    spans.push_back({value->first, value->second, *rule});
        }
        i = stop + 1;
    }
}

// Switches in their four forms: --name=value, --name value, /name:value,
// -name value; sqlcmd's "-P value"; schtasks' "/rp value"; "/p:value" (an
// msbuild property list "/p:name=value;..." masks only its secret
// settings). Then settings lists, alone or as a switch's value.
void SwitchSpans(std::wstring_view text, std::vector<Span>& spans, size_t offset = 0, int depth = 0)
{
    const auto words = Words(text);
    auto add = [&](size_t begin, size_t end, SecretRule rule) { spans.push_back({offset + begin, offset + end, rule}); };
    for (size_t w = 0; w < words.size(); ++w) {
        auto [begin, end] = words[w];
        size_t i = begin;
        if (text[i] == L'"') ++i;  // "--password=a b"
        size_t prefix = 0;
        if (i < end && (text[i] == L'-' || text[i] == L'/')) {
            prefix = (i + 1 < end && text[i] == L'-' && text[i + 1] == L'-') ? 2 : 1;
        }
        if (prefix == 0) {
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
        if (!attached && !alone) continue;  // "/etc/x", "-x,y": not a switch of these forms
        const bool slash = text[i] == L'/';
        std::optional<SecretRule> rule;
        if (prefix == 1 && SameText(name, L"p")) {
            if (alone && !slash && name == L"P") rule = SecretRule::PasswordSwitch;  // sqlcmd, bcp, osql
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

// scheme://user:password@host: the password.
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
        if (colon == std::wstring_view::npos) continue;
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
        while (i < lower.size() && IsBlank(lower[i])) ++i;
        if (i == lower.size() || (lower[i] != L':' && lower[i] != L'=')) continue;
        ++i;
        while (i < lower.size() && IsBlank(lower[i])) ++i;
        std::optional<SecretRule> rule;
        if (lower.compare(i, 5, L"basic") == 0) {
            rule = SecretRule::BasicAuthorization;
            i += 5;
        } else if (lower.compare(i, 6, L"bearer") == 0) {
            rule = SecretRule::BearerAuthorization;
            i += 6;
        }
        if (!rule || i == lower.size() || !IsBlank(lower[i])) continue;
        while (i < lower.size() && IsBlank(lower[i])) ++i;
        size_t end = i;
        while (end < lower.size() && !IsBlank(lower[end]) && !wcschr(L"\"',;", lower[end])) ++end;
        if (i < end && text.substr(i, end - i) != kRedacted) spans.push_back({i, end, *rule});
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
        if (c == L'-' || c == L'/' || c == L'=' || c == L':' || c == L'\\') {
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
