#include "platform/SecretMask.h"

#include <gtest/gtest.h>

namespace pelmo {
namespace {

using R = SecretRule;

struct Case {
    const wchar_t* text;
    const wchar_t* masked;
    std::vector<R> rules;  // one per masked value
};

// Each rule with its cases: the forms that are masked, and the look-alikes
// that are not. The switch name and the rest of the line always stay.
const Case kCases[] = {
    // Password switches: --x=v, --x v, -x v, /x:v, /x v, -x=v, quoted values.
    {L"tool.exe --password=s3cr3t --verbose", L"tool.exe --password=[redacted] --verbose", {R::PasswordSwitch}},
    {L"tool.exe --password s3cr3t --verbose", L"tool.exe --password [redacted] --verbose", {R::PasswordSwitch}},
    {L"tool.exe -password s3cr3t -v", L"tool.exe -password [redacted] -v", {R::PasswordSwitch}},
    {L"cmdkey.exe /add:srv /user:anna /pass:s3cr3t", L"cmdkey.exe /add:srv /user:anna /pass:[redacted]", {R::PasswordSwitch}},
    {L"tool /Password:s3cr3t /q", L"tool /Password:[redacted] /q", {R::PasswordSwitch}},
    {L"tool -pwd=s3cr3t", L"tool -pwd=[redacted]", {R::PasswordSwitch}},
    {L"tool --db-password=\"two words\" --x", L"tool --db-password=\"[redacted]\" --x", {R::PasswordSwitch}},
    {L"tool \"--password=two words\" --x", L"tool \"--password=[redacted]\" --x", {R::PasswordSwitch}},
    {L"tool --password \"two words\" --x", L"tool --password \"[redacted]\" --x", {R::PasswordSwitch}},
    {L"tool --adminPassword=x1 --store_passwd x2", L"tool --adminPassword=[redacted] --store_passwd [redacted]",
     {R::PasswordSwitch, R::PasswordSwitch}},
    {L"sqlcmd.exe -S db1 -U sa -P s3cr3t -Q \"select 1\"", L"sqlcmd.exe -S db1 -U sa -P [redacted] -Q \"select 1\"",
     {R::PasswordSwitch}},
    {L"plink.exe -ssh -l anna -pw s3cr3t host", L"plink.exe -ssh -l anna -pw [redacted] host", {R::PasswordSwitch}},
    {L"deploy.exe /u:anna /p:s3cr3t", L"deploy.exe /u:anna /p:[redacted]", {R::PasswordSwitch}},
    {L"deploy.exe -P:s3cr3t", L"deploy.exe -P:[redacted]", {R::PasswordSwitch}},
    {L"schtasks.exe /create /tn t /ru corp\\anna /RP s3cr3t /tr x.exe",
     L"schtasks.exe /create /tn t /ru corp\\anna /RP [redacted] /tr x.exe", {R::PasswordSwitch}},
    // msbuild's property list: only the secret property.
    {L"msbuild.exe a.sln /p:Configuration=Release;Password=s3cr3t;Platform=x86",
     L"msbuild.exe a.sln /p:Configuration=Release;Password=[redacted];Platform=x86", {R::PasswordSwitch}},
    {L"msbuild.exe a.sln /p:Configuration=Release", L"msbuild.exe a.sln /p:Configuration=Release", {}},
    // Connection strings and settings.
    {L"app.exe \"Server=db1;User Id=sa;Password=two words;\" -x",
     L"app.exe \"Server=db1;User Id=sa;Password=[redacted];\" -x", {R::PasswordSwitch}},
    {L"app.exe --cs=\"Server=db1;Pwd=s3cr3t\"", L"app.exe --cs=\"Server=db1;Pwd=[redacted]\"", {R::PasswordSwitch}},
    {L"app.exe \"Server=db1;Password='a;b c';Timeout=5\"", L"app.exe \"Server=db1;Password='[redacted]';Timeout=5\"",
     {R::PasswordSwitch}},
    // A closing parenthesis of the text around the value stays.
    {L"locked (held by tool.exe --password=s3cr3t)", L"locked (held by tool.exe --password=[redacted])",
     {R::PasswordSwitch}},
    {L"tool --password=(s3cr3t)", L"tool --password=[redacted]", {R::PasswordSwitch}},
    // A command line inside cmd's quotes.
    {L"cmd.exe /c \"tool.exe --password=s3cr3t --x\"", L"cmd.exe /c \"tool.exe --password=[redacted] --x\"",
     {R::PasswordSwitch}},
    // Token switches.
    {L"agent.exe --token abc.def.ghi --url=https://h/", L"agent.exe --token [redacted] --url=https://h/",
     {R::TokenSwitch}},
    {L"agent.exe --token=abc /api-key:k1 -client_secret k2 --oauth2-bearer k3",
     L"agent.exe --token=[redacted] /api-key:[redacted] -client_secret [redacted] --oauth2-bearer [redacted]",
     {R::TokenSwitch, R::TokenSwitch, R::TokenSwitch, R::TokenSwitch}},
    {L"az.exe --access-token=t1 --aws-secret-access-key k", L"az.exe --access-token=[redacted] --aws-secret-access-key [redacted]",
     {R::TokenSwitch, R::TokenSwitch}},
    // URLs with user information: the password goes, the user stays.
    {L"git.exe clone https://anna:s3cr3t@git.example.com/repo.git",
     L"git.exe clone https://anna:[redacted]@git.example.com/repo.git", {R::UrlUserInfo}},
    {L"sync.exe --source=ftp://bob:p%40ss@10.0.0.1:21/in \"smb+x://u:v@h\"",
     L"sync.exe --source=ftp://bob:[redacted]@10.0.0.1:21/in \"smb+x://u:[redacted]@h\"",
     {R::UrlUserInfo, R::UrlUserInfo}},
    {L"open https://host:8443/a@b and ssh://git@host/x", L"open https://host:8443/a@b and ssh://git@host/x", {}},
    // Authorization headers.
    {L"curl.exe -H \"Authorization: Bearer eyJ.abc.def\" https://api/",
     L"curl.exe -H \"Authorization: Bearer [redacted]\" https://api/", {R::BearerAuthorization}},
    {L"curl.exe -H \"authorization:basic YW5uYTpzM2NyM3Q=\" -H 'Proxy-Authorization: Basic eA==' x",
     L"curl.exe -H \"authorization:basic [redacted]\" -H 'Proxy-Authorization: Basic [redacted]' x",
     {R::BasicAuthorization, R::BasicAuthorization}},
    {L"curl.exe -H \"Authorization: Basic YW5uYTpzM2NyM3Q=\"", L"curl.exe -H \"Authorization: Basic [redacted]\"",
     {R::BasicAuthorization}},
    {L"Authorization: Digest username=\"a\"", L"Authorization: Digest username=\"a\"", {}},
    // net use: the password after the share, with or without a device.
    {L"net use \\\\srv\\share s3cr3t /user:corp\\anna", L"net use \\\\srv\\share [redacted] /user:corp\\anna",
     {R::NetUsePassword}},
    {L"C:\\Windows\\system32\\net1.exe USE X: \\\\srv\\share /persistent:no s3cr3t",
     L"C:\\Windows\\system32\\net1.exe USE X: \\\\srv\\share /persistent:no [redacted]", {R::NetUsePassword}},
    {L"net use X: \\\\srv\\share * /user:anna", L"net use X: \\\\srv\\share * /user:anna", {}},
    {L"net use X: /delete", L"net use X: /delete", {}},
    // Look-alikes that hold no secret.
    {L"xcopy.exe /p a b", L"xcopy.exe /p a b", {}},
    {L"tool --no-password --password-file C:\\k.txt --tokens 5", L"tool --no-password --password-file C:\\k.txt --tokens 5",
     {}},
    {L"C:\\Windows\\System32\\svchost.exe -k netsvcs -p -s Schedule",
     L"C:\\Windows\\System32\\svchost.exe -k netsvcs -p -s Schedule", {}},
    {L"gradle -Pversion=1.0 /etc/passwd", L"gradle -Pversion=1.0 /etc/passwd", {}},
    {L"C:\\x.exe\tSHA\t12\tsigned, trusted\tCN=Pelmo, O=Pelmo\tCN=CA", L"C:\\x.exe\tSHA\t12\tsigned, trusted\tCN=Pelmo, O=Pelmo\tCN=CA", {}},
    {L"", L"", {}},
};

TEST(SecretMask, EachRuleWithItsCases)
{
    for (const Case& c : kCases) {
        MaskCounts counts;
        EXPECT_EQ(MaskSecrets(c.text, counts), c.masked) << ToUtf8(c.text);
        MaskCounts expected;
        for (R r : c.rules) ++expected.byRule[size_t(r)];
        EXPECT_EQ(counts.byRule, expected.byRule) << ToUtf8(c.text);
        // Masked once, the text stays as it is and adds nothing.
        MaskCounts again;
        EXPECT_EQ(MaskSecrets(c.masked, again), c.masked) << ToUtf8(c.masked);
        EXPECT_EQ(again.Total(), 0u) << ToUtf8(c.masked);
    }
}

TEST(SecretMask, LinesAndTheSummaryPerMemberAndRule)
{
    LineList lines{L"pid 8, parent 4, session 1, a.exe, command line a.exe --password=x https://u:p@h/",
                   L"pid 9, parent 4, session 1, b.exe, command line b.exe -v"};
    MaskCounts counts;
    MaskSecretLines(lines, counts);
    EXPECT_EQ(lines[0], L"pid 8, parent 4, session 1, a.exe, command line a.exe --password=[redacted] https://u:[redacted]@h/");
    EXPECT_EQ(lines[1], L"pid 9, parent 4, session 1, b.exe, command line b.exe -v");
    EXPECT_EQ(counts.Total(), 2u);

    MaskTally tally;
    EXPECT_EQ(MaskedSummaryText(tally.Members()), L"none");
    tally.Add(L"Processes.txt", counts);
    tally.Add(L"Signatures.txt", MaskCounts{});  // nothing masked: not named
    MaskCounts page;
    page.byRule[size_t(R::PasswordSwitch)] = 1;
    tally.Add(L"index.html", page);
    tally.Add(L"Processes.txt", page);
    EXPECT_EQ(MaskedSummaryText(tally.Members()),
              L"4 values; Processes.txt: 3 (password switch 2, URL user information 1); index.html: 1 (password "
              L"switch 1)");
    MaskCounts one;
    one.byRule[size_t(R::NetUsePassword)] = 1;
    EXPECT_EQ(MaskedSummaryText({{L"RunInfo.txt", one}}), L"1 value; RunInfo.txt: 1 (net use password 1)");
}

}  // namespace
}  // namespace pelmo
