#include "server/rest/node_connect.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "ble/device/device.h"
#include "ble/hci/hci.h"
#include "server/lines/linkuse.h"
#include "server/lines/node.h"
#include "server/rest/rest.h"
#include "server/rest/rest_routes.h"
#include "server/state/server.h"

namespace server {

namespace {

// Dials from this many anchors at most: the best one and one more.
constexpr int kDialAttempts = 2;

bool isMac(std::string_view m) {
    if (m.size() != 17) return false;
    for (std::size_t i = 0; i < m.size(); ++i)
        if (i % 3 == 2 ? m[i] != ':' : base::hexDigit(m[i]) < 0) return false;
    return true;
}

// The anchor that holds a link to `mac`, if one does; caller holds Lock.
std::optional<std::string> connectedAt(Server& s, const std::string& mac) {
    for (const auto& [name, e] : s.lineEntries)
        for (int k = 1; k <= kMaxAnchors; ++k)
            if (auto it = e.anchors[std::size_t(k - 1)].clients.find(mac);
                it != e.anchors[std::size_t(k - 1)].clients.end()) {
                // One being closed does not count: the node is dialled again.
                auto u = std::dynamic_pointer_cast<UsedClient>(it->second);
                if (!u || !u->closing()) return anchorLongID(name, k);
            }
    return std::nullopt;
}

// Nodes a connect by node is under way for: a second request for one of
// them would dial it from a second anchor.
class InFlight {
public:
    bool take(const std::string& mac) {
        std::lock_guard lk(mu_);
        return macs_.insert(mac).second;
    }
    void give(const std::string& mac) {
        std::lock_guard lk(mu_);
        macs_.erase(mac);
    }

private:
    std::mutex mu_;
    std::set<std::string> macs_;
};

InFlight& inFlight() {
    static InFlight f;
    return f;
}

}  // namespace

NodeConnectResult connectNode(const std::shared_ptr<Server>& s, const std::string& mac, const std::string& shown) {
    if (!inFlight().take(mac)) return {409, fmt::format("Node: {} is being connected already", shown)};
    struct Give {
        const std::string& mac;
        ~Give() { inFlight().give(mac); }
    } give{mac};

    {
        std::lock_guard lk(s->Lock);
        if (auto at = connectedAt(*s, mac)) return {200, fmt::format("Anchor: {} is connected to Node: {}!", *at, shown)};
    }
    std::vector<DialCandidate> cands;
    int64_t last = 0, staleMs = 0;
    {
        std::lock_guard scan(s->advMutex);
        const NodeAnchors::Track* t = s->nodeAnchors.find(mac);
        if (!t || t->anchors.empty()) return {404, fmt::format("No anchor has heard Node: {}", shown)};
        last = t->last;
        staleMs = s->nodeAnchors.settings().staleMs;
        for (const AnchorHeard& a : t->anchors) cands.push_back({a.id, a.smoothed, a.time});
    }
    const base::TimePoint now = base::Clock::now();
    {
        std::lock_guard lk(s->Lock);
        for (DialCandidate& c : cands) {
            const AnchorRef ref = splitAnchorID(c.id);
            auto sl = s->slot(ref.line, ref.number);
            auto d = sl ? std::dynamic_pointer_cast<ble::device::Device>((*sl)->device) : nullptr;
            c.usable = d && !s->slots.full(c.id, d->HCI->Links(), now);
            c.failed = s->slots.failedLately(mac, c.id, now);
        }
    }
    const std::vector<std::string> order = dialOrder(std::move(cands), last, staleMs);
    if (order.empty())
        return {503, fmt::format("No anchor that heard Node: {} can take a connection now (all full or down)", shown)};

    std::string why;
    for (int i = 0; i < kDialAttempts && i < int(order.size()); ++i) {
        const AnchorRef ref = splitAnchorID(order[std::size_t(i)]);
        base::Error err = CmdConnect(s, mac, ref.line, ref.number);
        if (!err) return {200, fmt::format("Anchor: {} is connected to Node: {}!", order[std::size_t(i)], shown)};
        base::plogf("{}: can't connect to {}: {}", order[std::size_t(i)], mac, err.text());
        why += fmt::format("{}{}: {}", why.empty() ? "" : "; ", order[std::size_t(i)], err.text());
    }
    return {400, fmt::format("can't connect to Node: {}: {}", shown, why)};
}

void registerNodeConnections(HttpServer& http, std::shared_ptr<Server> svr) {
    http.route(restinio::http_method_put(), "/Node/:MAC/Connect", [svr](const HttpRequest& req, const RouteParams& p) {
        HttpReply reply;
        reply.later = [svr, &req, p] {
            RestContext ctx(req);
            base::out("PutNodeConnect called!\n");
            auto mac = bindPathParam("MAC", p["MAC"]);
            if (!mac) {
                ctx.Refuse(400, mac.error().text());
                return std::move(ctx.reply());
            }
            if (!isMac(*mac)) {
                (void)ctx.Fail(400, fmt::format("Invalid MAC {}: want six hexadecimal pairs separated by colons",
                                                base::debugQuote(*mac)));
                return std::move(ctx.reply());
            }
            NodeConnectResult r = connectNode(svr, base::lower(*mac), *mac);
            if (r.status == 200) (void)ctx.String(200, std::move(r.text));
            else (void)ctx.Fail(r.status, std::move(r.text));
            return std::move(ctx.reply());
        };
        return reply;
    });
    http.route(restinio::http_method_get(), "/Connections", [svr](const HttpRequest& req, const RouteParams&) {
        Json list = Json::array();
        for (const OpenLink& l : openLinks(*svr))
            list.push_back({{"AnchorID", l.anchorID},
                            {"MAC", l.mac},
                            {"Since", l.since},
                            {"MTU", l.mtu},
                            {"IdleMs", l.idleMs},
                            {"InUse", l.inUse}});
        return HttpReply::json(200, list, wantsPretty(req));
    });
}

}  // namespace server
