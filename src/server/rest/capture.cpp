#include "server/rest/capture.h"

#include <fmt/format.h>

#include <asio.hpp>
#include <charconv>
#include <mutex>

#include "base/log.h"
#include "base/query.h"
#include "server/http/stream.h"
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

// One live trace: the stream, and the capture's listener while it listens.
struct LiveTrace {
    std::shared_ptr<StreamClient> stream;
    std::weak_ptr<AnchorBus> bus;
    int number = 0;
    std::mutex mu;  // a leaf: guards the two below
    uint64_t id = 0;
    bool gone = false;

    void unlisten() {
        uint64_t was = 0;
        {
            std::lock_guard lk(mu);
            gone = true;
            was = std::exchange(id, 0);
        }
        if (auto b = bus.lock(); b && was) b->CaptureOf(number).unlisten(was);
    }
};

}  // namespace

HttpTakeover liveCapture(const CaptureRef& ref, std::size_t backlogBytes) {
    return [bus = std::weak_ptr<AnchorBus>(ref.bus), number = ref.number, name = ref.id,
            backlogBytes](HttpTakenConnection conn) {
        auto t = std::make_shared<LiveTrace>();
        t->bus = bus;
        t->number = number;
        StreamClientOptions o;
        o.name = fmt::format("{}: live capture", name);
        o.backlogBytes = backlogBytes;
        t->stream = StreamClient::make(std::move(conn), std::move(o),
                                       [t](const StreamClient&, StreamGone) { t->unlisten(); });
        // The head first, then what the capture hands over, in its order.
        t->stream->start();
        auto b = bus.lock();
        if (!b) return t->stream->end();
        // The listener runs under the capture's lock: it only posts.
        // A pipe reader takes pcap, not btsnoop: each piece is turned over as it comes.
        std::weak_ptr<StreamClient> weak = t->stream;
        const uint64_t id = b->CaptureOf(number).listen(
            [weak, first = true](std::shared_ptr<const std::string> piece) mutable {
                auto s = weak.lock();
                if (!s) return;
                if (!piece) return s->end();  // the capture stopped; what is queued still goes out
                std::string_view records(*piece);
                std::string out;
                if (std::exchange(first, false)) {
                    out = ble::hci::socket::pcapHeader();
                    records.remove_prefix(std::min(records.size(), ble::hci::socket::kBtsnoopHeaderSize));
                }
                out += ble::hci::socket::pcapFromBtsnoop(records);
                s->send(std::move(out));
            });
        if (id == 0) return t->stream->end();  // stopped meanwhile
        bool gone = false;
        {
            std::lock_guard lk(t->mu);
            gone = t->gone;
            if (!gone) t->id = id;
        }
        if (gone) b->CaptureOf(number).unlisten(id);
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
