#include "server.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "ryx/serve.h"

namespace bridge {

using ryx::endpointText;

Server::Server(asio::io_context& io, Options o) : io_(io), o_(std::move(o)), acceptor_(io), udp_(io), rbuf_(16384), diagTimer_(io) {}

Server::~Server() { stop(); }

base::Error Server::start() {
    for (auto& a : o_.anchors) {
        ctl_[a.anchor] = std::make_unique<Controller>(io_, a, o_, *this);
        if (auto e = ctl_[a.anchor]->open()) return e;
    }
    auto l = splitListen(o_.listen);
    if (!l) return l.error();
    asio::error_code ec;
    auto addr = asio::ip::make_address(l->first, ec);
    if (ec) return base::Error(fmt::format("listen address {}: {}", l->first, ec.message()));
    auto port = static_cast<unsigned short>(l->second);
    if (o_.udp) {
        if (auto e = ryx::bindUdp(udp_, {addr, port})) return e;
        udp_.non_blocking(true, ec);
        receiveUdp();
    } else {
        if (auto e = ryx::listenTcp(acceptor_, {addr, port})) return e;
        acceptMore();
    }
    return {};
}

std::string Server::where() const {
    asio::error_code ec;
    if (o_.udp) return "udp " + endpointText(udp_.local_endpoint(ec));
    return "tcp " + endpointText(acceptor_.local_endpoint(ec));
}

void Server::stop() {
    asio::error_code ec;
    for (auto& c : ctl_)
        if (c) c->close();
    if (acceptor_.is_open()) acceptor_.close(ec);
    if (udp_.is_open()) udp_.close(ec);
    if (gw_) gw_->close(ec);
    gw_.reset();
    diagTimer_.cancel();
}

// --- TCP -------------------------------------------------------------------------------

void Server::acceptMore() {
    auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
    acceptor_.async_accept(*sock, [this, sock](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            base::plogf("accept: {}", ec.message());
        } else {
            asio::error_code e;
            std::string name = "tcp " + endpointText(sock->remote_endpoint(e));
            if (gw_) {
                base::outf("gateway replaced: {} by {}\n", gwName_, name);
                dropGateway("");
            }
            sock->set_option(asio::ip::tcp::no_delay(true), e);
            // A gateway that vanished without closing is found, and replaced or dropped.
            sock->set_option(asio::socket_base::keep_alive(true), e);
            // A fixed send buffer: a gateway that falls behind shows in our own
            // queue soon, where only advertising reports are dropped.
            sock->set_option(asio::socket_base::send_buffer_size(kSendBuffer), e);
            gw_ = sock;
            gwName_ = name;
            ++gwGen_;
            base::outf("gateway connected: {}\n", name);
            greet();
            readTcp();
        }
        acceptMore();
    });
}

// What a gateway hears first from each anchor.
void Server::greet() {
    ++stats_.gateways;
    dec_ = ryx::StreamDecoder();
    pending_.clear();
    for (auto& c : ctl_) {
        if (!c) continue;
        if (c->isOpen())
            text(c->conf().anchor, "boot");
        else
            text(c->conf().anchor, "controller lost: " + c->lastLoss());
    }
}

void Server::readTcp() {
    gw_->async_read_some(asio::buffer(rbuf_), [this, gen = gwGen_](const asio::error_code& ec, std::size_t n) {
        if (gen != gwGen_ || !gw_) return;
        if (ec) {
            dropGateway(ec == asio::error::eof ? "closed by the gateway" : ec.message());
            return;
        }
        onBytes(View(rbuf_.data(), n));
        if (gen == gwGen_ && gw_) readTcp();
    });
}

void Server::dropGateway(const std::string& why) {
    if (!gw_) return;
    if (!why.empty()) base::outf("gateway disconnected: {}: {}\n", gwName_, why);
    asio::error_code ec;
    gw_->shutdown(asio::socket_base::shutdown_both, ec);
    gw_->close(ec);
    gw_.reset();
    ++gwGen_;
    pending_.clear();
    inflight_.clear();
    writing_ = false;
}

void Server::writeMore() {
    if (!gw_ || pending_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    inflight_.clear();
    std::swap(inflight_, pending_);
    asio::async_write(*gw_, asio::buffer(inflight_), [this, gen = gwGen_](const asio::error_code& ec, std::size_t) {
        if (gen != gwGen_) return;
        if (ec) {
            dropGateway("write: " + ec.message());
            return;
        }
        writeMore();
    });
}

// --- UDP -------------------------------------------------------------------------------

void Server::receiveUdp() {
    udp_.async_receive_from(asio::buffer(rbuf_), udpFrom_, [this](const asio::error_code& ec, std::size_t n) {
        if (ec == asio::error::operation_aborted || !udp_.is_open()) return;
        if (!ec) {
            if (!udpHasPeer_ || udpFrom_ != udpPeer_) {
                std::string name = "udp " + endpointText(udpFrom_);
                if (udpHasPeer_)
                    base::outf("gateway replaced: udp {} by {}\n", endpointText(udpPeer_), name);
                else
                    base::outf("gateway connected: {}\n", name);
                udpPeer_ = udpFrom_;
                udpHasPeer_ = true;
                gwName_ = name;
                greet();
            }
            onBytes(View(rbuf_.data(), n));
        }
        // An error here is an ICMP answer to an earlier send: the next datagram may come.
        receiveUdp();
    });
}

// --- both ------------------------------------------------------------------------------

template <class... A>
void Server::diag(fmt::format_string<A...> f, A&&... a) {
    if (o_.verbose || diagAllowed()) base::plogf("{}: {}", gwName_, fmt::format(f, std::forward<A>(a)...));
}

bool Server::diagAllowed() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= diagWindowEnd_) {
        diagWindowEnd_ = now + kDiagWindow;
        diagUsed_ = 0;
    }
    if (diagUsed_ < kDiagBurst) {
        ++diagUsed_;
        return true;
    }
    ++diagHeld_;
    if (!diagArmed_) {
        diagArmed_ = true;
        diagTimer_.expires_at(diagWindowEnd_);
        diagTimer_.async_wait([this](const asio::error_code& ec) {
            if (ec) return;
            diagArmed_ = false;
            base::plogf("gateway input: {} more suppressed", std::exchange(diagHeld_, 0));
        });
    }
    return false;
}

void Server::onBytes(View b) {
    dec_.feed(
        b, [this](const ryx::RyxView& f) { onFrame(f); },
        [this](ryx::StreamDecoder::Stage, const base::Error& e, ryx::View, ryx::View) {
            ++stats_.badFrames;
            diag("bad frame: {}", e.text());
        });
}

void Server::onFrame(const ryx::RyxView& f) {
    ++stats_.framesIn;
    int n = ryx::anchorOf(f.Ch);
    Controller* c = n ? ctl_[n].get() : nullptr;
    if (!c) {
        ++stats_.noAnchor;
        diag("frame for channel 0x{} with no anchor, dropped", base::hexLower(f.Ch));
        return;
    }
    if (f.Typ.size() != 1 || f.Typ[0] != ryx::kTypHci) {
        ++stats_.badType;
        diag("frame of type 0x{} for anchor {}, dropped", base::hexLower(f.Typ), n);
        return;
    }
    if (auto why = checkHostPacket(f.Payload); !why.empty()) {
        ++stats_.badPackets;
        diag("HCI packet for anchor {} dropped: {}", n, why);
        return;
    }
    c->send(f.Payload);
}

void Server::queue(uint8_t ch, uint8_t typ, View payload, bool droppable) {
    if (o_.udp) {
        if (!udpHasPeer_) return;
        frame_.clear();
        ryx::WireInto(ch, typ, payload, frame_);
        asio::error_code ec;
        udp_.send_to(asio::buffer(frame_), udpPeer_, 0, ec);
        if (ec) droppable ? ++stats_.reportDrops : ++stats_.sendDrops;
        return;
    }
    if (!gw_) return;
    std::size_t waiting = pending_.size() + inflight_.size();
    if (droppable && waiting > kReportLimit) {
        ++stats_.reportDrops;
        return;
    }
    if (waiting > kStallLimit) {
        dropGateway(fmt::format("stalled, {} bytes waiting", waiting));
        return;
    }
    ryx::WireInto(ch, typ, payload, pending_);
    // One write for everything this round of handlers queues: on loopback a
    // send per report cost more than everything else the bridge does.
    if (!writing_ && !flushPosted_) {
        flushPosted_ = true;
        asio::post(io_, [this] {
            flushPosted_ = false;
            if (!writing_) writeMore();
        });
    }
}

void Server::fromController(int anchor, View packet) {
    queue(ryx::channelOf(anchor), ryx::kTypHci, packet, isAdvertisingReport(packet));
}

void Server::text(int anchor, std::string_view message) {
    queue(ryx::channelOf(anchor), ryx::kTypError, base::bytesOf(message), false);
}

std::string Server::figures() const {
    std::string s;
    for (auto& c : ctl_) {
        if (!c) continue;
        auto& st = c->stats();
        s += fmt::format("anchor {}: {} packets, {} bytes skipped, {} opens, {} losses, {} dropped (closed), "
                         "{} dropped (full)\n",
                         c->conf().anchor, st.packets, st.skipped, st.opens, st.losses, st.dropsClosed, st.dropsFull);
    }
    s += fmt::format("line: {} gateways, {} frames in, {} bad frames, {} for no anchor, {} of other types, "
                     "{} bad packets, {} reports dropped, {} sends failed\n",
                     stats_.gateways, stats_.framesIn, stats_.badFrames, stats_.noAnchor, stats_.badType,
                     stats_.badPackets, stats_.reportDrops, stats_.sendDrops);
    return s;
}

}  // namespace bridge
