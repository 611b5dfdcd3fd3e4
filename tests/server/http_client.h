// A bare HTTP client for tests of the server: one request per connection,
// the whole answer read until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace server::testhttp {

inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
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
