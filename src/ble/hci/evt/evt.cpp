/*
 * Splits a raw event into code and parameters and gives the event views their readable errors. The
 * parameters ParseEvent returns are what a view is built on, and the view's Check() returns an
 * empty error or names the length, count or subevent that disagrees. Expected sizes come from
 * counts inside the bytes themselves, so the minimum length is tested before a count is read.
 */
#include "ble/hci/evt/evt.h"

#include <fmt/format.h>

#include <string>

namespace ble::hci::evt {

namespace {

base::Error malformed(const char* view, const std::string& why) {
    return base::Error{std::string(view) + ": malformed event: " + why};
}

std::string needHave(std::size_t need, std::size_t have) {
    return "need " + std::to_string(need) + " bytes, have " + std::to_string(have);
}

}  // namespace

std::optional<Event> ParseEvent(Bytes pkt) {
    // The length byte must match exactly: with a length of 4 the packet has 6 bytes. The returned
    // Params point into `pkt` and live no longer than its bytes.
    if (pkt.size() < 2 || std::size_t(pkt[1]) + 2 != pkt.size()) return std::nullopt;
    return Event{pkt[0], pkt.subspan(2)};
}

namespace detail {

base::Error View::needLen(const char* view, std::size_t need) const {
    if (b_.size() < need) return malformed(view, needHave(need, b_.size()));
    return {};
}

base::Error View::needLE(const char* view, uint8_t subevent, std::size_t need) const {
    // Empty parameters skip this comparison, and needLen reports them as too short.
    if (!b_.empty() && b_[0] != subevent)
        return malformed(view, fmt::format("subevent 0x{:02X}, want 0x{:02X}", b_[0], subevent));
    return needLen(view, need);
}

}  // namespace detail

base::Error NumberOfCompletedPackets::Check() const {
    if (auto err = needLen("NumberOfCompletedPackets", kMinLen)) return err;
    // Two handles take 1 + 4 * 2 = 9 bytes.
    const std::size_t want = 1 + 4 * std::size_t(b_[0]);
    if (b_.size() != want)
        return malformed("NumberOfCompletedPackets",
                         std::to_string(b_[0]) + " handles take " + std::to_string(want) + " bytes, have " +
                             std::to_string(b_.size()));
    return {};
}

base::Error LEAdvertisingReport::Check() const {
    const char* view = "LEAdvertisingReport";
    if (auto err = needLE(view, kSubevent, kMinLen)) return err;
    if (ok_) return {};
    const std::size_t n = b_[1];
    const std::size_t fixed = 2 + 10 * n;
    if (b_.size() < fixed)
        return malformed(view, std::to_string(n) + " reports take at least " + std::to_string(fixed) +
                                   " bytes, have " + std::to_string(b_.size()));
    std::size_t sum = 0;
    // The length bytes follow 8 bytes per report: with one report, its length is at offset 10, and
    // 5 data bytes make 12 + 5 = 17 in all.
    for (std::size_t i = 0; i < n; ++i) sum += b_[2 + 8 * n + i];
    return malformed(view, std::to_string(n) + " reports with " + std::to_string(sum) + " data bytes take " +
                               std::to_string(fixed + sum) + " bytes, have " + std::to_string(b_.size()));
}

}  // namespace ble::hci::evt
