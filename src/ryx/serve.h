// What every program that plays a line's bridge needs: the channel of an
// anchor, whole frames as bytes on the wire, and the TCP and UDP listeners.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "ryx/ryx.h"

namespace ryx {

// Anchors behind one bridge; anchor N owns the channel byte 5*N+1.
inline constexpr int kMaxAnchors = 20;
inline constexpr uint8_t channelOf(int anchor) { return static_cast<uint8_t>(5 * anchor + 1); }
// The anchor of a one-byte channel field, 0 when the field names none.
inline int anchorOf(View ch) {
    if (ch.size() != 1 || ch[0] % 5 != 1) return 0;
    int n = ch[0] / 5;
    return n >= 1 && n <= kMaxAnchors ? n : 0;
}

// CobsEncode(Encode(ch, typ, payload)) with one-byte fields, appended to `out`.
void WireInto(uint8_t ch, uint8_t typ, View payload, Bytes& out);
Bytes Wire(uint8_t ch, uint8_t typ, View payload);

template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Opens, binds and listens (address reuse on); the error names the endpoint.
base::Error listenTcp(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& ep);
base::Error bindUdp(asio::ip::udp::socket& sock, const asio::ip::udp::endpoint& ep);

}  // namespace ryx
