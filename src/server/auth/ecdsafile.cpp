#include "server/auth/ecdsafile.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

namespace server {
namespace {

// SEC 1 (RFC 5915): SEQUENCE { INTEGER 1, OCTET STRING, ... }. The decoder
// below takes a PKCS #8 wrapper as readily, whose version is followed by an
// algorithm SEQUENCE instead; only the key's own form is accepted.
bool sec1Shape(const unsigned char* p, std::size_t n) {
    if (n < 2 || p[0] != 0x30) return false;
    std::size_t at = 2;
    if (p[1] & 0x80) at += p[1] & 0x7f;
    return n >= at + 5 && p[at] == 0x02 && p[at + 1] == 0x01 && p[at + 2] == 0x01 && p[at + 3] == 0x04;
}

// The reason OpenSSL left on this thread's error queue, which is emptied.
std::string sslReason(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace

base::Result<EcKey> LoadEcdsaPrivateKey(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio || pem.size() > static_cast<std::size_t>(INT32_MAX)) return base::Error("no PEM data block found");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
        ERR_clear_error();
        return base::Error("no PEM data block found");
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> block(der, [](unsigned char* p) { OPENSSL_free(p); });

    if (!sec1Shape(block.get(), static_cast<std::size_t>(len)))
        return base::Error::wrap("error loading private ECDSA key",
                                 base::Error("the block is not a SEC 1 EC private key"));
    EVP_PKEY* raw = nullptr;
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "EC",
                                                           OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
    if (!dctx) return base::Error::wrap("error loading private ECDSA key", base::Error(sslReason("no EC decoder")));
    const unsigned char* p = block.get();
    std::size_t left = static_cast<std::size_t>(len);
    int ok = OSSL_DECODER_from_data(dctx, &p, &left);
    OSSL_DECODER_CTX_free(dctx);
    if (ok != 1 || !raw) {
        ERR_clear_error();
        EVP_PKEY_free(raw);
        return base::Error::wrap("error loading private ECDSA key",
                                 base::Error("the block is not a SEC 1 EC private key"));
    }
    EcKey key(raw, EvpPkeyFree{});
    char group[64] = {};
    std::size_t glen = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
        std::string_view(group, glen) != "prime256v1") {
        ERR_clear_error();
        return base::Error::wrap("error loading private ECDSA key", base::Error("the key is not on curve P-256"));
    }
    return key;
}

}  // namespace server
