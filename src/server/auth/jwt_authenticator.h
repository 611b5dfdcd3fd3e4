// Bearer tokens on requests: taking the token from the Authorization header,
// and checking a validated token's permissions against the scopes that a
// route requires.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/state/records.h"

namespace server {

const base::Error& ErrNoAuthHeader();       // "authorization header is missing"
const base::Error& ErrInvalidAuthHeader();  // "authorization header is malformed"
const base::Error& ErrClaimsInvalid();      // "provided claims do not match expected scopes"

// A token whose signature, key, issuer and audience were checked.
struct JWSToken {
    Json header;
    Json claims;
};
using JWSTokenPtr = std::shared_ptr<const JWSToken>;

class JWSValidator {
public:
    virtual ~JWSValidator() = default;
    // The token of a compact JWS text, or why it is refused.
    virtual base::Result<JWSTokenPtr> ValidateJWS(std::string_view text) const = 0;
};

// What the request validator hands the authentication function for one
// security scheme of a route.
struct AuthenticationInput {
    std::string_view SecuritySchemeName;
    // The request's Authorization header; nullopt when it has none.
    std::optional<std::string_view> Authorization;
    std::span<const std::string> Scopes;
};

// The token text after "Bearer " in an Authorization header value.
base::Result<std::string_view> GetJWSFromRequest(std::optional<std::string_view> authorization);

// Success when the request carries a valid token that holds every scope.
base::Error Authenticate(const JWSValidator& validator, const AuthenticationInput& input);

// The token's "perm" claim; an empty list when it has none.
base::Result<std::vector<std::string>> GetClaimsFromToken(const JWSToken& token);

// Success when every scope is among the token's permissions.
base::Error CheckTokenClaims(std::span<const std::string> scopes, const JWSToken& token);

}  // namespace server
