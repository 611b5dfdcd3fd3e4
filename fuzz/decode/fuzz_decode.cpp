// Runs the sensor-format decoders over arbitrary bytes: the first byte picks
// where the rest is carried (manufacturer data, Eddystone or BTHome service
// data, or all three at once). Whatever comes out must be one valid JSON
// object naming its format, and the same bytes must decode the same way twice.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/decode.h"
#include "decode/formats.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Encrypted BTHome frames from this address are opened with the documentation's key, so the
// fuzzer reaches the decryption and the objects behind it.
constexpr char kMac[] = "54:48:e6:8f:80:a5";

std::string run(std::span<const uint8_t> mfg, const std::vector<ble::ServiceData>& sd) {
    std::string out;
    decode::AppendDecoded(out, mfg, sd, kMac);
    if (out.empty()) return out;
    constexpr std::string_view head = ",\"Decoded\":";
    check(out.compare(0, head.size(), head) == 0);
    auto j = nlohmann::json::parse(out.substr(head.size()), nullptr, false);
    check(!j.is_discarded() && j.is_object() && j["Format"].is_string());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool keyed = [] {
        decode::setKeys({{*decode::parseMac(kMac), *decode::parseKey("231d39c1d7cc1ab1aee224cd096db932")}});
        return true;
    }();
    (void)keyed;
    if (size < 1) return 0;
    std::vector<uint8_t> body(data + 1, data + size);  // its own allocation: ASan sees reads past its end
    std::span<const uint8_t> none;
    std::string a, b;
    switch (data[0] % 4) {
    case 0: a = run(body, {}), b = run(body, {}); break;
    case 1:
        a = run(none, {{ble::UUID::from16(decode::kEddystoneUuid), body}});
        b = run(none, {{ble::UUID::from16(decode::kEddystoneUuid), body}});
        break;
    case 2:
        a = run(none, {{ble::UUID::from16(decode::kBTHomeUuid), body}});
        b = run(none, {{ble::UUID::from16(decode::kBTHomeUuid), body}});
        break;
    default: {
        std::vector<ble::ServiceData> sd{{ble::UUID::from16(decode::kEddystoneUuid), body},
                                         {ble::UUID::from16(decode::kBTHomeUuid), body}};
        a = run(body, sd), b = run(body, sd);
    }
    }
    check(a == b);
    return 0;
}
