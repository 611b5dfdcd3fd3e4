// The observation and node-anchor routes.
#pragma once

#include <memory>

#include "server/http/http.h"
#include "server/scan/observe.h"
#include "server/scan/scanevents.h"
#include "server/state/scanfeed.h"

namespace server {

class MqttPublisher;
class Server;

// GET /observations on `http`, and observations to `pub` (may be null),
// made and added to `feed` on first call; they serve until the process ends.
void registerObservations(HttpServer& http, const ScanEventLimits& limits, ObserveSettings s, ScanFeed& feed,
                          std::shared_ptr<MqttPublisher> pub);
// The process's observer and its HTTP hub; null before registerObservations.
const Observer* observerIfStarted();
const ScanEventHub* observationEventsIfStarted();

// GET /Node/{MAC}/Anchors on `http`.
void registerNodeAnchors(HttpServer& http, std::shared_ptr<Server> svr);

}  // namespace server
