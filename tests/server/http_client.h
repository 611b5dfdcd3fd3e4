// A bare HTTP client for tests of the server: one request per connection,
// the whole answer read until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

namespace server::testhttp {

// A port free on loopback right now, drawn below the ephemeral range: a port the
// kernel handed out for a moment (bind to 0) can be taken by any outgoing
// connection of the tests running beside this one before the server binds it.
inline int freePort() {
    static std::mt19937 pick{std::random_device{}()};
    for (;;) {
        int port = std::uniform_int_distribution<int>(20000, 32767)(pick);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
}

inline int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

// One request on its own connection; the whole answer, read until the
// server closes. `head` is the request line and any header lines.
inline std::string roundTrip(int port, const std::string& head, const std::string* body = nullptr) {
    int fd = dial(port);
    if (fd < 0) return "";
    std::string req = head + "Host: t\r\nConnection: close\r\n";
    if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body;
    else req += "\r\n";
    ::send(fd, req.data(), req.size(), 0);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return got;
}

inline std::string statusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

inline std::string bodyOf(const std::string& answer) {
    auto p = answer.find("\r\n\r\n");
    return p == std::string::npos ? "" : answer.substr(p + 4);
}

}  // namespace server::testhttp
