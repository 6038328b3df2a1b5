/*
 * Reports whether a file is signed and trusted, and when it can, the signer, issuer and
 * counter-signature time. The wintrust, crypt32 and imagehlp entry points are looked up once, at
 * first use, into a shared TrustApi, and each path tests the pointers it needs before calling
 * them. CheckFileTrust opens the file, runs WinVerifyTrust on it with no UI and no revocation
 * check, and maps the result to a TrustStatus. A file with no embedded signature is then looked up
 * in the system's catalogs, SHA-256 before SHA-1. A file that carries a signature has its signer
 * read from its certificate table through a crypt32 message and store that QueryResult releases.
 */
#include "platform/FileTrust.h"

#include <wincrypt.h>
#include <wintrust.h>
#include <mscat.h>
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
// The generic action drives WinVerifyTrust in Verify; the driver action is the subsystem that
// CheckCatalogs acquires its catalog admin contexts with.
GUID kDriverActionVerify = {0xf750e6c3, 0x38ee, 0x11d1, {0x85, 0xe5, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

// Both encodings are given, since the same calls decode certificates and PKCS #7 messages.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Compared with each unauthenticated attribute's identifier in CounterSignatureTime to choose the
// RFC 3161 branch.
const char kRfc3161CounterSign[] = "1.3.6.1.4.1.311.3.3.1";

// Entry points bound at run time rather than linked. The code tests the pointers it needs, alone
// or through HasCatalogs and HasDetails, before it calls any of them.
struct TrustApi {
    using VerifyFn = LONG(WINAPI*)(HWND, GUID*, LPVOID);
    using AcquireFn = BOOL(WINAPI*)(HCATADMIN*, const GUID*, DWORD);
    using Acquire2Fn = BOOL(WINAPI*)(HCATADMIN*, const GUID*, PCWSTR, const void*, DWORD);
    using CalcFn = BOOL(WINAPI*)(HANDLE, DWORD*, BYTE*, DWORD);
    using Calc2Fn = BOOL(WINAPI*)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD);
    using EnumFn = HCATINFO(WINAPI*)(HCATADMIN, BYTE*, DWORD, DWORD, HCATINFO*);
    using InfoFn = BOOL(WINAPI*)(HCATINFO, CATALOG_INFO*, DWORD);
    using ReleaseCatalogFn = BOOL(WINAPI*)(HCATADMIN, HCATINFO, DWORD);
    using ReleaseFn = BOOL(WINAPI*)(HCATADMIN, DWORD);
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

    VerifyFn verify = nullptr;
    AcquireFn acquire = nullptr;
    Acquire2Fn acquire2 = nullptr;  // Windows 8: SHA-256 catalogs
    CalcFn calc = nullptr;
    Calc2Fn calc2 = nullptr;
    EnumFn enumCatalog = nullptr;
    InfoFn catalogInfo = nullptr;
    ReleaseCatalogFn releaseCatalog = nullptr;
    ReleaseFn release = nullptr;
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

    TrustApi()
    {
        HMODULE wintrust = LoadSystemLibrary(L"wintrust.dll");
        HMODULE crypt32 = LoadSystemLibrary(L"crypt32.dll");
        HMODULE imagehlp = LoadSystemLibrary(L"imagehlp.dll");
        verify = ProcAddress<VerifyFn>(wintrust, "WinVerifyTrust");
        acquire = ProcAddress<AcquireFn>(wintrust, "CryptCATAdminAcquireContext");
        acquire2 = ProcAddress<Acquire2Fn>(wintrust, "CryptCATAdminAcquireContext2");
        calc = ProcAddress<CalcFn>(wintrust, "CryptCATAdminCalcHashFromFileHandle");
        calc2 = ProcAddress<Calc2Fn>(wintrust, "CryptCATAdminCalcHashFromFileHandle2");
        enumCatalog = ProcAddress<EnumFn>(wintrust, "CryptCATAdminEnumCatalogFromHash");
        catalogInfo = ProcAddress<InfoFn>(wintrust, "CryptCATCatalogInfoFromContext");
        releaseCatalog = ProcAddress<ReleaseCatalogFn>(wintrust, "CryptCATAdminReleaseCatalogContext");
        release = ProcAddress<ReleaseFn>(wintrust, "CryptCATAdminReleaseContext");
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
    // acquire2 and calc2 are left out because CheckCatalogs tests them on their own, so SHA-1
    // catalogs still work without them.
    bool HasCatalogs() const { return acquire && calc && enumCatalog && catalogInfo && releaseCatalog && release; }
    // Covers everything ReadSigner and its helpers call. ReadEmbeddedSigner also needs the two
    // imagehlp pointers and tests those itself.
    bool HasDetails() const
    {
        return query && msgParam && msgClose && msgOpen && msgUpdate && storeClose && findCert && name && freeCert &&
               decode;
    }
};

// One TrustApi for the process, resolved on the first call; C++ makes that first construction
// thread-safe.
const TrustApi& Api()
{
    static const TrustApi api;
    return api;
}

// A crypt32 message, store and certificate, each released once.
struct QueryResult {
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    // Both handles stay null when the query fails, and a null one is skipped; the message is
    // closed before the store.
    ~QueryResult()
    {
        if (msg) Api().msgClose(msg);
        if (store) Api().storeClose(store, 0);
    }
};
// Owns a certificate found in a store, and frees it when ReadSigner returns, after the names have
// been read.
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
    DWORD n = 0;
    if (!Api().decode(kEncoding, type, data, size, 0, nullptr, &n) || n == 0) return false;
    out.assign(n, 0);
    return Api().decode(kEncoding, type, data, size, 0, out.data(), &n) != FALSE;
}

bool MsgParam(HCRYPTMSG msg, DWORD type, std::vector<BYTE>& out)
{
    DWORD n = 0;
    // Same size-then-fill pattern as Decode, used for signer info and for message content.
    if (!Api().msgParam(msg, type, 0, nullptr, &n) || n == 0) return false;
    out.assign(n, 0);
    return Api().msgParam(msg, type, 0, out.data(), &n) != FALSE;
}

std::wstring LocalTimeText(const FILETIME& utc)
{
    // Turns a UTC time into the local-time text that the FileTrust time field holds.
    return LocalTimestampText(utc);
}

// One DER element at data[pos]: its tag and the span of its contents.
bool DerElement(const BYTE* data, size_t size, size_t& pos, BYTE& tag, size_t& start, size_t& length)
{
    if (pos + 2 > size) return false;
    tag = data[pos];
    size_t len = data[pos + 1];
    size_t p = pos + 2;
    if (len & 0x80) {
        const size_t bytes = len & 0x7f;
        if (bytes == 0 || bytes > 4 || p + bytes > size) return false;
        len = 0;
        for (size_t i = 0; i < bytes; ++i) len = (len << 8) | data[p++];
    }
    if (p + len > size) return false;
    start = p;
    length = len;
    pos = p + len;
    return true;
}

// genTime of an RFC 3161 TSTInfo: SEQUENCE { version, policy,
// messageImprint, serialNumber, genTime GeneralizedTime, ... }.
bool TstInfoTime(const BYTE* data, size_t size, FILETIME& utc)
{
    size_t pos = 0, start = 0, length = 0;
    BYTE tag = 0;
    if (!DerElement(data, size, pos, tag, start, length)) return false;
    if (tag == 0x04) {
        // The content as its OCTET STRING (some crypt32 versions leave it
        // wrapped): the TSTInfo is inside.
        pos = start;
        // The end is narrowed to the wrapper's, so the inner element must fit inside the OCTET
        // STRING.
        size = start + length;
        if (!DerElement(data, size, pos, tag, start, length)) return false;
    }
    // 0x30 is SEQUENCE; anything else is not a TSTInfo.
    if (tag != 0x30) return false;
    pos = start;
    const size_t end = start + length;
    // Steps over the first five fields. After the loop, tag, start and length describe the fifth,
    // genTime; a missing field ends the parse.
    for (int field = 0; field < 5; ++field)
        if (!DerElement(data, end, pos, tag, start, length)) return false;
    // 0x18 is GeneralizedTime. Its first 14 characters are read as the year (four digits), then
    // month, day, hour, minute and second (two each); fractions and zone after them are ignored.
    if (tag != 0x18 || length < 14) return false;
    auto num = [&](size_t at, size_t digits) {
        int v = 0;
        for (size_t i = 0; i < digits; ++i) {
            const BYTE c = data[start + at + i];
            // -1 marks a non-digit so that the check below rejects the whole time.
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    // Milliseconds stay zero. SystemTimeToFileTime rejects out-of-range parts such as month 13, so
    // those fail here as well.
    SYSTEMTIME t{};
    const int parts[6] = {num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2)};
    for (int p : parts)
        if (p < 0) return false;
    t.wYear = WORD(parts[0]);
    t.wMonth = WORD(parts[1]);
    t.wDay = WORD(parts[2]);
    t.wHour = WORD(parts[3]);
    t.wMinute = WORD(parts[4]);
    t.wSecond = WORD(parts[5]);
    return SystemTimeToFileTime(&t, &utc) != FALSE;
}

// The time of the signer's counter-signature: an Authenticode one (its
// signing-time attribute) or an RFC 3161 time stamp (its TSTInfo).
std::wstring CounterSignatureTime(const CMSG_SIGNER_INFO& signer)
{
    // Only the first value of each attribute is read, and the first attribute that yields a time
    // wins.
    for (DWORD i = 0; i < signer.UnauthAttrs.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attr = signer.UnauthAttrs.rgAttr[i];
        if (!attr.pszObjId || attr.cValue == 0) continue;
        const CRYPT_ATTR_BLOB& value = attr.rgValue[0];
        if (lstrcmpA(attr.pszObjId, szOID_RSA_counterSign) == 0) {
            std::vector<BYTE> buf;
            // Authenticode form: the value is a signer info whose own authenticated signing-time
            // attribute holds the time. One that cannot be decoded is passed over.
            if (!Decode(PKCS7_SIGNER_INFO, value.pbData, value.cbData, buf)) continue;
            const auto* counter = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
            for (DWORD j = 0; j < counter->AuthAttrs.cAttr; ++j) {
                const CRYPT_ATTRIBUTE& a = counter->AuthAttrs.rgAttr[j];
                if (!a.pszObjId || a.cValue == 0 || lstrcmpA(a.pszObjId, szOID_RSA_signingTime) != 0) continue;
                FILETIME utc{};
                // The signing time decodes directly into a FILETIME, so the whole struct is the
                // output buffer.
                DWORD n = sizeof(utc);
                if (Api().decode(kEncoding, szOID_RSA_signingTime, a.rgValue[0].pbData, a.rgValue[0].cbData, 0, &utc,
                                 &n))
                    return LocalTimeText(utc);
            }
        } else if (lstrcmpA(attr.pszObjId, kRfc3161CounterSign) == 0) {
            // RFC 3161 form: the value is a complete signed message. It is opened with no type so
            // crypt32 takes the type from the data, and its content is the TSTInfo.
            HCRYPTMSG msg = Api().msgOpen(kEncoding, 0, 0, 0, nullptr, nullptr);
            if (!msg) continue;
            std::vector<BYTE> content;
            FILETIME utc{};
            const bool ok = Api().msgUpdate(msg, value.pbData, value.cbData, TRUE) &&
                            MsgParam(msg, CMSG_CONTENT_PARAM, content) &&
                            TstInfoTime(content.data(), content.size(), utc);
            // Closed before ok is tested, so the handle is released on both outcomes.
            Api().msgClose(msg);
            if (ok) return LocalTimeText(utc);
        }
    }
    // Empty when no counter-signature yields a time.
    return {};
}

// Signer, issuer and counter-signature time of a signed message.
void ReadSigner(HCERTSTORE store, HCRYPTMSG msg, FileTrust& out)
{
    std::vector<BYTE> buf;
    // Only signer index 0 is read.
    if (!MsgParam(msg, CMSG_SIGNER_INFO_PARAM, buf)) return;
    const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
    CERT_INFO wanted{};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    CertHolder cert;
    // The signer's certificate is found in the message's own store by issuer and serial number. If
    // none matches, signer and issuer keep their earlier values, but the time is still read.
    cert.cert = Api().findCert(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
    if (cert.cert) {
        auto nameOf = [&](DWORD flags) {
            wchar_t text[512] = {};
            // Because the buffer starts zeroed, a failed call leaves empty text; longer names are
            // cut to fit 512 characters including the terminator.
            Api().name(cert.cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text, 512);
            return std::wstring(text);
        };
        out.signer = nameOf(0);
        out.issuer = nameOf(CERT_NAME_ISSUER_FLAG);
    }
    out.signingTime = CounterSignatureTime(*signer);
}

// The signer of the signature embedded in an open PE file: its certificate
// table (imagehlp) handed to CryptQueryObject as a blob.
void ReadEmbeddedSigner(HANDLE file, FileTrust& out)
{
    const TrustApi& api = Api();
    if (!api.HasDetails() || !api.enumCerts || !api.certData) return;
    DWORD count = 0;
    // Only certificate 0 is read, and only when the table lists at least one.
    if (!api.enumCerts(file, CERT_SECTION_TYPE_ANY, &count, nullptr, 0) || count == 0) return;
    DWORD length = 0;
    // Only the size is wanted here. length starts at 0, so if this call fails, the check below
    // returns.
    api.certData(file, 0, nullptr, &length);
    // The entry must hold at least the WIN_CERTIFICATE header and at most 64 MiB.
    if (length < offsetof(WIN_CERTIFICATE, bCertificate) || length > (64u << 20)) return;
    std::vector<BYTE> buf(length, 0);
    auto* cert = reinterpret_cast<WIN_CERTIFICATE*>(buf.data());
    if (!api.certData(file, 0, cert, &length) || cert->wCertificateType != WIN_CERT_TYPE_PKCS_SIGNED_DATA) return;
    const DWORD header = offsetof(WIN_CERTIFICATE, bCertificate);
    // dwLength comes from the file; bounding it by the buffer keeps the blob after the header
    // inside buf. Example: dwLength 1032 with the 8-byte header gives a 1024-byte blob.
    if (cert->dwLength < header || cert->dwLength > length) return;
    CRYPT_DATA_BLOB blob{cert->dwLength - header, cert->bCertificate};
    QueryResult q;
    DWORD encoding = 0, content = 0, format = 0;
    // Only a binary PKCS #7 signed message is accepted; whatever the call sets in q is released
    // when q leaves scope.
    if (!api.query(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED, CERT_QUERY_FORMAT_FLAG_BINARY,
                   0, &encoding, &content, &format, &q.store, &q.msg, nullptr))
        return;
    ReadSigner(q.store, q.msg, out);
}

// A catalog is a signed file of its own. Any content type and format is accepted, but both a store
// and a message are needed to read its signer.
void ReadCatalogSigner(const std::wstring& catalog, FileTrust& out)
{
    const TrustApi& api = Api();
    if (!api.HasDetails()) return;
    QueryResult q;
    DWORD encoding = 0, content = 0, format = 0;
    if (!api.query(CERT_QUERY_OBJECT_FILE, catalog.c_str(), CERT_QUERY_CONTENT_FLAG_ALL, CERT_QUERY_FORMAT_FLAG_ALL, 0,
                   &encoding, &content, &format, &q.store, &q.msg, nullptr))
        return;
    if (q.store && q.msg) ReadSigner(q.store, q.msg, out);
}

// No UI, no revocation check, and URL retrieval from cache only, so verifying does not reach the
// network. The first call keeps state in data; the second, with the close action, releases it, and
// its result is ignored.
LONG Verify(WINTRUST_DATA& data)
{
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust there is no interactive user.
    const LONG result = Api().verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &kGenericVerifyV2, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    Api().verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &kGenericVerifyV2, &data);
    return result;
}

// A catalog of the system that lists the file's hash, checked; false when
// none does.
bool CheckCatalogs(HANDLE file, const std::wstring& path, FileTrust& out)
{
    const TrustApi& api = Api();
    if (!api.HasCatalogs()) return false;
    // SHA-256 catalogs first where the system has them (Windows 8), then SHA-1.
    for (int round = 0; round < 2; ++round) {
        const bool sha256 = round == 0;
        // Without the SHA-256 entry points this round is skipped and only SHA-1 is tried.
        if (sha256 && !(api.acquire2 && api.calc2)) continue;
        HCATADMIN admin = nullptr;
        const BOOL acquired = sha256 ? api.acquire2(&admin, &kDriverActionVerify, L"SHA256", nullptr, 0)
                                     : api.acquire(&admin, &kDriverActionVerify, 0);
        if (!acquired || !admin) continue;
        // 64 bytes holds a SHA-1 (20 bytes) or SHA-256 (32 bytes) hash. hashSize goes in as the
        // capacity and comes back as the length.
        BYTE hash[64];
        DWORD hashSize = sizeof(hash);
        // WinVerifyTrust, and any earlier round, have already read the file, so hashing starts
        // again from offset 0.
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        const BOOL hashed = sha256 ? api.calc2(admin, file, &hashSize, hash, 0) : api.calc(file, &hashSize, hash, 0);
        bool found = false;
        if (hashed && hashSize <= sizeof(hash)) {
            // Only the first catalog that lists the hash is used.
            HCATINFO info = api.enumCatalog(admin, hash, hashSize, 0, nullptr);
            if (info) {
                CATALOG_INFO ci{};
                ci.cbStruct = sizeof(ci);
                if (api.catalogInfo(info, &ci, 0)) {
                    found = true;
                    out.catalog = ci.wszCatalogFile;
                    std::wstring tag;
                    // The member tag is the hash in upper-case hex, two characters per byte: bytes
                    // 0A FF give 0AFF.
                    for (DWORD i = 0; i < hashSize; ++i) tag += Format(L"%02X", hash[i]);
                    WINTRUST_CATALOG_INFO member{};
                    member.cbStruct = sizeof(member);
                    member.pcwszCatalogFilePath = ci.wszCatalogFile;
                    member.pcwszMemberTag = tag.c_str();
                    member.pcwszMemberFilePath = path.c_str();
                    member.hMemberFile = file;
                    member.pbCalculatedFileHash = hash;
                    member.cbCalculatedFileHash = hashSize;
                    WINTRUST_DATA data{};
                    data.dwUnionChoice = WTD_CHOICE_CATALOG;
                    data.pCatalog = &member;
                    out.result = Verify(data);
                    // Any failure of the catalog check maps to NotTrusted, and the catalog's
                    // signer is read either way.
                    out.status = out.result == ERROR_SUCCESS ? TrustStatus::CatalogSigned : TrustStatus::NotTrusted;
                    ReadCatalogSigner(out.catalog, out);
                }
                // The catalog context is released before the admin context it came from.
                api.releaseCatalog(admin, info, 0);
            }
        }
        api.release(admin, 0);
        if (found) return true;
    }
    return false;
}

// Example: a sharing violation arrives as 0x80070020, which has the Win32 facility, and
// CheckFileTrust reports it as error 32.
bool IsFileError(LONG result)
{
    return HRESULT_FACILITY(result) == FACILITY_WIN32 || result == LONG(CRYPT_E_FILE_ERROR);
}

}  // namespace

// Only WinVerifyTrust is required; catalog lookup and signer details are each skipped when their
// own entry points are missing.
bool TrustApiAvailable() { return Api().verify != nullptr; }

std::wstring TrustStatusText(const FileTrust& trust)
{
    // NotTrusted shows the raw result as eight hex digits; Unreadable, and any status outside
    // these cases, shows the platform error.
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

// head holds the file's first bytes. A magic matches only when head is at least as long as it and
// begins with it.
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

// head is optional. When it is given, a file that cannot hold a signature is reported Unsigned
// without being opened or looked up in catalogs; when it is null, every file is verified.
FileTrust CheckFileTrust(const std::wstring& path, bool redirectionOff, const std::string* head)
{
    FileTrust out;
    if (head && !CanHoldSignature(path, *head)) {
        out.status = TrustStatus::Unsigned;
        out.result = LONG(TRUST_E_SUBJECT_FORM_UNKNOWN);
        return out;
    }
    const TrustApi& api = Api();
    if (!api.verify) {
        out.error = ERROR_PROC_NOT_FOUND;
        // With no WinVerifyTrust only the error is set, and status keeps its default.
        return out;
    }
    UniqueFile file;
    {
        // Only the open runs without redirection: the checks below load
        // libraries, which must come from this process's own system folder.
        std::unique_ptr<Wow64RedirectionOff> off;
        if (redirectionOff) off = std::make_unique<Wow64RedirectionOff>();
        // The open uses the long-path form, while WinVerifyTrust gets the path as given along with
        // the handle. Sharing read, write and delete lets other processes go on using the file
        // during the check.
        file.reset(CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr));
        if (!file) out.error = GetLastError();
    }
    if (!file) return out;

    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof(info);
    info.pcwszFilePath = path.c_str();
    info.hFile = file.get();
    WINTRUST_DATA data{};
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    out.result = Verify(data);
    // Untrusted-root, chaining and test-root errors are grouped as UntrustedRoot.
    switch (out.result) {
    case ERROR_SUCCESS: out.status = TrustStatus::Trusted; break;
    case LONG(CERT_E_UNTRUSTEDROOT):
    case LONG(CERT_E_CHAINING):
    case LONG(CERT_E_UNTRUSTEDTESTROOT): out.status = TrustStatus::UntrustedRoot; break;
    case LONG(TRUST_E_BAD_DIGEST): out.status = TrustStatus::BadDigest; break;
    // No embedded signature: the system catalogs are tried, which can turn the status into
    // CatalogSigned or NotTrusted. There is no certificate table to read.
    case LONG(TRUST_E_NOSIGNATURE):
    case LONG(TRUST_E_SUBJECT_FORM_UNKNOWN):
    case LONG(TRUST_E_PROVIDER_UNKNOWN):
        out.status = TrustStatus::Unsigned;
        CheckCatalogs(file.get(), path, out);
        return out;
    default:
        // A Win32-facility result carries its code in the low 16 bits; CRYPT_E_FILE_ERROR is
        // stored whole.
        if (IsFileError(out.result)) {
            out.status = TrustStatus::Unreadable;
            out.error = HRESULT_FACILITY(out.result) == FACILITY_WIN32 ? DWORD(HRESULT_CODE(out.result)) : DWORD(out.result);
            return out;
        }
        // Any other result counts as signed but not trusted.
        out.status = TrustStatus::NotTrusted;
        break;
    }
    // Reached by Trusted, UntrustedRoot, BadDigest and NotTrusted; the signer is read through the
    // same open handle.
    ReadEmbeddedSigner(file.get(), out);
    return out;
}

}  // namespace pelmo
