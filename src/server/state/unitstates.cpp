#include "server/state/unitstates.h"

#include <algorithm>

namespace server {

std::string_view unitStateText(UnitState s) {
    switch (s) {
        case UnitState::Online: return "online";
        case UnitState::Recovering: return "recovering";
        case UnitState::Lost: break;
    }
    return "lost";
}

void UnitStates::set(const std::string& line, int anchor, UnitState s) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = now_.try_emplace({line, anchor});
    if (!fresh && it->second.state == s) return;
    it->second = UnitChange{line, anchor, s, ++seq_};
    log_.push_back(it->second);
    if (log_.size() > kLogSize) log_.pop_front();
    for (auto& [id, f] : watchers_) f();
}

std::vector<UnitChange> UnitStates::since(uint64_t seq, uint64_t& latest) const {
    std::lock_guard lk(mu_);
    latest = seq_;
    std::vector<UnitChange> out;
    if (seq >= seq_) return out;
    if (seq == 0 || log_.empty() || log_.front().seq > seq + 1) {
        for (const auto& [key, c] : now_) out.push_back(c);
        std::sort(out.begin(), out.end(), [](const UnitChange& a, const UnitChange& b) { return a.seq < b.seq; });
        return out;
    }
    for (const UnitChange& c : log_)
        if (c.seq > seq) out.push_back(c);
    return out;
}

int UnitStates::watch(std::function<void()> f) {
    std::lock_guard lk(mu_);
    watchers_.emplace_back(++nextWatch_, std::move(f));
    return nextWatch_;
}

void UnitStates::unwatch(int id) {
    std::lock_guard lk(mu_);
    std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

}  // namespace server
