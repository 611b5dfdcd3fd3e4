// The gateway as its own token issuer: an ES256 key from a PEM file signs
// tokens, and its public half, as the one key of a key set, checks them.
#pragma once

#include <cjose/jwk.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "server/auth/ecdsafile.h"
#include "server/auth/jwt_authenticator.h"

namespace server {

// Fixed texts of the tokens, used alike for issuing and checking.
inline constexpr std::string_view kKeyID = "tavik-key-1";
inline constexpr std::string_view kIssuer = "tavik-authz";
inline constexpr std::string_view kAudience = "tavik-clients";
// Looked for in the working directory.
inline constexpr std::string_view kKeyFile = "ecprivatekey.pem";
// The permission of the writer token; routes that change state require it.
inline constexpr std::string_view kWritePermission = "things:w";

struct JwkFree {
    void operator()(cjose_jwk_t* k) const { cjose_jwk_release(k); }
};
using Jwk = std::unique_ptr<cjose_jwk_t, JwkFree>;

// One key of a key set: the public half of the issuer's key.
struct KeySetEntry {
    std::string kid;
    std::string alg;
    Jwk jwk;
    EcKey publicKey;  // the same point, for checking signatures
};

class FakeAuthenticator : public JWSValidator {
public:
    EcKey PrivateKey;
    std::vector<KeySetEntry> KeySet;
    // Above zero: issued tokens carry `exp` this far after their issue.
    std::chrono::seconds Lifetime{0};

    base::Result<std::string> CreateJWSWithClaims(const std::vector<std::string>& permissions) const;
    // The compact serialization of `claims` signed with ES256.
    base::Result<std::string> SignToken(const Json& claims) const;
    // Verified tokens are kept by their exact text, so a client that sends
    // the same token again costs a lookup, not a signature check.
    base::Result<JWSTokenPtr> ValidateJWS(std::string_view text) const override;

    // Tokens kept at most; past it the cache starts over.
    static constexpr std::size_t kCacheSize = 1024;
    std::size_t cached() const {
        std::shared_lock lk(cacheMu_);
        return cache_.size();
    }

private:
    friend base::Result<std::shared_ptr<FakeAuthenticator>> NewFakeAuthenticator(const std::string&);
    base::Result<JWSTokenPtr> check(std::string_view text) const;

    Jwk signingKey_;
    mutable std::shared_mutex cacheMu_;
    mutable std::unordered_map<std::string, JWSTokenPtr> cache_;
};

// `exp` and `nbf` of verified claims against `now` (seconds since the
// epoch); either may be absent, and must be a number when present.
base::Error checkTokenTimes(const Json& claims, double now);

// Reads the key file and builds the key set. Errors: "reading PEM private
// key: %w" (also for a file that its group or others may read),
// "loading PEM private key: %w", "parsing jwk key: %w".
base::Result<std::shared_ptr<FakeAuthenticator>> NewFakeAuthenticator(const std::string& keyFile = std::string(kKeyFile));

}  // namespace server
