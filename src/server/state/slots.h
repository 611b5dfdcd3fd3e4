// What the gateway knows of its anchors' connection slots, and which anchor
// a connection to a node is dialled from.
//
// A controller does not say how many links it holds; it refuses one more
// ("Connection Limit Exceeded", "Memory Capacity Exceeded"). The links it
// held at that moment are then taken as its limit, and the anchor counts as
// full for a while. Dials that failed otherwise are remembered per node and
// anchor for a while, so that the next dial to that node tries another anchor.
//
// The book has a lock of its own, a leaf: taken for a moment under or
// without the gateway lock and the scan lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/waiter.h"
#include "server/state/nodeanchors.h"

namespace server {

struct SlotSettings {
    // How long a refusal marks the anchor full.
    base::Duration fullFor = std::chrono::seconds(60);
    // How long a failed dial keeps the anchor behind the others for that node.
    base::Duration failureFor = std::chrono::seconds(30);
};

// Whether a dial's error is the controller refusing one more link.
bool isSlotRefusal(const base::Error& err);

class SlotBook {
public:
    explicit SlotBook(SlotSettings s = {}) : s_(s) {}

    // The anchor refused a link while it held `inUse`.
    void refused(std::string_view anchorID, std::size_t inUse, base::TimePoint now);
    // The limit learnt from the anchor's last refusal; none before one.
    std::optional<std::size_t> limit(std::string_view anchorID) const;
    // Marked full lately and holding its limit's worth of links still.
    bool full(std::string_view anchorID, std::size_t inUse, base::TimePoint now) const;

    // A dial from the anchor to the node failed, or went through.
    void failed(std::string_view mac, std::string_view anchorID, base::TimePoint now);
    void connected(std::string_view mac, std::string_view anchorID);
    bool failedLately(std::string_view mac, std::string_view anchorID, base::TimePoint now) const;

private:
    struct Mark {
        std::size_t limit = 0;
        base::TimePoint at;
    };
    SlotSettings s_;
    mutable std::mutex mu_;
    std::map<std::string, Mark, std::less<>> marks_;
    std::map<std::pair<std::string, std::string>, base::TimePoint> failures_;
};

// One anchor that heard a node, as the choice sees it.
struct DialCandidate {
    std::string id;  // "line1-03"
    double smoothed = 0;
    int64_t time = 0;      // last heard, ms since the Unix epoch
    bool usable = true;    // has a device and a free slot
    bool failed = false;   // a dial from it to the node failed lately
};

// The anchors to dial from, best first: usable ones only; those that failed
// lately after the rest; among the others, those that heard the node within
// `staleMs` of its last sighting before those that did not, then by smoothed
// RSSI, then by the last time heard.
std::vector<std::string> dialOrder(std::vector<DialCandidate> c, int64_t lastHeard, int64_t staleMs);

}  // namespace server
