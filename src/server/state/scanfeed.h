// Scan records for consumers other than the scan stream (MQTT, HTTP event
// streams): each subscriber gets every record, in the order the scan stream
// has them, and keeps its own bounded queue; the scan path never waits for one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/advertisement.h"

namespace server {

// Pieces of the compact JSON records, shared by the scan feed and observations.
void putJsonInt(std::string& out, int64_t v);
void putJsonHex(std::string& out, std::span<const uint8_t> b);  // quoted lower-case hex
void putJsonUUID(std::string& out, const ble::UUID& u);         // quoted, most significant byte first

// One record as subscribers see it; valid only during ScanSink::offer.
struct ScanEvent {
    int64_t time = 0;  // ms since the Unix epoch, as in the scan record
    std::string_view line;
    int anchor = 0;
    const ble::AdvValues& values;
    // The digest of `values`, made by the first subscriber that needs it, for the others.
    mutable std::optional<uint64_t> digest{};
};

// The record as one compact JSON object:
// {"Timestamp":1797448042636,"Line":"line2","AnchorID":"line2-01","MAC":"d0:07:00:00:00:05","RSSI":-80,
//  "Connectable":true,"Name":"Tag5","ManufactorData":"","Services":["12345678"],
//  "ServiceData":[{"UUID":"180f","Data":"64"}],"Decoded":{"Format":"bthome","battery":100}}
// Name is empty when the advertisement has none; UUIDs and data in lower-case hex; Decoded only
// when the data holds a format decode knows.
void appendScanJson(std::string& out, const ScanEvent& e);
// "line2-01"
void appendAnchorID(std::string& out, std::string_view line, int anchor);

class ScanSink {
public:
    virtual ~ScanSink() = default;
    // Called on the scan path, one record at a time and in order: copy what
    // is needed and return; never wait.
    virtual void offer(const ScanEvent& e) noexcept = 0;
    // Whether offer would keep anything now: the scan path then reads the
    // values a record is made of for it.
    virtual bool wants() const noexcept { return true; }
    // After the records of one round of the scan path (one read of a line):
    // what was kept from them may be handed on together, with one wake-up.
    virtual void endRound() noexcept {}
};

class ScanFeed {
public:
    ScanFeed() = default;
    // A subscriber that unsubscribes as it goes finds itself gone already.
    ~ScanFeed();
    ScanFeed(const ScanFeed&) = delete;
    ScanFeed& operator=(const ScanFeed&) = delete;

    void add(std::shared_ptr<ScanSink> sink);
    void remove(const ScanSink* sink);
    // Cheap test on the scan path: records are built for subscribers only.
    bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }
    // Whether a subscriber wants records now (asked once per batch).
    bool wanted() noexcept;
    void publish(const ScanEvent& e) noexcept;
    // Ends the round of records published since the last call (ScanSink::endRound).
    void endRound() noexcept;

private:
    std::mutex mu_;  // a leaf: held while offering, never across a wait
    std::vector<std::shared_ptr<ScanSink>> sinks_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace server
