// Publishing policies: which of a node's records a subscriber gets. Every
// record, only those whose data changed (with a heartbeat so a quiet node
// still shows it is there), or at most one per node per interval. Shared by
// GET /scan, GET /observations and MQTT.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ble/advertisement.h"
#include "server/state/scanfeed.h"

namespace server {

class IntervalGate;

enum class Policy { Every, Changed, Interval };

inline constexpr int64_t kDefaultHeartbeatMs = 60'000;

struct PublishPolicy {
    Policy kind = Policy::Every;
    int64_t intervalMs = 0;                      // Interval: at most one record per node in this many ms
    int64_t heartbeatMs = kDefaultHeartbeatMs;  // Changed: an unchanged node again after this many ms
};

// A digest of what an advertisement says (name, connectable, data): two
// reports with the same digest count as unchanged.
uint64_t dataDigest(const ble::AdvValues& v);
// The same of a record's values, made once however many subscribers ask.
uint64_t dataDigest(const ScanEvent& e);

// One subscriber's policy state. It remembers at most `capacity` nodes;
// past that it forgets the one sent longest ago, whose next record then goes
// out, so a flood of new addresses never keeps a node out.
class PolicyGate {
public:
    PolicyGate(PublishPolicy p, std::size_t capacity);
    ~PolicyGate();
    PolicyGate(const PolicyGate&) = delete;
    PolicyGate& operator=(const PolicyGate&) = delete;

    // Whether the record of `mac` at `time` (ms) with `digest` goes out; if
    // so it counts as sent.
    bool pass(std::string_view mac, int64_t time, uint64_t digest);
    std::size_t size() const;
    const PublishPolicy& policy() const { return p_; }

private:
    struct Sent {
        std::string mac;
        int64_t time;
        uint64_t digest;
    };
    const PublishPolicy p_;
    const std::size_t capacity_;
    std::unique_ptr<IntervalGate> interval_;  // Interval
    std::list<Sent> order_;                   // Changed: least recently sent first
    std::unordered_map<std::string_view, std::list<Sent>::iterator> index_;  // views order_'s texts
};

}  // namespace server
