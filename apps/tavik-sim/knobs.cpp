#include "knobs.h"

namespace sim {

int64_t Knobs::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t Knobs::until(std::chrono::milliseconds d) {
    // Zero or less gives deadline 0, which ends the state at once. A new call replaces the old
    // deadline, so a shorter time also shortens it.
    return d.count() <= 0 ? 0 : now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

void Knobs::refuseFor(std::chrono::milliseconds d) { refuseUntil_ = until(d); }

bool Knobs::refusing() const { return refuseUntil_ > now(); }

void Knobs::silence(int anchor, bool on, bool hold) {
    if (!valid(anchor)) return;
    held_[anchor] = on && hold;
    silent_[anchor] = on;
}

bool Knobs::silenced(int anchor) const { return valid(anchor) && silent_[anchor]; }

bool Knobs::silenceHeld(int anchor) const { return valid(anchor) && held_[anchor]; }

void Knobs::deafFor(int anchor, std::chrono::milliseconds d) {
    if (valid(anchor)) deafUntil_[anchor] = until(d);
}

bool Knobs::deaf(int anchor) const { return valid(anchor) && deafUntil_[anchor] > now(); }

void Knobs::holdCompletions(int anchor, bool on) {
    if (valid(anchor)) noCompletions_[anchor] = on;
}

bool Knobs::completionsHeld(int anchor) const { return valid(anchor) && noCompletions_[anchor]; }

void Knobs::setLink(const std::string& addr, const LinkKnobs& k) {
    std::lock_guard lk(linkMu_);
    // An entry with every knob off equals no entry, so it is removed and links_ doesn't grow.
    if (!k.attSilent && !k.malformed && !k.oversize && !k.signalOnConnect && !k.disconnectOnRead) links_.erase(addr);
    else links_[addr] = k;
}

LinkKnobs Knobs::link(const std::string& addr) const {
    std::lock_guard lk(linkMu_);
    auto it = links_.find(addr);
    // Returned by value, so the caller's copy stays usable after the lock is released.
    return it == links_.end() ? LinkKnobs{} : it->second;
}

namespace {
template <class Pred>
std::string listOf(Pred on) {
    std::string s;
    // Anchors count from 1; with 2 and 5 on, the result is "2,5", and with none it is empty.
    for (int a = 1; a <= Knobs::kMaxAnchor; ++a)
        if (on(a)) s += (s.empty() ? "" : ",") + std::to_string(a);
    return s;
}
}  // namespace

std::string Knobs::silencedList() const {
    return listOf([this](int a) { return silenced(a); });
}

std::string Knobs::deafList() const {
    return listOf([this](int a) { return deaf(a); });
}

}  // namespace sim
