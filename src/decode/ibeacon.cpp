#include "decode/bytes.h"
#include "decode/formats.h"

namespace decode {

// 4c 00 02 15, a 16-byte UUID, major and minor (big-endian), measured power.
bool parseIBeacon(std::span<const uint8_t> m, Decoded& out) {
    if (m.size() != 25 || m[0] != 0x4c || m[1] != 0x00 || m[2] != 0x02 || m[3] != 0x15) return false;
    std::string uuid;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) uuid.push_back('-');
        uuid.push_back(kHex[m[4 + i] >> 4]);
        uuid.push_back(kHex[m[4 + i] & 15]);
    }
    out.format = "ibeacon";
    out.text("uuid", std::move(uuid));
    out.fixed("major", be(m, 20, 2));
    out.fixed("minor", be(m, 22, 2));
    out.fixed("power", sext(m[24], 8));
    return true;
}

}  // namespace decode
