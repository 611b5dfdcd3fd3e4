#include "server/rest/capture.h"

#include <fmt/format.h>

#include <asio.hpp>
#include <charconv>
#include <deque>

#include "base/log.h"
#include "base/query.h"
#include "server/lines/line.h"

namespace server {

using ble::hci::socket::AnchorBus;
using ble::hci::socket::Capture;
using ble::hci::socket::CaptureOptions;
using ble::hci::socket::CaptureStatus;

base::Result<CaptureRef> captureOf(Server& s, const std::string& anchorID) {
    std::lock_guard lk(s.Lock);
    auto ref = s.getAnchor(anchorID);
    if (!ref) return ref.error();
    if (ref->number > 20) return base::Error(fmt::format("{} has no node: {}", ref->line, ref->number));
    auto bus = busOf(s, ref->line);
    if (!bus) return base::Error(fmt::format("{} doesn't exist", ref->line));
    return CaptureRef{anchorLongID(ref->line, ref->number), std::move(bus), ref->number};
}

namespace {

std::string lowered(std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

base::Result<CaptureOptions> captureOptions(std::string_view query) {
    CaptureOptions o;
    for (base::QueryWalk q(query); auto p = q.next();) {
        if (p->key == "adv") {
            const std::string v = lowered(p->value);
            if (v == "true" || v == "1" || v == "on") o.adv = true;
            else if (v == "false" || v == "0" || v == "off") o.adv = false;
            else return base::Error(fmt::format("Invalid adv parameter: {}", p->value));
        } else if (p->key == "size") {
            std::size_t n = 0;
            auto r = std::from_chars(p->value.data(), p->value.data() + p->value.size(), n);
            if (r.ec != std::errc() || r.ptr != p->value.data() + p->value.size() ||
                n < ble::hci::socket::kCaptureMinSize || n > ble::hci::socket::kCaptureMaxSize)
                return base::Error(fmt::format("Invalid size parameter: {} (bytes, {} to {})", p->value,
                                               ble::hci::socket::kCaptureMinSize, ble::hci::socket::kCaptureMaxSize));
            o.size = n;
        }
    }
    return o;
}

Json captureJson(const CaptureStatus& s) {
    if (!s.on) return nullptr;
    Json j = Json::object();
    j["adv"] = s.adv;
    j["size"] = s.size;
    j["used"] = s.used;
    j["packets"] = s.packets;
    j["held"] = s.held;
    j["overwritten"] = s.overwritten;
    j["busyDrops"] = s.busyDrops;
    j["liveClients"] = s.liveClients;
    return j;
}

std::string captureList(Server& s) {
    std::vector<std::pair<std::string, std::shared_ptr<AnchorBus>>> buses;
    {
        std::lock_guard lk(s.Lock);
        for (const auto& [name, e] : s.lineEntries)
            if (e.bus) buses.emplace_back(name, e.bus);
    }
    std::string out;
    for (const auto& [name, bus] : buses)
        for (int n = 1; n <= std::min(bus->Anchors(), 20); ++n) {
            const CaptureStatus st = bus->CaptureOf(n).status();
            if (!st.on) continue;
            out += fmt::format("{}: capturing{}, {} of {} bytes, {} packets ({} overwritten, {} dropped busy), {} live\n",
                               anchorLongID(name, n), st.adv ? " with advertising reports" : "", st.used, st.size,
                               st.packets, st.overwritten, st.busyDrops, st.liveClients);
        }
    return out.empty() ? "no captures\n" : out;
}

namespace {

using asio::ip::tcp;

// One live trace: its socket on a strand, a bounded backlog of records.
struct LiveClient : std::enable_shared_from_this<LiveClient> {
    LiveClient(HttpTakenConnection c, std::size_t cap)
        : sock(std::move(c.socket)), slot(std::move(c.slot)), strand(asio::make_strand(sock.get_executor())), backlogCap(cap) {}

    HttpStream sock;
    std::shared_ptr<void> slot;
    asio::strand<tcp::socket::executor_type> strand;
    const std::size_t backlogCap;
    std::weak_ptr<AnchorBus> bus;
    int number = 0;
    uint64_t id = 0;
    std::string name;

    // Strand only.
    std::deque<std::shared_ptr<const std::string>> pending, inFlight;
    std::size_t backlog = 0;
    bool writing = false, gone = false, ended = false;
    char readBuf[256];

    void readNext() {
        sock.async_read_some(asio::buffer(readBuf), asio::bind_executor(strand, [self = shared_from_this()](
                                                                                    const asio::error_code& ec, std::size_t) {
            if (self->gone) return;
            if (ec) return self->drop();
            self->readNext();
        }));
    }

    // Null: the capture stopped; what is queued still goes out.
    void push(std::shared_ptr<const std::string> text) {
        if (gone) return;
        if (!text) {
            ended = true;
            if (!writing) drop();
            return;
        }
        backlog += text->size();
        pending.push_back(std::move(text));
        if (backlog > backlogCap) {
            base::plogf("{}: live capture: dropped a client {} bytes behind", name, backlog);
            return drop();
        }
        if (!writing) writeNext();
    }

    void writeNext() {
        std::vector<asio::const_buffer> bufs;
        for (auto& t : pending) {
            bufs.emplace_back(t->data(), t->size());
            inFlight.push_back(std::move(t));
        }
        pending.clear();
        writing = true;
        asio::async_write(sock, bufs, asio::bind_executor(strand, [self = shared_from_this()](
                                                                      const asio::error_code& ec, std::size_t n) {
            self->writing = false;
            self->inFlight.clear();
            if (self->gone) return;
            if (ec) return self->drop();
            self->backlog -= n;
            if (!self->pending.empty()) self->writeNext();
            else if (self->ended) self->drop();
        }));
    }

    void drop() {
        if (gone) return;
        gone = true;
        asio::error_code ignored;
        sock.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        sock.lowest_layer().close(ignored);
        pending.clear();
        backlog = 0;
        if (auto b = bus.lock(); b && id) b->CaptureOf(number).unlisten(id);
    }
};

}  // namespace

HttpTakeover liveCapture(const CaptureRef& ref, std::size_t backlogBytes) {
    return [bus = std::weak_ptr<AnchorBus>(ref.bus), number = ref.number, name = ref.id,
            backlogBytes](HttpTakenConnection conn) {
        std::string head = std::move(conn.head);
        auto c = std::make_shared<LiveClient>(std::move(conn), backlogBytes);
        c->bus = bus;
        c->number = number;
        c->name = name;
        auto b = bus.lock();
        // The head first, then what the capture hands over, in its order.
        asio::post(c->strand, [c, head = std::make_shared<const std::string>(std::move(head))] {
            c->push(head);
            c->readNext();
        });
        if (!b) return asio::post(c->strand, [c] { c->push(nullptr); });
        // The listener runs under the capture's lock: it only posts.
        // A pipe reader takes pcap, not btsnoop: each piece is turned over as it comes.
        const uint64_t id = b->CaptureOf(number).listen(
            [c, first = true](std::shared_ptr<const std::string> t) mutable {
                if (t) {
                    std::string_view records(*t);
                    std::string out;
                    if (std::exchange(first, false)) {
                        out = ble::hci::socket::pcapHeader();
                        records.remove_prefix(std::min(records.size(), ble::hci::socket::kBtsnoopHeaderSize));
                    }
                    out += ble::hci::socket::pcapFromBtsnoop(records);
                    t = std::make_shared<const std::string>(std::move(out));
                }
                asio::post(c->strand, [c, t = std::move(t)] { c->push(t); });
            });
        asio::post(c->strand, [c, id] {
            c->id = id;
            if (id == 0) c->push(nullptr);  // stopped meanwhile
            else if (c->gone) {
                if (auto bb = c->bus.lock()) bb->CaptureOf(c->number).unlisten(id);
            }
        });
    };
}

}  // namespace server

// ---- the routes ---------------------------------------------------------------

#include "server/rest/rest.h"

namespace server {

namespace {
std::optional<bool> captureWord(const std::string& word) {
    const std::string w = lowered(word);
    if (w == "on" || w == "1" || w == "true") return true;
    if (w == "off" || w == "0" || w == "false") return false;
    return std::nullopt;
}
}  // namespace

base::Error RestServer::PutAnchorCapture(RestContext& ctx, const std::string& anchorID, const std::string& onOff) {
    base::out("PutAnchorCapture called!\n");
    auto on = captureWord(onOff);
    if (!on) return ctx.Fail(400, fmt::format("Invalid OnOff parameter: {}", onOff));
    auto opts = captureOptions(ctx.request().header().query());
    if (!opts) return ctx.Fail(400, opts.error().text());
    auto ref = captureOf(*s_, anchorID);
    if (!ref) return ctx.Fail(400, ref.error().text());
    if (*on) {
        ref->capture().start(*opts);
        base::plogf("{}: HCI capture started ({} bytes{})", ref->id, opts->size,
                    opts->adv ? ", with advertising reports" : "");
        return ctx.String(200, fmt::format("Anchor: {} is capturing!", anchorID));
    }
    if (ref->capture().on()) base::plogf("{}: HCI capture stopped", ref->id);
    ref->capture().stop();
    return ctx.String(200, fmt::format("Anchor: {} doesn`t capture!", anchorID));
}

base::Error RestServer::GetAnchorCapture(RestContext& ctx, const std::string& anchorID) {
    base::out("GetAnchorCapture called!\n");
    auto ref = captureOf(*s_, anchorID);
    if (!ref) return ctx.Fail(400, ref.error().text());
    std::string file = ref->capture().snapshot();
    if (file.empty()) return ctx.Fail(404, fmt::format("Anchor: {} has no capture running", anchorID));
    HttpReply& r = ctx.reply();
    r = HttpReply{};
    r.status = 200;
    r.contentType = kBtsnoopContentType;
    r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}.btsnoop\"", ref->id));
    r.body = std::move(file);
    return {};
}

base::Error RestServer::GetAnchorCaptureLive(RestContext& ctx, const std::string& anchorID) {
    base::out("GetAnchorCaptureLive called!\n");
    auto ref = captureOf(*s_, anchorID);
    if (!ref) return ctx.Fail(400, ref.error().text());
    if (!ref->capture().on()) return ctx.Fail(404, fmt::format("Anchor: {} has no capture running", anchorID));
    HttpReply& r = ctx.reply();
    r = HttpReply{};
    r.status = 200;
    r.contentType = kPcapContentType;
    r.takeover = liveCapture(*ref, limits_.liveBacklog);
    return {};
}

}  // namespace server
