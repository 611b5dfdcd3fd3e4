// HCI events as a controller sends them (indicator byte first).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nodes.h"

namespace sim {

constexpr std::size_t kMaxEventParams = 255;

Bytes commandComplete(uint8_t credits, uint16_t opcode, std::span<const uint8_t> ret);
Bytes commandStatus(uint8_t status, uint8_t credits, uint16_t opcode);
Bytes leMeta(uint8_t subevent, std::span<const uint8_t> params);

// One report of an LE Advertising Report event.
struct Report {
    uint8_t eventType = 0;  // 0 ADV_IND, 1 direct, 2 scannable, 3 non-connectable, 4 scan response
    uint8_t addrType = 0;   // 0 public, 1 random
    Address addr{};         // printed order; sent reversed
    Bytes data;
    int8_t rssi = -60;
};

// Parameter bytes one report takes in the event.
inline std::size_t reportSize(const Report& r) { return 10 + r.data.size(); }
// One LE Advertising Report event with the reports grouped field by field;
// the caller keeps the parameters within 255 bytes.
Bytes advReports(std::span<const Report> reports);
// The same event with counts that overrun it (the event length stays right).
Bytes badAdvReports(std::span<const Report> reports, unsigned variant);

}  // namespace sim
