/*
 * Finds a token that carries the logged-on user's unelevated rights, and impersonates it for one
 * scope. UnelevatedUserToken first tries the linked token of this process's own token. If that
 * fails, it takes the token of the process that owns the shell window. Each candidate goes through
 * ForImpersonation, so the caller gets an impersonation token that it can hand to
 * ImpersonationScope. That scope sets the token on the current thread and reverts only if setting
 * it worked.
 */
#include "platform/UserToken.h"

namespace pelmo {

namespace {

// TOKEN_INFORMATION_CLASS values from Vista on, by number: the headers
// pinned to Windows 2000 hide them.
constexpr int kTokenElevationType = 18;
constexpr int kTokenLinkedToken = 19;
// Only a full (elevated) token has a linked, unelevated twin; the other elevation types return
// null here, and so does a failed query.
constexpr DWORD kElevationTypeFull = 2;

// An impersonation token made from token, or null.
UniqueHandle ForImpersonation(HANDLE token)
{
    HANDLE dup = nullptr;
    // SetThreadToken takes an impersonation token that has TOKEN_IMPERSONATE. The duplicate is
    // made at impersonation level, so the thread can open files as the user.
    if (!DuplicateTokenEx(token, TOKEN_IMPERSONATE | TOKEN_QUERY | TOKEN_DUPLICATE, nullptr, SecurityImpersonation,
                          TokenImpersonation, &dup))
        return UniqueHandle();
    return UniqueHandle(dup);
}

UniqueHandle LinkedToken()
{
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return UniqueHandle();
    UniqueHandle self(own);
    DWORD type = 0, size = 0;
    if (!GetTokenInformation(self.get(), TOKEN_INFORMATION_CLASS(kTokenElevationType), &type, sizeof(type), &size) ||
        type != kElevationTypeFull)
        return UniqueHandle();
    HANDLE linked = nullptr;
    if (!GetTokenInformation(self.get(), TOKEN_INFORMATION_CLASS(kTokenLinkedToken), &linked, sizeof(linked), &size))
        return UniqueHandle();
    // Owned from here, so the linked token is closed on every early return below.
    UniqueHandle link(linked);
    // Without the trusted computing base privilege the system hands the
    // linked token out at identification level, which opens no file.
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    TOKEN_TYPE kind = TokenImpersonation;
    // A primary linked token needs no level check; an impersonation one must be at least
    // SecurityImpersonation.
    if (!GetTokenInformation(link.get(), TokenType, &kind, sizeof(kind), &size)) return UniqueHandle();
    if (kind == TokenImpersonation &&
        (!GetTokenInformation(link.get(), TokenImpersonationLevel, &level, sizeof(level), &size) ||
         level < SecurityImpersonation))
        return UniqueHandle();
    return ForImpersonation(link.get());
}

UniqueHandle ShellToken()
{
    HWND shell = GetShellWindow();
    DWORD pid = 0;
    if (!shell || !GetWindowThreadProcessId(shell, &pid) || !pid) return UniqueHandle();
    // Query rights are enough for OpenProcessToken. A refused open gives null.
    UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
    if (!process) return UniqueHandle();
    HANDLE token = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_DUPLICATE | TOKEN_QUERY, &token)) return UniqueHandle();
    UniqueHandle shellToken(token);
    return ForImpersonation(shellToken.get());
}

}  // namespace

UniqueHandle UnelevatedUserToken()
{
    UniqueHandle token = LinkedToken();
    if (!token) token = ShellToken();
    return token;
}

ImpersonationScope::ImpersonationScope(HANDLE token)
{
    // m_active records success, so the destructor reverts only an impersonation this scope began.
    if (token) m_active = SetThreadToken(nullptr, token) != FALSE;
}

ImpersonationScope::~ImpersonationScope()
{
    if (m_active) RevertToSelf();
}

}  // namespace pelmo
