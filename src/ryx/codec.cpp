/*
 * Builds and parses the frame bytes that go inside COBS: channel, type, payload, then a CRC over
 * those three. EncodeInto appends one such frame, and Decode checks the CRC before handing out
 * views of the same fields. No lengths are sent: channel and type each run through their first
 * byte below 0x80, and the payload is what remains before the CRC.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "ryx/ryx.h"

namespace ryx {

std::atomic<bool> Verbose{false};
std::atomic<bool> ErrorVerbose{false};

const std::map<uint8_t, std::string_view>& TypLabel() {
    static const std::map<uint8_t, std::string_view> labels{
        {0x00, "unused"},     {0x01, "raw"},         {0x02, "text"},       {0x03, "port"},
        {0x04, "i2c"},        {0x05, "spi"},         {0x07, "modbus"},     {0x08, "quib"},
        {0x09, "atcmd"},      {0x11, "tavik"},       {0x12, "tavik2"},     {0x15, "hci"},
        {0x16, "ZRT"},        {0x21, "coap"},        {0x31, "cbor"},       {0x41, "can"},
        {0x6E, "senml_json"}, {0x6F, "sensml_json"}, {0x70, "senml_cbor"}, {0x71, "sensml_cbor"},
        {0x72, "senml_exi"},  {0x73, "sensml_exi"},  {0x75, "influx"},     {0x7D, "log"},
        {0x7E, "warning"},    {0x7F, "error"},
    };
    return labels;
}

void EncodeInto(View ch, View typ, View payload, Bytes& out) {
    std::size_t start = out.size();
    // May reallocate, so the three views must not point into `out`.
    reserveMore(out, ch.size() + typ.size() + payload.size() + 2);
    out.insert(out.end(), ch.begin(), ch.end());
    out.insert(out.end(), typ.begin(), typ.end());
    out.insert(out.end(), payload.begin(), payload.end());
    // Sums from `start`, so bytes already in `out` stay outside the CRC.
    uint16_t crc = checkSum(View(out).subspan(start));
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.push_back(static_cast<uint8_t>(crc >> 8));
}

Bytes Encode(View ch, View typ, View payload) {
    Bytes out;
    EncodeInto(ch, typ, payload, out);
    return out;
}

namespace {
base::Error lengthError(std::size_t l) { return base::Error(fmt::format("invalid ryx packet length ({})", l)); }
}  // namespace

base::Result<RyxView> Decode(View p) {
    const std::size_t L = p.size();
    if (L < 4) return lengthError(L);
    std::size_t c = 0;
    // Each step leaves room for a type byte and the CRC, so p[c] stays in range. In 81 02 03 plus
    // two CRC bytes, c stops at 1 and t at 2: a two-byte channel and an empty payload.
    for (; p[c] >= 0x80; ++c)
        if (L < c + 4) return lengthError(L);
    std::size_t t = c + 1;
    for (; p[t] >= 0x80; ++t)
        if (L < t + 3) return lengthError(L);
    // The type scan can stop on the first CRC byte; this turns that away and keeps the payload
    // length from wrapping.
    if (L - 2 < t + 1) return base::Error("ryx invalid packet error");
    uint16_t crc = checkSum(p.first(L - 2));
    if (p[L - 1] != (crc >> 8) || p[L - 2] != (crc & 0xFF)) return base::Error("ryx crc error");
    RyxView v{p.first(c + 1), p.subspan(c + 1, t - c), p.subspan(t + 1, L - 2 - (t + 1))};
    if (Verbose.load(std::memory_order_relaxed))
        base::outf("RYX-Read:  Ch: 0x{} Typ: 0x{} Payload 0x{}\n", base::hexUpper(v.Ch), base::hexUpper(v.Typ),
                   base::hexSpacedUpper(v.Payload));
    return v;
}

}  // namespace ryx
