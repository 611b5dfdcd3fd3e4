// What the node table knows beyond a node's five sightings: every anchor
// that hears it (last RSSI and time, a smoothed RSSI), the nearest anchor,
// and the order in which nodes were last heard, which bounds the table.
//
// Guarded by the server's advMutex, like the node table it goes with.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace server {

struct NodeTableSettings {
    // Nodes kept; past it the one unheard for longest is forgotten.
    std::size_t maxNodes = 10'000;
    // Weight of a new RSSI in the smoothed one.
    double smoothing = 0.25;
    // A nearer anchor takes over only when its smoothed RSSI is this much better.
    double hysteresisDb = 3.0;
    // An anchor that has not heard the node for this long (ms) behind the
    // node's last sighting can no longer be the nearest.
    int64_t staleMs = 10'000;
    // Anchors kept per node; past it the one unheard for longest goes.
    std::size_t maxAnchors = 16;
};

// The process's settings, read when a table is made.
NodeTableSettings& nodeTableSettings();

struct AnchorHeard {
    std::string id;  // "line1-03"
    int rssi = 0;
    double smoothed = 0;
    int64_t time = 0;  // ms since the Unix epoch
};

class NodeAnchors {
public:
    explicit NodeAnchors(NodeTableSettings s = nodeTableSettings()) : s_(s) {}
    // New settings; a smaller bound takes effect at the next sighting.
    void configure(const NodeTableSettings& s) { s_ = s; }

    struct Track {
        std::vector<AnchorHeard> anchors;
        int nearest = -1;  // index into anchors
        int64_t last = 0;
        std::list<const std::string*>::iterator lru;
    };

    // A sighting of `mac` by `anchorID`; the node becomes the last heard.
    void heard(std::string_view mac, std::string_view anchorID, int rssi, int64_t time);
    // The node unheard for longest, if more than the bound are tracked.
    std::optional<std::string> overBound() const;
    void forget(const std::string& mac);

    const Track* find(std::string_view mac) const;
    std::size_t size() const { return tracks_.size(); }
    const NodeTableSettings& settings() const { return s_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    void pickNearest(Track& t) const;

    NodeTableSettings s_;
    std::unordered_map<std::string, Track, Hash, std::equal_to<>> tracks_;
    std::list<const std::string*> lru_;  // least recently heard first; the keys of tracks_
};

// {"MAC":..., "Nearest":"line1-03" or null, "Anchors":[{"AnchorID","RSSI","Smoothed","Time"}]},
// best smoothed RSSI first.
nlohmann::ordered_json anchorsJson(std::string_view mac, const NodeAnchors::Track& t);

}  // namespace server
