// Sensor values carried in advertising data, read from the few published
// beacon and sensor formats (and this system's own 7b 01 sensors), for the
// JSON records. Decoding never fails loudly: data that does not match a format
// exactly, or is cut short, is simply not decoded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/advertisement.h"

namespace decode {

// One named value. Numbers read from fixed-point fields are kept exact as
// n / 10^decimals, so 21.78 prints as 21.78 and not 21.780000000000001.
struct Value {
    enum class Kind : uint8_t { Fixed, Real, Text, Bool };
    std::string_view key;  // a literal
    uint8_t nth = 1;       // the second value under one key prints as key_2
    Kind kind = Kind::Fixed;
    uint8_t decimals = 0;
    int64_t n = 0;         // Fixed, Bool
    double real = 0;       // Real
    std::string text;      // Text

    double number() const;  // Fixed and Real as a double
};

struct Decoded {
    std::string_view format;  // "ibeacon", "eddystone-uid", "bthome", "ruuvi", "quib", ...
    std::vector<Value> values;

    const Value* find(std::string_view key, uint8_t nth = 1) const;
    void fixed(std::string_view key, int64_t n, uint8_t decimals = 0);
    void real(std::string_view key, double v);
    void text(std::string_view key, std::string v);
    void boolean(std::string_view key, bool v);
};

using Mac = std::array<uint8_t, 6>;  // printed order
using Key = std::array<uint8_t, 16>;

// "aa:bb:cc:dd:ee:ff" (either case); nullopt otherwise.
std::optional<Mac> parseMac(std::string_view text);
// 32 hex digits; nullopt otherwise.
std::optional<Key> parseKey(std::string_view text);

// Keys of the nodes that encrypt their BTHome data. Set at start-up (and on a
// configuration reload); read for each encrypted frame.
void setKeys(std::vector<std::pair<Mac, Key>> keys);
std::optional<Key> keyFor(const Mac& mac);

// The first format that matches: service data (BTHome, Eddystone) before
// manufacturer data (iBeacon, Ruuvi, 7b 01 sensors). `mac` is the sender's
// address text, needed only for encrypted BTHome frames.
std::optional<Decoded> Decode(std::span<const uint8_t> manufacturerData,
                              std::span<const ble::ServiceData> serviceData, std::string_view mac);

// The object as compact JSON: {"Format":"bthome","temperature":21.3,...}.
void appendJson(std::string& out, const Decoded& d);
// `,"Decoded":{...}` when something was decoded, else nothing.
void AppendDecoded(std::string& out, std::span<const uint8_t> manufacturerData,
                   std::span<const ble::ServiceData> serviceData, std::string_view mac);

}  // namespace decode
