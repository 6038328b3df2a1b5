// "Signatures.txt": who signed the files that start with Windows, run as
// services, drivers and browser helpers, run now, or belong to the product.
// One block per source under its heading, one tab-separated line per file:
// path, SHA-256, size, signature status, signer, issuer, signing time.
// Each file is checked once however many blocks show it, each check has a
// time bound and so has the whole list; a bound reached is journaled and the
// line says so.
// Nothing here raises but what the allocator does.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "collectors/Autoruns.h"
#include "collectors/CommandFile.h"
#include "collectors/ProcessDetails.h"
#include "collectors/Services.h"
#include "platform/FileDigest.h"
#include "platform/FileTrust.h"
#include "platform/Text.h"

namespace pelmo {

struct SignatureEntry {
    std::wstring path;
    bool found = true;  // false: the source names a file that is not there
    bool network = false;  // the source names another machine or a device: not opened
};
struct SignatureBlock {
    std::wstring heading;
    std::vector<SignatureEntry> entries;
};

// The answer for one file.
struct FileCheck {
    FileDigests digests;
    FileTrust trust;
};

struct SignatureOptions {
    DWORD perFileMs = 60 * 1000;
    DWORD memberMs = 3 * 60 * 1000;
    bool redirectionOff = false;  // 64-bit Windows: files read as the 64-bit system sees them
    // The check of one file; the real one reads the shared digests and asks
    // the trust provider. It should give up soon once `cancel` turns true.
    std::function<FileCheck(const std::wstring& path, bool redirectionOff, const std::atomic<bool>& cancel)> check;
};
FileCheck CheckFile(const std::wstring& path, bool redirectionOff, const std::atomic<bool>& cancel);
SignatureOptions RealSignatureOptions();

// The blocks of each source, entries in the source's order, each path once
// per block.
std::vector<SignatureBlock> AutorunSignatureBlocks(const std::vector<AutorunGroup>& groups, const ICommandFiles& files);

struct ServiceImage {
    std::wstring name;
    std::wstring imagePath;
    std::wstring serviceDll;  // Parameters\ServiceDll of a shared-process service, unexpanded
    DWORD type = 0;           // SERVICE_KERNEL_DRIVER, SERVICE_WIN32_OWN_PROCESS, ...: how the image path is read
};
// svchost services give their ServiceDll, every other service its image,
// read by its type (ImageReadingOf).
SignatureBlock ServiceSignatureBlock(const std::vector<ServiceImage>& services, const std::wstring& windowsDir,
                                     const ICommandFiles& files);
std::vector<ServiceImage> ReadServiceImages(const IServiceSource& source);

SignatureBlock BrowserHelperSignatureBlock(const std::vector<std::wstring>& files, const ICommandFiles& lookup);
SignatureBlock ProcessSignatureBlock(const std::vector<ProcessDetail>& processes);
SignatureBlock FileSignatureBlock(const std::wstring& heading, const LineList& files);

// The machine's own blocks: autoruns, services and drivers, browser helper
// objects, running processes' images.
std::vector<SignatureBlock> MachineSignatureBlocks();

// The member's lines.
LineList SignatureLines(const std::vector<SignatureBlock>& blocks, const SignatureOptions& options);
// One file's line.
std::wstring SignatureLine(const std::wstring& path, const FileCheck& check);

}  // namespace pelmo
