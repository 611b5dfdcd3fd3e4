#include "ble/hci/socket/capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/log.h"

namespace ble::hci::socket {
namespace {

void put32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void put64(std::string& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

}  // namespace

std::string btsnoopHeader() {
    std::string h("btsnoop\0", 8);
    put32(h, 1);
    put32(h, kBtsnoopDatalinkH4);
    return h;
}

void appendBtsnoopRecord(std::string& out, CaptureDir dir, std::span<const uint8_t> h4, int64_t unixMicros,
                         uint32_t drops) {
    // Bit 0: received; bit 1: a command or an event rather than data.
    const uint8_t kind = h4.empty() ? 0 : h4[0];
    uint32_t flags = dir == CaptureDir::Received ? 1 : 0;
    if (kind == 0x01 || kind == 0x04) flags |= 2;
    put32(out, static_cast<uint32_t>(h4.size()));
    put32(out, static_cast<uint32_t>(h4.size()));
    put32(out, flags);
    put32(out, drops);
    put64(out, static_cast<uint64_t>(unixMicros + kBtsnoopEpochOffsetUs));
    out.append(reinterpret_cast<const char*>(h4.data()), h4.size());
}

namespace {

void putLe32(std::string& out, uint32_t v) {
    for (int s = 0; s <= 24; s += 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

uint64_t be(std::string_view s, std::size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + std::size_t(i)]);
    return v;
}

}  // namespace

std::string pcapHeader() {
    std::string h;
    putLe32(h, 0xA1B2C3D4);  // microsecond stamps, little-endian fields
    h.push_back(2), h.push_back(0), h.push_back(4), h.push_back(0);
    putLe32(h, 0);       // GMT offset
    putLe32(h, 0);       // accuracy
    putLe32(h, 0xFFFF);  // snap length
    putLe32(h, kPcapLinkH4WithPhdr);
    return h;
}

std::string pcapFromBtsnoop(std::string_view records) {
    std::string out;
    out.reserve(records.size());
    for (std::size_t at = 0; at + kBtsnoopRecordHead <= records.size();) {
        const auto incl = static_cast<uint32_t>(be(records, at + 4, 4));
        if (at + kBtsnoopRecordHead + incl > records.size()) break;
        const auto flags = static_cast<uint32_t>(be(records, at + 8, 4));
        const int64_t us = static_cast<int64_t>(be(records, at + 16, 8)) - kBtsnoopEpochOffsetUs;
        putLe32(out, static_cast<uint32_t>(us / 1'000'000));
        putLe32(out, static_cast<uint32_t>(us % 1'000'000));
        putLe32(out, incl + 4);
        putLe32(out, static_cast<uint32_t>(be(records, at, 4)) + 4);
        put32(out, flags & 1);  // the direction word is big-endian
        out.append(records.substr(at + kBtsnoopRecordHead, incl));
        at += kBtsnoopRecordHead + incl;
    }
    return out;
}

void Capture::setName(std::string name) {
    std::lock_guard lk(mu_);
    name_ = std::move(name);
}

int64_t Capture::now() const {
    if (clock_) return clock_();
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void Capture::start(CaptureOptions o) {
    std::map<uint64_t, Listener> ended;
    {
        std::lock_guard lk(mu_);
        ring_.assign(std::clamp(o.size, kCaptureMinSize, kCaptureMaxSize), 0);
        ring_.shrink_to_fit();
        tail_ = used_ = 0;
        packets_ = held_ = overwritten_ = 0;
        busyDrops_ = 0;
        wrapped_ = false;
        adv_ = o.adv;
        ended.swap(listeners_);
        for (auto& [id, l] : ended) l(nullptr);
        on_ = true;
    }
}

void Capture::stop() {
    std::lock_guard lk(mu_);
    on_ = false;
    std::vector<uint8_t>().swap(ring_);
    std::string().swap(scratch_);
    tail_ = used_ = 0;
    held_ = 0;
    for (auto& [id, l] : listeners_) l(nullptr);
    listeners_.clear();
}

void Capture::take(CaptureDir dir, std::span<const uint8_t> h4, bool adv) {
    if (adv && !adv_.load(std::memory_order_relaxed)) return;
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) {
        busyDrops_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!on_.load(std::memory_order_relaxed)) return;
    const std::size_t need = kBtsnoopRecordHead + h4.size();
    if (need > ring_.size()) {
        busyDrops_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    scratch_.clear();
    appendBtsnoopRecord(scratch_, dir, h4, now(), static_cast<uint32_t>(busyDrops_.load(std::memory_order_relaxed)));
    const bool firstWrap = !wrapped_ && used_ + need > ring_.size();
    put(scratch_);
    if (!listeners_.empty()) {
        auto shared = std::make_shared<const std::string>(scratch_);
        for (auto& [id, l] : listeners_) l(shared);
    }
    if (!firstWrap) return;
    wrapped_ = true;
    const std::string name = name_;
    const std::size_t size = ring_.size();
    lk.unlock();
    base::plogf("{}: capture ring of {} bytes is full: the oldest packets give way to new ones", name, size);
}

void Capture::dropOldest() {
    // The included length sits at bytes 4 to 7 of the record.
    uint32_t incl = 0;
    for (std::size_t i = 4; i < 8; ++i) incl = (incl << 8) | ring_[(tail_ + i) % ring_.size()];
    const std::size_t n = kBtsnoopRecordHead + incl;
    tail_ = (tail_ + n) % ring_.size();
    used_ -= n;
    --held_;
    ++overwritten_;
}

void Capture::put(const std::string& rec) {
    while (used_ + rec.size() > ring_.size()) dropOldest();
    const std::size_t cap = ring_.size();
    const std::size_t head = (tail_ + used_) % cap;
    const std::size_t first = std::min(rec.size(), cap - head);
    std::memcpy(ring_.data() + head, rec.data(), first);
    if (first < rec.size()) std::memcpy(ring_.data(), rec.data() + first, rec.size() - first);
    used_ += rec.size();
    ++held_;
    ++packets_;
}

void Capture::ringTo(std::string& out) const {
    if (ring_.empty()) return;
    const std::size_t cap = ring_.size();
    const std::size_t first = std::min(used_, cap - tail_);
    out.append(reinterpret_cast<const char*>(ring_.data() + tail_), first);
    out.append(reinterpret_cast<const char*>(ring_.data()), used_ - first);
}

std::string Capture::snapshot() {
    std::string out;
    std::lock_guard lk(mu_);
    if (!on_) return out;
    out.reserve(kBtsnoopHeaderSize + used_);
    out = btsnoopHeader();
    ringTo(out);
    return out;
}

CaptureStatus Capture::status() {
    std::lock_guard lk(mu_);
    CaptureStatus s;
    s.on = on_;
    s.adv = adv_;
    s.size = ring_.size();
    s.used = used_;
    s.packets = packets_;
    s.held = held_;
    s.overwritten = overwritten_;
    s.busyDrops = busyDrops_.load(std::memory_order_relaxed);
    s.liveClients = listeners_.size();
    return s;
}

uint64_t Capture::listen(Listener l) {
    std::lock_guard lk(mu_);
    if (!on_) return 0;
    std::string first = btsnoopHeader();
    ringTo(first);
    l(std::make_shared<const std::string>(std::move(first)));
    const uint64_t id = nextListener_++;
    listeners_.emplace(id, std::move(l));
    return id;
}

void Capture::unlisten(uint64_t id) {
    std::lock_guard lk(mu_);
    listeners_.erase(id);
}

}  // namespace ble::hci::socket
