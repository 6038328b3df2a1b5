/*
 * Computes lowercase hexadecimal SHA-256 digests through OpenSSL's EVP interface, either by
 * streaming a file in 64 KiB chunks or over a buffer already in memory. Both paths share one small
 * context wrapper that initializes in its constructor and finalizes in Hex.
 */
#include "reader/Sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace desk {

namespace {

// Starts the SHA-256 digest on construction and throws if no context can be made. Hex finalizes
// the digest, so each context yields one result.
struct MdCtx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    MdCtx()
    {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("no SHA-256 context");
    }
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
    MdCtx(const MdCtx&) = delete;
    MdCtx& operator=(const MdCtx&) = delete;
    void Add(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    // Each digest byte becomes two hex characters, high nibble first, which gives 64 characters
    // for SHA-256.
    std::string Hex()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out += kHex[md[i] >> 4];
            out += kHex[md[i] & 15];
        }
        return out;
    }
};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string Sha256OfFile(const std::string& path)
{
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) throw std::runtime_error("cannot be opened");
    MdCtx md;
    std::vector<char> buf(1 << 16);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) md.Add(buf.data(), n);
    // fread returning 0 covers both end of file and error; ferror tells them apart, so a read
    // failure throws instead of returning a digest of part of the file.
    if (std::ferror(f.get())) throw std::runtime_error("cannot be read");
    return md.Hex();
}

std::string Sha256OfBytes(const void* data, size_t size)
{
    MdCtx md;
    md.Add(data, size);
    return md.Hex();
}

}  // namespace desk
