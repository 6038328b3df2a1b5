// Masking of credentials in texts that leave the machine in a report: a
// command line keeps its program, its switches and every other value, and a
// recognisable secret becomes "[redacted]". The rules form one table; each
// masked value is counted by its rule, and the counts of a run are kept per
// member, so the run record can say what was masked without showing it.
// The functions are pure and raise nothing but what the allocator does.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"

namespace pelmo {

inline constexpr wchar_t kRedacted[] = L"[redacted]";

enum class SecretRule {
    PasswordSwitch,       // --password=v, --password v, -pw v, /p:v, /rp v, /pass:v, Password=v in a setting list;
                          // the switches of known programs: sqlcmd -P v / -Pv, mysql -pv, 7z -pv, psexec -p v,
                          // docker login -p v, redis-cli -a v, schtasks /P v, sc password= v, curl -u user:v,
                          // openssl pass:v
    TokenSwitch,          // --token v, --api-key=v, /client_secret:v, Token=v in a setting list
    UrlUserInfo,          // scheme://user:v@host
    BasicAuthorization,   // Authorization: Basic v
    BearerAuthorization,  // Authorization: Bearer v
    NetUsePassword,       // net use \\server\share v /user:name
    QueryParameter,       // ?token=v, &sig=v, &X-Amz-Signature=v, &client_secret=v in a URL
    SecretHeader,         // X-Api-Key: v, Cookie: v, Authorization: token v
    WebToken,             // a JSON web token anywhere: eyJ....eyJ....sig
};
inline constexpr size_t kSecretRules = 9;

// The rule's name as the run record shows it, "password switch", ...
const wchar_t* SecretRuleName(SecretRule rule);

struct MaskCounts {
    std::array<uint64_t, kSecretRules> byRule{};
    uint64_t Total() const;
    MaskCounts& operator+=(const MaskCounts& other);
};

// The text with every recognisable credential replaced by "[redacted]";
// the counts grow by one per masked value. A text masked once comes back
// unchanged and adds nothing.
std::wstring MaskSecrets(std::wstring_view text, MaskCounts& counts);
// Every line of the list, in place.
void MaskSecretLines(LineList& lines, MaskCounts& counts);

// What was masked in one member of the report.
struct MaskedMember {
    std::wstring member;
    MaskCounts counts;
};

// The counts of a run, per member, in the order members first reported
// one; members with nothing masked are kept out. Safe to use from several
// threads.
class MaskTally {
public:
    void Add(const std::wstring& member, const MaskCounts& counts);
    std::vector<MaskedMember> Members() const;

private:
    mutable std::mutex m_lock;
    std::vector<MaskedMember> m_members;
};

// "none", or "3 values; Processes.txt: 2 (password switch 1, URL user
// information 1); index.html: 1 (password switch 1)". Never a value.
std::wstring MaskedSummaryText(const std::vector<MaskedMember>& members);

}  // namespace pelmo
