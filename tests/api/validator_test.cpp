#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/document.h"
#include "api/validator.h"
#include "server/auth/jwt_authenticator.h"

namespace api {
namespace {

// Tokens by name: "reader" holds no permission, "writer" the write permission.
class NamedTokens : public server::JWSValidator {
public:
    base::Result<server::JWSTokenPtr> ValidateJWS(std::string_view text) const override {
        if (text == "reader") return token(server::Json::array());
        if (text == "writer") return token(server::Json::array({"things:w"}));
        return base::Error("not a token");
    }

private:
    static server::JWSTokenPtr token(server::Json perm) {
        return std::make_shared<const server::JWSToken>(server::JWSToken{{}, server::Json{{"perm", perm}}});
    }
};

// A request whose parts the test owns.
struct Req {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    Request view() const {
        Request r{method, target, {}, body};
        for (const auto& [k, v] : headers) r.headers.emplace_back(k, v);
        return r;
    }
};

Req req(std::string method, std::string target, std::string token = "", std::string body = "",
        std::vector<std::pair<std::string, std::string>> extra = {}) {
    Req r{std::move(method), std::move(target), std::move(extra), std::move(body)};
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    if (!r.body.empty() && std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
            return h.first == "Content-Type";
        }))
        r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

class ValidatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto doc = GetSwagger();
        ASSERT_TRUE(doc) << doc.error().text();
        auto tokens = std::make_shared<NamedTokens>();
        auto v = RequestValidator::New(withServerPort(*doc, 9090), [tokens](const server::AuthenticationInput& in) {
            return server::Authenticate(*tokens, in);
        });
        ASSERT_TRUE(v) << v.error().text();
        validator = *v;
    }
    Verdict run(const Req& r) const { return validator->Validate(r.view()); }

    std::shared_ptr<const RequestValidator> validator;
};

constexpr const char* kLine = R"({"Name":"a","advertise":false,"anchors":3,"description":"d","enabled":true,"scan":false,"udp":false,"url":"h:1"})";
constexpr const char* kMac = "d3:9a:de:eb:21:f7";

TEST_F(ValidatorTest, Answers) {
    std::string handle = std::string("/Anchor/line1-2/Handle/") + kMac + "/";
    std::string nodeBc = std::string("/Node/") + kMac + "/Broadcast";
    std::string deep = R"({"description":"d","anchor":[{"AnchorID":)" + std::string(70, '[') + std::string(70, ']') + "}]}";
    struct Case {
        const char* name;
        Req r;
        int status;
        std::string message;  // a trailing '*' compares only what comes before it
    };
    const Case cases[] = {
        // Route lookup: path and method, whatever the host.
        {"GET /Lines", req("GET", "/Lines", "reader", "", {{"Host", "gateway.example:1234"}}), 0, ""},
        {"query is not the path", req("GET", "/Lines?pretty", "reader"), 0, ""},
        {"unknown path", req("GET", "/Nowhere", "reader"), 400, "no matching operation was found"},
        {"trailing slash", req("GET", "/Lines/", "reader"), 400, "no matching operation was found"},
        {"empty parameter segment", req("GET", "/Line/", "reader"), 400, "no matching operation was found"},
        {"case matters", req("GET", "/lines", "reader"), 400, "no matching operation was found"},
        {"POST", req("POST", "/Lines", "reader"), 400, "method not allowed"},
        {"HEAD", req("HEAD", "/Lines", "reader"), 400, "method not allowed"},
        {"document", req("GET", "/openapi.json", "reader"), 0, ""},
        {"metrics", req("GET", "/metrics", "reader"), 0, ""},
        // Security first, and the writer's permission on routes that change state.
        {"no token", req("GET", "/Lines"), 403,
         "security requirements failed: getting jws: authorization header is missing"},
        {"bad token", req("GET", "/Lines", "forged"), 403, "security requirements failed: validating JWS: not a token"},
        {"no token before a bad parameter", req("GET", handle + "x"), 403, "security requirements failed: *"},
        {"no token before an empty body", req("PUT", "/Line/a"), 403, "security requirements failed: *"},
        {"reader GET", req("GET", "/Line/a", "reader"), 0, ""},
        {"reader PUT", req("PUT", "/Line/a", "reader", kLine), 403,
         "security requirements failed: token claims don't match: provided claims do not match expected scopes"},
        {"reader DELETE", req("DELETE", "/Line/a", "reader"), 403, "security requirements failed: token claims*"},
        {"reader scan switch", req("PUT", "/Anchor/line1-2/Scan/on", "reader"), 403, "security requirements failed: *"},
        {"writer PUT", req("PUT", "/Line/a", "writer", kLine), 0, ""},
        {"writer DELETE", req("DELETE", "/Line/a", "writer"), 0, ""},
        {"writer scan switch", req("PUT", "/Anchor/line1-2/Scan/on", "writer"), 0, ""},
        // Parameters by declared type.
        {"handle x", req("GET", handle + "x", "reader"), 400,
         R"(parameter "Handle" in path has an error: value "x" is not an integer)"},
        {"handle 1.5", req("GET", handle + "1.5", "reader"), 400,
         R"(parameter "Handle" in path has an error: value "1.5" is not an integer)"},
        {"handle int32 max", req("GET", handle + "2147483647", "reader"), 0, ""},
        {"handle int32 min", req("GET", handle + "-2147483648", "reader"), 0, ""},
        {"handle past int32", req("GET", handle + "2147483648", "reader"), 400,
         R"(parameter "Handle" in path has an error: value "2147483648" is out of range for int32)"},
        {"handle escaped", req("GET", handle + "%31%32", "reader"), 0, ""},
        {"bad escape", req("GET", "/Anchor/line1-%zz", "reader"), 400,
         R"(parameter "AnchorID" in path has an error: value "line1-%zz" holds a bad percent escape)"},
        {"connect missing", req("PUT", nodeBc, "writer", kLine), 400,
         R"(parameter "connect" in header has an error: value is required but missing)"},
        {"connect yes", req("PUT", nodeBc, "writer", kLine, {{"connect", "yes"}}), 400,
         R"(parameter "connect" in header has an error: value "yes" is not a boolean)"},
        {"connect T", req("PUT", nodeBc, "writer", kLine, {{"Connect", "T"}}), 0, ""},
        {"connect before body", req("PUT", nodeBc, "writer"), 400, R"(parameter "connect" in header*)"},
        // Bodies.
        {"empty body", req("PUT", "/Line/a", "writer"), 400, "request body has an error: value is required but missing"},
        {"no body on node broadcast", req("PUT", nodeBc, "writer", "", {{"connect", "true"}}), 400,
         "request body has an error: value is required but missing"},
        {"text body", req("PUT", "/Line/a", "writer", kLine, {{"Content-Type", "text/plain"}}), 400,
         R"(request body has an error: header Content-Type has unexpected value "text/plain")"},
        {"no content type", req("PUT", "/Line/a", "writer", kLine, {{"Content-Type", ""}}), 400,
         R"(request body has an error: header Content-Type has unexpected value "")"},
        {"charset", req("PUT", "/Line/a", "writer", kLine, {{"content-type", "Application/JSON; charset=UTF-8"}}), 0, ""},
        {"not JSON", req("PUT", "/Line/a", "writer", "{nope"), 400, "request body has an error: failed to decode request body: *"},
        {"too deep", req("PUT", "/Line/a", "writer", deep), 400,
         "request body has an error: failed to decode request body: nesting deeper than 64 levels"},
        {"no description", req("PUT", "/Line/a", "writer", R"({"anchors":2})"), 400,
         "request body has an error: doesn't match schema #/components/schemas/Line: Missing required property 'description' at /"},
        {"anchors 0", req("PUT", "/Line/a", "writer", R"({"description":"d","anchors":0})"), 400,
         "request body has an error: doesn't match schema #/components/schemas/Line: Expected number greater than or equal to 1.000000 at /anchors"},
        {"anchors 1", req("PUT", "/Line/a", "writer", R"({"description":"d","anchors":1})"), 0, "*"},
        {"anchors 20", req("PUT", "/Line/a", "writer", R"({"description":"d","anchors":20})"), 0, "*"},
        {"anchors 21", req("PUT", "/Line/a", "writer", R"({"description":"d","anchors":21})"), 400,
         "request body has an error: doesn't match schema #/components/schemas/Line: Expected number less than or equal to 20.000000 at /anchors"},
        {"anchors a text", req("PUT", "/Line/a", "writer", R"({"description":"d","anchors":"2"})"), 400,
         "request body has an error: doesn't match schema #/components/schemas/Line: Value type not permitted by 'type' constraint at /anchors"},
        {"scan null", req("PUT", "/Line/a", "writer", R"({"description":"d","scan":null})"), 400,
         "request body has an error: doesn't match schema #/components/schemas/Line: Value type not permitted by 'type' constraint at /scan"},
        {"anchor without AnchorID", req("PUT", "/Line/a", "writer", R"({"description":"d","anchor":[{}]})"), 400,
         "request body has an error: doesn't match schema #/components/schemas/Line: Missing required property 'AnchorID' at /anchor/0"},
        {"body an array", req("PUT", "/Line/a", "writer", "[]"), 400, "request body has an error: doesn't match schema*"},
        {"qos 2", req("PUT", "/Mqtt", "writer", R"({"topic":"t","url":"u","port":1,"qos":2,"user":"","passwd":""})"), 0, "*"},
        {"qos 3", req("PUT", "/Mqtt", "writer", R"({"topic":"t","url":"u","port":1,"qos":3,"user":"","passwd":""})"), 400,
         "request body has an error: doesn't match schema #/components/schemas/Mqtt: Expected number less than or equal to 2.000000 at /qos"},
        {"port past int32", req("PUT", "/Mqtt", "writer", R"({"topic":"t","url":"u","port":4294967296,"qos":0,"user":"","passwd":""})"),
         400, "request body has an error: doesn't match schema #/components/schemas/Mqtt: Expected number less than or equal to 2147483647.000000 at /port"},
    };
    for (const auto& c : cases) {
        Verdict v = run(c.r);
        EXPECT_EQ(v.status, c.status) << c.name << ": " << v.message;
        if (c.message.ends_with('*')) {
            EXPECT_TRUE(v.message.starts_with(c.message.substr(0, c.message.size() - 1))) << c.name << ": " << v.message;
        } else {
            EXPECT_EQ(v.message, c.message) << c.name;
        }
        if (c.status != 0) {
            EXPECT_FALSE(v.body) << c.name;
        }
    }
}

TEST_F(ValidatorTest, DefaultsAreFilledAndTheBodyRewritten) {
    struct Case {
        const char* name;
        Req r;
        std::optional<std::string> rewritten;  // nullopt: the body stays as sent
    };
    const Case cases[] = {
        {"line with only its description", req("PUT", "/Line/a", "writer", R"({"description":"d"})"),
         R"({"Name":"kq","advertise":false,"anchors":1,"description":"d","enabled":true,"scan":true,"udp":false,"url":"localhost:3001"})"},
        {"sent values stay", req("PUT", "/Line/a", "writer", R"({"description":"d","scan":false,"anchors":7,"url":"x:1"})"),
         R"({"Name":"kq","advertise":false,"anchors":7,"description":"d","enabled":true,"scan":false,"udp":false,"url":"x:1"})"},
        {"nested anchors", req("PUT", "/Line/a", "writer", std::string(R"({"Name":"a","advertise":false,"anchors":3,"description":"d","enabled":true,"scan":false,"udp":false,"url":"h:1","anchor":[{"AnchorID":"x","Scanning":true,"NodeMap":{"k":{"AnchorID":1}}}]})")),
         R"({"Name":"a","advertise":false,"anchor":[{"AnchorID":"x","Broadcasting":false,"Connected":false,"NodeMap":{"k":{"AnchorID":1}},"Scanning":true,"Streaming":false}],"anchors":3,"description":"d","enabled":true,"scan":false,"udp":false,"url":"h:1"})"},
        {"complete line", req("PUT", "/Line/a", "writer", kLine), std::nullopt},
        {"mqtt without enabled", req("PUT", "/Mqtt", "writer", R"({"topic":"t","url":"u","port":1,"qos":0,"user":"","passwd":""})"),
         R"({"enabled":false,"passwd":"","port":1,"qos":0,"topic":"t","url":"u","user":""})"},
        {"node broadcast", req("PUT", std::string("/Node/") + kMac + "/Broadcast", "writer", R"({"description":"d"})", {{"connect", "0"}}),
         R"({"Name":"kq","advertise":false,"anchors":1,"description":"d","enabled":true,"scan":true,"udp":false,"url":"localhost:3001"})"},
    };
    for (const auto& c : cases) {
        Verdict v = run(c.r);
        ASSERT_EQ(v.status, 0) << c.name << ": " << v.message;
        if (!c.rewritten) {
            EXPECT_FALSE(v.body) << c.name;
            continue;
        }
        ASSERT_TRUE(v.body) << c.name;
        EXPECT_EQ(nlohmann::json::parse(*v.body), nlohmann::json::parse(*c.rewritten)) << c.name;
    }
}

// What the carried document does not use: nullable values, parameters of a
// whole path, query parameters, schemas by reference, and alternative
// security requirements.
TEST(Validator, OpenApiParts) {
    auto doc = Json::parse(R"({
      "openapi": "3.0.3",
      "paths": {"/t/{id}": {
        "parameters": [{"$ref": "#/components/parameters/Id"}],
        "put": {
          "parameters": [{"name": "q", "in": "query", "required": true, "schema": {"type": "boolean"}},
                         {"name": "n", "in": "query", "schema": {"type": "integer", "maximum": 5}}],
          "security": [{"A": []}, {"B": ["s"]}],
          "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/R"}}}},
          "responses": {}},
        "get": {"security": [], "responses": {}}}},
      "components": {
        "parameters": {"Id": {"name": "id", "in": "path", "required": true, "schema": {"type": "integer", "minimum": 1}}},
        "schemas": {"R": {"type": "object", "required": ["n", "k"], "properties": {
          "n": {"type": "string", "nullable": true},
          "e": {"type": "string", "enum": ["x"], "nullable": true},
          "k": {"type": "integer", "default": 5},
          "m": {"type": "integer"}}}},
        "securitySchemes": {"A": {"type": "http", "scheme": "bearer"}, "B": {"type": "http", "scheme": "bearer"}}}
    })");
    auto v = RequestValidator::New(doc, [](const server::AuthenticationInput& in) -> base::Error {
        auto want = std::string("Bearer ") + std::string(in.SecuritySchemeName);
        if (in.Authorization && *in.Authorization == want) return {};
        return base::Error(std::string(in.SecuritySchemeName) + " refused");
    });
    ASSERT_TRUE(v) << v.error().text();
    struct Case {
        const char* name;
        Req r;
        int status;
        std::string message;
        std::optional<std::string> rewritten;
    };
    const Case cases[] = {
        {"first alternative", req("PUT", "/t/1?q=true", "A", R"({"n":null,"k":1})"), 0, "", std::nullopt},
        {"second alternative", req("PUT", "/t/1?q=true", "B", R"({"n":"x","k":1})"), 0, "", std::nullopt},
        {"both refused", req("PUT", "/t/1?q=true", "C", R"({"n":null})"), 403,
         "security requirements failed: A refused | B refused", std::nullopt},
        {"no requirement", req("GET", "/t/1"), 0, "", std::nullopt},
        {"path-level parameter", req("PUT", "/t/0?q=1", "A", R"({"n":null})"), 400,
         R"(parameter "id" in path has an error: doesn't match schema: *)", std::nullopt},
        {"query missing", req("PUT", "/t/1?x=1", "A", R"({"n":null})"), 400,
         R"(parameter "q" in query has an error: value is required but missing)", std::nullopt},
        {"query escaped", req("PUT", "/t/1?%71=%74rue", "A", R"({"n":null})"), 0, "", R"({"n":null,"k":5})"},
        {"optional query absent", req("PUT", "/t/1?q=0", "A", R"({"n":null,"k":1})"), 0, "", std::nullopt},
        {"optional query bounded", req("PUT", "/t/1?q=0&n=6", "A", R"({"n":null,"k":1})"), 400,
         R"(parameter "n" in query has an error: doesn't match schema: *)", std::nullopt},
        {"nullable enum", req("PUT", "/t/1?q=0", "A", R"({"n":"","e":null,"k":1})"), 0, "", std::nullopt},
        {"not nullable", req("PUT", "/t/1?q=0", "A", R"({"n":"","m":null,"k":1})"), 400,
         "request body has an error: doesn't match schema #/components/schemas/R: *", std::nullopt},
        {"default fills a required property", req("PUT", "/t/1?q=0", "A", R"({"n":"a"})"), 0, "", R"({"n":"a","k":5})"},
        {"required without default", req("PUT", "/t/1?q=0", "A", R"({"k":1})"), 400,
         "request body has an error: doesn't match schema #/components/schemas/R: Missing required property 'n'*",
         std::nullopt},
    };
    for (const auto& c : cases) {
        Verdict got = (*v)->Validate(c.r.view());
        EXPECT_EQ(got.status, c.status) << c.name << ": " << got.message;
        if (c.message.ends_with('*')) {
            EXPECT_TRUE(got.message.starts_with(c.message.substr(0, c.message.size() - 1))) << c.name << ": " << got.message;
        } else {
            EXPECT_EQ(got.message, c.message) << c.name;
        }
        EXPECT_EQ(got.body.has_value(), c.rewritten.has_value()) << c.name;
        if (got.body && c.rewritten) {
            EXPECT_EQ(nlohmann::json::parse(*got.body), nlohmann::json::parse(*c.rewritten)) << c.name;
        }
    }

    auto bad = doc;
    bad["paths"]["/t/{id}"]["put"]["security"] = Json::array({Json{{"Z", Json::array()}}});
    auto refused = RequestValidator::New(bad, [](const server::AuthenticationInput&) { return base::Error(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "PUT /t/{id}: security scheme Z is not defined");
}

}  // namespace
}  // namespace api
