#include "api/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string_view>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace api {
namespace {

// Values deeper than this are refused before they get here; the walks below
// stop there all the same.
constexpr int kMaxDepth = 64;
// Reference chains are short in any sane document; a loop ends here.
constexpr int kMaxRefHops = 32;

const Json* deref(const Json& doc, const Json* s) {
    for (int hop = 0; s && s->is_object() && hop < kMaxRefHops; ++hop) {
        auto r = s->find("$ref");
        if (r == s->end() || !r->is_string()) return s;
        s = resolveRef(doc, r->get_ref<const std::string&>());
    }
    return s && s->is_object() ? s : nullptr;
}

bool dropped(std::string_view key) {
    for (std::string_view k : {"nullable", "format", "default", "description", "example", "title", "readOnly",
                               "writeOnly", "deprecated", "discriminator", "xml", "externalDocs"})
        if (key == k) return true;
    return key.starts_with("x-");
}

bool sameCaseless(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool fill(const Json& doc, const Json& schema, nlohmann::json& value, int depth) {
    if (depth > kMaxDepth) return false;
    const Json* s = deref(doc, &schema);
    if (!s) return false;
    bool filled = false;
    if (auto all = s->find("allOf"); all != s->end() && all->is_array())
        for (const auto& sub : *all) filled |= fill(doc, sub, value, depth + 1);
    if (value.is_object()) {
        auto props = s->find("properties");
        if (props != s->end() && props->is_object()) {
            for (auto p = props->begin(); p != props->end(); ++p) {
                // The handlers match keys in any case: a key in another case
                // takes the documented name, so that no default shadows it
                // and the schema checks its value.
                if (!value.contains(p.key()))
                    for (auto v = value.begin(); v != value.end(); ++v)
                        if (sameCaseless(v.key(), p.key())) {
                            nlohmann::json moved = std::move(*v);
                            value.erase(v);
                            value[p.key()] = std::move(moved);
                            filled = true;
                            break;
                        }
                auto have = value.find(p.key());
                if (have != value.end()) {
                    filled |= fill(doc, *p, *have, depth + 1);
                    continue;
                }
                const Json* ps = deref(doc, &*p);
                if (!ps) continue;
                if (auto d = ps->find("default"); d != ps->end()) {
                    value[p.key()] = nlohmann::json(*d);
                    filled = true;
                }
            }
        }
        auto extra = s->find("additionalProperties");
        if (extra != s->end() && extra->is_object()) {
            for (auto v = value.begin(); v != value.end(); ++v)
                if (props == s->end() || !props->contains(v.key())) filled |= fill(doc, *extra, *v, depth + 1);
        }
    } else if (value.is_array()) {
        if (auto items = s->find("items"); items != s->end() && items->is_object())
            for (auto& v : value) filled |= fill(doc, *items, v, depth + 1);
    }
    return filled;
}

// "<root>.[anchors].[0]" as valijson names places, written as a path: /anchors/0.
std::string place(const std::vector<std::string>& context) {
    std::string out;
    for (std::size_t i = 1; i < context.size(); ++i) {
        std::string_view c = context[i];
        if (c.size() >= 2 && c.front() == '[' && c.back() == ']') c = c.substr(1, c.size() - 2);
        if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
        out += "/";
        out += c;
    }
    return out.empty() ? "/" : out;
}

}  // namespace

nlohmann::json toJsonSchema(const Json& schema) {
    if (!schema.is_object()) return nlohmann::json(schema);
    if (auto r = schema.find("$ref"); r != schema.end()) return nlohmann::json{{"$ref", nlohmann::json(*r)}};
    nlohmann::json out = nlohmann::json::object();
    for (auto it = schema.begin(); it != schema.end(); ++it) {
        const std::string& k = it.key();
        if (dropped(k)) continue;
        if (k == "properties" && it->is_object()) {
            nlohmann::json props = nlohmann::json::object();
            for (auto p = it->begin(); p != it->end(); ++p) props[p.key()] = toJsonSchema(*p);
            out[k] = std::move(props);
        } else if ((k == "items" || k == "additionalProperties" || k == "not") && it->is_object()) {
            out[k] = toJsonSchema(*it);
        } else if ((k == "allOf" || k == "anyOf" || k == "oneOf") && it->is_array()) {
            nlohmann::json subs = nlohmann::json::array();
            for (const auto& sub : *it) subs.push_back(toJsonSchema(sub));
            out[k] = std::move(subs);
        } else {
            out[k] = nlohmann::json(*it);
        }
    }
    auto type = schema.find("type");
    auto format = schema.find("format");
    if (type != schema.end() && *type == "integer" && format != schema.end()) {
        if (*format == "int32") {
            if (!out.contains("minimum")) out["minimum"] = std::numeric_limits<int32_t>::min();
            if (!out.contains("maximum")) out["maximum"] = std::numeric_limits<int32_t>::max();
        } else if (*format == "int64") {
            if (!out.contains("minimum")) out["minimum"] = std::numeric_limits<int64_t>::min();
            if (!out.contains("maximum")) out["maximum"] = std::numeric_limits<int64_t>::max();
        }
    }
    if (auto n = schema.find("nullable"); n != schema.end() && *n == true) {
        if (out.contains("type") && out["type"].is_string()) out["type"] = nlohmann::json::array({out["type"], "null"});
        if (out.contains("enum") && out["enum"].is_array()) out["enum"].push_back(nullptr);
    }
    return out;
}

bool fillDefaults(const Json& doc, const Json& schema, nlohmann::json& value) { return fill(doc, schema, value, 0); }

CompiledSchema::CompiledSchema() : schema_(std::make_unique<valijson::Schema>()) {}
CompiledSchema::~CompiledSchema() = default;

base::Result<std::shared_ptr<const CompiledSchema>> CompiledSchema::compile(const Json& doc, const Json& schema) {
    // One document for the library: the schema, with the document's
    // components beside it so that its references resolve in place.
    nlohmann::json root = toJsonSchema(schema);
    if (!root.is_object()) return base::Error("a schema is not an object");
    nlohmann::json components = nlohmann::json::object();
    if (auto c = doc.find("components"); c != doc.end() && c->is_object()) {
        if (auto ss = c->find("schemas"); ss != c->end() && ss->is_object())
            for (auto it = ss->begin(); it != ss->end(); ++it) components[it.key()] = toJsonSchema(*it);
    }
    root["components"] = nlohmann::json{{"schemas", std::move(components)}};
    std::shared_ptr<CompiledSchema> out(new CompiledSchema());
    try {
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
        valijson::adapters::NlohmannJsonAdapter adapter(root);
        parser.populateSchema(adapter, *out->schema_);
    } catch (const std::exception& e) {
        return base::Error(fmt::format("schema: {}", e.what()));
    }
    return std::shared_ptr<const CompiledSchema>(std::move(out));
}

std::optional<std::string> CompiledSchema::check(const nlohmann::json& value) const {
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(value);
    if (validator.validate(*schema_, target, &results)) return std::nullopt;
    // The library reports from the inside out; the first error is the one
    // that names the offending value.
    valijson::ValidationResults::Error first;
    if (!results.popError(first)) return "no reason given";
    std::string_view what = first.description;
    if (what.ends_with('.')) what.remove_suffix(1);
    return fmt::format("{} at {}", what, place(first.context));
}

}  // namespace api
