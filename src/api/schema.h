// Request bodies and parameters against the document's schemas. The JSON
// Schema checks are the library's; what is OpenAPI's own is done here:
// `nullable`, integer formats, references into the document's components,
// and filling in documented defaults.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/document.h"
#include "base/error.h"

namespace valijson {
class Schema;
}

namespace api {

// The JSON Schema (draft 4) form of an OpenAPI schema: `nullable` lets null
// in, int32 and int64 formats become bounds, keywords that only describe are
// dropped. References stay as they are.
nlohmann::json toJsonSchema(const Json& schema);

// Fills every absent property that has a documented default, in `value` and
// the objects and arrays inside it; a key that names a property in another
// case is renamed to it first. True when anything was filled or renamed.
bool fillDefaults(const Json& doc, const Json& schema, nlohmann::json& value);

// A schema of the document, ready to check values; read-only once built, so
// request threads share it.
class CompiledSchema {
public:
    static base::Result<std::shared_ptr<const CompiledSchema>> compile(const Json& doc, const Json& schema);
    ~CompiledSchema();

    // Why `value` does not match, or nullopt when it does.
    std::optional<std::string> check(const nlohmann::json& value) const;

private:
    CompiledSchema();
    std::unique_ptr<valijson::Schema> schema_;
};

}  // namespace api
