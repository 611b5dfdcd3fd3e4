#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ble/adv/packet.h"

namespace ble::adv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> texts(const std::vector<UUID>& us) {
    std::vector<std::string> out;
    for (const auto& u : us) out.push_back(u.String());
    return out;
}

Bytes seq(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), 0);
    return b;
}
UUID seqUUID() { return *UUID::fromBytes(seq(16)); }

// Flags and a name, 25 bytes, leaving 6 bytes of room.
Bytes prefix25() {
    Bytes b = {0x02, 0x01, 0x06, 0x15, 0x09};
    b.resize(25, 'n');
    return b;
}

TEST(Builders, ByteExact) {
    struct Case {
        const char* name;
        Bytes start;  // packet content before the field
        Field field;
        Bytes want;  // packet content after
        const base::Error* err;
    };
    const Bytes beacon = {0x1A, 0xFF, 0x4C, 0x00, 0x02, 0x15, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08,
                          0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x02, 0xC5};
    const Bytes flags = {0x02, 0x01, 0x06};
    const Bytes uuid16List = {0x03, 0x03, 0x0F, 0x18};

    Case cases[] = {
        {"mfg fills 31", {}, ManufacturerData(0x0059, Bytes(27, 0xAB)), cat({0x1E, 0xFF, 0x59, 0x00}, Bytes(27, 0xAB)), nullptr},
        {"mfg one byte too many", {}, ManufacturerData(0x0059, Bytes(28, 0xAB)), {}, &ErrNotFit()},
        {"mfg after flags", flags, ManufacturerData(0x1234, Bytes{9}), cat(flags, {0x04, 0xFF, 0x34, 0x12, 9}), nullptr},
        {"ibeacon", {}, IBeacon(seqUUID(), 1, 2, -59), beacon, nullptr},
        {"ibeacon needs 27 bytes", Bytes(5, 0), IBeacon(seqUUID(), 1, 2, -59), Bytes(5, 0), &ErrNotFit()},
        {"ibeacon short uuid", flags, IBeacon(BatteryUUID, 1, 2, -59), flags, &ErrInvalid()},
        {"ibeacon data", {}, IBeaconData(Bytes{1, 2}), {0x05, 0xFF, 0x4C, 0x00, 1, 2}, nullptr},
        {"service data 16", {}, ServiceData16(0x180F, Bytes{0x64}), cat(uuid16List, {0x04, 0x16, 0x0F, 0x18, 0x64}), nullptr},
        {"service data keeps its list when the data does not fit", prefix25(), ServiceData16(0x180F, Bytes{1, 2}),
         cat(prefix25(), uuid16List), &ErrNotFit()},
        {"service data list does not fit", Bytes(28, 0), ServiceData16(0x180F, Bytes{}), Bytes(28, 0), &ErrNotFit()},
        {"all uuid16", {}, AllUUID(BatteryUUID), uuid16List, nullptr},
        {"all uuid32", {}, AllUUID(UUID32(0x11223344)), {0x05, 0x05, 0x44, 0x33, 0x22, 0x11}, nullptr},
        {"all uuid128", Bytes(13, 0), AllUUID(seqUUID()), cat(Bytes(13, 0), cat({0x11, 0x07}, seq(16))), nullptr},
        {"some uuid16", {}, SomeUUID(BatteryUUID), {0x03, 0x02, 0x0F, 0x18}, nullptr},
        {"some uuid32", {}, SomeUUID(UUID32(0x11223344)), {0x05, 0x04, 0x44, 0x33, 0x22, 0x11}, nullptr},
        {"some uuid128", {}, SomeUUID(seqUUID()), cat({0x11, 0x06}, seq(16)), nullptr},
        {"uuid16 in the last 4 bytes", Bytes(27, 0), AllUUID(BatteryUUID), cat(Bytes(27, 0), uuid16List), nullptr},
        {"uuid16 with 3 bytes left", Bytes(28, 0), AllUUID(BatteryUUID), Bytes(28, 0), &ErrNotFit()},
        {"uuid128 with 17 bytes left", Bytes(14, 0), SomeUUID(seqUUID()), Bytes(14, 0), &ErrNotFit()},
    };
    for (auto& c : cases) {
        Packet p = NewRawPacket(c.start);
        base::Error err = p.Append(c.field);
        if (c.err)
            EXPECT_TRUE(err.is(*c.err)) << c.name << ": " << err.text();
        else
            EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
        EXPECT_EQ(bytesOf(p.Bytes()), c.err && c.want.empty() ? c.start : c.want) << c.name;
        EXPECT_LE(p.Len(), kMaxEIRPacketLength) << c.name;
    }
}

TEST(Builders, AppendChecksRoomAndNewPacketStopsAtFirstError) {
    Packet p;
    EXPECT_TRUE(p.append(kCompleteName, Bytes(29, 'a')).ok());  // exactly 31
    EXPECT_EQ(p.Len(), 31u);
    EXPECT_TRUE(p.append(kFlags, {}).is(ErrNotFit()));
    EXPECT_EQ(p.Len(), 31u);

    Packet q;
    EXPECT_TRUE(q.append(kFlags, Bytes{0x06}).ok());
    EXPECT_TRUE(q.append(kCompleteName, Bytes(27, 'a')).is(ErrNotFit()));  // 3 + 29 = 32
    EXPECT_EQ(bytesOf(q.Bytes()), (Bytes{0x02, 0x01, 0x06}));

    auto ok = NewPacket(AllUUID(BatteryUUID), ManufacturerData(0x0059, Bytes{1}));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(bytesOf(ok->Bytes()), (Bytes{0x03, 0x03, 0x0F, 0x18, 0x04, 0xFF, 0x59, 0x00, 0x01}));

    int after = 0;
    Field counted = [&](Packet&) {
        ++after;
        return base::Error{};
    };
    auto bad = NewPacket(AllUUID(BatteryUUID), IBeacon(BatteryUUID, 0, 0, 0), counted);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is(ErrInvalid()));
    EXPECT_EQ(after, 0);

    auto empty = NewPacket();
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->Len(), 0u);
}

// What the parsers report for one packet.
struct Parsed {
    std::string name = {};
    Bytes mfg = {};
    TxPowerLevel tx = {};
    std::vector<std::string> uuids = {};
    std::vector<std::string> sol = {};
    std::vector<std::pair<std::string, Bytes>> sd = {};
};

Parsed parse(const Bytes& in) {
    // An exact-size heap copy, so a sanitizer build catches any read past the end.
    auto buf = std::make_unique<uint8_t[]>(in.size());
    if (!in.empty()) std::memcpy(buf.get(), in.data(), in.size());
    View v({buf.get(), in.size()});
    Parsed r;
    r.name = std::string(v.LocalName());
    r.mfg = bytesOf(v.ManufacturerData());
    r.tx = v.TxPower();
    r.uuids = texts(v.UUIDs());
    r.sol = texts(v.ServiceSol());
    for (const auto& s : v.ServiceData()) r.sd.emplace_back(s.UUID.String(), s.Data);
    return r;
}

TEST(Parsers, GoodTruncatedAndMalicious) {
    struct Case {
        const char* name;
        Bytes in;
        Parsed want;
    };
    const Bytes nameABCD = {0x05, 0x08, 'A', 'B', 'C', 'D'};
    Case cases[] = {
        {"empty", {}, {}},
        {"one byte", {0x05}, {}},
        {"shortened name wins", {0x02, 0x01, 0x06, 0x05, 0x08, 'A', 'B', 'C', 'D', 0x05, 0x09, 'W', 'X', 'Y', 'Z'}, {.name = "ABCD"}},
        {"shortened name wins when later", {0x03, 0x09, 'W', 'X', 0x02, 0x08, 'A'}, {.name = "A"}},
        {"first complete name", {0x03, 0x09, 'W', 'X', 0x02, 0x09, 'A'}, {.name = "WX"}},
        {"two 16-bit lists in packet order", {0x03, 0x03, 0x0F, 0x18, 0x03, 0x03, 0x0A, 0x18}, {.uuids = {"180f", "180a"}}},
        {"lists by width, then packet order",
         cat({0x11, 0x07}, cat(seq(16), {0x05, 0x05, 0x44, 0x33, 0x22, 0x11, 0x03, 0x02, 0x0F, 0x18, 0x05, 0x03, 0x0A, 0x18, 0x01, 0x18})),
         {.uuids = {"180f", "180a", "1801", "11223344", "0f0e0d0c0b0a09080706050403020100"}}},
        {"16-bit list with 3 data bytes", {0x04, 0x03, 0x0F, 0x18, 0xAA}, {.uuids = {"180f"}}},
        {"length 0xFF ends the walk", cat(nameABCD, {0xFF, 0x03, 0x0F, 0x18}), {.name = "ABCD"}},
        {"length 0x00 ends the walk", cat(nameABCD, {0x00, 0x03, 0x03, 0x0F, 0x18}), {.name = "ABCD"}},
        {"structure one byte past the end", cat(nameABCD, {0x04, 0x03, 0x0F, 0x18}), {.name = "ABCD"}},
        {"lone length byte at the end", cat(nameABCD, {0x03}), {.name = "ABCD"}},
        {"structure exactly to the end", {0x03, 0x03, 0x0F, 0x18}, {.uuids = {"180f"}}},
        {"length 1 has empty data", {0x01, 0x09, 0x02, 0x0A, 0xF4}, {.tx = {-12, true}}},
        {"tx power", {0x02, 0x0A, 0xF4}, {.tx = {-12, true}}},
        {"empty tx power is skipped", {0x01, 0x0A, 0x02, 0x0A, 0x04}, {.tx = {4, true}}},
        {"manufacturer data, first only", {0x04, 0xFF, 0x59, 0x00, 0x01, 0x03, 0xFF, 0x4C, 0x00}, {.mfg = {0x59, 0x00, 0x01}}},
        {"service data 32", {0x07, 0x20, 0x44, 0x33, 0x22, 0x11, 0xAA, 0xBB}, {.sd = {{"11223344", {0xAA, 0xBB}}}}},
        {"service data 16, 32, 128, first of each",
         cat({0x04, 0x16, 0x0F, 0x18, 0x64, 0x04, 0x16, 0x0A, 0x18, 0x65, 0x12, 0x21}, cat(seq(16), {0x09, 0x05, 0x20, 0x44, 0x33, 0x22, 0x11})),
         {.sd = {{"180f", {0x64}}, {"11223344", {}}, {"0f0e0d0c0b0a09080706050403020100", {0x09}}}}},
        {"service data shorter than its uuid", {0x02, 0x16, 0x0F, 0x04, 0x20, 0x01, 0x02, 0x03}, {}},
        {"solicitation: first of each width",
         {0x03, 0x15, 0x01, 0x02, 0x05, 0x14, 0x0F, 0x18, 0x0A, 0x18, 0x05, 0x1F, 0x44, 0x33, 0x22, 0x11, 0x03, 0x14, 0x01, 0x18},
         {.sol = {"180f", "180a", "11223344"}}},
    };
    for (const auto& c : cases) {
        Parsed got = parse(c.in);
        EXPECT_EQ(got.name, c.want.name) << c.name;
        EXPECT_EQ(got.mfg, c.want.mfg) << c.name;
        EXPECT_EQ(got.tx.power, c.want.tx.power) << c.name;
        EXPECT_EQ(got.tx.present, c.want.tx.present) << c.name;
        EXPECT_EQ(got.uuids, c.want.uuids) << c.name;
        EXPECT_EQ(got.sol, c.want.sol) << c.name;
        EXPECT_EQ(got.sd, c.want.sd) << c.name;
    }
}

TEST(Parsers, FieldTellsEmptyFromAbsent) {
    Bytes in = {0x01, 0x09, 0x02, 0x01, 0x06, 0x02, 0x01, 0x05};
    View v(in);
    auto name = v.Field(kCompleteName);
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->empty());
    EXPECT_EQ(bytesOf(*v.Field(kFlags)), Bytes{0x06});
    EXPECT_FALSE(v.Field(kShortName));
}

TEST(Parsers, ViewsPointIntoThePacket) {
    Packet p = NewRawPacket(Bytes{0x03, 0x09, 'h', 'i'}, Bytes{0x04, 0xFF, 0x59, 0x00, 0x07});
    EXPECT_EQ(p.LocalName(), "hi");
    EXPECT_EQ(p.LocalName().data(), reinterpret_cast<const char*>(p.Bytes().data() + 2));
    EXPECT_EQ(p.ManufacturerData().data(), p.Bytes().data() + 6);
    auto refs = NewRawPacket(Bytes{0x04, 0x16, 0x0F, 0x18, 0x64}).view().ServiceDataViews();
    EXPECT_EQ(refs.size(), 1u);
}

// Random bytes: every structure the walk yields lies inside the input and
// the walk covers no byte twice.
TEST(Parsers, WalkStaysInsideRandomInput) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        Bytes in(rng() % 70);
        for (auto& b : in) b = uint8_t(rng() % 4 == 0 ? rng() % 8 : rng());
        const uint8_t* lo = in.data();
        const uint8_t* hi = in.data() + in.size();
        const uint8_t* next = lo;
        for (const Structure& s : Structures(in)) {
            ASSERT_GE(s.data.data(), next + 2);
            ASSERT_LE(s.data.data() + s.data.size(), hi);
            next = s.data.data() + s.data.size();
        }
        (void)parse(in);
    }
}

}  // namespace
}  // namespace ble::adv
