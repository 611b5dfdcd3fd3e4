#include "decode/bytes.h"
#include "decode/formats.h"

namespace decode {
namespace {

std::string hexOf(std::span<const uint8_t> b) {
    std::string s;
    for (uint8_t c : b) {
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 15]);
    }
    return s;
}

constexpr std::string_view kSchemes[] = {"http://www.", "https://www.", "http://", "https://"};
constexpr std::string_view kExpansions[] = {".com/", ".org/", ".edu/", ".net/", ".info/", ".biz/", ".gov/",
                                            ".com",  ".org",  ".edu",  ".net",  ".info",  ".biz",  ".gov"};

bool url(std::span<const uint8_t> d, Decoded& out) {
    // frame type, tx power, scheme, then 1..17 bytes of encoded URL
    if (d.size() < 4 || d.size() > 20 || d[2] >= std::size(kSchemes)) return false;
    std::string u(kSchemes[d[2]]);
    for (uint8_t c : d.subspan(3)) {
        if (c < std::size(kExpansions)) u.append(kExpansions[c]);
        else if (c > 0x20 && c < 0x7f) u.push_back(static_cast<char>(c));
        else return false;
    }
    out.format = "eddystone-url";
    out.text("url", std::move(u));
    out.fixed("power", sext(d[1], 8));
    return true;
}

}  // namespace

bool parseEddystone(std::span<const uint8_t> d, Decoded& out) {
    if (d.empty()) return false;
    switch (d[0]) {
    case 0x00:  // UID: power, 10-byte namespace, 6-byte instance, 2 reserved bytes some senders leave out
        if (d.size() != 18 && d.size() != 20) return false;
        out.format = "eddystone-uid";
        out.text("namespace", hexOf(d.subspan(2, 10)));
        out.text("instance", hexOf(d.subspan(12, 6)));
        out.fixed("power", sext(d[1], 8));
        return true;
    case 0x10: return url(d, out);
    case 0x20: {  // TLM, plain version only: battery mV, 8.8 temperature, PDU count, 0.1 s since boot
        if (d.size() != 14 || d[1] != 0x00) return false;
        out.format = "eddystone-tlm";
        if (uint32_t mv = be(d, 2, 2); mv != 0) out.fixed("voltage", mv, 3);
        // 1/256 = 0.00390625 exactly
        if (uint32_t t = be(d, 4, 2); t != 0x8000) out.fixed("temperature", sext(t, 16) * 390625, 8);
        out.fixed("count", be(d, 6, 4));
        out.fixed("uptime", be(d, 10, 4), 1);
        return true;
    }
    default: return false;
    }
}

}  // namespace decode
