#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/obj_mac.h>

#include "keys.h"
#include "server/auth/fake_jws.h"
#include "server/auth/jwt_authenticator.h"

namespace server {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

class KeyFile {
public:
    explicit KeyFile(const std::string& text) {
        char tmpl[] = "/tmp/tavik-key-XXXXXX";
        int fd = ::mkstemp(tmpl);
        ::close(fd);
        path = tmpl;
        std::ofstream(path, std::ios::binary) << text;
    }
    ~KeyFile() { ::unlink(path.c_str()); }
    std::string path;
};

TEST(KeyFile, Forms) {
    Key p256(testkeys::newKey()), p384(testkeys::newKey("P-384"));
    std::string sec1 = testkeys::sec1Pem(p256.get());
    std::string relabelled = sec1;
    for (auto pos = relabelled.find("EC PRIVATE KEY"); pos != std::string::npos; pos = relabelled.find("EC PRIVATE KEY"))
        relabelled.replace(pos, 14, "SOMETHING ELSE");
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: no file at all
        std::string error;                // empty: loads; else the start of the error text
    };
    const Case cases[] = {
        {"SEC 1", sec1, ""},
        {"SEC 1 after other text", "key made by hand\n" + sec1, ""},
        {"first block under another label", relabelled, ""},
        {"missing", std::nullopt, "reading PEM private key: open "},
        {"empty", "", "loading PEM private key: no PEM data block found"},
        {"not PEM", "just text, no block\n", "loading PEM private key: no PEM data block found"},
        {"PKCS #8", testkeys::pkcs8Pem(p256.get()), "loading PEM private key: error loading private ECDSA key: "},
        {"public key", testkeys::publicPem(p256.get()), "loading PEM private key: error loading private ECDSA key: "},
        {"public key first", testkeys::publicPem(p256.get()) + sec1,
         "loading PEM private key: error loading private ECDSA key: "},
        {"P-384", testkeys::sec1Pem(p384.get()),
         "loading PEM private key: error loading private ECDSA key: the key is not on curve P-256"},
    };
    for (const auto& c : cases) {
        std::optional<KeyFile> f;
        std::string path = "/nonexistent/ecprivatekey.pem";
        if (c.text) {
            f.emplace(*c.text);
            path = f->path;
        }
        auto a = NewFakeAuthenticator(path);
        if (c.error.empty()) {
            EXPECT_TRUE(a) << c.name << ": " << a.error().text();
        } else {
            ASSERT_FALSE(a) << c.name;
            EXPECT_TRUE(a.error().text().starts_with(c.error)) << c.name << ": " << a.error().text();
        }
    }
}

// exp is the first moment a token no longer holds, nbf the first it does.
TEST(TokenTimes, Bounds) {
    struct Case {
        Json claims;
        double now;
        std::string error;  // empty: holds
    } cases[] = {
        {Json::object(), 1e9, ""},
        {{{"exp", 100}}, 99.5, ""},
        {{{"exp", 100}}, 100, "token has expired"},
        {{{"exp", 100.5}}, 100.4, ""},
        {{{"nbf", 100}}, 100, ""},
        {{{"nbf", 100}}, 99.9, "token is not valid yet"},
        {{{"nbf", 50}, {"exp", 100}}, 75, ""},
        {{{"exp", "100"}}, 0, "exp is not a number"},
        {{{"nbf", true}}, 0, "nbf is not a number"},
    };
    for (const auto& c : cases) {
        base::Error err = checkTokenTimes(c.claims, c.now);
        EXPECT_EQ(err ? err.text() : "", c.error) << c.claims.dump() << " at " << c.now;
    }
}

TEST(TokenTimes, IssuedTokensCarryExpOnlyWithALifetime) {
    Key k(testkeys::newKey());
    KeyFile f(testkeys::sec1Pem(k.get()));
    auto a = NewFakeAuthenticator(f.path);
    ASSERT_TRUE(a) << a.error().text();
    auto plain = (*a)->CreateJWSWithClaims({});
    ASSERT_TRUE(plain);
    auto t = (*a)->ValidateJWS(*plain);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_FALSE((*t)->claims.contains("exp"));
    (*a)->Lifetime = std::chrono::seconds(60);
    auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto timed = (*a)->CreateJWSWithClaims({});
    ASSERT_TRUE(timed);
    t = (*a)->ValidateJWS(*timed);
    ASSERT_TRUE(t) << t.error().text();
    auto exp = (*t)->claims.at("exp").get<long long>();
    EXPECT_GE(exp, before.count() + 60);
    EXPECT_LE(exp, before.count() + 90);  // slack for a busy machine
}

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        key.reset(testkeys::newKey());
        other.reset(testkeys::newKey());
        file = std::make_unique<KeyFile>(testkeys::sec1Pem(key.get()));
        auto a = NewFakeAuthenticator(file->path);
        ASSERT_TRUE(a) << a.error().text();
        auth = *a;
    }

    // A token as the gateway would issue it, with parts replaced.
    std::string token(Json header, Json claims, EVP_PKEY* by = nullptr) {
        return testkeys::sign(by ? by : key.get(), header, claims);
    }
    static Json header(const std::string& kid = std::string(kKeyID)) {
        return Json{{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kid}};
    }
    static Json claims(Json perm) {
        Json c{{"iss", std::string(kIssuer)}, {"aud", Json::array({std::string(kAudience)})}};
        if (!perm.is_null()) c["perm"] = perm;
        return c;
    }

    Key key, other;
    std::unique_ptr<KeyFile> file;
    std::shared_ptr<FakeAuthenticator> auth;
};

TEST_F(TokenTest, Authenticate) {
    auto reader = auth->CreateJWSWithClaims({});
    auto writer = auth->CreateJWSWithClaims({std::string(kWritePermission)});
    ASSERT_TRUE(reader && writer);
    const std::vector<std::string> none, write{"things:w"};
    Json wrongAud = claims(Json::array());
    wrongAud["aud"] = Json::array({"someone-else"});
    Json audText = claims(Json::array());
    audText["aud"] = std::string(kAudience);
    Json wrongIss = claims(Json::array());
    wrongIss["iss"] = "tavik-other";
    Json hs = header();
    hs["alg"] = "HS256";
    Json noKid = header();
    noKid.erase("kid");
    std::string tampered = *writer;
    tampered.replace(tampered.find('.') + 1, tampered.rfind('.') - tampered.find('.') - 1,
                     testkeys::b64url(claims(Json::array({"things:w", "more"})).dump()));
    std::string readerTail = *reader;
    readerTail.pop_back();

    struct Case {
        const char* name;
        std::optional<std::string> header;
        const std::vector<std::string>& scopes;
        std::string error;  // empty: passes; else the start of the error text
    };
    const Case cases[] = {
        {"reader, no scope", "Bearer " + *reader, none, ""},
        {"writer, no scope", "Bearer " + *writer, none, ""},
        {"writer, write scope", "Bearer " + *writer, write, ""},
        {"reader, write scope", "Bearer " + *reader, write,
         "token claims don't match: provided claims do not match expected scopes"},
        {"no header", std::nullopt, none, "getting jws: authorization header is missing"},
        {"empty header", "", none, "getting jws: authorization header is missing"},
        {"lower-case bearer", "bearer " + *reader, none, "getting jws: authorization header is malformed"},
        {"other scheme", "Basic dXNlcjpwYXNz", none, "getting jws: authorization header is malformed"},
        {"two blanks", "Bearer  " + *reader, none, "validating JWS: "},
        {"nothing after Bearer", "Bearer ", none, "validating JWS: "},
        {"cut signature", "Bearer " + readerTail, none, "validating JWS: "},
        {"claims changed after signing", "Bearer " + tampered, none, "validating JWS: signature does not verify"},
        {"another key, our kid", "Bearer " + token(header(), claims(Json::array()), other.get()), none,
         "validating JWS: signature does not verify"},
        {"our key, another kid", "Bearer " + token(header("tavik-key-2"), claims(Json::array())), none,
         "validating JWS: key ID \"tavik-key-2\" is not in the key set"},
        {"no kid", "Bearer " + token(noKid, claims(Json::array())), none, "validating JWS: token names no key ID"},
        {"header names HS256, signed ES256", "Bearer " + token(hs, claims(Json::array())), none, ""},
        {"another audience", "Bearer " + token(header(), wrongAud), none, "validating JWS: aud not satisfied"},
        {"audience as a text", "Bearer " + token(header(), audText), none, ""},
        {"another issuer", "Bearer " + token(header(), wrongIss), none, "validating JWS: iss not satisfied"},
        {"perm a text", "Bearer " + token(header(), claims("things:w")), none,
         "token claims don't match: getting claims from token: 'perm' claim is unexpected type'"},
        {"perm [1]", "Bearer " + token(header(), claims(Json::array({1}))), none,
         "token claims don't match: getting claims from token: perm[0] is not a string"},
        {"perm [\"things:w\", 2]", "Bearer " + token(header(), claims(Json::array({"things:w", 2}))), write,
         "token claims don't match: getting claims from token: perm[1] is not a string"},
        {"no perm, no scope", "Bearer " + token(header(), claims(nullptr)), none, ""},
        {"no perm, write scope", "Bearer " + token(header(), claims(nullptr)), write,
         "token claims don't match: provided claims do not match expected scopes"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> h;
        if (c.header) h = *c.header;
        // Twice: the second answer may come from the cache and must be the same.
        for (int round = 0; round < 2; ++round) {
            auto err = Authenticate(*auth, AuthenticationInput{"BearerAuth", h, c.scopes});
            if (c.error.empty()) {
                EXPECT_FALSE(err) << c.name << ": " << err.text();
            } else {
                ASSERT_TRUE(err) << c.name;
                EXPECT_TRUE(err.text().starts_with(c.error)) << c.name << ": " << err.text();
            }
        }
    }
    auto err = Authenticate(*auth, AuthenticationInput{"ApiKey", "Bearer " + *reader, none});
    EXPECT_EQ(err.text(), "security scheme ApiKey != 'BearerAuth'");
}

namespace {

// The signature part of a compact JWS and the token with another one.
std::string sigOf(const std::string& jws) { return jws.substr(jws.rfind('.') + 1); }
std::string withSig(const std::string& jws, const std::string& rawSig) {
    return jws.substr(0, jws.rfind('.') + 1) + testkeys::b64url(rawSig);
}
std::string rawSig(const std::string& jws) {
    std::string b = sigOf(jws);
    for (char& c : b) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b.size() % 4) b.push_back('=');
    std::string out(b.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
    out.resize(static_cast<std::size_t>(n) - (b.size() - sigOf(jws).size()));
    return out;
}
// The same signature with s replaced by n - s: the other valid form.
std::string highS(const std::string& sig) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
    BIGNUM* t = BN_new();
    BN_sub(t, EC_GROUP_get0_order(g), s);
    std::string out = sig;
    BN_bn2binpad(t, reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
    BN_free(t);
    BN_free(s);
    EC_GROUP_free(g);
    return out;
}

}  // namespace

// What the header names never chooses the check: the key's own algorithm
// always verifies a full signature.
TEST_F(TokenTest, HeaderAndSignatureForms) {
    const Json c = claims(Json::array({"things:w"}));
    auto withAlg = [&](Json alg) {
        Json h = header();
        if (alg.is_null()) h.erase("alg");
        else h["alg"] = alg;
        return token(h, c);
    };
    const std::string good = token(header(), c);
    const std::string sig = rawSig(good);
    ASSERT_EQ(sig.size(), 64u);
    std::string flipped = sig;
    flipped[63] = char(flipped[63] ^ 0x01);
    std::string flippedR = sig;
    flippedR[0] = char(flippedR[0] ^ 0x80);
    Json crit = header();
    crit["crit"] = Json::array({"exp"});
    crit["exp"] = 1;

    struct Case {
        const char* name;
        std::string jws;
        std::string error;  // empty: valid; else the whole error text
    };
    const std::string bad = "signature does not verify";
    const Case cases[] = {
        {"ES256", good, ""},
        {"alg none, signed", withAlg("none"), ""},
        {"alg none, no signature", withSig(withAlg("none"), ""), bad},
        {"alg None, no signature", withSig(withAlg("None"), ""), bad},
        {"alg HS256, no signature", withSig(withAlg("HS256"), ""), bad},
        {"alg empty, no signature", withSig(withAlg(""), ""), bad},
        {"no alg, signed", withAlg(nullptr), ""},
        {"no alg, no signature", withSig(withAlg(nullptr), ""), bad},
        {"alg a number, signed", withAlg(256), ""},
        {"ES256, empty signature", withSig(good, ""), bad},
        {"ES256, no signature part", good.substr(0, good.rfind('.')), "not a compact JWS: want three parts separated by dots"},
        {"last byte of s changed", withSig(good, flipped), bad},
        {"first byte of r changed", withSig(good, flippedR), bad},
        {"signature one byte short", withSig(good, sig.substr(0, 63)), bad},
        {"signature one byte long", withSig(good, sig + '\0'), bad},
        {"signature in DER", withSig(good, std::string("\x30\x44\x02\x20") + sig.substr(0, 32) + "\x02\x20" + sig.substr(32)), bad},
        {"r zero", withSig(good, std::string(32, '\0') + sig.substr(32)), bad},
        {"s zero", withSig(good, sig.substr(0, 32) + std::string(32, '\0')), bad},
        {"all ones", withSig(good, std::string(64, '\xff')), bad},
        {"high s", withSig(good, highS(sig)), ""},
        {"another key's signature", withSig(good, rawSig(token(header(), c, other.get()))), bad},
        {"crit names an extension", token(crit, c), R"(unsupported critical header ["exp"])"},
        {"crit empty", token([] { Json h = header(); h["crit"] = Json::array(); return h; }(), c),
         R"(unsupported critical header [])"},
    };
    const std::vector<std::string> write{std::string(kWritePermission)};
    for (const auto& k : cases) {
        auto t = auth->ValidateJWS(k.jws);
        if (k.error.empty()) {
            ASSERT_TRUE(t) << k.name << ": " << t.error().text();
            EXPECT_EQ((*t)->claims, c) << k.name;
            EXPECT_FALSE(Authenticate(*auth, AuthenticationInput{"BearerAuth", "Bearer " + k.jws, write}))
                << k.name;
        } else {
            ASSERT_FALSE(t) << k.name;
            EXPECT_EQ(t.error().text(), k.error) << k.name;
            // A refused token grants nothing, the writer's permission least of all.
            EXPECT_TRUE(Authenticate(*auth, AuthenticationInput{"BearerAuth", "Bearer " + k.jws, write}))
                << k.name;
        }
    }
}

TEST_F(TokenTest, TokensOutliveARestartWithTheSameKey) {
    auto writer = auth->CreateJWSWithClaims({std::string(kWritePermission)});
    ASSERT_TRUE(writer);
    auto again = NewFakeAuthenticator(file->path);
    ASSERT_TRUE(again);
    auto t = (*again)->ValidateJWS(*writer);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ((*t)->header["kid"], std::string(kKeyID));
    auto perms = GetClaimsFromToken(**t);
    ASSERT_TRUE(perms);
    EXPECT_EQ(*perms, std::vector<std::string>{"things:w"});

    KeyFile otherFile(testkeys::sec1Pem(other.get()));
    auto stranger = NewFakeAuthenticator(otherFile.path);
    ASSERT_TRUE(stranger);
    EXPECT_FALSE((*stranger)->ValidateJWS(*writer));
}

TEST_F(TokenTest, CacheStaysBounded) {
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < FakeAuthenticator::kCacheSize + 10; ++i)
        tokens.push_back(token(header(), claims(Json::array({"p" + std::to_string(i)}))));
    for (const auto& t : tokens) ASSERT_TRUE(auth->ValidateJWS(t));
    EXPECT_LE(auth->cached(), FakeAuthenticator::kCacheSize);
    EXPECT_GT(auth->cached(), 0u);
    // Refused tokens are not kept.
    std::size_t before = auth->cached();
    EXPECT_FALSE(auth->ValidateJWS(token(header(), claims(Json::array()), other.get())));
    EXPECT_EQ(auth->cached(), before);
    auto first = auth->ValidateJWS(tokens.front());
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->claims["perm"][0], "p0");
}

// Request threads share the authenticator and its cache, also while the
// cache starts over.
TEST_F(TokenTest, ConcurrentChecks) {
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < FakeAuthenticator::kCacheSize + 64; ++i)
        tokens.push_back(token(header(), claims(Json::array({"p" + std::to_string(i)}))));
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                const auto& tok = tokens[(i + static_cast<std::size_t>(t) * 97) % tokens.size()];
                auto v = auth->ValidateJWS(tok);
                if (!v || (*v)->claims["perm"].size() != 1) ++failed;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(auth->cached(), FakeAuthenticator::kCacheSize);
}

}  // namespace
}  // namespace server
