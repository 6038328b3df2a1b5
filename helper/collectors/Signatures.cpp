#include "collectors/Signatures.h"

#include <memory>
#include <set>
#include <unordered_map>

#include "collectors/BrowserHelperObjects.h"
#include "platform/AppFolders.h"
#include "platform/CrashReporter.h"
#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/PinnedThread.h"
#include "platform/Registry.h"
#include "platform/RunJournal.h"
#include "platform/Session.h"

namespace pelmo {

namespace {

const wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\";

// Adds a path to a block once (letter case ignored).
class BlockBuilder {
public:
    explicit BlockBuilder(std::wstring heading) { m_block.heading = std::move(heading); }
    void Add(const CommandFile& file)
    {
        if (file.path.empty() || !m_seen.insert(ToUpper(file.path)).second) return;
        // A running process's image or a listed file on another machine or
        // a device is never opened, whatever its source said of it.
        const bool network = file.network || IsNetworkOrDevicePath(file.path);
        m_block.entries.push_back({file.path, file.found && !network, network});
    }
    SignatureBlock Take() { return std::move(m_block); }

private:
    SignatureBlock m_block;
    std::set<std::wstring> m_seen;
};

// One check thread. The caller hands it one file at a time and waits with a
// bound; a thread that does not answer in time is left to finish on its own
// (asked to stop, holding its own share of the state on a pinned thread, so
// nothing it touches goes away under it).
struct WorkerState {
    UniqueHandle jobReady{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    UniqueHandle resultReady{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::function<FileCheck(const std::wstring&, bool, const std::atomic<bool>&)> check;
    std::wstring path;
    bool redirectionOff = false;
    FileCheck result;
    std::atomic<bool> quit{false};
    std::atomic<bool> cancel{false};
};

FileCheck UnreadableCheck(DWORD error)
{
    FileCheck c;
    c.trust.status = TrustStatus::Unreadable;
    c.trust.error = error;
    return c;
}

void WorkerLoop(const std::shared_ptr<WorkerState>& state)
{
    FaultScope faults;
    while (WaitForSingleObject(state->jobReady.get(), INFINITE) == WAIT_OBJECT_0 && !state->quit) {
        FileCheck result;
        try {
            DWORD fault = 0;
            if (!RunFaultGuarded([&] { result = state->check(state->path, state->redirectionOff, state->cancel); },
                                 fault))
                result = UnreadableCheck(fault);
        } catch (...) {
            result = UnreadableCheck(ERROR_NOT_ENOUGH_MEMORY);
        }
        if (state->quit) break;  // left behind: nobody reads the answer
        state->result = std::move(result);
        SetEvent(state->resultReady.get());
    }
}

class CheckWorker {
public:
    explicit CheckWorker(const SignatureOptions& options) : m_options(options) {}
    ~CheckWorker() { Stop(); }
    CheckWorker(const CheckWorker&) = delete;
    CheckWorker& operator=(const CheckWorker&) = delete;

    // The file's check, or false when no answer came within the bound.
    bool Check(const std::wstring& path, FileCheck& out)
    {
        if (!m_state && !Start()) {
            // No thread to be had: checked here, without the bound.
            std::atomic<bool> never{false};
            out = m_options.check(path, m_options.redirectionOff, never);
            return true;
        }
        m_state->path = path;
        m_state->redirectionOff = m_options.redirectionOff;
        SetEvent(m_state->jobReady.get());
        if (WaitForSingleObject(m_state->resultReady.get(), m_options.perFileMs) == WAIT_OBJECT_0) {
            out = std::move(m_state->result);
            return true;
        }
        // Left to finish alone; the next file gets a new thread. The job
        // event wakes it once its check returns, so it ends then.
        m_state->cancel = true;
        m_state->quit = true;
        SetEvent(m_state->jobReady.get());
        m_state.reset();
        m_thread.reset();
        return false;
    }

private:
    bool Start()
    {
        auto state = std::make_shared<WorkerState>();
        if (!state->jobReady || !state->resultReady) return false;
        state->check = m_options.check;
        // The thread holds its own share: a check that outlives its bound
        // finishes on it.
        UniqueHandle thread = StartPinnedThread([state] { WorkerLoop(state); });
        if (!thread) return false;
        m_thread = std::move(thread);
        m_state = std::move(state);
        return true;
    }
    void Stop()
    {
        if (!m_state) return;
        m_state->quit = true;
        SetEvent(m_state->jobReady.get());
        WaitForSingleObject(m_thread.get(), m_options.perFileMs);
        m_state.reset();
        m_thread.reset();
    }

    const SignatureOptions& m_options;
    std::shared_ptr<WorkerState> m_state;
    UniqueHandle m_thread;
};

std::wstring SecondsText(DWORD ms) { return Format(L"%lu s", static_cast<unsigned long>((ms + 999) / 1000)); }

std::wstring EmptyFieldsLine(const std::wstring& path, const std::wstring& status)
{
    return path + L"\t\t\t" + status;
}

}  // namespace

FileCheck CheckFile(const std::wstring& path, bool redirectionOff, const std::atomic<bool>& cancel)
{
    FileCheck c;
    // One open for both answers: the digests and the verdict are those of
    // the same file, whatever redirection would show at the path.
    UniqueFile file(OpenFileForDigest(path, redirectionOff, c.digests.error));
    if (file) c.digests = SharedFileDigests(path, file.get(), kDigestMD5 | kDigestSHA256, &cancel, redirectionOff);
    if (c.digests.error) {
        c.trust.status = TrustStatus::Unreadable;
        c.trust.error = c.digests.error;
        return c;
    }
    c.trust = CheckFileTrust(file.get(), path, &c.digests);
    return c;
}

SignatureOptions RealSignatureOptions()
{
    SignatureOptions o;
    o.redirectionOff = IsWow64();
    o.check = CheckFile;
    return o;
}

std::vector<SignatureBlock> AutorunSignatureBlocks(const std::vector<AutorunGroup>& groups, const ICommandFiles& files)
{
    std::vector<SignatureBlock> blocks;
    for (const auto& group : groups) {
        BlockBuilder block(L"Autoruns: " + group.name);
        for (const auto& command : group.commands) block.Add(ResolveCommandFile(command.text, files, command.expansion));
        blocks.push_back(block.Take());
    }
    return blocks;
}

SignatureBlock ServiceSignatureBlock(const std::vector<ServiceImage>& services, const std::wstring& windowsDir,
                                     const ICommandFiles& files)
{
    BlockBuilder block(L"Services and drivers");
    for (const auto& s : services) {
        CommandFile image = ResolveImagePath(s.imagePath, ImageReadingOf(s.type), windowsDir, files);
        const bool shared = SameText(ExtractFileName(image.path), L"svchost.exe");
        if (shared && !Trim(s.serviceDll).empty())
            block.Add(ResolveImagePath(s.serviceDll, ImageReading::WholePath, windowsDir, files));
        else
            block.Add(image);
    }
    return block.Take();
}

std::vector<ServiceImage> ReadServiceImages(const IServiceSource& source)
{
    std::vector<ServiceImage> images;
    std::vector<ServiceEntry> services;
    if (!source.Enumerate(services)) return images;
    for (const auto& e : services) {
        ServiceImage image{e.serviceName, {}, {}, e.type};
        DWORD startType = 0;
        if (!source.Config(e.serviceName, startType, image.imagePath) || Trim(image.imagePath).empty()) continue;
        // Newer systems keep it under Parameters, older ones on the service's key.
        for (const wchar_t* sub : {L"\\Parameters", L""}) {
            RegistryReader key(HKEY_LOCAL_MACHINE, kServicesKey + e.serviceName + sub);
            if (key && key.ReadText(L"ServiceDll", image.serviceDll)) break;
        }
        images.push_back(std::move(image));
    }
    return images;
}

SignatureBlock BrowserHelperSignatureBlock(const std::vector<std::wstring>& files, const ICommandFiles& lookup)
{
    BlockBuilder block(L"Browser helper objects");
    for (const auto& file : files)
        if (!Trim(file).empty()) block.Add(ResolveFilePath(file, lookup));
    return block.Take();
}

SignatureBlock ProcessSignatureBlock(const std::vector<ProcessDetail>& processes)
{
    BlockBuilder block(L"Running processes");
    for (const auto& p : processes)
        if (!p.image.empty()) block.Add({p.image, true});
    return block.Take();
}

SignatureBlock FileSignatureBlock(const std::wstring& heading, const LineList& files)
{
    BlockBuilder block(heading);
    for (const auto& f : files) block.Add({f, true});
    return block.Take();
}

std::vector<SignatureBlock> MachineSignatureBlocks()
{
    const ICommandFiles& files = RealCommandFiles();
    std::vector<SignatureBlock> blocks;
    try {
        blocks = AutorunSignatureBlocks(AutorunCommandsFrom(RealAutorunSources()), files);
    } catch (...) {
        blocks.push_back({L"Autoruns: not readable", {}});
    }
    const std::wstring windows = AppFrame().FolderByKind(FolderKind::Windows);
    blocks.push_back(ServiceSignatureBlock(ReadServiceImages(RealServiceSource()), windows, files));
    std::vector<std::wstring> helpers;
    try {
        for (const auto& object : BrowserHelperObjectsFrom(HKEY_LOCAL_MACHINE)) helpers.push_back(object.file);
    } catch (...) {
        // An unreadable registry branch leaves the block empty.
    }
    blocks.push_back(BrowserHelperSignatureBlock(helpers, files));
    blocks.push_back(ProcessSignatureBlock(ReadProcessDetails()));
    return blocks;
}

std::wstring SignatureLine(const std::wstring& path, const FileCheck& check)
{
    if (check.digests.error || check.trust.status == TrustStatus::Unreadable) {
        const DWORD error = check.digests.error ? check.digests.error : check.trust.error;
        return EmptyFieldsLine(path, Format(L"unreadable: error %lu", static_cast<unsigned long>(error)));
    }
    return path + L"\t" + check.digests.sha256 + L"\t" + std::to_wstring(check.digests.size) + L"\t" +
           TrustStatusText(check.trust) + L"\t" + check.trust.signer + L"\t" + check.trust.issuer + L"\t" +
           check.trust.signingTime;
}

LineList SignatureLines(const std::vector<SignatureBlock>& blocks, const SignatureOptions& options)
{
    LineList lines{L"Signatures of the files that start with Windows, run as services, drivers or browser helpers, "
                   L"run now, or belong to the product",
                   L"Fields, tab-separated: path, SHA-256, size, status, signer, issuer, signing time"};
    const ULONGLONG start = TickCount64();
    CheckWorker worker(options);
    bool memberBoundNoted = false;
    // Each file once, however many blocks show it: its fields after the path.
    std::unordered_map<std::wstring, std::wstring> done;
    auto lineOf = [&](const std::wstring& path) {
        const std::wstring key = ToUpper(path);
        if (auto it = done.find(key); it != done.end()) return path + it->second;
        std::wstring line;
        if (TickCount64() - start >= options.memberMs) {
            if (!memberBoundNoted) {
                JournalBoundReached(L"Signatures.txt", options.memberMs);
                memberBoundNoted = true;
            }
            line = EmptyFieldsLine(path, L"not checked: the list's time bound of " + SecondsText(options.memberMs) +
                                             L" was reached");
            return line;  // not kept: it says nothing of the file
        }
        FileCheck check;
        if (worker.Check(path, check)) {
            line = SignatureLine(path, check);
        } else {
            JournalBoundReached(L"Signatures.txt: " + path, options.perFileMs);
            line = EmptyFieldsLine(path, L"unreadable: no answer within " + SecondsText(options.perFileMs));
        }
        done.emplace(key, line.substr(path.size()));
        return line;
    };
    for (const auto& block : blocks) {
        lines.push_back(L"");
        lines.push_back(L"===== " + block.heading + L" =====");
        for (const auto& entry : block.entries)
            lines.push_back(entry.found     ? lineOf(entry.path)
                            : entry.network ? EmptyFieldsLine(entry.path, L"network path, not opened")
                                            : EmptyFieldsLine(entry.path, L"no file found"));
    }
    return lines;
}

}  // namespace pelmo
