#include "server/auth/fake_jws.h"

#include <cjose/error.h>
#include <cjose/header.h>
#include <cjose/jws.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "base/jsondepth.h"

namespace server {
namespace {

// No key file comes near this; a larger one is not read into memory.
constexpr std::size_t kMaxKeyFile = 1 << 20;

base::Error cjoseError(const cjose_err& err) {
    return base::Error(err.message ? err.message : "cjose error");
}

base::Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
    // A signing key that others can read lets them issue tokens. Its group
    // may read it (a service's group: root owns it, the service reads it).
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IXGRP | S_IRWXO)) != 0)
        return base::Error(fmt::format("{} may be read or changed by others (mode {:04o}): make it the owner's "
                                       "alone with chmod 600 {} (or 640 for a service's group)",
                                       path, st.st_mode & 07777, path));
    std::string data;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.append(buf, static_cast<std::size_t>(in.gcount()));
        if (data.size() > kMaxKeyFile) return base::Error(fmt::format("read {}: larger than 1 MiB", path));
    }
    if (in.bad()) return base::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
    return data;
}

// Base64url without padding, as JWS parts are written; nullopt for any
// other character or an impossible length.
std::optional<std::string> b64urlDecode(std::string_view in) {
    std::string s;
    s.reserve(in.size() + 3);
    for (char c : in) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) s.push_back(c);
        else if (c == '-') s.push_back('+');
        else if (c == '_') s.push_back('/');
        else return std::nullopt;
    }
    std::size_t rem = s.size() % 4;
    if (rem == 1) return std::nullopt;
    std::size_t pad = rem == 0 ? 0 : 4 - rem;
    s.append(pad, '=');
    std::string out(s.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::optional<Json> jsonObject(std::string_view text) {
    if (base::jsonDepth(text) > base::kMaxJsonDepth) return std::nullopt;
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// An ES256 signature (r and s, 32 bytes each) over `signed_` by `key`.
bool verifyES256(EVP_PKEY* key, std::string_view signed_, std::string_view sig) {
    if (sig.size() != 64) return false;
    const auto* raw = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
    if (!es || !r || !s || ECDSA_SIG_set0(es, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(es);
        return false;
    }
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (derLen <= 0) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLen),
                               reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ERR_clear_error();
    return ok;
}

// A coordinate or scalar of the key as 32 big-endian bytes.
bool keyParam(EVP_PKEY* key, const char* name, unsigned char (&out)[32]) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return false;
    bool ok = BN_bn2binpad(bn, out, 32) == 32;
    BN_clear_free(bn);
    return ok;
}

}  // namespace

base::Result<std::shared_ptr<FakeAuthenticator>> NewFakeAuthenticator(const std::string& keyFile) {
    auto pem = readFile(keyFile);
    if (!pem) return base::Error::wrap("reading PEM private key", pem.error());
    auto key = LoadEcdsaPrivateKey(*pem);
    if (!key) return base::Error::wrap("loading PEM private key", key.error());

    auto a = std::make_shared<FakeAuthenticator>();
    a->PrivateKey = *key;
    unsigned char d[32], x[32], y[32];
    bool got = keyParam(key->get(), OSSL_PKEY_PARAM_PRIV_KEY, d) && keyParam(key->get(), OSSL_PKEY_PARAM_EC_PUB_X, x) &&
               keyParam(key->get(), OSSL_PKEY_PARAM_EC_PUB_Y, y);
    ERR_clear_error();
    if (!got) return base::Error::wrap("parsing jwk key", base::Error("the key has no public point"));

    cjose_err err{};
    cjose_jwk_ec_keyspec spec{};
    spec.crv = CJOSE_JWK_EC_P_256;
    spec.x = x;
    spec.xlen = sizeof x;
    spec.y = y;
    spec.ylen = sizeof y;
    Jwk pub(cjose_jwk_create_EC_spec(&spec, &err));
    if (!pub) return base::Error::wrap("parsing jwk key", cjoseError(err));
    spec.d = d;
    spec.dlen = sizeof d;
    a->signingKey_.reset(cjose_jwk_create_EC_spec(&spec, &err));
    OPENSSL_cleanse(d, sizeof d);
    if (!a->signingKey_) return base::Error::wrap("parsing jwk key", cjoseError(err));

    // The key set's entry checks signatures with the public half alone.
    unsigned char* der = nullptr;
    int derLen = i2d_PUBKEY(key->get(), &der);
    const unsigned char* p = der;
    EVP_PKEY* pubKey = derLen > 0 ? d2i_PUBKEY(nullptr, &p, derLen) : nullptr;
    OPENSSL_free(der);
    ERR_clear_error();
    if (!pubKey) return base::Error::wrap("parsing jwk key", base::Error("no public key"));

    KeySetEntry entry;
    entry.jwk = std::move(pub);
    entry.publicKey = EcKey(pubKey, EvpPkeyFree{});
    entry.alg = "ES256";
    if (!cjose_jwk_set_kid(entry.jwk.get(), kKeyID.data(), kKeyID.size(), &err))
        return base::Error::wrap("setting key ID", cjoseError(err));
    entry.kid = std::string(kKeyID);
    a->KeySet.push_back(std::move(entry));
    return a;
}

base::Result<std::string> FakeAuthenticator::CreateJWSWithClaims(const std::vector<std::string>& permissions) const {
    Json claims = Json::object();
    claims["iss"] = std::string(kIssuer);
    claims["aud"] = Json::array({std::string(kAudience)});
    claims["perm"] = permissions;
    if (Lifetime > std::chrono::seconds::zero()) {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        claims["exp"] = (now + Lifetime).count();
    }
    return SignToken(claims);
}

base::Result<std::string> FakeAuthenticator::SignToken(const Json& claims) const {
    cjose_err err{};
    std::unique_ptr<cjose_header_t, decltype(&cjose_header_release)> hdr(cjose_header_new(&err), cjose_header_release);
    if (!hdr) return base::Error::wrap("setting algorithm", cjoseError(err));
    if (!cjose_header_set(hdr.get(), CJOSE_HDR_ALG, CJOSE_HDR_ALG_ES256, &err))
        return base::Error::wrap("setting algorithm", cjoseError(err));
    if (!cjose_header_set(hdr.get(), "typ", "JWT", &err)) return base::Error::wrap("setting type", cjoseError(err));
    std::string kid(kKeyID);
    if (!cjose_header_set(hdr.get(), CJOSE_HDR_KID, kid.c_str(), &err))
        return base::Error::wrap("setting Key ID", cjoseError(err));
    std::string payload = claims.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::unique_ptr<cjose_jws_t, decltype(&cjose_jws_release)> jws(
        cjose_jws_sign(signingKey_.get(), hdr.get(), reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                       &err),
        cjose_jws_release);
    if (!jws) return base::Error::wrap("signing", cjoseError(err));
    const char* compact = nullptr;
    if (!cjose_jws_export(jws.get(), &compact, &err)) return base::Error::wrap("signing", cjoseError(err));
    return std::string(compact);
}

base::Error checkTokenTimes(const Json& claims, double now) {
    for (const char* name : {"exp", "nbf"}) {
        auto it = claims.find(name);
        if (it == claims.end()) continue;
        if (!it->is_number()) return base::Error(fmt::format("{} is not a number", name));
        double t = it->get<double>();
        if (name[0] == 'e' && now >= t) return base::Error("token has expired");
        if (name[0] == 'n' && now < t) return base::Error("token is not valid yet");
    }
    return {};
}

base::Result<JWSTokenPtr> FakeAuthenticator::ValidateJWS(std::string_view text) const {
    // Times are checked at every use: a cached token expires too.
    auto timesOk = [](const JWSTokenPtr& t) {
        auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return checkTokenTimes(t->claims, now);
    };
    {
        std::shared_lock lk(cacheMu_);
        if (auto it = cache_.find(std::string(text)); it != cache_.end()) {
            if (auto err = timesOk(it->second)) return err;
            return it->second;
        }
    }
    auto token = check(text);
    if (!token) return token;
    if (auto err = timesOk(*token)) return err;
    std::unique_lock lk(cacheMu_);
    if (cache_.size() >= kCacheSize) cache_.clear();
    cache_.emplace(std::string(text), *token);
    return token;
}

base::Result<JWSTokenPtr> FakeAuthenticator::check(std::string_view text) const {
    auto dot1 = text.find('.');
    auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos)
        return base::Error("not a compact JWS: want three parts separated by dots");
    auto headerText = b64urlDecode(text.substr(0, dot1));
    auto payload = b64urlDecode(text.substr(dot1 + 1, dot2 - dot1 - 1));
    auto sig = b64urlDecode(text.substr(dot2 + 1));
    if (!headerText || !payload || !sig) return base::Error("not a compact JWS: a part is not base64url");
    auto header = jsonObject(*headerText);
    if (!header) return base::Error("protected header is not a JSON object");

    // Extensions a token marks as critical must be understood; this checker
    // knows none.
    if (auto crit = header->find("crit"); crit != header->end())
        return base::Error(fmt::format("unsupported critical header {}", crit->dump()));
    auto kid = header->find("kid");
    if (kid == header->end() || !kid->is_string()) return base::Error("token names no key ID");
    const KeySetEntry* key = nullptr;
    for (const auto& k : KeySet)
        if (k.kid == kid->get_ref<const std::string&>()) key = &k;
    if (!key) return base::Error(fmt::format("key ID {} is not in the key set", kid->dump()));

    // The key's own algorithm, whatever the header names.
    if (key->alg != "ES256" || !verifyES256(key->publicKey.get(), text.substr(0, dot2), *sig))
        return base::Error("signature does not verify");

    auto claims = jsonObject(*payload);
    if (!claims) return base::Error("claims are not a JSON object");
    const Json audience = std::string(kAudience);
    auto aud = claims->find("aud");
    bool audOk = aud != claims->end() &&
                 (*aud == audience ||
                  (aud->is_array() && std::any_of(aud->begin(), aud->end(), [&](const Json& v) { return v == audience; })));
    if (!audOk) return base::Error("aud not satisfied");
    auto iss = claims->find("iss");
    if (iss == claims->end() || *iss != Json(std::string(kIssuer))) return base::Error("iss not satisfied");
    return std::make_shared<const JWSToken>(JWSToken{std::move(*header), std::move(*claims)});
}

}  // namespace server
