// Whether a file is signed, and by whom: the Authenticode check of the
// system's trust provider (WinVerifyTrust, generic verify v2, revocation
// off, no user interface, so no network), then the system's catalogs, and
// the signer's details from the signature itself (CryptQueryObject).
// wintrust, crypt32 and imagehlp are loaded from the system folder.
// Nothing here raises but what the allocator does.
#pragma once

#include <string>

#include "platform/win.h"

namespace pelmo {

enum class TrustStatus {
    Trusted,        // "signed, trusted"
    UntrustedRoot,  // "signed, untrusted root"
    BadDigest,      // "signed, bad digest"
    CatalogSigned,  // "catalog-signed"
    Unsigned,       // "unsigned"
    NotTrusted,     // signed, refused for another reason: "signed, not trusted (0x...)"
    Unreadable,     // "unreadable: ..."
};

struct FileTrust {
    TrustStatus status = TrustStatus::Unreadable;
    LONG result = 0;   // WinVerifyTrust's answer for the embedded signature
    DWORD error = 0;   // Unreadable: the system's error
    std::wstring signer, issuer;  // simple display names of the signing certificate
    std::wstring signingTime;     // the counter-signature's time, local "yyyy-mm-dd hh:nn:ss"
    std::wstring catalog;         // CatalogSigned: the catalog file
};

// The status field of a file's line.
std::wstring TrustStatusText(const FileTrust& trust);

// Whether a file of this format and name can carry a signature the system
// checks: a PE image, a cabinet, an installer package, a catalog, a script
// or an app package. `head` is the file's first bytes.
bool CanHoldSignature(const std::wstring& path, const std::string& head);

// Checks one file. With redirectionOff, on 64-bit Windows the file is opened
// with WOW64 file redirection off (only the open: the trust provider loads
// libraries of its own bitness); the checks then work on that handle. Given
// the file's first bytes, a file that cannot carry a signature is
// "unsigned" at once: the trust provider would only say it knows no such
// subject, and neither it nor the catalogs are asked.
FileTrust CheckFileTrust(const std::wstring& path, bool redirectionOff, const std::string* head = nullptr);

// Whether the trust functions could be loaded; false leaves every file
// "unreadable" with ERROR_PROC_NOT_FOUND.
bool TrustApiAvailable();

}  // namespace pelmo
