#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "decode/bytes.h"
#include "decode/formats.h"

namespace decode {

base::Result<QuibReading> readQuib(std::span<const uint8_t> m) {
    if (m.size() < kQuibSize) return base::Error("sensor data too short for a value");
    QuibReading r;
    r.handle = m[2] & 0x0F;
    r.unit = m[3];
    std::size_t len = 0;
    while (len < 10 && m[12 + len] != 0) len++;
    // The name ends up inside CSV lines and JSON texts: a control byte would split or garble it.
    for (std::size_t i = 0; i < len; i++)
        if (m[12 + i] < 0x20 || m[12 + i] == 0x7f) return base::Error("sensor name holds a control character");
    r.name = std::string_view(reinterpret_cast<const char*>(m.data() + 12), len);
    r.value = std::bit_cast<float>(le(m, 22, 4));
    return r;
}

std::string quibUnitText(uint8_t code) {
    if (code == 0x48) return "V";
    if (code == 0x55) return "CEL";
    return fmt::format("Unit_{:02x}", code);
}

bool parseQuib(std::span<const uint8_t> m, Decoded& out) {
    if (m.size() < 2 || m[0] != 0x7b || m[1] != 0x01) return false;
    auto r = readQuib(m);
    if (!r) return false;
    out.format = "quib";
    out.fixed("handle", r->handle);
    out.text("name", std::string(r->name));
    if (std::isfinite(r->value)) {
        if (r->unit == 0x55) out.real("temperature", r->value);
        else if (r->unit == 0x48) out.real("voltage", r->value);
        else {
            out.real("value", r->value);
            out.text("unit", quibUnitText(r->unit));
        }
    }
    return true;
}

}  // namespace decode
