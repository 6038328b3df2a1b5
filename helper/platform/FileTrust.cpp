/*
 * Decides whether a file is signed and trusted, first by WinVerifyTrust on its embedded signature
 * and then by the system's catalogs, and reads the signer, issuer and counter-signature time of
 * whatever signature judged it. CheckFileTrust by path opens the file and hands the handle to
 * CheckFileTrust by handle. That function either goes straight to the catalogs for a file that
 * cannot hold a signature, or verifies the embedded signature and falls back to the catalogs when
 * it finds none. TrustVerdict turns each WinVerifyTrust result into a TrustStatus. The wintrust,
 * crypt32 and imagehlp functions are looked up once, through two function-local statics, and each
 * may be missing.
 */
#include "platform/FileTrust.h"

#include <imagehlp.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Handles.h"
#include "platform/OptionalApi.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace pelmo {

namespace {

// WINTRUST_ACTION_GENERIC_VERIFY_V2 and DRIVER_ACTION_VERIFY, spelt out so no
// GUID library is linked.
GUID kGenericVerifyV2 = {0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};
GUID kDriverActionVerify = {0xf750e6c3, 0x38ee, 0x11d1, {0x85, 0xe5, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

// Passed to every decode and certificate search below, so both X.509 and PKCS#7 encodings are
// accepted.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Compared with the object ID of each unauthenticated attribute to pick out an RFC 3161 time
// stamp.
const char kRfc3161CounterSign[] = "1.3.6.1.4.1.311.3.3.1";

// crypt32's and imagehlp's functions, for the signer's details.
struct TrustApi {
    using QueryFn = BOOL(WINAPI*)(DWORD, const void*, DWORD, DWORD, DWORD, DWORD*, DWORD*, DWORD*, HCERTSTORE*,
                                  HCRYPTMSG*, const void**);
    using MsgParamFn = BOOL(WINAPI*)(HCRYPTMSG, DWORD, DWORD, void*, DWORD*);
    using MsgCloseFn = BOOL(WINAPI*)(HCRYPTMSG);
    using MsgOpenFn = HCRYPTMSG(WINAPI*)(DWORD, DWORD, DWORD, HCRYPTPROV_LEGACY, PCERT_INFO, PCMSG_STREAM_INFO);
    using MsgUpdateFn = BOOL(WINAPI*)(HCRYPTMSG, const BYTE*, DWORD, BOOL);
    using StoreCloseFn = BOOL(WINAPI*)(HCERTSTORE, DWORD);
    using FindCertFn = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE, DWORD, DWORD, DWORD, const void*, PCCERT_CONTEXT);
    using NameFn = DWORD(WINAPI*)(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD);
    using FreeCertFn = BOOL(WINAPI*)(PCCERT_CONTEXT);
    using DecodeFn = BOOL(WINAPI*)(DWORD, LPCSTR, const BYTE*, DWORD, DWORD, void*, DWORD*);
    using EnumCertsFn = BOOL(WINAPI*)(HANDLE, WORD, PDWORD, PDWORD, DWORD);
    using CertDataFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWIN_CERTIFICATE, PDWORD);

    // Each pointer stays null when its export is not found. HasDetails checks only the crypt32
    // ones, and the two imagehlp ones are checked separately where they are used.
    QueryFn query = nullptr;
    MsgParamFn msgParam = nullptr;
    MsgCloseFn msgClose = nullptr;
    MsgOpenFn msgOpen = nullptr;
    MsgUpdateFn msgUpdate = nullptr;
    StoreCloseFn storeClose = nullptr;
    FindCertFn findCert = nullptr;
    NameFn name = nullptr;
    FreeCertFn freeCert = nullptr;
    DecodeFn decode = nullptr;
    EnumCertsFn enumCerts = nullptr;
    CertDataFn certData = nullptr;

    // Runs once, through the static in Api, so both libraries are loaded and every export is
    // looked up a single time per process.
    TrustApi()
    {
        HMODULE crypt32 = LoadSystemLibrary(L"crypt32.dll");
        HMODULE imagehlp = LoadSystemLibrary(L"imagehlp.dll");
        query = ProcAddress<QueryFn>(crypt32, "CryptQueryObject");
        msgParam = ProcAddress<MsgParamFn>(crypt32, "CryptMsgGetParam");
        msgClose = ProcAddress<MsgCloseFn>(crypt32, "CryptMsgClose");
        msgOpen = ProcAddress<MsgOpenFn>(crypt32, "CryptMsgOpenToDecode");
        msgUpdate = ProcAddress<MsgUpdateFn>(crypt32, "CryptMsgUpdate");
        storeClose = ProcAddress<StoreCloseFn>(crypt32, "CertCloseStore");
        findCert = ProcAddress<FindCertFn>(crypt32, "CertFindCertificateInStore");
        name = ProcAddress<NameFn>(crypt32, "CertGetNameStringW");
        freeCert = ProcAddress<FreeCertFn>(crypt32, "CertFreeCertificateContext");
        decode = ProcAddress<DecodeFn>(crypt32, "CryptDecodeObject");
        enumCerts = ProcAddress<EnumCertsFn>(imagehlp, "ImageEnumerateCertificates");
        certData = ProcAddress<CertDataFn>(imagehlp, "ImageGetCertificateData");
    }
    // Every caller that reaches the message and store helpers checks this first, so those helpers
    // call the pointers without testing them.
    bool HasDetails() const
    {
        return query && msgParam && msgClose && msgOpen && msgUpdate && storeClose && findCert && name && freeCert &&
               decode;
    }
};

// A function-local static, built on the first call, with initialization that C++11 makes
// thread-safe; every helper in this file reads the pointers through it.
const TrustApi& Api()
{
    static const TrustApi api;
    return api;
}

// A crypt32 message, store and certificate, each released once.
struct QueryResult {
    // Filled by CryptQueryObject's output parameters. The destructor closes the message before the
    // store.
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    ~QueryResult()
    {
        if (msg) Api().msgClose(msg);
        if (store) Api().storeClose(store, 0);
    }
};
// Releases the context CertFindCertificateInStore returned, on every path out of ReadSigner.
struct CertHolder {
    PCCERT_CONTEXT cert = nullptr;
    ~CertHolder()
    {
        if (cert) Api().freeCert(cert);
    }
};

// A decoded crypt32 structure in a buffer of the size the call asks for.
bool Decode(LPCSTR type, const BYTE* data, DWORD size, std::vector<BYTE>& out)
{
    // Two calls: the first, with no buffer, asks for the size, and a size of zero counts as
    // failure; the second fills `out`. Pointers inside the decoded structure point into `out`, so
    // they are valid only until `out` is reassigned or destroyed.
    DWORD n = 0;
    if (!Api().decode(kEncoding, type, data, size, 0, nullptr, &n) || n == 0) return false;
    out.assign(n, 0);
    return Api().decode(kEncoding, type, data, size, 0, out.data(), &n) != FALSE;
}

// The same two-call size-then-fill pattern as Decode, for a message parameter.
bool MsgParam(HCRYPTMSG msg, DWORD type, std::vector<BYTE>& out)
{
    DWORD n = 0;
    if (!Api().msgParam(msg, type, 0, nullptr, &n) || n == 0) return false;
    out.assign(n, 0);
    return Api().msgParam(msg, type, 0, out.data(), &n) != FALSE;
}

std::wstring LocalTimeText(const FILETIME& utc)
{
    return LocalTimestampText(utc);
}

// CRYPT_TIMESTAMP_INFO as Vista declares it (the headers of the oldest
// Windows this tool runs on do not).
struct TimeStampInfo {
    // The decoded buffer is reinterpreted as this type, so the field order and types must match
    // what crypt32 writes. Only ftTime is read.
    DWORD dwVersion;
    LPSTR pszTSAPolicyId;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_DER_BLOB HashedMessage;
    CRYPT_INTEGER_BLOB SerialNumber;
    FILETIME ftTime;
    void* pvAccuracy;
    BOOL fOrdering;
    CRYPT_DER_BLOB Nonce;
    CRYPT_DER_BLOB Tsa;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};

// A TSTInfo as crypt32 decodes it: its genTime.
bool TstInfoTime(const BYTE* data, DWORD size, FILETIME& utc)
{
    std::vector<BYTE> buf;
    // The size check keeps the read of ftTime inside the buffer.
    if (Decode(TIMESTAMP_INFO, data, size, buf) && buf.size() >= sizeof(TimeStampInfo)) {
        utc = reinterpret_cast<const TimeStampInfo*>(buf.data())->ftTime;
        return true;
    }
    // Before Vista crypt32 does not know the structure: its fields as a
    // sequence (version, policy, messageImprint, serialNumber, genTime, ...),
    // the fifth decoded as a time.
    if (!Decode(X509_SEQUENCE_OF_ANY, data, size, buf) || buf.size() < sizeof(CRYPT_SEQUENCE_OF_ANY)) return false;
    // rgValue points into buf, which stays unchanged until the function returns.
    const auto* fields = reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY*>(buf.data());
    // genTime is the fifth field (index 4), so a sequence with fewer than five fields cannot hold
    // it.
    if (fields->cValue < 5 || !fields->rgValue) return false;
    const CRYPT_DER_BLOB& time = fields->rgValue[4];
    // Fewer than two bytes cannot hold both a tag and a length.
    if (!time.pbData || time.cbData < 2 || time.pbData[0] != 0x18) return false;  // a GeneralizedTime
    FILETIME decoded{};
    DWORD n = sizeof(decoded);
    // X509_CHOICE_OF_TIME decodes straight into a FILETIME, so n starts at that structure's size.
    if (!Api().decode(kEncoding, X509_CHOICE_OF_TIME, time.pbData, time.cbData, 0, &decoded, &n)) return false;
    utc = decoded;
    return true;
}

// The time of the signer's counter-signature: an Authenticode one (its
// signing-time attribute) or an RFC 3161 time stamp (its TSTInfo).
std::wstring CounterSignatureTime(const CMSG_SIGNER_INFO& signer)
{
    // The first attribute that yields a time wins. Only the first value of each attribute is
    // looked at, and empty text means none gave a time.
    for (DWORD i = 0; i < signer.UnauthAttrs.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attr = signer.UnauthAttrs.rgAttr[i];
        if (!attr.pszObjId || attr.cValue == 0) continue;
        const CRYPT_ATTR_BLOB& value = attr.rgValue[0];
        // An Authenticode counter-signature is itself a SignerInfo. Its own authenticated
        // signingTime attribute holds the time.
        if (lstrcmpA(attr.pszObjId, szOID_RSA_counterSign) == 0) {
            std::vector<BYTE> buf;
            // A value that will not decode skips to the next attribute rather than ending the
            // search.
            if (!Decode(PKCS7_SIGNER_INFO, value.pbData, value.cbData, buf)) continue;
            const auto* counter = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
            for (DWORD j = 0; j < counter->AuthAttrs.cAttr; ++j) {
                const CRYPT_ATTRIBUTE& a = counter->AuthAttrs.rgAttr[j];
                if (!a.pszObjId || a.cValue == 0 || lstrcmpA(a.pszObjId, szOID_RSA_signingTime) != 0) continue;
                FILETIME utc{};
                DWORD n = sizeof(utc);
                // signingTime decodes directly into a FILETIME.
                if (Api().decode(kEncoding, szOID_RSA_signingTime, a.rgValue[0].pbData, a.rgValue[0].cbData, 0, &utc,
                                 &n))
                    return LocalTimeText(utc);
            }
        } else if (lstrcmpA(attr.pszObjId, kRfc3161CounterSign) == 0) {
            // An RFC 3161 value is a whole signed message. It is opened for decoding with no
            // message type given and fed in one final update; its content is the TSTInfo.
            HCRYPTMSG msg = Api().msgOpen(kEncoding, 0, 0, 0, nullptr, nullptr);
            if (!msg) continue;
            std::vector<BYTE> content;
            FILETIME utc{};
            // The && chain stops at the first step that fails, so `content` is read only after a
            // successful update.
            const bool ok = Api().msgUpdate(msg, value.pbData, value.cbData, TRUE) &&
                            MsgParam(msg, CMSG_CONTENT_PARAM, content) &&
                            TimeStampTime(content.data(), content.size(), utc);
            // Closed whether or not the time was read, because the message is not held by a
            // QueryResult.
            Api().msgClose(msg);
            if (ok) return LocalTimeText(utc);
        }
    }
    return {};
}

// Signer, issuer and counter-signature time of a signed message.
void ReadSigner(HCERTSTORE store, HCRYPTMSG msg, FileTrust& out)
{
    std::vector<BYTE> buf;
    // Reads the first signer (index 0); when that fails, `out` is left as it was.
    if (!MsgParam(msg, CMSG_SIGNER_INFO_PARAM, buf)) return;
    const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
    // CERT_FIND_SUBJECT_CERT matches on the Issuer and SerialNumber of this CERT_INFO, which are
    // taken from the signer.
    CERT_INFO wanted{};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    CertHolder cert;
    cert.cert = Api().findCert(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
    if (cert.cert) {
        auto nameOf = [&](DWORD flags) {
            // The buffer starts zeroed, so a call that writes nothing yields an empty name.
            wchar_t text[512] = {};
            Api().name(cert.cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text, 512);
            return std::wstring(text);
        };
        out.signer = nameOf(0);
        out.issuer = nameOf(CERT_NAME_ISSUER_FLAG);
    }
    // The time is read even when the signer's certificate is not in the store.
    out.signingTime = CounterSignatureTime(*signer);
}

// The signer of the signature embedded in an open PE file: its certificate
// table (imagehlp) handed to CryptQueryObject as a blob.
void ReadEmbeddedSigner(HANDLE file, FileTrust& out)
{
    const TrustApi& api = Api();
    // Needs the crypt32 functions and both imagehlp exports; without any of them `out` keeps the
    // verdict alone.
    if (!api.HasDetails() || !api.enumCerts || !api.certData) return;
    DWORD count = 0;
    // A count of zero means there is no certificate table entry to read.
    if (!api.enumCerts(file, CERT_SECTION_TYPE_ANY, &count, nullptr, 0) || count == 0) return;
    DWORD length = 0;
    // Asks only for the size of entry 0. The call's result is ignored, and the length is checked
    // on the next line instead.
    api.certData(file, 0, nullptr, &length);
    // The entry must at least hold the WIN_CERTIFICATE header and is capped at 64 << 20 bytes,
    // which is 64 MiB.
    if (length < offsetof(WIN_CERTIFICATE, bCertificate) || length > (64u << 20)) return;
    std::vector<BYTE> buf(length, 0);
    auto* cert = reinterpret_cast<WIN_CERTIFICATE*>(buf.data());
    // Only PKCS#7 signed data is read; other certificate types leave the signer empty.
    if (!api.certData(file, 0, cert, &length) || cert->wCertificateType != WIN_CERT_TYPE_PKCS_SIGNED_DATA) return;
    const DWORD header = offsetof(WIN_CERTIFICATE, bCertificate);
    // dwLength counts the header plus the data and must fit in what was read. For example,
    // dwLength 4096 with an 8-byte header gives a 4088-byte blob.
    if (cert->dwLength < header || cert->dwLength > length) return;
    CRYPT_DATA_BLOB blob{cert->dwLength - header, cert->bCertificate};
    QueryResult q;
    DWORD encoding = 0, content = 0, format = 0;
    // Binary PKCS#7 only. The store and message land in q and are released when the function
    // returns.
    if (!api.query(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED, CERT_QUERY_FORMAT_FLAG_BINARY,
                   0, &encoding, &content, &format, &q.store, &q.msg, nullptr))
        return;
    ReadSigner(q.store, q.msg, out);
}

// Reads the signer of the catalog file itself, queried from disk with every content and format
// flag allowed.
void ReadCatalogSigner(const std::wstring& catalog, FileTrust& out)
{
    const TrustApi& api = Api();
    if (!api.HasDetails()) return;
    QueryResult q;
    DWORD encoding = 0, content = 0, format = 0;
    if (!api.query(CERT_QUERY_OBJECT_FILE, catalog.c_str(), CERT_QUERY_CONTENT_FLAG_ALL, CERT_QUERY_FORMAT_FLAG_ALL, 0,
                   &encoding, &content, &format, &q.store, &q.msg, nullptr))
        return;
    // Both are checked because the broad flags let CryptQueryObject succeed without returning a
    // store or a message.
    if (q.store && q.msg) ReadSigner(q.store, q.msg, out);
}

// Callers fill dwUnionChoice and its union member; this function sets the rest. It allows no UI
// and no revocation checks, limits URL retrieval to the cache, and returns the result of the
// verify call.
LONG Verify(WINTRUST_DATA& data, const TrustCalls& calls)
{
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    const LONG result = calls.verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &kGenericVerifyV2, &data);
    // The close call with the same data releases the state that the verify step left in it, so
    // that state is not leaked.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    calls.verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &kGenericVerifyV2, &data);
    return result;
}

// Only the SHA-1 catalog functions are required here; acquire2 and calc2 are optional and checked
// per round in CheckCatalogs.
bool HasCatalogs(const TrustCalls& c)
{
    return c.verify && c.acquire && c.calc && c.enumCatalog && c.catalogInfo && c.releaseCatalog && c.release;
}

// The bytes of a digest in hex; false unless it has `bytes` of them.
bool HexBytes(const std::wstring& hex, DWORD bytes, BYTE* out)
{
    // For example, a SHA-1 needs 20 bytes, so exactly 40 hex digits. An empty digest fails, which
    // makes the catalog code hash the handle instead.
    if (hex.size() != bytes * 2) return false;
    for (DWORD i = 0; i < bytes; ++i) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const wchar_t c = hex[i * 2 + k];
            const int d = c >= L'0' && c <= L'9' ? c - L'0'
                          : c >= L'a' && c <= L'f' ? c - L'a' + 10
                          : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                                   : -1;
            if (d < 0) return false;
            // Builds each byte from two digits; for example "a7" gives 10 * 16 + 7 = 167.
            v = v * 16 + d;
        }
        out[i] = BYTE(v);
    }
    return true;
}

// The verdict of the first catalog of the system that lists the file's hash
// and checks, else of the first that lists it; false when none does.
// `flat`: the digests of a file that no subject interface package hashes
// (it cannot carry a signature), which the catalogs list as they are.
bool CheckCatalogs(HANDLE file, const std::wstring& path, FileTrust& out, const TrustCalls& calls,
                   const FileDigests* flat)
{
    // When any required export is missing, the catalogs count as not listing the file.
    if (!HasCatalogs(calls)) return false;
    bool found = false, checked = false;
    // SHA-256 catalogs first where the system has them (Windows 8), then
    // SHA-1, also when the SHA-256 member does not check.
    for (int round = 0; round < 2 && !checked; ++round) {
        // Round 0 is SHA-256 and needs acquire2 and calc2; without them only the SHA-1 round runs.
        const bool sha256 = round == 0;
        if (sha256 && !(calls.acquire2 && calls.calc2)) continue;
        HCATADMIN admin = nullptr;
        // Both rounds search the system's catalogs under DRIVER_ACTION_VERIFY.
        const BOOL acquired = sha256 ? calls.acquire2(&admin, &kDriverActionVerify, L"SHA256", nullptr, 0)
                                     : calls.acquire(&admin, &kDriverActionVerify, 0);
        // A context that cannot be acquired skips only this round.
        if (!acquired || !admin) continue;
        // 64 bytes holds either a SHA-256 (32 bytes) or a SHA-1 (20 bytes) digest.
        BYTE hash[64];
        DWORD hashSize = sizeof(hash);
        BOOL hashed = FALSE;
        // Flat digests are used as they are. Otherwise the hash is computed from the handle,
        // rewound first because earlier reads may have moved its position.
        if (flat && HexBytes(sha256 ? flat->sha256 : flat->sha1, sha256 ? 32 : 20, hash)) {
            hashSize = sha256 ? 32 : 20;
            hashed = TRUE;
        } else {
            SetFilePointer(file, 0, nullptr, FILE_BEGIN);
            hashed = sha256 ? calls.calc2(admin, file, &hashSize, hash, 0) : calls.calc(file, &hashSize, hash, 0);
        }
        // The size check keeps the hash size returned inside the buffer before it is used as a
        // length.
        if (hashed && hashSize <= sizeof(hash)) {
            // With no previous catalog given, only the first catalog that lists the hash is tried
            // in each round.
            HCATINFO info = calls.enumCatalog(admin, hash, hashSize, 0, nullptr);
            if (info) {
                CATALOG_INFO ci{};
                ci.cbStruct = sizeof(ci);
                if (calls.catalogInfo(info, &ci, 0)) {
                    std::wstring tag;
                    // The member tag is the hash in upper-case hex; for example, bytes 0x0A 0xFF
                    // give "0AFF".
                    for (DWORD i = 0; i < hashSize; ++i) tag += Format(L"%02X", hash[i]);
                    CatalogMemberInfo member{};
                    member.cbStruct = sizeof(member);
                    member.pcwszCatalogFilePath = ci.wszCatalogFile;
                    member.pcwszMemberTag = tag.c_str();
                    member.pcwszMemberFilePath = path.c_str();
                    member.hMemberFile = file;
                    member.pbCalculatedFileHash = hash;
                    member.cbCalculatedFileHash = hashSize;
                    member.hCatAdmin = admin;
                    WINTRUST_DATA data{};
                    data.dwUnionChoice = WTD_CHOICE_CATALOG;
                    // The member structure is handed to WinVerifyTrust in the place of a
                    // WINTRUST_CATALOG_INFO.
                    data.pCatalog = reinterpret_cast<WINTRUST_CATALOG_INFO*>(&member);
                    // Rewound so the verify step reads the member file from its start.
                    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
                    // With TrustSource::Catalog, success becomes CatalogSigned, and the
                    // no-signature family of results becomes NotTrusted.
                    const FileTrust verdict = TrustVerdict(Verify(data, calls), TrustSource::Catalog);
                    checked = verdict.status == TrustStatus::CatalogSigned;
                    // The first listing is recorded, and a later one overwrites it only if it
                    // verifies. For example, a SHA-256 catalog that fails followed by a SHA-1
                    // catalog that checks reports the SHA-1 verdict and that catalog.
                    if (!found || checked) {
                        out.status = verdict.status;
                        out.result = verdict.result;
                        out.error = verdict.error;
                        out.catalog = ci.wszCatalogFile;
                    }
                    found = true;
                }
                // Each catalog context is released before its admin context, on the next line.
                calls.releaseCatalog(admin, info, 0);
            }
        }
        calls.release(admin, 0);
    }
    // The signer is read from the catalog whose verdict was kept in `out`.
    if (found) ReadCatalogSigner(out.catalog, out);
    return found;
}

// Any Win32-facility HRESULT, and CRYPT_E_FILE_ERROR, count as the file being unreadable.
bool IsFileError(LONG result)
{
    return HRESULT_FACILITY(result) == FACILITY_WIN32 || result == LONG(CRYPT_E_FILE_ERROR);
}

}  // namespace

// Resolved once per process. Each pointer is null when wintrust.dll lacks that export.
const TrustCalls& SystemTrustCalls()
{
    static const TrustCalls calls = [] {
        TrustCalls c;
        HMODULE wintrust = LoadSystemLibrary(L"wintrust.dll");
        c.verify = ProcAddress<decltype(c.verify)>(wintrust, "WinVerifyTrust");
        c.acquire = ProcAddress<decltype(c.acquire)>(wintrust, "CryptCATAdminAcquireContext");
        c.acquire2 = ProcAddress<decltype(c.acquire2)>(wintrust, "CryptCATAdminAcquireContext2");
        c.calc = ProcAddress<decltype(c.calc)>(wintrust, "CryptCATAdminCalcHashFromFileHandle");
        c.calc2 = ProcAddress<decltype(c.calc2)>(wintrust, "CryptCATAdminCalcHashFromFileHandle2");
        c.enumCatalog = ProcAddress<decltype(c.enumCatalog)>(wintrust, "CryptCATAdminEnumCatalogFromHash");
        c.catalogInfo = ProcAddress<decltype(c.catalogInfo)>(wintrust, "CryptCATCatalogInfoFromContext");
        c.releaseCatalog = ProcAddress<decltype(c.releaseCatalog)>(wintrust, "CryptCATAdminReleaseCatalogContext");
        c.release = ProcAddress<decltype(c.release)>(wintrust, "CryptCATAdminReleaseContext");
        return c;
    }();
    return calls;
}

// Only WinVerifyTrust is required; the catalog functions are checked where they are used.
bool TrustApiAvailable() { return SystemTrustCalls().verify != nullptr; }

// Fewer than 2 bytes cannot hold a tag and a length. Data over 64 MiB is refused, which also keeps
// the DWORD casts below in range.
bool TimeStampTime(const BYTE* data, size_t size, FILETIME& utc)
{
    if (!data || size < 2 || size > (64u << 20) || !Api().decode) return false;
    // Some crypt32 versions hand the content over in its OCTET STRING.
    if (data[0] == 0x04) {
        std::vector<BYTE> buf;
        if (!Decode(X509_OCTET_STRING, data, DWORD(size), buf) || buf.size() < sizeof(CRYPT_DATA_BLOB)) return false;
        const auto* inner = reinterpret_cast<const CRYPT_DATA_BLOB*>(buf.data());
        // The unwrapped content must itself start with 0x30, the DER SEQUENCE tag, because a
        // TSTInfo is a sequence.
        return inner->pbData && inner->cbData >= 2 && inner->pbData[0] == 0x30 &&
               TstInfoTime(inner->pbData, inner->cbData, utc);
    }
    return data[0] == 0x30 && TstInfoTime(data, DWORD(size), utc);
}

// `result` is always kept, while `error` is set only for file errors. For example,
// HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), which is 0x80070020, gives Unreadable with error
// 32.
FileTrust TrustVerdict(LONG result, TrustSource source)
{
    FileTrust out;
    out.result = result;
    switch (result) {
    case ERROR_SUCCESS:
        out.status = source == TrustSource::Catalog ? TrustStatus::CatalogSigned : TrustStatus::Trusted;
        return out;
    // Every chain failure is reported as UntrustedRoot.
    case LONG(CERT_E_UNTRUSTEDROOT):
    case LONG(CERT_E_CHAINING):
    case LONG(CERT_E_UNTRUSTEDTESTROOT): out.status = TrustStatus::UntrustedRoot; return out;
    case LONG(TRUST_E_BAD_DIGEST): out.status = TrustStatus::BadDigest; return out;
    case LONG(TRUST_E_NOSIGNATURE):
    case LONG(TRUST_E_SUBJECT_FORM_UNKNOWN):
    case LONG(TRUST_E_PROVIDER_UNKNOWN):
        // A catalog that lists the file has signed it: its refusal is one.
        out.status = source == TrustSource::Catalog ? TrustStatus::NotTrusted : TrustStatus::Unsigned;
        return out;
    default: break;
    }
    if (IsFileError(result)) {
        out.status = TrustStatus::Unreadable;
        // A Win32-facility result keeps only its code; CRYPT_E_FILE_ERROR keeps its whole value.
        out.error = HRESULT_FACILITY(result) == FACILITY_WIN32 ? DWORD(HRESULT_CODE(result)) : DWORD(result);
        return out;
    }
    // Every other result is NotTrusted, and TrustStatusText shows its raw value.
    out.status = TrustStatus::NotTrusted;
    return out;
}

// NotTrusted shows the result as 8 hex digits. Unreadable, and any status the switch does not
// return for, falls through to the error text in decimal, for example "unreadable: error 32".
std::wstring TrustStatusText(const FileTrust& trust)
{
    switch (trust.status) {
    case TrustStatus::Trusted: return L"signed, trusted";
    case TrustStatus::UntrustedRoot: return L"signed, untrusted root";
    case TrustStatus::BadDigest: return L"signed, bad digest";
    case TrustStatus::CatalogSigned: return L"catalog-signed";
    case TrustStatus::Unsigned: return L"unsigned";
    case TrustStatus::NotTrusted: return Format(L"signed, not trusted (0x%08lX)", static_cast<unsigned long>(trust.result));
    case TrustStatus::Unreadable: break;
    }
    return Format(L"unreadable: error %lu", static_cast<unsigned long>(trust.error));
}

// A magic counts only when `head` holds at least its full length and starts with it; names are
// matched by their ending alone.
bool CanHoldSignature(const std::wstring& path, const std::string& head)
{
    // PE images, cabinets, installer packages (compound files).
    static const char* const kMagics[] = {"MZ", "MSCF", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"};
    for (const char* magic : kMagics)
        if (head.size() >= strlen(magic) && head.compare(0, strlen(magic), magic) == 0) return true;
    // Scripts carry their signature as text; catalogs and app packages by name.
    static const wchar_t* const kNamed[] = {L".ps1", L".psm1", L".psd1", L".ps1xml", L".psc1", L".cdxml", L".vbs",
                                            L".js",  L".wsf",  L".cat",  L".appx",   L".msix", L".appxbundle",
                                            L".msixbundle"};
    for (const wchar_t* ext : kNamed)
        if (EndsWithText(path, ext)) return true;
    return false;
}

// When WinVerifyTrust is missing, only `error` is set and the status stays at its default.
FileTrust CheckFileTrust(const std::wstring& path, bool redirectionOff, const std::string* head)
{
    FileTrust out;
    if (!TrustApiAvailable()) {
        out.error = ERROR_PROC_NOT_FOUND;
        return out;
    }
    UniqueFile file;
    {
        // Only the open runs without redirection: the checks below load
        // libraries, which must come from this process's own system folder.
        std::unique_ptr<Wow64RedirectionOff> off;
        // The redirection object is destroyed at the end of this inner block, so redirection is
        // back on before any check runs.
        if (redirectionOff) off = std::make_unique<Wow64RedirectionOff>();
        // Every share mode is allowed so a file in use by others can still be opened.
        // SECURITY_IDENTIFICATION stops a named pipe's server from going beyond identifying this
        // process.
        file.reset(CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (!file) out.error = GetLastError();
    }
    if (!file) return out;
    FileDigests digests;
    // Only the head is filled, so the catalog code finds no flat hex digests and hashes the handle
    // itself. Without a head, the CanHoldSignature test is skipped.
    if (head) digests.head = *head;
    return CheckFileTrust(file.get(), path, head ? &digests : nullptr);
}

FileTrust CheckFileTrust(HANDLE file, const std::wstring& path, const FileDigests* digests, const TrustCalls& calls)
{
    FileTrust out;
    // A file that cannot hold a signature keeps Unsigned and TRUST_E_SUBJECT_FORM_UNKNOWN unless a
    // catalog lists it.
    if (digests && !CanHoldSignature(path, digests->head)) {
        // Nothing embedded to check; a catalog may still list it.
        out.status = TrustStatus::Unsigned;
        out.result = LONG(TRUST_E_SUBJECT_FORM_UNKNOWN);
        // The return value is not needed here: CheckCatalogs changes `out` only when a catalog
        // lists the file.
        CheckCatalogs(file, path, out, calls, digests);
        return out;
    }
    // Checked only here, because the catalog-only path above checks its own exports through
    // HasCatalogs.
    if (!calls.verify) {
        out.error = ERROR_PROC_NOT_FOUND;
        return out;
    }
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof(info);
    info.pcwszFilePath = path.c_str();
    info.hFile = file;
    WINTRUST_DATA data{};
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    // Rewound because earlier reads of this handle may have moved its position.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    out = TrustVerdict(Verify(data, calls), TrustSource::Embedded);
    switch (out.status) {
    // With no embedded signature, the catalogs are tried with a hash taken from the handle. An
    // unreadable file stops here, and every other verdict goes on to read the embedded signer's
    // details.
    case TrustStatus::Unsigned: CheckCatalogs(file, path, out, calls, nullptr); return out;
    case TrustStatus::Unreadable: return out;
    default: break;
    }
    ReadEmbeddedSigner(file, out);
    return out;
}

}  // namespace pelmo
