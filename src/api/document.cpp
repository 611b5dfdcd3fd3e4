#include "api/document.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <vector>

#include "base/gzip.h"

namespace api {
namespace {

// The document is tens of kilobytes; a stored form that unpacks past this is broken.
constexpr std::size_t kMaxDocument = 16 << 20;

base::Result<std::string> base64Decode(std::string_view in) {
    std::string s;
    s.reserve(in.size());
    for (char c : in)
        if (c != '\n' && c != '\r') s.push_back(c);
    if (s.size() % 4 != 0) return base::Error("illegal base64 data: length is not a multiple of 4");
    std::string out(s.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    if (n < 0) return base::Error("illegal base64 data");
    std::size_t pad = 0;
    if (!s.empty() && s.back() == '=') ++pad;
    if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}


// Every "$ref" in the document, depth first.
void collectRefs(const Json& j, std::vector<std::string>& out) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (it.key() == "$ref" && it->is_string()) out.push_back(it->get<std::string>());
            else collectRefs(*it, out);
        }
    } else if (j.is_array()) {
        for (const auto& v : j) collectRefs(v, out);
    }
}

}  // namespace

base::Result<std::string> decodeSpec(std::string_view stored) {
    auto packed = base64Decode(stored);
    if (!packed) return base::Error(fmt::format("error base64 decoding spec: {}", packed.error().text()));
    auto text = base::gunzip(*packed, kMaxDocument);
    if (!text) return base::Error(fmt::format("error decompressing spec: {}", text.error().text()));
    return text;
}

const Json* resolveRef(const Json& doc, std::string_view ref) {
    if (!ref.starts_with("#")) return nullptr;
    try {
        const Json& v = doc.at(Json::json_pointer(std::string(ref.substr(1))));
        return &v;
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

// No reference is loaded from outside: each must point into the document.
base::Result<Json> parseDocument(const base::Result<std::string>& text) {
    if (!text) return text.error();
    Json doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return base::Error("the document is not a JSON object");
    std::vector<std::string> refs;
    collectRefs(doc, refs);
    for (const auto& r : refs)
        if (!resolveRef(doc, r)) return base::Error(fmt::format("path not found: {}", r));
    return doc;
}

}  // namespace

base::Result<Json> GetSwagger(std::string_view stored) { return parseDocument(decodeSpec(stored)); }

base::Result<Json> GetSwagger() {
    // Decoded once, at the first call during start-up.
    static const base::Result<std::string> text = decodeSpec(kStoredDocument);
    return parseDocument(text);
}

Json withServerPort(Json doc, int port, bool https) {
    std::string url = fmt::format("{}://localhost:{}", https ? "https" : "http", port);
    auto& servers = doc["servers"];
    if (servers.is_array() && !servers.empty() && servers[0].is_object()) servers[0]["url"] = url;
    else servers = Json::array({Json{{"url", url}}});
    return doc;
}

}  // namespace api
