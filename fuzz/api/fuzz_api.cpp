// Feeds token texts to the authenticator and request bodies, paths and
// header values to the validator, and checks what holds for any input: no
// crash, only the answers the validator gives, and a body it rewrote passes
// again unchanged.
//
// Input: a first line (a token text, a request target, a header value),
// then the request body.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/document.h"
#include "api/validator.h"
#include "server/auth/fake_jws.h"
#include "server/auth/jwt_authenticator.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct World {
    std::shared_ptr<server::FakeAuthenticator> auth;
    std::shared_ptr<const api::RequestValidator> validator;
    std::string writer;
};

const World& world() {
    static const World w = [] {
        World w;
        EVP_PKEY* key = EVP_EC_gen("P-256");
        char path[] = "/tmp/fuzz-api-key-XXXXXX";
        ::close(::mkstemp(path));
        BIO* f = BIO_new_file(path, "w");
        PEM_write_bio_PrivateKey_traditional(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(f);
        EVP_PKEY_free(key);
        auto a = server::NewFakeAuthenticator(path);
        ::unlink(path);
        check(a.ok());
        w.auth = *a;
        auto writer = w.auth->CreateJWSWithClaims({std::string(server::kWritePermission)});
        check(writer.ok());
        w.writer = "Bearer " + *writer;

        auto doc = api::GetSwagger();
        check(doc.ok());
        auto auth = w.auth;
        auto v = api::RequestValidator::New(*doc,
                                            [auth](const server::AuthenticationInput& i) { return server::Authenticate(*auth, i); });
        check(v.ok());
        w.validator = *v;
        return w;
    }();
    return w;
}

api::Verdict validate(std::string_view method, std::string_view target, std::string_view authorization,
                      std::string_view body, std::string_view connect = "true") {
    api::Request r;
    r.method = method;
    r.target = target;
    r.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}, {"connect", connect}};
    r.body = body;
    return world().validator->Validate(r);
}

// Only the validator's own answers; a rewritten body passes again as it is.
void checkBody(std::string_view method, std::string_view target, std::string_view body) {
    api::Verdict v = validate(method, target, world().writer, body);
    check(v.status == 0 || v.status == 400);
    check(v.status != 0 || !v.message.size());
    if (v.body) {
        api::Verdict again = validate(method, target, world().writer, *v.body);
        check(again.status == 0 && !again.body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    auto nl = in.find('\n');
    std::string line = in.substr(0, nl);
    std::string body = nl == std::string::npos ? "" : in.substr(nl + 1);
    const World& w = world();

    auto t = w.auth->ValidateJWS(line);
    if (t) check((*t)->claims.is_object());
    auto err = server::Authenticate(*w.auth, server::AuthenticationInput{"BearerAuth", line, {}});
    if (!err) check(line.starts_with("Bearer "));

    // The line as a token, a request target and a header value.
    api::Verdict v = validate("GET", "/Lines", line, "");
    check(v.status == 0 || v.status == 403);
    v = validate("GET", line, w.writer, "");
    check(v.status == 0 || v.status == 400);
    v = validate("PUT", "/Node/x/Broadcast", w.writer, R"({"description":"d"})", line);
    check(v.status == 0 || v.status == 400);

    checkBody("PUT", "/Line/a", body);
    checkBody("PUT", "/Mqtt", body);
    return 0;
}
