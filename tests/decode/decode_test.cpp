#include "decode/decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "decode/formats.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view s) {
    Bytes b;
    std::string digits;
    for (char c : s)
        if (base::hexDigit(c) >= 0) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(static_cast<uint8_t>(base::hexDigit(digits[i]) * 16 + base::hexDigit(digits[i + 1])));
    return b;
}

ble::ServiceData service(uint16_t uuid, Bytes data) { return {ble::UUID::from16(uuid), std::move(data)}; }

// The Decoded object's JSON for manufacturer data `mfg` and service data `sd`; "" when nothing decoded.
std::string json(const Bytes& mfg, const std::vector<ble::ServiceData>& sd = {},
                 std::string_view mac = "54:48:e6:8f:80:a5") {
    auto d = decode::Decode(mfg, sd, mac);
    if (!d) return "";
    std::string out;
    decode::appendJson(out, *d);
    return out;
}

// Where a frame is carried, so one table holds every format.
enum class Carrier { Mfg, Eddystone, BTHome };

std::string jsonOf(Carrier c, const Bytes& b) {
    switch (c) {
    case Carrier::Mfg: return json(b);
    case Carrier::Eddystone: return json({}, {service(decode::kEddystoneUuid, b)});
    case Carrier::BTHome: return json({}, {service(decode::kBTHomeUuid, b)});
    }
    return "";
}

struct Vector {
    const char* what;
    Carrier carrier;
    const char* frame;
    const char* want;
};

// Published examples of each format (Ruuvi's valid, maximum, minimum vectors; the BTHome
// documentation's worked frame) and frames built by hand from the format documents.
const Vector kVectors[] = {
    {"ibeacon", Carrier::Mfg, "4c000215 e2c56db5dffb48d2b060d0f5a71096e0 0001 0002 c5",
     R"({"Format":"ibeacon","uuid":"e2c56db5-dffb-48d2-b060-d0f5a71096e0","major":1,"minor":2,"power":-59})"},
    {"ibeacon max", Carrier::Mfg, "4c000215 ffffffffffffffffffffffffffffffff ffff ffff 7f",
     R"({"Format":"ibeacon","uuid":"ffffffff-ffff-ffff-ffff-ffffffffffff","major":65535,"minor":65535,"power":127})"},
    {"ruuvi valid", Carrier::Mfg, "9904 0512FC5394C37C0004FFFC040CAC364200CDCBB8334C884F",
     R"({"Format":"ruuvi","temperature":24.3,"humidity":53.49,"pressure":100044,"acceleration_x":0.004,)"
     R"("acceleration_y":-0.004,"acceleration_z":1.036,"voltage":2.977,"tx_power":4,"movement":66,"sequence":205,)"
     R"("mac":"cb:b8:33:4c:88:4f"})"},
    {"ruuvi max", Carrier::Mfg, "9904 057FFFFFFEFFFE7FFF7FFF7FFFFFDEFEFFFECBB8334C884F",
     R"({"Format":"ruuvi","temperature":163.835,"humidity":163.835,"pressure":115534,"acceleration_x":32.767,)"
     R"("acceleration_y":32.767,"acceleration_z":32.767,"voltage":3.646,"tx_power":20,"movement":254,)"
     R"("sequence":65534,"mac":"cb:b8:33:4c:88:4f"})"},
    {"ruuvi min", Carrier::Mfg, "9904 058001000000008001800180010000000000CBB8334C884F",
     R"({"Format":"ruuvi","temperature":-163.835,"humidity":0,"pressure":50000,"acceleration_x":-32.767,)"
     R"("acceleration_y":-32.767,"acceleration_z":-32.767,"voltage":1.6,"tx_power":-40,"movement":0,"sequence":0,)"
     R"("mac":"cb:b8:33:4c:88:4f"})"},
    {"eddystone uid", Carrier::Eddystone, "00 e7 8b0ca750e7a1e3f2fa93 000000000001 0000",
     R"({"Format":"eddystone-uid","namespace":"8b0ca750e7a1e3f2fa93","instance":"000000000001","power":-25})"},
    {"eddystone uid without reserved bytes", Carrier::Eddystone, "00 00 00112233445566778899 aabbccddeeff",
     R"({"Format":"eddystone-uid","namespace":"00112233445566778899","instance":"aabbccddeeff","power":0})"},
    {"eddystone url", Carrier::Eddystone, "10 ba 03 676f6f2e676c2f53367a543650",
     R"({"Format":"eddystone-url","url":"https://goo.gl/S6zT6P","power":-70})"},
    {"eddystone url expansions", Carrier::Eddystone, "10 00 00 6578616d706c65 00 61 0d",
     R"({"Format":"eddystone-url","url":"http://www.example.com/a.gov","power":0})"},
    {"eddystone tlm", Carrier::Eddystone, "20 00 0bb8 1880 00000064 00000a28",
     R"({"Format":"eddystone-tlm","voltage":3,"temperature":24.5,"count":100,"uptime":260})"},
    {"eddystone tlm negative, no battery", Carrier::Eddystone, "20 00 0000 ff80 ffffffff 00000001",
     R"({"Format":"eddystone-tlm","temperature":-0.5,"count":4294967295,"uptime":0.1})"},
    {"bthome documented frame", Carrier::BTHome, "40 003f 015e 028208 03ac17 0c830b",
     R"({"Format":"bthome","packet":63,"battery":94,"temperature":21.78,"humidity":60.6,"voltage":2.947})"},
    {"bthome negative and wide", Carrier::BTHome, "44 02 18fc 04 138a01 3e ffffffff 58 f6 45 ffff",
     R"({"Format":"bthome","temperature":-10,"pressure":100883,"count":4294967295,"temperature_2":-3.5,)"
     R"("temperature_3":-0.1})"},
    {"bthome flags, text, raw, dimmer", Carrier::BTHome, "40 2d01 2100 53 03 4b6974 54 02 beef 3c 0103",
     R"({"Format":"bthome","window":true,"motion":false,"text":"Kit","raw":"beef","dimmer":-3})"},
    {"bthome unknown id ends the walk", Carrier::BTHome, "40 0164 ff 0102",
     R"({"Format":"bthome","battery":100})"},
    {"quib", Carrier::Mfg, "7b01 01 55 0000000000000000 6f7574736964650000 00 0000a441",
     R"({"Format":"quib","handle":1,"name":"outside","temperature":20.5})"},
    {"quib volts, full name, trailing bytes", Carrier::Mfg,
     "7b01 fa 48 0102030405060708 61626364656667686970 cdcc5440 ffff",
     R"({"Format":"quib","handle":10,"name":"abcdefghip","voltage":3.325})"},
    {"quib raw unit, latin-1 name", Carrier::Mfg, "7b01 02 21 0000000000000000 22e9000000000000 0000 000080bf",
     R"({"Format":"quib","handle":2,"name":"\"\u00e9","value":-1,"unit":"Unit_21"})"},
};

TEST(Decode, PublishedAndBuiltVectors) {
    for (const auto& v : kVectors) EXPECT_EQ(jsonOf(v.carrier, hex(v.frame)), v.want) << v.what;
}

// Formats of a fixed size decode at that size only: every shorter cut and one byte more are
// not decoded. A UID frame may leave out its two reserved bytes; the 7b 01 frame may carry more
// bytes than it uses.
TEST(Decode, EveryLengthOfAFixedSizeFrame) {
    for (const auto& v : kVectors) {
        std::string what = v.what;
        if (v.carrier == Carrier::BTHome || what.starts_with("eddystone url")) continue;
        Bytes full = hex(v.frame);
        full.push_back(0);
        for (std::size_t n = 0; n <= full.size(); ++n) {
            bool valid = n == full.size() - 1 || (what.starts_with("eddystone uid") && (n == 18 || n == 20)) ||
                         (what.starts_with("quib") && n >= decode::kQuibSize);
            std::string got = jsonOf(v.carrier, Bytes(full.begin(), full.begin() + n));
            if (valid) EXPECT_NE(got, "") << what << " at " << n << " bytes";
            else EXPECT_EQ(got, "") << what << " at " << n << " bytes";
        }
    }
}

TEST(Decode, EddystoneUrlCutsAndBadBytes) {
    // A URL frame holds 1 to 17 encoded bytes; a cut inside still names a (shorter) URL.
    Bytes url = hex("10 ba 03 676f6f2e676c2f53367a543650");
    for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(jsonOf(Carrier::Eddystone, Bytes(url.begin(), url.begin() + n)), "") << n;
    EXPECT_EQ(jsonOf(Carrier::Eddystone, Bytes(url.begin(), url.begin() + 4)),
              R"({"Format":"eddystone-url","url":"https://g","power":-70})");
    const char* bad[] = {
        "10 ba 04 61",                                      // no such scheme
        "10 ba 03 61 20",                                   // a blank
        "10 ba 03 61 0e",                                   // reserved code
        "10 ba 03 61 7f",                                   // past ASCII
        "10 ba 03 6161616161616161616161616161616161 61",   // 18 URL bytes
        "20 01 0bb8 1880 00000064 00000a28",                // encrypted telemetry
        "30 00 0102030405060708",                           // EID: not decoded
    };
    for (const char* b : bad) EXPECT_EQ(jsonOf(Carrier::Eddystone, hex(b)), "") << b;
}

TEST(Decode, BTHomeMalformedFrames) {
    // Cuts at an object's end keep the objects before it; cuts inside one spoil the frame.
    Bytes f = hex("40 003f 015e 028208 03ac17 0c830b");
    const std::size_t ends[] = {3, 5, 8, 11, 14};
    for (std::size_t n = 0; n < f.size(); ++n) {
        std::string got = jsonOf(Carrier::BTHome, Bytes(f.begin(), f.begin() + n));
        if (std::find(std::begin(ends), std::end(ends), n) != std::end(ends)) EXPECT_NE(got, "") << n;
        else EXPECT_EQ(got, "") << n;
    }
    const char* bad[] = {
        "",
        "40",                  // no objects
        "20 0164",             // version 1
        "60 0164",             // version 3
        "40 ff 0164",          // first id unknown: nothing known
        "40 53",               // text without its length
        "40 53 05 6162",       // text longer than the frame
        "41 a47266c95f73 00112233",  // encrypted, cut before its tag
    };
    for (const char* b : bad) EXPECT_EQ(jsonOf(Carrier::BTHome, hex(b)), "") << b;
}

// The documentation's encryption example: key, address and counter as published, the frame as
// AES-CCM makes it of 02ca09 03bf13.
TEST(Decode, BTHomeEncryptedFrameNeedsTheKeyOfItsAddress) {
    const Bytes frame = hex("41 a47266c95f73 00112233 78237214");
    const char* mac = "54:48:e6:8f:80:a5";
    auto sd = std::vector<ble::ServiceData>{service(decode::kBTHomeUuid, frame)};

    decode::setKeys({});
    EXPECT_EQ(json({}, sd, mac), "") << "no key";

    decode::setKeys({{*decode::parseMac("54:48:E6:8F:80:A5"), *decode::parseKey("231d39c1d7cc1ab1aee224cd096db932")}});
    EXPECT_EQ(json({}, sd, mac), R"({"Format":"bthome","temperature":25.06,"humidity":50.55,"counter":857870592})");
    EXPECT_EQ(json({}, sd, "54:48:e6:8f:80:a6"), "") << "another address";
    EXPECT_EQ(json({}, sd, ""), "") << "no address";

    for (std::size_t i = 1; i < frame.size(); ++i) {  // any flipped bit of text, counter or tag fails the check
        Bytes t = frame;
        t[i] ^= 0x01;
        EXPECT_EQ(json({}, {service(decode::kBTHomeUuid, t)}, mac), "") << "byte " << i;
    }
    for (std::size_t n = 0; n < frame.size(); ++n)
        EXPECT_EQ(json({}, {service(decode::kBTHomeUuid, Bytes(frame.begin(), frame.begin() + n))}, mac), "") << n;

    decode::setKeys({{*decode::parseMac(mac), *decode::parseKey("231d39c1d7cc1ab1aee224cd096db933")}});
    EXPECT_EQ(json({}, sd, mac), "") << "wrong key";
    decode::setKeys({});
}

// The record texts remember a sender's last frame; a change of keys still shows at once.
TEST(Decode, AppendDecodedFollowsTheKeys) {
    const auto sd = std::vector<ble::ServiceData>{service(decode::kBTHomeUuid, hex("41 a47266c95f73 00112233 78237214"))};
    auto text = [&](std::string_view mac) {
        std::string out;
        decode::AppendDecoded(out, {}, sd, mac);
        return out;
    };
    const std::string plain = R"(,"Decoded":{"Format":"bthome","temperature":25.06,"humidity":50.55,"counter":857870592})";
    decode::setKeys({});
    EXPECT_EQ(text("54:48:e6:8f:80:a5"), "");
    decode::setKeys({{*decode::parseMac("54:48:e6:8f:80:a5"), *decode::parseKey("231d39c1d7cc1ab1aee224cd096db932")}});
    EXPECT_EQ(text("54:48:e6:8f:80:a5"), plain);
    EXPECT_EQ(text("54:48:e6:8f:80:a5"), plain);
    // Other senders of the same frame, some of which share the keyed one's place in the memory.
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(text("54:48:e6:8f:80:a5"), plain);
        const std::string other = fmt::format("54:48:e6:8f:81:{:02x}", i);
        EXPECT_EQ(text(other), "") << other;
    }
    decode::setKeys({});
    EXPECT_EQ(text("54:48:e6:8f:80:a5"), "") << "key taken away";
}

TEST(Decode, OtherManufacturersAndServicesAreNotDecoded) {
    const char* mfg[] = {
        "",
        "4c",
        "4c00 0215",                                                   // cut iBeacon
        "4c00 0115 e2c56db5dffb48d2b060d0f5a71096e0 0001 0002 c5",     // not the beacon type
        "9904 03 291a1ecec9fc1000ae0bc30000",                          // Ruuvi format 3
        "7b02 01 55 0000000000000000 6f757473696465000000 0000a441",   // not the sensor family
        "7b01 01 55 0000000000000000 6f75740a6964650000 00 0000a441",  // control byte in the name
        "5900 0102030405",
    };
    for (const char* m : mfg) EXPECT_EQ(json(hex(m)), "") << m;
    // BTHome data under the Eddystone UUID and the other way round.
    EXPECT_EQ(jsonOf(Carrier::Eddystone, hex("40 0164")), "");
    EXPECT_EQ(jsonOf(Carrier::BTHome, hex("00 e7 8b0ca750e7a1e3f2fa93 000000000001")), "");
    // A 32-bit UUID with the same low bytes is another service.
    EXPECT_EQ(json({}, {{ble::UUID::from32(0xFCD2), hex("40 0164")}}), "");
}

TEST(Decode, ServiceDataComesBeforeManufacturerDataAndSkipsWhatDoesNotDecode) {
    Bytes beacon = hex("4c000215 e2c56db5dffb48d2b060d0f5a71096e0 0001 0002 c5");
    std::vector<ble::ServiceData> sd{service(0x180f, hex("64")), service(decode::kBTHomeUuid, hex("20 00")),
                                     service(decode::kBTHomeUuid, hex("40 0164"))};
    EXPECT_EQ(json(beacon, sd), R"({"Format":"bthome","battery":100})");
    sd.pop_back();
    EXPECT_EQ(json(beacon, sd).substr(0, 22), R"({"Format":"ibeacon","u)");
}

TEST(Decode, AppendDecodedAddsTheKeyOnlyWhenSomethingDecoded) {
    std::string out = "{\"MAC\":\"x\"";
    decode::AppendDecoded(out, hex("5900 01"), {}, "");
    EXPECT_EQ(out, "{\"MAC\":\"x\"");
    decode::AppendDecoded(out, {}, std::vector<ble::ServiceData>{service(decode::kBTHomeUuid, hex("40 0164"))}, "");
    EXPECT_EQ(out, R"({"MAC":"x","Decoded":{"Format":"bthome","battery":100})");
}

// AppendDecoded keeps its value list from one frame to the next: nothing of
// an earlier frame, good or spoilt, may show in a later one's text. Every
// vector, each cut of the BTHome frames and each bad frame in turn, against
// a fresh Decode of the same frame.
TEST(Decode, AppendDecodedInSequenceMatchesFreshDecodes) {
    std::vector<std::pair<Carrier, Bytes>> frames;
    for (const auto& v : kVectors) {
        Bytes f = hex(v.frame);
        frames.emplace_back(v.carrier, f);
        if (v.carrier == Carrier::BTHome)
            for (std::size_t n = 0; n < f.size(); ++n) frames.emplace_back(v.carrier, Bytes(f.begin(), f.begin() + n));
    }
    for (const char* b : {"40 53 05 6162", "40 2d01 53", "7b01 01 55", "9904 05"})
        frames.emplace_back(b[0] == '4' ? Carrier::BTHome : Carrier::Mfg, hex(b));
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& [c, f] : frames) {
            const std::string want = jsonOf(c, f);
            std::string got;
            if (c == Carrier::Mfg) decode::AppendDecoded(got, f, {}, "54:48:e6:8f:80:a5");
            else
                decode::AppendDecoded(got, {},
                                      std::vector<ble::ServiceData>{service(
                                          c == Carrier::BTHome ? decode::kBTHomeUuid : decode::kEddystoneUuid, f)},
                                      "54:48:e6:8f:80:a5");
            EXPECT_EQ(got, want.empty() ? "" : ",\"Decoded\":" + want) << base::hexLower(f);
        }
}

TEST(Decode, FixedPointAndFloatTexts) {
    struct {
        int64_t n;
        uint8_t dec;
        const char* want;
    } cases[] = {{0, 0, "0"},       {0, 3, "0"},          {-5, 2, "-0.05"},    {5, 3, "0.005"},
                 {100, 2, "1"},     {-1230, 2, "-12.3"},  {123456, 0, "123456"},
                 {INT64_MIN, 0, "-9223372036854775808"}, {INT64_MIN, 8, "-92233720368.54775808"}};
    for (const auto& c : cases) {
        decode::Decoded d;
        d.format = "f";
        d.fixed("v", c.n, c.dec);
        std::string out;
        decode::appendJson(out, d);
        EXPECT_EQ(out, std::string(R"({"Format":"f","v":)") + c.want + "}") << c.n << "/" << int(c.dec);
    }
    decode::Decoded d;
    d.format = "f";
    d.real("a", static_cast<double>(0.1f));
    d.real("b", 0.1);
    d.real("c", std::numeric_limits<double>::infinity());
    std::string out;
    decode::appendJson(out, d);
    EXPECT_EQ(out, R"({"Format":"f","a":0.1,"b":0.1,"c":null})");
}

TEST(Decode, MacAndKeyTexts) {
    EXPECT_EQ(decode::parseMac("54:48:E6:8f:80:a5"), (decode::Mac{0x54, 0x48, 0xe6, 0x8f, 0x80, 0xa5}));
    for (const char* bad : {"", "54:48:e6:8f:80", "54:48:e6:8f:80:a5:", "54-48-e6-8f-80-a5", "54:48:e6:8f:80:ag"})
        EXPECT_FALSE(decode::parseMac(bad)) << bad;
    EXPECT_TRUE(decode::parseKey("231d39c1d7cc1ab1aee224cd096db932"));
    for (const char* bad : {"", "231d39c1d7cc1ab1aee224cd096db93", "231d39c1d7cc1ab1aee224cd096db9322",
                            "231d39c1d7cc1ab1aee224cd096db93g"})
        EXPECT_FALSE(decode::parseKey(bad)) << bad;
}

}  // namespace
