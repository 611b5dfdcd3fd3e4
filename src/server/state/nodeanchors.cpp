#include "server/state/nodeanchors.h"

#include <algorithm>
#include <cmath>

namespace server {

NodeTableSettings& nodeTableSettings() {
    static NodeTableSettings s;
    return s;
}

void NodeAnchors::heard(std::string_view mac, std::string_view anchorID, int rssi, int64_t time) {
    auto it = tracks_.find(mac);
    if (it == tracks_.end()) {
        it = tracks_.emplace(std::string(mac), Track{}).first;
        it->second.lru = lru_.insert(lru_.end(), &it->first);
    } else {
        lru_.splice(lru_.end(), lru_, it->second.lru);
    }
    Track& t = it->second;
    t.last = std::max(t.last, time);
    auto a = std::find_if(t.anchors.begin(), t.anchors.end(), [&](const AnchorHeard& h) { return h.id == anchorID; });
    if (a != t.anchors.end()) {
        a->smoothed += s_.smoothing * (rssi - a->smoothed);
        a->rssi = rssi;
        a->time = time;
    } else if (t.anchors.size() < std::max<std::size_t>(s_.maxAnchors, 1)) {
        t.anchors.push_back({std::string(anchorID), rssi, double(rssi), time});
    } else {
        // Full: the anchor unheard for longest makes room.
        auto old = std::min_element(t.anchors.begin(), t.anchors.end(),
                                    [](const AnchorHeard& x, const AnchorHeard& y) { return x.time < y.time; });
        if (old - t.anchors.begin() == t.nearest) t.nearest = -1;
        *old = {std::string(anchorID), rssi, double(rssi), time};
    }
    pickNearest(t);
}

void NodeAnchors::pickNearest(Track& t) const {
    int best = -1;
    for (int i = 0; i < int(t.anchors.size()); ++i) {
        if (t.last - t.anchors[i].time > s_.staleMs) continue;
        if (best < 0 || t.anchors[i].smoothed > t.anchors[best].smoothed) best = i;
    }
    if (best < 0) return;
    const bool stale = t.nearest < 0 || t.last - t.anchors[t.nearest].time > s_.staleMs;
    // Noise must not make the nearest flip between two anchors about as far.
    if (stale || t.anchors[best].smoothed > t.anchors[t.nearest].smoothed + s_.hysteresisDb) t.nearest = best;
}

std::optional<std::string> NodeAnchors::overBound() const {
    if (tracks_.size() <= std::max<std::size_t>(s_.maxNodes, 1)) return std::nullopt;
    return *lru_.front();
}

void NodeAnchors::forget(const std::string& mac) {
    auto it = tracks_.find(mac);
    if (it == tracks_.end()) return;
    lru_.erase(it->second.lru);
    tracks_.erase(it);
}

const NodeAnchors::Track* NodeAnchors::find(std::string_view mac) const {
    auto it = tracks_.find(mac);
    return it == tracks_.end() ? nullptr : &it->second;
}

nlohmann::ordered_json anchorsJson(std::string_view mac, const NodeAnchors::Track& t) {
    using Json = nlohmann::ordered_json;
    std::vector<const AnchorHeard*> order;
    for (const AnchorHeard& a : t.anchors) order.push_back(&a);
    std::stable_sort(order.begin(), order.end(),
                     [](const AnchorHeard* x, const AnchorHeard* y) { return x->smoothed > y->smoothed; });
    Json j = Json::object();
    j["MAC"] = mac;
    j["Nearest"] = t.nearest >= 0 ? Json(t.anchors[t.nearest].id) : Json(nullptr);
    Json& list = j["Anchors"] = Json::array();
    for (const AnchorHeard* a : order)
        list.push_back({{"AnchorID", a->id},
                        {"RSSI", a->rssi},
                        {"Smoothed", std::round(a->smoothed * 10) / 10},
                        {"Time", a->time}});
    return j;
}

}  // namespace server
