#include "h4.h"

#include <fmt/format.h>

#include <algorithm>

namespace bridge {

namespace {

constexpr uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Event codes a controller sends: the standard range and the vendor codes.
constexpr bool plausibleEvent(uint8_t code) { return (code >= 0x01 && code <= 0x59) || code >= 0xFE; }
constexpr bool plausibleHandle(uint16_t word) { return (word & 0x0FFF) <= 0x0EFF; }

}  // namespace

long h4Length(View b) {
    if (b.empty()) return 0;
    switch (b[0]) {
        case kH4Event:
            if (b.size() < 2) return 0;
            if (!plausibleEvent(b[1])) return -1;
            if (b.size() < 3) return 0;
            return 3 + b[2];
        case kH4Acl:
        case kH4Iso: {
            if (b.size() < 3) return 0;
            if (!plausibleHandle(le16(&b[1]))) return -1;
            if (b.size() < 5) return 0;
            std::size_t n = le16(&b[3]);
            if (b[0] == kH4Iso) n &= 0x3FFF;
            if (n > kMaxDataLength) return -1;
            return static_cast<long>(5 + n);
        }
        case kH4Sco:
            if (b.size() < 3) return 0;
            if (!plausibleHandle(le16(&b[1]))) return -1;
            if (b.size() < 4) return 0;
            return 4 + b[3];
        default:
            return -1;
    }
}

std::size_t H4Cutter::feed(View chunk, const PacketFn& onPacket) {
    std::size_t skipped = 0;
    // Whole packets straight from the chunk while nothing is held over.
    while (held_.empty() && !chunk.empty()) {
        long n = h4Length(chunk);
        if (n < 0) {
            chunk = chunk.subspan(1);
            ++skipped;
        } else if (n == 0 || static_cast<std::size_t>(n) > chunk.size()) {
            held_.assign(chunk.begin(), chunk.end());
            return skipped;
        } else {
            onPacket(chunk.first(static_cast<std::size_t>(n)));
            chunk = chunk.subspan(static_cast<std::size_t>(n));
        }
    }
    held_.insert(held_.end(), chunk.begin(), chunk.end());
    std::size_t at = 0;
    while (at < held_.size()) {
        View rest(held_.data() + at, held_.size() - at);
        long n = h4Length(rest);
        if (n < 0) {
            ++at;
            ++skipped;
        } else if (n == 0 || static_cast<std::size_t>(n) > rest.size()) {
            break;
        } else {
            onPacket(rest.first(static_cast<std::size_t>(n)));
            at += static_cast<std::size_t>(n);
        }
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
    return skipped;
}

std::string checkHostPacket(View p) {
    if (p.empty()) return "empty packet";
    std::size_t head = 0, len = 0;
    switch (p[0]) {
        case kH4Command:
            head = 4;
            if (p.size() >= head) len = p[3];
            break;
        case kH4Acl:
        case kH4Iso:
            head = 5;
            if (p.size() >= head) len = le16(&p[3]) & (p[0] == kH4Iso ? 0x3FFF : 0xFFFF);
            break;
        case kH4Sco:
            head = 4;
            if (p.size() >= head) len = p[3];
            break;
        default:
            return fmt::format("packet indicator 0x{:02x} is not one a host sends", p[0]);
    }
    if (p.size() < head) return fmt::format("packet of {} bytes is shorter than its header", p.size());
    if (p.size() != head + len)
        return fmt::format("packet of {} bytes, its header says {}", p.size(), head + len);
    return {};
}

bool isAdvertisingReport(View p) {
    return p.size() >= 4 && p[0] == kH4Event && p[1] == 0x3E && (p[3] == 0x02 || p[3] == 0x0B || p[3] == 0x0D);
}

}  // namespace bridge
