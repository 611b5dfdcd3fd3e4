// Tokens signed with the gateway's own key but with varied headers and
// claims (algorithms, key IDs, critical headers, issuer, audience, perm,
// time claims of every JSON type, sizes) and varied signatures (right, one
// byte off, cut, high S, from another key). Checks the verdict against the
// rules a token must meet, that a cached verdict is the same, and that a
// writer's scope is granted only to a token whose perm holds it.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/jsondepth.h"
#include "server/auth/fake_jws.h"
#include "server/auth/jwt_authenticator.h"

namespace {

using server::Json;

void check(bool ok) {
    if (!ok) std::abort();
}

struct World {
    std::shared_ptr<server::FakeAuthenticator> auth;
    EVP_PKEY* other = nullptr;  // a key the gateway does not know
};

const World& world() {
    static const World w = [] {
        World w;
        EVP_PKEY* key = EVP_EC_gen("P-256");
        char path[] = "/tmp/fuzz-token-key-XXXXXX";
        ::close(::mkstemp(path));
        BIO* f = BIO_new_file(path, "w");
        PEM_write_bio_PrivateKey_traditional(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(f);
        EVP_PKEY_free(key);
        auto a = server::NewFakeAuthenticator(path);
        ::unlink(path);
        check(a.ok());
        w.auth = *a;
        w.other = EVP_EC_gen("P-256");
        return w;
    }();
    return w;
}

std::string b64url(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    out.resize(std::size_t(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// r and s of an ES256 signature, 32 bytes each; `highS` gives n - s, the
// other signature of the same message.
std::string sign(EVP_PKEY* key, std::string_view msg, bool highS) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    check(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1);
    check(EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size()) == 1);
    std::vector<unsigned char> der(len);
    check(EVP_DigestSign(ctx, der.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size()) == 1);
    EVP_MD_CTX_free(ctx);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
    check(sig != nullptr);
    const BIGNUM* r = ECDSA_SIG_get0_r(sig);
    BIGNUM* s = BN_dup(ECDSA_SIG_get0_s(sig));
    if (highS) {
        EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        BN_sub(s, EC_GROUP_get0_order(g), s);
        EC_GROUP_free(g);
    }
    std::string out(64, '\0');
    BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32);
    BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return out;
}

Json anyValue(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
            return in.ConsumeIntegral<int64_t>();
        case 1:
            return in.ConsumeIntegral<uint64_t>();
        case 2:
            return in.ConsumeFloatingPoint<double>();
        case 3:
            return in.ConsumeRandomLengthString(32);
        case 4:
            return in.ConsumeBool();
        case 5:
            return nullptr;
        case 6:
            return Json::array({in.ConsumeIntegral<int32_t>()});
        default:
            return Json::object({{"k", in.ConsumeIntegral<int32_t>()}});
    }
}

// A value of `known` (the right one first), or any value.
Json pick(FuzzedDataProvider& in, const std::vector<Json>& known) {
    std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, known.size());
    return i < known.size() ? known[i] : anyValue(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const World& w = world();
    FuzzedDataProvider in(data, size);
    const std::string kid(server::kKeyID), iss(server::kIssuer), aud(server::kAudience);

    Json header = Json::object();
    if (in.ConsumeBool()) header["alg"] = pick(in, {"ES256", "none", "HS256", "RS256", "ES384", ""});
    if (in.ConsumeBool()) header["kid"] = pick(in, {kid, kid + " ", "other-key", ""});
    if (in.ConsumeIntegralInRange(0, 7) == 0)
        header["crit"] = pick(in, {Json::array({"exp"}), Json::array()});
    if (in.ConsumeBool()) header["typ"] = pick(in, {"JWT", "JOSE"});

    Json claims = Json::object();
    if (in.ConsumeIntegralInRange(0, 7) != 0) claims["iss"] = pick(in, {iss, iss + "x", ""});
    if (in.ConsumeIntegralInRange(0, 7) != 0)
        claims["aud"] =
            pick(in, {aud, Json::array({aud}), Json::array({"other", aud}), Json::array({"other"}), "other"});
    if (in.ConsumeBool()) {
        Json perm = Json::array();
        for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i)
            perm.push_back(pick(in, {"things:w", "things:r"}));
        claims["perm"] = in.ConsumeIntegralInRange(0, 7) == 0 ? anyValue(in) : perm;
    }
    for (const char* t : {"exp", "nbf", "iat"})
        if (in.ConsumeBool()) claims[t] = anyValue(in);
    // Sizes: a long claim makes a long token.
    if (in.ConsumeBool()) claims["pad"] = std::string(in.ConsumeIntegralInRange<std::size_t>(0, 8192), 'p');

    // The parts as encoded, or as the input gives them.
    std::string headerText = in.ConsumeIntegralInRange(0, 15) == 0
                                 ? in.ConsumeRandomLengthString(64)
                                 : header.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string claimsText = in.ConsumeIntegralInRange(0, 15) == 0
                                 ? in.ConsumeRandomLengthString(64)
                                 : claims.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string signedPart = b64url(headerText) + "." + b64url(claimsText);

    enum { Right, HighS, OtherKey, Flipped, Cut, Junk };
    int how = in.ConsumeIntegralInRange(0, 5);
    std::string sig;
    switch (how) {
        case Right:
            sig = sign(w.auth->PrivateKey.get(), signedPart, false);
            break;
        case HighS:
            sig = sign(w.auth->PrivateKey.get(), signedPart, true);
            break;
        case OtherKey:
            sig = sign(w.other, signedPart, false);
            break;
        case Flipped:
            sig = sign(w.auth->PrivateKey.get(), signedPart, false);
            sig[in.ConsumeIntegralInRange<std::size_t>(0, 63)] ^= char(in.ConsumeIntegralInRange(1, 255));
            break;
        case Cut:
            sig =
                sign(w.auth->PrivateKey.get(), signedPart, false).substr(0, in.ConsumeIntegralInRange(0, 63));
            break;
        default:
            sig = in.ConsumeRandomLengthString(80);
            break;
    }
    std::string token = signedPart + "." + b64url(sig);

    // What the token must meet: a JSON object header with the gateway's key
    // ID and no critical extension, the key's signature whatever alg says,
    // and claims naming the gateway as issuer and among the audience.
    Json h = Json::parse(headerText, nullptr, false), c = Json::parse(claimsText, nullptr, false);
    bool headerOk = h.is_object() && !h.contains("crit") && h.contains("kid") && h["kid"] == kid;
    bool claimsOk = c.is_object() && c.contains("iss") && c["iss"] == iss && c.contains("aud") &&
                    (c["aud"] == aud || (c["aud"].is_array() && std::find(c["aud"].begin(), c["aud"].end(),
                                                                          Json(aud)) != c["aud"].end()));
    // Nesting deeper than the parser allows is refused whatever it holds.
    bool deep = base::jsonDepth(headerText) > base::kMaxJsonDepth ||
                base::jsonDepth(claimsText) > base::kMaxJsonDepth;
    if (deep) headerOk = claimsOk = false;
    // exp and nbf, when there, are numbers with now before exp and not before nbf.
    auto timesOk = [&c] {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        for (const char* name : {"exp", "nbf"}) {
            if (!c.is_object() || !c.contains(name)) continue;
            const Json& t = c[name];
            if (!t.is_number()) return false;
            if (name[0] == 'e' ? !(now < t.get<double>()) : now < t.get<double>()) return false;
        }
        return true;
    };
    const bool timesBefore = timesOk();

    auto got = w.auth->ValidateJWS(token);
    // A time that passed during the check decides nothing.
    if (timesBefore != timesOk()) return 0;
    claimsOk = claimsOk && timesBefore;
    if (how == Right) check(got.ok() == (headerOk && claimsOk));
    if (how == OtherKey || how == Flipped || how == Cut) check(!got.ok());
    if (how != HighS && !(how == Junk && sig.size() == 64)) check(!got.ok() || how == Right);
    auto again = w.auth->ValidateJWS(token);
    check(again.ok() == got.ok());
    if (!got.ok()) return 0;
    check(headerOk && claimsOk);
    check((*got)->claims == c && (*got)->header == h);

    // The writer scope only for a perm list that holds it.
    const std::vector<std::string> scopes{std::string(server::kWritePermission)};
    bool writer =
        c.contains("perm") && c["perm"].is_array() &&
        std::all_of(c["perm"].begin(), c["perm"].end(), [](const Json& v) { return v.is_string(); }) &&
        std::find(c["perm"].begin(), c["perm"].end(), Json(server::kWritePermission)) != c["perm"].end();
    check(!server::CheckTokenClaims(scopes, **got) == writer);
    auto err =
        server::Authenticate(*w.auth, server::AuthenticationInput{"BearerAuth", "Bearer " + token, scopes});
    check(!err == writer);
    return 0;
}
