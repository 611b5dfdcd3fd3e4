#include "server/state/scanfeed.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "decode/decode.h"
#include "server/state/records_text.h"

namespace server {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void putJsonInt(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void putJsonHex(std::string& out, std::span<const uint8_t> b) {
    out.push_back('"');
    for (uint8_t c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    out.push_back('"');
}

void putJsonUUID(std::string& out, const ble::UUID& u) {
    auto b = u.Bytes();
    out.push_back('"');
    for (std::size_t i = b.size(); i-- > 0;) {
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 15]);
    }
    out.push_back('"');
}


void appendAnchorID(std::string& out, std::string_view line, int anchor) {
    const std::size_t at = out.size();
    out.resize(at + line.size() + 12);
    out.resize(static_cast<std::size_t>(base::writeAnchorLongID(out.data() + at, line, anchor) - out.data()));
}

void appendScanJson(std::string& out, const ScanEvent& e) {
    const auto& v = e.values;
    out.append("{\"Timestamp\":");
    putJsonInt(out, e.time);
    out.append(",\"Line\":");
    appendJsonString(out, e.line);
    out.append(",\"AnchorID\":\"");
    appendAnchorID(out, e.line, e.anchor);  // line names are plain lower-case texts
    out.append("\",\"MAC\":\"");
    out.append(v.Addr);
    out.append("\",\"RSSI\":");
    putJsonInt(out, v.RSSI);
    out.append(v.Connectable ? ",\"Connectable\":true" : ",\"Connectable\":false");
    out.append(",\"Name\":");
    appendJsonString(out, v.LocalName);
    out.append(",\"ManufactorData\":");
    putJsonHex(out, v.ManufacturerData);
    out.append(",\"Services\":[");
    for (std::size_t i = 0; i < v.Services.size(); ++i) {
        if (i) out.push_back(',');
        putJsonUUID(out, v.Services[i]);
    }
    out.append("],\"ServiceData\":[");
    for (std::size_t i = 0; i < v.ServiceData.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"UUID\":");
        putJsonUUID(out, v.ServiceData[i].UUID);
        out.append(",\"Data\":");
        putJsonHex(out, v.ServiceData[i].Data);
        out.push_back('}');
    }
    out.push_back(']');
    decode::AppendDecoded(out, v.ManufacturerData, v.ServiceData, v.Addr);
    out.push_back('}');
}

void ScanFeed::add(std::shared_ptr<ScanSink> sink) {
    std::lock_guard lk(mu_);
    sinks_.push_back(std::move(sink));
    count_.store(sinks_.size(), std::memory_order_release);
}

void ScanFeed::remove(const ScanSink* sink) {
    std::shared_ptr<ScanSink> gone;  // released after the lock
    std::lock_guard lk(mu_);
    auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.get() == sink; });
    if (it == sinks_.end()) return;
    gone = std::move(*it);
    sinks_.erase(it);
    count_.store(sinks_.size(), std::memory_order_release);
}

bool ScanFeed::wanted() noexcept {
    if (empty()) return false;
    std::lock_guard lk(mu_);
    return std::any_of(sinks_.begin(), sinks_.end(), [](const auto& s) { return s->wants(); });
}

void ScanFeed::publish(const ScanEvent& e) noexcept {
    std::lock_guard lk(mu_);
    for (const auto& s : sinks_) s->offer(e);
}

void ScanFeed::endRound() noexcept {
    std::lock_guard lk(mu_);
    for (const auto& s : sinks_) s->endRound();
}

ScanFeed::~ScanFeed() {
    std::vector<std::shared_ptr<ScanSink>> gone;
    {
        std::lock_guard lk(mu_);
        gone.swap(sinks_);
        count_.store(0, std::memory_order_release);
    }
}

}  // namespace server
