// The API document that the program carries: every route with its
// parameters, bodies, records and security, in OpenAPI 3.0 form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace api {

using Json = nlohmann::ordered_json;

// The stored form, made at build time from openapi.json: base64 text of the
// gzip-compressed JSON document.
extern const char kStoredDocument[];

// The document text of a stored form. Errors: "error base64 decoding spec: %s",
// "error decompressing spec: %s".
base::Result<std::string> decodeSpec(std::string_view stored);

// The carried document, decoded once, parsed. Every reference must point
// into the document itself: "path not found: %s" otherwise.
base::Result<Json> GetSwagger();
// The same for any stored form; tests hand it broken ones.
base::Result<Json> GetSwagger(std::string_view stored);

// The document with its server entry naming `port`, the one the gateway serves on,
// and its scheme: https when the port speaks TLS.
Json withServerPort(Json doc, int port, bool https = false);

// The value a local reference ("#/components/schemas/Line") points at, or
// null when it points nowhere.
const Json* resolveRef(const Json& doc, std::string_view ref);

}  // namespace api
