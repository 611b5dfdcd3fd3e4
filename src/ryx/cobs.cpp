/*
 * Turns bytes into zero-free COBS blocks closed by one zero byte, and back. The Into forms do the
 * work on a caller's buffer, appending when encoding and overwriting when decoding; the other two
 * wrap them with a fresh one. For example, 11 00 22 becomes 02 11 02 22 00.
 */
#include <fmt/format.h>

#include <cstring>

#include "ryx/ryx.h"

namespace ryx {

void CobsEncodeInto(View p, Bytes& out) {
    reserveMore(out, p.size() + p.size() / 254 + 3);
    const uint8_t* s = p.data();
    const uint8_t* const end = s + p.size();
    for (;;) {
        const auto* z = static_cast<const uint8_t*>(s == end ? nullptr : std::memchr(s, 0, end - s));
        const uint8_t* pieceEnd = z ? z : end;
        std::size_t rem = pieceEnd - s;
        while (rem > 254) {
            out.push_back(0xFF);
            out.insert(out.end(), s, s + 254);
            s += 254;
            rem -= 254;
        }
        out.push_back(static_cast<uint8_t>(rem + 1));
        out.insert(out.end(), s, s + rem);
        if (!z) break;
        // A full block carries no implied zero, so the zero gets a block of its own.
        if (rem == 254) out.push_back(0x01);
        s = z + 1;
    }
    out.push_back(0x00);
}

Bytes CobsEncode(View p) {
    Bytes out;
    CobsEncodeInto(p, out);
    return out;
}

base::Error CobsDecodeInto(View b, Bytes& out) {
    if (b.empty()) return base::Error("empty packet");
    const std::size_t L = b.size();
    // A block writes at most the n bytes it takes up, so L bytes are room enough.
    out.resize(L);
    std::size_t o = 0, c = 0;
    while (b[c] != 0) {
        std::size_t n = b[c];
        std::size_t r = L - c;
        // The next code must fit too, which keeps b[c + n] below in range: 02 11 without a
        // delimiter has n = 2 and r = 2 and fails.
        if (n >= r) {
            out.clear();
            return base::Error(
                fmt::format("cobs length byte ({}) is bigger or equal than remaining packet length ({})", n, r));
        }
        std::memcpy(out.data() + o, b.data() + c + 1, n - 1);
        o += n - 1;
        if (n != 0xFF && b[c + n] != 0) out[o++] = 0;
        c += n;
    }
    out.resize(o);
    return {};
}

base::Result<Bytes> CobsDecode(View b) {
    Bytes out;
    if (auto e = CobsDecodeInto(b, out)) return e;
    return out;
}

}  // namespace ryx
