#include "server/auth/jwt_authenticator.h"

#include <fmt/format.h>

#include <unordered_set>

namespace server {

const base::Error& ErrNoAuthHeader() {
    static const base::Error& e = base::Error::sentinel("authorization header is missing");
    return e;
}

const base::Error& ErrInvalidAuthHeader() {
    static const base::Error& e = base::Error::sentinel("authorization header is malformed");
    return e;
}

const base::Error& ErrClaimsInvalid() {
    static const base::Error& e = base::Error::sentinel("provided claims do not match expected scopes");
    return e;
}

base::Result<std::string_view> GetJWSFromRequest(std::optional<std::string_view> authorization) {
    if (!authorization || authorization->empty()) return ErrNoAuthHeader();
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization->starts_with(prefix)) return ErrInvalidAuthHeader();
    return authorization->substr(prefix.size());
}

base::Error Authenticate(const JWSValidator& validator, const AuthenticationInput& input) {
    if (input.SecuritySchemeName != "BearerAuth")
        return base::Error(fmt::format("security scheme {} != 'BearerAuth'", input.SecuritySchemeName));
    auto jws = GetJWSFromRequest(input.Authorization);
    if (!jws) return base::Error::wrap("getting jws", jws.error());
    auto token = validator.ValidateJWS(*jws);
    if (!token) return base::Error::wrap("validating JWS", token.error());
    if (auto err = CheckTokenClaims(input.Scopes, **token)) return base::Error::wrap("token claims don't match", err);
    return {};
}

base::Result<std::vector<std::string>> GetClaimsFromToken(const JWSToken& token) {
    std::vector<std::string> perms;
    if (!token.claims.is_object()) return perms;
    auto it = token.claims.find("perm");
    if (it == token.claims.end()) return perms;
    if (!it->is_array()) return base::Error(fmt::format("'{}' claim is unexpected type'", "perm"));
    perms.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        const auto& v = (*it)[i];
        if (!v.is_string()) return base::Error(fmt::format("{}[{}] is not a string", "perm", i));
        perms.push_back(v.get<std::string>());
    }
    return perms;
}

base::Error CheckTokenClaims(std::span<const std::string> scopes, const JWSToken& token) {
    auto perms = GetClaimsFromToken(token);
    if (!perms) return base::Error::wrap("getting claims from token", perms.error());
    std::unordered_set<std::string> held(perms->begin(), perms->end());
    for (const auto& s : scopes)
        if (!held.contains(s)) return ErrClaimsInvalid();
    return {};
}

}  // namespace server
