// The EC private key of the token issuer, read from a PEM file.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "base/error.h"

namespace server {

struct EvpPkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EcKey = std::shared_ptr<EVP_PKEY>;

// The first PEM block of `pem`, whatever its label, as a SEC 1 EC private key
// on curve P-256. Errors: "no PEM data block found", "error loading private
// ECDSA key: %w".
base::Result<EcKey> LoadEcdsaPrivateKey(std::string_view pem);

}  // namespace server
