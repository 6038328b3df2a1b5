// Whether a file is signed, and by whom: the Authenticode check of the
// system's trust provider (WinVerifyTrust, generic verify v2, revocation
// off, no user interface, so no network), then the system's catalogs, and
// the signer's details from the signature itself (CryptQueryObject).
// wintrust, crypt32 and imagehlp are loaded from the system folder.
// Nothing here raises but what the allocator does.
#pragma once

#include <string>

#include "platform/FileDigest.h"
#include "platform/win.h"

#include <wincrypt.h>
#include <wintrust.h>
#include <mscat.h>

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

// What WinVerifyTrust's answer means for a file: status, result and, for a
// file the provider could not read, the system's error. A signature embedded
// in the file that checks is "signed, trusted"; a catalog's that checks is
// "catalog-signed". A chain that ends in a root this machine does not trust
// or cannot be built to one (CERT_E_CHAINING) is "signed, untrusted root";
// no signature or a format the provider does not know is "unsigned" for the
// file itself, but a refusal for the member of a catalog that lists the file.
enum class TrustSource { Embedded, Catalog };
FileTrust TrustVerdict(LONG result, TrustSource source);

// WINTRUST_CATALOG_INFO as Windows 8 declares it. The headers of the oldest
// Windows this tool runs on end it before hCatAdmin, which the trust
// provider needs to check the member of a SHA-256 catalog (it "can be zero
// only for a SHA1 file hash"); older systems read only the fields they know.
struct CatalogMemberInfo {
    DWORD cbStruct;
    DWORD dwCatalogVersion;
    LPCWSTR pcwszCatalogFilePath;
    LPCWSTR pcwszMemberTag;
    LPCWSTR pcwszMemberFilePath;
    HANDLE hMemberFile;
    BYTE* pbCalculatedFileHash;
    DWORD cbCalculatedFileHash;
    PCCTL_CONTEXT pcCatalogContext;
    HCATADMIN hCatAdmin;
};

// The functions of wintrust.dll the check calls. The system's are looked up
// by name (the SHA-256 catalog functions exist from Windows 8 on); a test
// gives its own and sees what reaches them.
struct TrustCalls {
    LONG(WINAPI* verify)(HWND, GUID*, LPVOID) = nullptr;
    BOOL(WINAPI* acquire)(HCATADMIN*, const GUID*, DWORD) = nullptr;
    BOOL(WINAPI* acquire2)(HCATADMIN*, const GUID*, PCWSTR, const void*, DWORD) = nullptr;
    BOOL(WINAPI* calc)(HANDLE, DWORD*, BYTE*, DWORD) = nullptr;
    BOOL(WINAPI* calc2)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD) = nullptr;
    HCATINFO(WINAPI* enumCatalog)(HCATADMIN, BYTE*, DWORD, DWORD, HCATINFO*) = nullptr;
    BOOL(WINAPI* catalogInfo)(HCATINFO, CATALOG_INFO*, DWORD) = nullptr;
    BOOL(WINAPI* releaseCatalog)(HCATADMIN, HCATINFO, DWORD) = nullptr;
    BOOL(WINAPI* release)(HCATADMIN, DWORD) = nullptr;
};
const TrustCalls& SystemTrustCalls();

// The genTime of an RFC 3161 TSTInfo (or of one wrapped in its OCTET
// STRING), decoded by crypt32: TIMESTAMP_INFO where the system knows it,
// else the TSTInfo's fields as a sequence and the fifth as a time. The bytes
// come from a signature's unsigned attributes, which anyone can change
// without breaking the signature: false for anything malformed.
bool TimeStampTime(const BYTE* data, size_t size, FILETIME& utc);

// Whether a file of this format and name can carry a signature the system
// checks: a PE image, a cabinet, an installer package, a catalog, a script
// or an app package. `head` is the file's first bytes.
bool CanHoldSignature(const std::wstring& path, const std::string& head);

// Checks one file. With redirectionOff, on 64-bit Windows the file is opened
// with WOW64 file redirection off (only the open: the trust provider loads
// libraries of its own bitness); the checks then work on that handle.
FileTrust CheckFileTrust(const std::wstring& path, bool redirectionOff, const std::string* head = nullptr);
// Checks the file open as `file` (read access), the handle handed to the
// trust provider and the catalogs, so the verdict is that of the bytes the
// caller read. Given the file's digests (its first bytes among them), a file
// that cannot carry a signature skips only the embedded-signature check (the
// provider would say it knows no such subject): a catalog may list a file of
// any format, and one that does makes it "catalog-signed". Such a file is
// listed by its plain SHA-256 or SHA-1, so the digests already taken are
// looked up and the file is not read again. Catalogs are searched by SHA-256
// where the system has them (Windows 8 on), then by SHA-1, which is also
// tried when the SHA-256 member does not check.
FileTrust CheckFileTrust(HANDLE file, const std::wstring& path, const FileDigests* digests,
                         const TrustCalls& calls = SystemTrustCalls());

// Whether the trust functions could be loaded; false leaves every file
// "unreadable" with ERROR_PROC_NOT_FOUND.
bool TrustApiAvailable();

}  // namespace pelmo
