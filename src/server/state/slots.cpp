#include "server/state/slots.h"

#include <algorithm>
#include <tuple>

#include "ble/hci/cmd/err_command.h"

namespace server {

namespace {
constexpr uint8_t kMemoryCapacityExceeded = 0x07, kConnectionLimitExceeded = 0x09;
// Failures kept before old ones are swept.
constexpr std::size_t kFailuresSwept = 1024;
}  // namespace

bool isSlotRefusal(const base::Error& err) {
    auto st = err.code(ble::hci::kErrCommandDomain);
    return st && (*st == kConnectionLimitExceeded || *st == kMemoryCapacityExceeded);
}

void SlotBook::refused(std::string_view anchorID, std::size_t inUse, base::TimePoint now) {
    std::lock_guard lk(mu_);
    auto it = marks_.find(anchorID);
    if (it == marks_.end()) it = marks_.emplace(std::string(anchorID), Mark{}).first;
    it->second = Mark{inUse, now};
}

std::optional<std::size_t> SlotBook::limit(std::string_view anchorID) const {
    std::lock_guard lk(mu_);
    auto it = marks_.find(anchorID);
    if (it == marks_.end()) return std::nullopt;
    return it->second.limit;
}

bool SlotBook::full(std::string_view anchorID, std::size_t inUse, base::TimePoint now) const {
    std::lock_guard lk(mu_);
    auto it = marks_.find(anchorID);
    // A link that ended since frees a slot; after a while the controller is asked again.
    return it != marks_.end() && inUse >= it->second.limit && now - it->second.at < s_.fullFor;
}

void SlotBook::failed(std::string_view mac, std::string_view anchorID, base::TimePoint now) {
    std::lock_guard lk(mu_);
    if (failures_.size() >= kFailuresSwept)
        std::erase_if(failures_, [&](const auto& f) { return now - f.second >= s_.failureFor; });
    failures_[{std::string(mac), std::string(anchorID)}] = now;
}

void SlotBook::connected(std::string_view mac, std::string_view anchorID) {
    std::lock_guard lk(mu_);
    failures_.erase({std::string(mac), std::string(anchorID)});
}

bool SlotBook::failedLately(std::string_view mac, std::string_view anchorID, base::TimePoint now) const {
    std::lock_guard lk(mu_);
    auto it = failures_.find({std::string(mac), std::string(anchorID)});
    return it != failures_.end() && now - it->second < s_.failureFor;
}

std::vector<std::string> dialOrder(std::vector<DialCandidate> c, int64_t lastHeard, int64_t staleMs) {
    std::erase_if(c, [](const DialCandidate& d) { return !d.usable; });
    auto key = [&](const DialCandidate& d) {
        const bool fresh = lastHeard - d.time <= staleMs;
        return std::make_tuple(!d.failed, fresh, d.smoothed, d.time);
    };
    std::stable_sort(c.begin(), c.end(), [&](const DialCandidate& x, const DialCandidate& y) { return key(x) > key(y); });
    std::vector<std::string> out;
    out.reserve(c.size());
    for (auto& d : c) out.push_back(std::move(d.id));
    return out;
}

}  // namespace server
