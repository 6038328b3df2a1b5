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
    // A value never swallows more than its own token: the next command of
    // a cmd line stays, quoted or not.
    {L"cmd.exe /c \"set A_TOKEN=1 & C:\\Users\\Public\\evil.exe -connect 203.0.113.9\"",
     L"cmd.exe /c \"set A_TOKEN=[redacted] & C:\\Users\\Public\\evil.exe -connect 203.0.113.9\"", {R::TokenSwitch}},
    {L"cmd.exe /c set A_TOKEN=1 && evil.exe --password=x2", L"cmd.exe /c set A_TOKEN=[redacted] && evil.exe --password=[redacted]",
     {R::TokenSwitch, R::PasswordSwitch}},
    {L"cmd.exe /c \"set API_KEY=k1 | more\"", L"cmd.exe /c \"set API_KEY=[redacted] | more\"", {R::TokenSwitch}},
    // Values written onto a program's own letter.
    {L"mysql.exe -u root -ps3cr3t shop", L"mysql.exe -u root -p[redacted] shop", {R::PasswordSwitch}},
    {L"mysqldump -proot --all-databases", L"mysqldump -p[redacted] --all-databases", {R::PasswordSwitch}},
    {L"\"C:\\Program Files\\7-Zip\\7z.exe\" a -ps3cr3t out.7z in", L"\"C:\\Program Files\\7-Zip\\7z.exe\" a -p[redacted] out.7z in",
     {R::PasswordSwitch}},
    {L"sqlcmd -S db1 -U sa -Ps3cr3t", L"sqlcmd -S db1 -U sa -P[redacted]", {R::PasswordSwitch}},
    {L"mysql -u root -p shop", L"mysql -u root -p shop", {}},  // asks for it
    // A program's lower-case letter with its value apart.
    {L"PsExec.exe \\\\host -u corp\\anna -p s3cr3t cmd", L"PsExec.exe \\\\host -u corp\\anna -p [redacted] cmd",
     {R::PasswordSwitch}},
    {L"docker login -u anna -p s3cr3t registry.example.com", L"docker login -u anna -p [redacted] registry.example.com",
     {R::PasswordSwitch}},
    {L"redis-cli.exe -h 127.0.0.1 -a s3cr3t ping", L"redis-cli.exe -h 127.0.0.1 -a [redacted] ping", {R::PasswordSwitch}},
    // schtasks, sc and curl.
    {L"schtasks.exe /query /S host /U corp\\anna /P s3cr3t", L"schtasks.exe /query /S host /U corp\\anna /P [redacted]",
     {R::PasswordSwitch}},
    {L"schtasks.exe /query /S host /U anna /P /FO csv", L"schtasks.exe /query /S host /U anna /P /FO csv", {}},
    {L"sc.exe config svc obj= .\\anna password= s3cr3t", L"sc.exe config svc obj= .\\anna password= [redacted]",
     {R::PasswordSwitch}},
    {L"curl.exe -u anna:s3cr3t https://h/", L"curl.exe -u anna:[redacted] https://h/", {R::PasswordSwitch}},
    {L"curl.exe --user=anna:s3cr3t https://h/", L"curl.exe --user=anna:[redacted] https://h/", {R::PasswordSwitch}},
    {L"curl.exe -u anna https://h/", L"curl.exe -u anna https://h/", {}},
    // openssl's pass phrases, private keys.
    {L"openssl.exe pkcs12 -in a.pfx -passin pass:s3cr3t -passout env:PW",
     L"openssl.exe pkcs12 -in a.pfx -passin pass:[redacted] -passout env:PW", {R::PasswordSwitch}},
    {L"deploy.exe --private-key k1 --host h", L"deploy.exe --private-key [redacted] --host h", {R::TokenSwitch}},
    // Query parameters.
    {L"agent.exe https://h.blob.core.windows.net/c/x?sv=2020&sig=abc123%3D&se=2030",
     L"agent.exe https://h.blob.core.windows.net/c/x?sv=2020&sig=[redacted]&se=2030", {R::QueryParameter}},
    {L"get.exe https://h/api?token=t1&access_token=t2&client_secret=t3#top",
     L"get.exe https://h/api?token=[redacted]&access_token=[redacted]&client_secret=[redacted]#top",
     {R::QueryParameter, R::QueryParameter, R::QueryParameter}},
    {L"get.exe --url=https://b.s3.amazonaws.com/k?X-Amz-Credential=AKIA/x&X-Amz-Signature=deadbeef",
     L"get.exe --url=https://b.s3.amazonaws.com/k?X-Amz-Credential=AKIA/x&X-Amz-Signature=[redacted]",
     {R::QueryParameter}},
    // A token as the URL's user.
    {L"git.exe clone https://ghp_0123456789abcdefghijABCDEFGHIJ0123@github.com/o/r.git",
     L"git.exe clone https://[redacted]@github.com/o/r.git", {R::UrlUserInfo}},
    // Headers.
    {L"curl.exe -H \"X-Api-Key: k1\" https://api/", L"curl.exe -H \"X-Api-Key: [redacted]\" https://api/",
     {R::SecretHeader}},
    {L"curl.exe -H \"Cookie: session=abc; theme=dark\" https://h/", L"curl.exe -H \"Cookie: [redacted]\" https://h/",
     {R::SecretHeader}},
    {L"curl.exe -H \"Authorization: token ghp_x1\" https://api/", L"curl.exe -H \"Authorization: token [redacted]\" https://api/",
     {R::SecretHeader}},
    {L"post.exe {\"Authorization\":\"Bearer abc.def\",\"X-Api-Key\":\"k1\"}",
     L"post.exe {\"Authorization\":\"Bearer [redacted]\",\"X-Api-Key\":\"[redacted]\"}",
     {R::BearerAuthorization, R::SecretHeader}},
    // JSON web tokens anywhere.
    {L"app.exe --data eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U -v",
     L"app.exe --data [redacted] -v", {R::WebToken}},
    // Look-alikes of those: a profile, progress, a pattern, a user name, a
    // folder, a port.
    {L"firefox.exe -P \"work profile\" -no-remote", L"firefox.exe -P \"work profile\" -no-remote", {}},
    {L"rsync -P src/ dst/", L"rsync -P src/ dst/", {}},
    {L"grep.exe -P \"\\d+\" a.txt", L"grep.exe -P \"\\d+\" a.txt", {}},
    {L"admin.exe --reset-password alice", L"admin.exe --reset-password alice", {}},
    {L"env.exe PWD=/home/u OLDPWD=/tmp", L"env.exe PWD=/home/u OLDPWD=/tmp", {}},
    {L"docker run -p 8080:80 nginx", L"docker run -p 8080:80 nginx", {}},
    {L"open https://build-agent@host/x and https://h/?q=token", L"open https://build-agent@host/x and https://h/?q=token",
     {}},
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
