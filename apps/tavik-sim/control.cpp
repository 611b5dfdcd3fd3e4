#include "control.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "controller_air.h"
#include "controller_setup.h"
#include "node_central.h"
#include "nodes.h"

namespace sim {

namespace {

constexpr std::size_t kMaxLine = 256;
constexpr int64_t kMaxMs = 1'000'000'000;  // about eleven days

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> w;
    std::size_t i = 0;
    for (;;) {
        i = line.find_first_not_of(" \t", i);
        if (i == std::string_view::npos) return w;
        auto j = line.find_first_of(" \t", i);
        w.push_back(line.substr(i, j - i));
        if (j == std::string_view::npos) return w;
        i = j;
    }
}

// A decimal number from 0 to `hi`; the error is the answer to send.
base::Result<int64_t> number(std::string_view t, int64_t hi, std::string_view what) {
    int64_t x = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    if (t.empty() || t[0] == '-' || t[0] == '+' || ec != std::errc() || p != t.data() + t.size())
        return base::Error(fmt::format("error: bad number {}", base::debugQuote(t)));
    if (x > hi) return base::Error(fmt::format("error: {} must be 0 to {}, not {}", what, hi, t));
    return x;
}

}  // namespace

// One control connection: reads lines, answers each, then reads on.
struct ControlPort::Conn : std::enable_shared_from_this<Conn> {
    Conn(asio::ip::tcp::socket s, ControlPort& o) : sock(std::move(s)), owner(o) {}

    void read() {
        sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
            if (!ec) self->take(n);
        });
    }

    void take(std::size_t n) {
        out.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                out += overlong ? fmt::format("error: line longer than {} bytes", kMaxLine) : owner.execute(line);
                out += '\n';
                line.clear();
                overlong = false;
            } else if (line.size() < kMaxLine) {
                line += c;
            } else {
                overlong = true;
            }
        }
        if (out.empty()) return read();
        asio::async_write(sock, asio::buffer(out), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
            if (!ec) self->read();
        });
    }

    asio::ip::tcp::socket sock;
    ControlPort& owner;
    std::array<char, 4096> buf;
    std::string line, out;
    bool overlong = false;
};

ControlPort::ControlPort(asio::io_context& io, std::vector<Bridge*> bridges, const Scenario& sc)
    : io_(io), bridges_(std::move(bridges)), sc_(sc), acceptor_(io) {
    for (auto& b : bridgeScenarios(sc_)) anchors_ = std::max(anchors_, b.anchors);
}

base::Error ControlPort::start() {
    asio::error_code ec;
    auto addr = asio::ip::make_address(sc_.listen, ec);
    if (ec) return base::Error(fmt::format("listen address {}: {}", sc_.listen, ec.message()));
    asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(sc_.controlPort));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Error(fmt::format("listen control {}:{}: {}", sc_.listen, sc_.controlPort, ec.message()));
    acceptNext();
    return {};
}

int ControlPort::port() const { return acceptor_.local_endpoint().port(); }

void ControlPort::acceptNext() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
        if (!ec) std::make_shared<Conn>(std::move(s), *this)->read();
        else base::plogf("control accept: {}", ec.message());
        acceptNext();
    });
}

std::string ControlPort::nodeCommand(const std::vector<std::string_view>& w) {
    static const char* usage =
        "error: usage: node ADDR att-silent|malformed|oversize|signal-on-connect|disconnect-on-read N|off";
    if (w.size() < 3 || w.size() > 4) return usage;
    const std::string addr(w[1]);
    auto a = parseAddress(addr);
    if (!a) return "error: " + a.error().text();
    static const std::vector<NodeSpec> none;
    const auto& nodes = sc_.controller ? sc_.controller->nodes : none;
    if (std::none_of(nodes.begin(), nodes.end(), [&](const NodeSpec& n) { return n.addr == *a; }))
        return fmt::format("error: no node {}", addr);
    const std::string key = addressText(*a);
    LinkKnobs k = sc_.knobs->link(key);
    const std::string_view kind = w[2];
    if (kind == "disconnect-on-read") {
        if (w.size() != 4) return usage;
        auto n = number(w[3], 1'000'000, "N");
        if (!n) return n.error().text();
        k.disconnectOnRead = static_cast<int>(*n);
    } else if (w.size() != 3) {
        return usage;
    } else if (kind == "off") {
        k = {};
    } else if (kind == "att-silent") {
        k.attSilent = true;
    } else if (kind == "malformed") {
        k.malformed = true;
    } else if (kind == "oversize") {
        k.oversize = true;
    } else if (kind == "signal-on-connect") {
        k.signalOnConnect = true;
    } else {
        return usage;
    }
    sc_.knobs->setLink(key, k);
    return "ok";
}

std::string ControlPort::centralCommand(const std::vector<std::string_view>& w) {
    if (w.size() > 2) return "error: usage: central [ADDR]";
    std::optional<Address> only;
    if (w.size() == 2) {
        auto a = parseAddress(std::string(w[1]));
        if (!a) return "error: " + a.error().text();
        only = *a;
    }
    std::string answer;
    for (auto& c : sc_.controller ? Air::of(sc_.controller)->centrals() : std::vector<std::shared_ptr<NodeCentral>>{}) {
        if (only && c->node().addr != *only) continue;
        const auto st = c->status();
        answer += fmt::format("{}{} runs={} passed={} failed={} state={}", answer.empty() ? "" : "; ",
                              addressText(c->node().addr), st.runs, st.passed, st.failed, st.state);
    }
    if (answer.empty()) return only ? fmt::format("error: no central node {}", w[1]) : "ok";
    return "ok " + answer;
}

std::string ControlPort::execute(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto w = words(line);
    Knobs& k = *sc_.knobs;
    auto anchor = [&](std::string_view t) -> base::Result<int> {
        auto n = number(t, std::numeric_limits<int64_t>::max(), "anchor");
        if (!n) return n.error();
        if (*n < 1 || *n > anchors_)
            return base::Error(fmt::format("error: no anchor {} (anchors 1 to {})", t, anchors_));
        return static_cast<int>(*n);
    };
    auto ms = [](std::string_view t) { return number(t, kMaxMs, "MS"); };

    std::string answer;
    const std::string_view cmd = w.empty() ? std::string_view{} : w[0];
    if (w.empty()) {
        answer = "error: empty command";
    } else if (cmd == "drop") {
        std::size_t closed = 0;
        if (w.size() == 1)
            for (auto* b : bridges_) closed += b->closeAll();
        answer = w.size() != 1 ? "error: usage: drop" : fmt::format("ok {}", closed);
    } else if (cmd == "refuse") {
        if (w.size() != 2) {
            answer = "error: usage: refuse MS";
        } else if (auto d = ms(w[1]); !d) {
            answer = d.error().text();
        } else {
            k.refuseFor(std::chrono::milliseconds(*d));
            answer = "ok";
        }
    } else if (cmd == "silence") {
        if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "off" && w[2] != "hold")) {
            answer = "error: usage: silence N [off|hold]";
        } else if (auto a = anchor(w[1]); !a) {
            answer = a.error().text();
        } else {
            k.silence(*a, w.size() == 2 || w[2] == "hold", w.size() == 3 && w[2] == "hold");
            answer = "ok";
        }
    } else if (cmd == "deaf") {
        if (w.size() != 3) {
            answer = "error: usage: deaf N MS";
        } else if (auto a = anchor(w[1]); !a) {
            answer = a.error().text();
        } else if (auto d = ms(w[2]); !d) {
            answer = d.error().text();
        } else {
            k.deafFor(*a, std::chrono::milliseconds(*d));
            answer = "ok";
        }
    } else if (cmd == "hold-completions") {
        if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "off")) {
            answer = "error: usage: hold-completions N [off]";
        } else if (auto a = anchor(w[1]); !a) {
            answer = a.error().text();
        } else {
            k.holdCompletions(*a, w.size() == 2);
            answer = "ok";
        }
    } else if (cmd == "reboot") {
        if (w.size() != 2) {
            answer = "error: usage: reboot N";
        } else if (auto a = anchor(w[1]); !a) {
            answer = a.error().text();
        } else {
            std::size_t k = 0;
            for (auto* b : bridges_) k += b->reboot(*a);
            answer = fmt::format("ok {}", k);
        }
    } else if (cmd == "node") {
        answer = nodeCommand(w);
    } else if (cmd == "central") {
        answer = centralCommand(w);
    } else if (cmd == "status") {
        std::size_t sessions = 0;
        for (auto* b : bridges_) sessions += b->sessions();
        answer = w.size() != 1 ? "error: usage: status"
                               : fmt::format("ok sessions={} refusing={} silent={} deaf={}", sessions,
                                             k.refusing() ? 1 : 0, k.silencedList(), k.deafList());
    } else {
        answer = fmt::format("error: unknown command {} (drop, refuse, silence, deaf, hold-completions, reboot, node, central, status)",
                             base::debugQuote(cmd));
    }
    base::outf("control: {} -> {}\n", line, answer);
    return answer;
}

}  // namespace sim
