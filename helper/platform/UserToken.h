// The logged-on user's own, unelevated rights, for the steps that work in
// the user's places (the desktop): there the system should apply the user's
// rights, so that a link the user planted reaches only what the user could
// reach anyway. Nothing here raises.
#pragma once

#include "platform/Handles.h"
#include "platform/win.h"

namespace pelmo {

// A token this thread can impersonate that carries the logged-on user's
// unelevated rights: the linked token when the same user elevated the tool
// (when the system hands it out at impersonation level), otherwise the
// token of the shell process that owns the desktop. Null when neither can
// be had (the caller then works on handles alone).
UniqueHandle UnelevatedUserToken();

// Impersonates a token for one scope; the thread's own token is back on
// every way out. A null token changes nothing (Active() is false).
class ImpersonationScope {
public:
    explicit ImpersonationScope(HANDLE token);
    ~ImpersonationScope();
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;
    bool Active() const { return m_active; }

private:
    bool m_active = false;
};

}  // namespace pelmo
