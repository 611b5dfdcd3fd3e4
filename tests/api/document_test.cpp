#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <string>

#include "api/document.h"

namespace api {
namespace {

std::string gzip(const std::string& in) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, in.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string base64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string stored(const std::string& text) { return base64(gzip(text)); }

TEST(Document, StoredForms) {
    struct Case {
        const char* name;
        std::string stored;
        std::string error;  // empty: loads; else the start of the error text
    };
    std::string packed = stored(R"({"openapi":"3.0.3","paths":{}})");
    const Case cases[] = {
        {"good", packed, ""},
        {"not base64", "@@@@", "error base64 decoding spec: "},
        {"cut base64", packed.substr(0, packed.size() - 1), "error base64 decoding spec: "},
        {"not gzip", base64("plain text, not compressed"), "error decompressing spec: "},
        {"cut gzip", base64(gzip(R"({"openapi":"3.0.3"})").substr(0, 12)), "error decompressing spec: "},
        {"not JSON", stored("openapi: 3.0.3"), "the document is not a JSON object"},
        {"reference to another file",
         stored(R"({"paths":{"/a":{"get":{"requestBody":{"$ref":"other.json#/components/requestBodies/X"}}}}})"),
         "path not found: other.json#/components/requestBodies/X"},
        {"reference to nothing", stored(R"({"components":{"schemas":{"A":{"$ref":"#/components/schemas/B"}}}})"),
         "path not found: #/components/schemas/B"},
    };
    for (const auto& c : cases) {
        auto doc = GetSwagger(c.stored);
        if (c.error.empty()) {
            EXPECT_TRUE(doc) << c.name << ": " << doc.error().text();
        } else {
            ASSERT_FALSE(doc) << c.name;
            EXPECT_TRUE(doc.error().text().starts_with(c.error)) << c.name << ": " << doc.error().text();
        }
    }
}

// What the carried document promises beyond its routes: the server entry
// follows the port, every route that changes state needs the write
// permission, and a line's anchors fit its 20 slots.
TEST(Document, Carried) {
    auto doc = GetSwagger();
    ASSERT_TRUE(doc) << doc.error().text();
    Json served = withServerPort(*doc, 9090);
    ASSERT_EQ(served["servers"].size(), 1u);
    EXPECT_EQ(served["servers"][0]["url"], "http://localhost:9090");
    EXPECT_EQ(withServerPort(*doc, 8443, true)["servers"][0]["url"], "https://localhost:8443");
    EXPECT_EQ((*doc)["security"], Json::parse(R"([{"BearerAuth":[]}])"));
    int changing = 0;
    for (auto& [path, item] : (*doc)["paths"].items()) {
        for (auto& [method, op] : item.items()) {
            // A subscription writes the node's configuration descriptor.
            if (method == "put" || method == "delete" || op["operationId"] == "GetAnchorNotify") {
                ++changing;
                EXPECT_EQ(op["security"], Json::parse(R"([{"BearerAuth":["things:w"]}])")) << method << " " << path;
            } else if (path == "/") {
                // The status page loads without a token and asks for one.
                EXPECT_EQ(op["security"], Json::array()) << method << " " << path;
            } else {
                EXPECT_FALSE(op.contains("security")) << method << " " << path;
            }
        }
    }
    EXPECT_EQ(changing, 13);
    const Json& anchors = (*doc)["components"]["schemas"]["Line"]["properties"]["anchors"];
    EXPECT_EQ(anchors["minimum"], 1);
    EXPECT_EQ(anchors["maximum"], 20);
}

}  // namespace
}  // namespace api
