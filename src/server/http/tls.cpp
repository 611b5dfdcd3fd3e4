#include "server/http/tls.h"

#include <fmt/format.h>
#include <http_parser.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace server {
namespace {

std::string opensslText() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "not PEM";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

base::Result<File> openFile(const char* what, const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) return base::Error(fmt::format("{} {}: is a directory", what, path));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
    return File(f);
}

}  // namespace

std::optional<PlainHttp> parsePlainHttp(std::string_view s) {
    auto is = [&](std::string_view w) {
        return s.size() == w.size() && std::equal(s.begin(), s.end(), w.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    };
    if (is("refuse")) return PlainHttp::Refuse;
    if (is("redirect")) return PlainHttp::Redirect;
    return std::nullopt;
}

base::Result<std::shared_ptr<asio::ssl::context>> makeTlsContext(const HttpTlsFiles& files) {
    ERR_clear_error();
    auto certFile = openFile("tls certificate", files.cert);
    if (!certFile) return certFile.error();
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(certFile->get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) return base::Error(fmt::format("tls certificate {}: no certificate: {}", files.cert, opensslText()));

    auto keyFile = openFile("tls key", files.key);
    if (!keyFile) return keyFile.error();
    // Whoever reads the key can pose as the gateway; its group may read it
    // (a service's group), as for the token key.
    if (struct stat st{}; ::fstat(fileno(keyFile->get()), &st) == 0 && (st.st_mode & (S_IWGRP | S_IXGRP | S_IRWXO)) != 0)
        return base::Error(fmt::format("tls key {} may be read or changed by others (mode {:04o}): make it the "
                                       "owner's alone with chmod 600 {} (or 640 for a service's group)",
                                       files.key, st.st_mode & 07777, files.key));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PrivateKey(keyFile->get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) return base::Error(fmt::format("tls key {}: no private key: {}", files.key, opensslText()));
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return base::Error(
            fmt::format("tls key {} does not belong to the certificate {}", files.key, files.cert));
    }

    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The chain: the certificate read above and any intermediates after it.
    if (SSL_CTX_use_certificate_chain_file(native, files.cert.c_str()) != 1)
        return base::Error(fmt::format("tls certificate {}: {}", files.cert, opensslText()));
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1)
        return base::Error(fmt::format("tls key {}: {}", files.key, opensslText()));
    return ctx;
}

struct PlainHttpAnswer::Impl {
    PlainHttp mode;
    std::size_t maxHead;
    std::size_t seen = 0;
    http_parser parser{};
    http_parser_settings settings{};
    std::string target, host, field;
    bool inHost = false, done = false;
    int hosts = 0;  // two are no request to redirect

    static Impl* of(http_parser* p) { return static_cast<Impl*>(p->data); }

    Impl(PlainHttp m, std::size_t max) : mode(m), maxHead(max) {
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = this;
        http_parser_settings_init(&settings);
        settings.on_url = [](http_parser* p, const char* at, std::size_t n) {
            of(p)->target.append(at, n);
            return 0;
        };
        settings.on_header_field = [](http_parser* p, const char* at, std::size_t n) {
            Impl* i = of(p);
            i->inHost = false;
            i->field.append(at, n);
            return 0;
        };
        settings.on_header_value = [](http_parser* p, const char* at, std::size_t n) {
            Impl* i = of(p);
            if (!i->field.empty()) {
                i->inHost = i->field.size() == 4 && strncasecmp(i->field.c_str(), "host", 4) == 0;
                if (i->inHost) ++i->hosts;
                i->field.clear();
            }
            if (i->inHost) i->host.append(at, n);
            return 0;
        };
        settings.on_headers_complete = [](http_parser* p) {
            of(p)->done = true;
            http_parser_pause(p, 1);
            return 0;
        };
    }

    // Host as a client may send it: a name or address, and a port.
    static bool plainHost(std::string_view h) {
        if (h.empty() || h.size() > 255) return false;
        return h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
               std::string_view::npos;
    }

    std::string answer(int status, const char* reason, const std::string& message, const std::string& location) {
        std::string body = nlohmann::json{{"message", message}}.dump() + "\n";
        std::string a = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
        if (!location.empty()) a += fmt::format("Location: {}\r\n", location);
        a += fmt::format("Content-Type: application/json; charset=UTF-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                         body.size());
        return a + body;
    }

    std::string finish() {
        bool good = done && hosts == 1 && plainHost(host) && !target.empty() && target.front() == '/' &&
                    target.find_first_of(" \r\n") == std::string::npos;
        if (!good) return answer(400, "Bad Request", "this port speaks HTTPS", "");
        std::string url = "https://" + host + target;
        if (mode == PlainHttp::Redirect) return answer(308, "Permanent Redirect", "use " + url, url);
        return answer(400, "Bad Request", "this port speaks HTTPS: use " + url, "");
    }
};

PlainHttpAnswer::PlainHttpAnswer(PlainHttp mode, std::size_t maxHead) : impl_(std::make_unique<Impl>(mode, maxHead)) {}
PlainHttpAnswer::~PlainHttpAnswer() = default;

std::optional<std::string> PlainHttpAnswer::feed(std::string_view bytes) {
    Impl& i = *impl_;
    std::size_t room = i.maxHead > i.seen ? i.maxHead - i.seen : 0;
    std::string_view part = bytes.substr(0, room);
    std::size_t used = http_parser_execute(&i.parser, &i.settings, part.data(), part.size());
    i.seen += used;
    if (i.done) return i.finish();
    if (HTTP_PARSER_ERRNO(&i.parser) != HPE_OK || used < part.size() || part.size() < bytes.size() ||
        i.seen >= i.maxHead)
        return i.finish();
    return std::nullopt;
}

}  // namespace server
