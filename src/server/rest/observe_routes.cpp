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
        // The observation thread ends a round at most once a tick: it fans them out itself.
        l.inlineFanout = true;
        // Never freed, as the scan hub: it serves until the process ends.
        auto* h = new ScanEventHub(l);
        auto wanted = [h, pub] { return h->clients() > 0 || (pub && pub->wantsObservations()); };
        // Staged while a round is delivered, handed to the hub together: its
        // fan-out then wakes once a round rather than once an observation.
        // Both run on the observation thread only, so the buffers are reused.
        struct Scratch {
            std::string text;
            std::vector<std::string_view> heard;
        };
        auto scratch = std::make_shared<Scratch>();
        auto deliver = [h, pub, scratch](const Observation& o) {
            if (pub) pub->offerObservation(o);
            if (h->clients() == 0 || o.anchors.empty()) return;
            Scratch& sc = *scratch;
            sc.heard.clear();
            for (const ObsAnchor& a : o.anchors) sc.heard.push_back(a.anchorID);
            sc.text.assign("data: ");
            appendObservationJson(sc.text, o);
            sc.text.append("\n\n");
            h->stage({o.time, o.anchors.front().anchorID, o.mac, o.nameLower, o.anchors.front().rssi, o.digest},
                     sc.heard, sc.text);
        };
        auto delivered = [h] { h->endRound(); };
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
