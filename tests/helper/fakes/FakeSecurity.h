// Security Center and firewall answers as Windows machines give them, shared
// by the Security Center and firewall tests.
#pragma once

#include <map>
#include <memory>

#include "collectors/Firewall.h"
#include "collectors/SecurityCenter.h"

namespace pelmo::fakes {

// Security Center answers as a Windows machine gives them.
class FakeSecurityCenter : public ISecurityCenterSource {
public:
    bool connects = true;
    bool newer = true;
    std::map<std::wstring, std::vector<WmiRow>> answers;  // query -> objects
    std::vector<std::wstring> failing;                    // queries that fail
    std::vector<std::wstring> asked;
    int connectCalls = 0;

    bool Connect() override
    {
        ++connectCalls;
        return connects;
    }
    bool NewerNamespace() const override { return newer; }
    bool Query(const std::wstring& wql, const std::vector<std::wstring>& properties,
               std::vector<WmiRow>& rows) override
    {
        asked.push_back(wql);
        std::wstring expected = newer ? L"displayName,productState"
                                      : L"displayName,onAccessScanningEnabled,productUptoDate";
        std::wstring got;
        for (const auto& p : properties) got += (got.empty() ? L"" : L",") + p;
        EXPECT_EQ(got, expected);
        for (const auto& f : failing)
            if (f == wql) return false;
        rows = answers[wql];
        return true;
    }
};

// The firewall objects: profile states, and a record of each call.
class FakeFirewall : public IFirewallSource {
public:
    std::map<long, bool> byType;      // older interface, GetProfileByType
    bool current = true;              // older interface, CurrentProfile
    std::map<long, bool> policy2;     // newer interface
    bool managerFails = false;
    bool comErrors = false;           // every query fails with a COM error
    bool otherErrors = false;         // every query raises something else
    std::vector<std::wstring> calls;

    void EnsureService(const std::wstring& name) override { calls.push_back(L"ensure " + name); }
    void CreateManager() override
    {
        calls.push_back(L"create");
        if (managerFails) throw FirewallComError{E_FAIL};
    }
    void ReleaseManager() override { calls.push_back(L"release"); }
    bool CurrentProfileEnabled() override
    {
        calls.push_back(L"current");
        Fail();
        return current;
    }
    bool ProfileByTypeEnabled(long t) override
    {
        calls.push_back(L"type " + std::to_wstring(t));
        Fail();
        return byType.at(t);
    }
    bool Policy2Enabled(long p) override
    {
        calls.push_back(L"policy2 " + std::to_wstring(p));
        Fail();
        return policy2.at(p);
    }

private:
    void Fail()
    {
        if (comErrors) throw FirewallComError{E_ACCESSDENIED};
        if (otherErrors) throw std::runtime_error("not a COM error");
    }
};

inline OSVERSIONINFOEXW Version(DWORD major, DWORD minor)
{
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    return v;
}

inline WmiRow NewerRow(const wchar_t* name, const wchar_t* state) { return {{name, {}}, {state, {}}}; }

inline std::wstring Joined(const LineList& lines)
{
    std::wstring out;
    for (const auto& l : lines) out += l + L"\n";
    return out;
}
}  // namespace pelmo::fakes
