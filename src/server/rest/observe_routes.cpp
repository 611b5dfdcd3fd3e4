#include "server/rest/observe_routes.h"

#include <fmt/format.h>

#include "server/links/mqtt.h"
#include "server/state/server.h"

namespace server {
namespace {
std::atomic<const Observer*> processObserver{nullptr};
std::atomic<const ScanEventHub*> processObsHub{nullptr};
}  // namespace

const Observer* observerIfStarted() { return processObserver.load(); }
const ScanEventHub* observationEventsIfStarted() { return processObsHub.load(); }

void registerObservations(HttpServer& http, const ScanEventLimits& limits, ObserveSettings s, ScanFeed& feed,
                          std::shared_ptr<MqttPublisher> pub) {
    static ScanEventHub* hub = [&] {
        ScanEventLimits l = limits;
        l.name = "http observation stream";
        // Never freed, as the scan hub: it serves until the process ends.
        auto* h = new ScanEventHub(l);
        auto wanted = [h, pub] { return h->clients() > 0 || (pub && pub->wantsObservations()); };
        // Made while a round is delivered, handed to the hub together: its
        // fan-out then wakes once a round rather than once an observation.
        auto items = std::make_shared<std::vector<ScanItem>>();
        auto deliver = [h, pub, items](const Observation& o) {
            if (pub) pub->offerObservation(o);
            if (h->clients() == 0 || o.anchors.empty()) return;
            ScanItem item;
            item.time = o.time;
            item.anchorID = o.anchors.front().anchorID;
            item.mac = o.mac;
            item.nameLower = o.nameLower;
            item.rssi = o.anchors.front().rssi;
            item.digest = o.digest;
            for (const ObsAnchor& a : o.anchors) item.heardBy.push_back(a.anchorID);
            std::string ev = "data: ";
            appendObservationJson(ev, o);
            ev.append("\n\n");
            item.event = std::make_shared<const std::string>(std::move(ev));
            items->push_back(std::move(item));
        };
        auto delivered = [h, items] {
            for (ScanItem& it : *items) h->offerItem(std::move(it));
            items->clear();
        };
        auto* obs = new Observer(s, std::move(wanted), std::move(deliver), std::move(delivered));
        feed.add(std::shared_ptr<ScanSink>(obs, [](ScanSink*) {}));
        processObserver.store(obs);
        processObsHub.store(h);
        return h;
    }();
    http.route(restinio::http_method_get(), "/observations", [](const HttpRequest& req, const RouteParams&) {
        auto filter = ScanFilter::parse(req.header().query());
        if (!filter) return HttpReply::message(400, filter.error().text(), wantsPretty(req));
        HttpReply r;
        r.contentType = kEventStreamContentType;
        r.takeover = [f = std::move(*filter)](HttpTakenConnection conn) mutable { hub->attach(std::move(conn), std::move(f)); };
        return r;
    });
}

void registerNodeAnchors(HttpServer& http, std::shared_ptr<Server> svr) {
    http.route(restinio::http_method_get(), "/Node/:MAC/Anchors",
               [svr](const HttpRequest& req, const RouteParams& p) {
                   using Traits = restinio::utils::relaxed_unescape_traits;
                   auto raw = restinio::utils::try_unescape_percent_encoding<Traits>(p["MAC"]);
                   std::string mac = raw ? std::move(*raw) : std::string(p["MAC"]);
                   for (char& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                   Json j;
                   {
                       std::lock_guard scan(svr->advMutex);
                       const NodeAnchors::Track* t = svr->nodeAnchors.find(mac);
                       if (!t || !svr->Nodes.count(mac))
                           return HttpReply::json(
                               404, toJson(Error{404, fmt::format("Could not find Node with MAC: {}", mac)}),
                               wantsPretty(req));
                       j = anchorsJson(mac, *t);
                   }
                   return HttpReply::json(200, j, wantsPretty(req));
               });
}

}  // namespace server
