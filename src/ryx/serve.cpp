#include "ryx/serve.h"

#include <fmt/format.h>

namespace ryx {

void WireInto(uint8_t ch, uint8_t typ, View payload, Bytes& out) {
    Bytes frame;
    EncodeInto(View(&ch, 1), View(&typ, 1), payload, frame);
    CobsEncodeInto(frame, out);
}

Bytes Wire(uint8_t ch, uint8_t typ, View payload) {
    Bytes out;
    WireInto(ch, typ, payload, out);
    return out;
}

base::Error listenTcp(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& ep) {
    asio::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Error(fmt::format("listen tcp {}: {}", endpointText(ep), ec.message()));
    return {};
}

base::Error bindUdp(asio::ip::udp::socket& sock, const asio::ip::udp::endpoint& ep) {
    asio::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.bind(ep, ec);
    if (ec) return base::Error(fmt::format("listen udp {}: {}", endpointText(ep), ec.message()));
    return {};
}

}  // namespace ryx
