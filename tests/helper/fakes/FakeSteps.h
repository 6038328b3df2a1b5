// Collectors that record what the driver asked of them, with switches to
// make single rows fail.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "app/GatherDriver.h"

namespace pelmo::test {

// Its virtual members are the collectors; a test overrides one to change
// a row. Passed to the driver, it becomes the driver's steps.
class FakeSteps {
public:
    virtual ~FakeSteps() = default;
    ProductScope scope = ProductScope::All;
    std::wstring tempFolder;
    // The fallback place; by default one that does not exist, so a test never
    // writes beside the test program.
    std::wstring fallbackFolder = ApplicationFolder() + L"no-fallback-folder\\";
    std::set<std::wstring> failing;  // names of the rows that raise
    std::vector<std::wstring> calls;
    std::vector<std::wstring> filesAtZipTime;
    std::vector<std::pair<std::wstring, std::wstring>> bdErrorCalls;
    std::vector<int> sections;
    std::atomic<bool> sideFinished{false};

    virtual std::wstring ModuleFileVersion() { return Hit(L"Version"), L"9.0.0.1"; }
    virtual void GetOSInfoEx(LineList& l) { Hit(L"GetOSInfoEx"), l.push_back(L"os"); }
    virtual void GetProcessListEx(LineList& l) { Hit(L"GetProcessListEx"), l.push_back(L"proc"); }
    virtual void EnumServices(LineList& l) { Hit(L"EnumServices"), l.push_back(L"svc"); }
    virtual void GetBHOItemListEx(LineList& l) { Hit(L"GetBHOItemListEx"), l.push_back(L"bho"); }
    virtual LineList GetAutorunListx() { return Hit(L"GetAutorunListx"), LineList{L"run1", L"run2"}; }
    virtual void GetWSCInfo(LineList& l) { Hit(L"GetWSCInfo"), l.push_back(L"wsc"); }
    virtual void FindAppPath() { Hit(L"FindAppPath"); }
    virtual void GetAppFileInfo(LineList& l) { Hit(L"GetAppFileInfo"), l.push_back(L"files"); }
    virtual void DoClllectEx(LineList& l) { Hit(L"DoClllectEx"), l.push_back(L"[uninstall]"); }
    virtual void DoClllectDNS(LineList& l) { Hit(L"DoClllectDNS"), l.push_back(L"[dns]"); }
    virtual LineList FilesInfoSection(int row)
    {
        Hit(L"AddFilesInfoSection");
        sections.push_back(row);
        return {L"section " + std::to_wstring(row)};
    }
    virtual void LoadLog(const std::wstring&) { Hit(L"LoadLog"); }
    virtual void LoadOtherInfo(const std::wstring&, uint32_t) { Hit(L"LoadOtherInfo"); }
    virtual void LoadOnlyForTrevioTool(const std::wstring&) { Hit(L"LoadOnlyForTrevioTool"); }
    virtual void EnumTasks(const std::wstring&) { Hit(L"EnumTasks"); }
    virtual void GenMLVLogFiles(const std::wstring&) { Hit(L"GenMLVLogFiles"); }
    virtual std::wstring GetInstallLocation(const std::wstring& name)
    {
        return name == L"Pelmo Gardex_is1" ? L"C:\\Gardex\\" : L"";
    }
    virtual void GenNeedFileByBDError(const std::wstring& s, const std::wstring& d, const std::wstring&)
    {
        Hit(L"GenNeedFileByBDError");
        bdErrorCalls.emplace_back(s, d);
    }
    virtual void GenGDXLogFiles(const std::wstring&) { Hit(L"GenGDXLogFiles"); }
    virtual void WriteSystemInfoFile(const std::wstring& gather);
    virtual LineList SignatureLines() { return Hit(L"SignatureLines"), LineList{L"signatures"}; }
    // Lists the gather folder, writes "PK" as the archive and keeps the run
    // record it was given in runInfo.
    virtual int ZipGatherFolder(const std::wstring& gather, const std::wstring& archive, const std::vector<LastEntry>& last);
    std::string runInfo;
    std::string indexHtml;
    std::string signaturesTxt;

    // The driver's steps, each calling the member of the same name.
    operator GatherSteps();

private:
    void Hit(const std::wstring& name);
};

}  // namespace pelmo::test
