// HTTPS on the HTTP port: the certificate and key, and what a client that
// speaks plain HTTP to that port is answered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ssl.hpp>

#include "base/error.h"

namespace server {

enum class PlainHttp {
    Refuse,    // 400 with a message that names the https address
    Redirect,  // 308 to the same target over https
};

// "refuse" or "redirect", any case; nullopt for anything else.
std::optional<PlainHttp> parsePlainHttp(std::string_view s);

struct HttpTlsFiles {
    std::string cert;  // PEM: the certificate, then any intermediates
    std::string key;   // PEM: its private key
    PlainHttp plain = PlainHttp::Refuse;
};

// A server context for the pair, TLS 1.2 and later. The error names the
// file: missing, unreadable, not PEM, a key that others may read, or a key
// that does not belong to the certificate.
base::Result<std::shared_ptr<asio::ssl::context>> makeTlsContext(const HttpTlsFiles& files);

// Reads the head of a plain HTTP request that came to the TLS port and makes
// the answer for it; the body, if any, is never read.
class PlainHttpAnswer {
public:
    PlainHttpAnswer(PlainHttp mode, std::size_t maxHead);
    ~PlainHttpAnswer();
    PlainHttpAnswer(const PlainHttpAnswer&) = delete;
    PlainHttpAnswer& operator=(const PlainHttpAnswer&) = delete;

    // Feeds received bytes; returns the whole answer (status line to body,
    // "Connection: close") once the head is in or cannot be, else nullopt.
    std::optional<std::string> feed(std::string_view bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace server
