/*
 * Builds HCI event packets as byte vectors. Each builder lays out its parameters, with opcodes and
 * addresses least significant byte first, and passes them to one helper that puts the packet
 * indicator, event code and length in front. The deliberately broken report event starts as a
 * well-formed one and is patched afterwards, so its offsets depend on the layout of the good one.
 */
#include "controller_events.h"

namespace sim {

namespace {
// The length field is one byte, so callers keep params within 255 bytes.
Bytes event(uint8_t code, std::span<const uint8_t> params) {
    Bytes b{0x04, code, static_cast<uint8_t>(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}
}  // namespace

Bytes commandComplete(uint8_t credits, uint16_t opcode, std::span<const uint8_t> ret) {
    Bytes p{credits, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    p.insert(p.end(), ret.begin(), ret.end());
    return event(0x0E, p);
}

Bytes commandStatus(uint8_t status, uint8_t credits, uint16_t opcode) {
    Bytes p{status, credits, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    return event(0x0F, p);
}

Bytes leMeta(uint8_t subevent, std::span<const uint8_t> params) {
    Bytes p{subevent};
    p.insert(p.end(), params.begin(), params.end());
    return event(0x3E, p);
}

Bytes advReports(std::span<const Report> rs) {
    Bytes p{0x02, static_cast<uint8_t>(rs.size())};
    for (auto& r : rs) p.push_back(r.eventType);
    for (auto& r : rs) p.push_back(r.addrType);
    for (auto& r : rs) p.insert(p.end(), r.addr.rbegin(), r.addr.rend());
    for (auto& r : rs) p.push_back(static_cast<uint8_t>(r.data.size()));
    for (auto& r : rs) p.insert(p.end(), r.data.begin(), r.data.end());
    for (auto& r : rs) p.push_back(static_cast<uint8_t>(r.rssi));
    return event(0x3E, p);
}

Bytes badAdvReports(std::span<const Report> rs, unsigned variant) {
    Bytes e = advReports(rs);
    const std::size_t n = rs.size();
    switch (variant % 3) {
    case 0:  // more reports claimed than there are
        e[4] = static_cast<uint8_t>(n + 3);
        break;
    case 1:  // the first data length runs past the end of the event
        // Needs at least one report; with n = 1 this is e[13], after 5 leading bytes and 8 of
        // types and address.
        e[3 + 2 + 8 * n] = 0xF0;
        break;
    default:  // cut short inside the address fields, length byte adjusted
        // With n = 1 this keeps 10 bytes, and the length becomes 7.
        e.resize(3 + 2 + 2 * n + 3);
        e[2] = static_cast<uint8_t>(e.size() - 3);
        break;
    }
    return e;
}

}  // namespace sim
