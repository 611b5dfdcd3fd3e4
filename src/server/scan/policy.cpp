#include "server/scan/policy.h"

#include <algorithm>

#include "server/scan/scanevents.h"

namespace server {
namespace {

constexpr uint64_t kFnvBasis = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

void mix(uint64_t& h, std::span<const uint8_t> b) {
    for (uint8_t c : b) h = (h ^ c) * kFnvPrime;
    // The length too: ("ab","c") and ("a","bc") differ.
    h = (h ^ b.size()) * kFnvPrime;
}

void mix(uint64_t& h, std::string_view s) {
    mix(h, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void mix(uint64_t& h, const ble::UUID& u) {
    auto b = u.Bytes();
    mix(h, std::span<const uint8_t>(b.data(), b.size()));
}

}  // namespace

uint64_t dataDigest(const ble::AdvValues& v) {
    uint64_t h = kFnvBasis;
    mix(h, v.LocalName);
    h = (h ^ (v.Connectable ? 1 : 2)) * kFnvPrime;
    mix(h, v.ManufacturerData);
    for (const auto& u : v.Services) mix(h, u);
    h = (h ^ 0xff) * kFnvPrime;
    for (const auto& sd : v.ServiceData) {
        mix(h, sd.UUID);
        mix(h, sd.Data);
    }
    return h;
}

uint64_t dataDigest(const ScanEvent& e) {
    if (!e.digest) e.digest = dataDigest(e.values);
    return *e.digest;
}

PolicyGate::PolicyGate(PublishPolicy p, std::size_t capacity) : p_(p), capacity_(std::max<std::size_t>(capacity, 1)) {
    if (p_.kind == Policy::Interval) interval_ = std::make_unique<IntervalGate>(p_.intervalMs, capacity_);
}

PolicyGate::~PolicyGate() = default;

std::size_t PolicyGate::size() const { return interval_ ? interval_->size() : index_.size(); }

bool PolicyGate::pass(std::string_view mac, int64_t time, uint64_t digest) {
    switch (p_.kind) {
        case Policy::Every:
            return true;
        case Policy::Interval:
            return interval_->pass(mac, time);
        case Policy::Changed:
            break;
    }
    const int64_t beat = p_.heartbeatMs;
    // A node last sent a heartbeat ago or more goes out whatever it says: forget it.
    while (!order_.empty() && time - order_.front().time >= beat) {
        index_.erase(order_.front().mac);
        order_.pop_front();
    }
    if (auto it = index_.find(mac); it != index_.end()) {
        Sent& s = *it->second;
        // A clock that stepped back starts the heartbeat again.
        if (s.digest == digest && time >= s.time && time - s.time < beat) return false;
        s.time = time;
        s.digest = digest;
        order_.splice(order_.end(), order_, it->second);
        return true;
    }
    if (index_.size() >= capacity_) {
        index_.erase(order_.front().mac);
        order_.pop_front();
    }
    order_.push_back({std::string(mac), time, digest});
    index_.emplace(order_.back().mac, std::prev(order_.end()));
    return true;
}

}  // namespace server
