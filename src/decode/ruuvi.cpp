#include "decode/bytes.h"
#include "decode/formats.h"

namespace decode {

// Data format 5: 99 04 05, then big-endian fields; an all-ones (or, for
// signed ones, 0x8000) field means "not available" and is left out.
bool parseRuuvi(std::span<const uint8_t> m, Decoded& out) {
    if (m.size() != 26 || m[0] != 0x99 || m[1] != 0x04 || m[2] != 0x05) return false;
    auto d = m.subspan(2);
    out.format = "ruuvi";
    if (uint32_t t = be(d, 1, 2); t != 0x8000) out.fixed("temperature", sext(t, 16) * 5, 3);
    if (uint32_t h = be(d, 3, 2); h != 0xFFFF) out.fixed("humidity", int64_t(h) * 25, 4);
    if (uint32_t p = be(d, 5, 2); p != 0xFFFF) out.fixed("pressure", int64_t(p) + 50000);
    static constexpr std::string_view axes[] = {"acceleration_x", "acceleration_y", "acceleration_z"};
    for (std::size_t i = 0; i < 3; ++i)
        if (uint32_t a = be(d, 7 + 2 * i, 2); a != 0x8000) out.fixed(axes[i], sext(a, 16), 3);
    uint32_t power = be(d, 13, 2);
    if (uint32_t mv = power >> 5; mv != 2047) out.fixed("voltage", int64_t(mv) + 1600, 3);
    if (uint32_t tx = power & 31; tx != 31) out.fixed("tx_power", int64_t(tx) * 2 - 40);
    if (d[15] != 0xFF) out.fixed("movement", d[15]);
    if (uint32_t s = be(d, 16, 2); s != 0xFFFF) out.fixed("sequence", s);
    bool macKnown = false;
    for (std::size_t i = 18; i < 24; ++i) macKnown |= d[i] != 0xFF;
    if (macKnown) {
        std::string mac;
        for (std::size_t i = 18; i < 24; ++i) {
            if (i > 18) mac.push_back(':');
            mac.push_back(kHex[d[i] >> 4]);
            mac.push_back(kHex[d[i] & 15]);
        }
        out.text("mac", std::move(mac));
    }
    return true;
}

}  // namespace decode
