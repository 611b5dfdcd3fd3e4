#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "ble/addr.h"
#include "ble/const.h"
#include "ble/error.h"
#include "ble/uuid.h"

namespace ble {
namespace {

std::vector<uint8_t> seq16() {
    std::vector<uint8_t> b(16);
    std::iota(b.begin(), b.end(), 0);
    return b;
}

TEST(UUID, TextIsBytesReversedInLowerHex) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    } cases[] = {
        {{0x00, 0x18}, "1800"},
        {{0x03, 0x28}, "2803"},
        {{0xAB, 0xCD, 0xEF, 0x01}, "01efcdab"},
        {seq16(), "0f0e0d0c0b0a09080706050403020100"},
    };
    for (const auto& c : cases) {
        auto u = UUID::fromBytes(c.bytes);
        ASSERT_TRUE(u) << c.text;
        EXPECT_EQ(u->String(), c.text);
        EXPECT_EQ(u->Len(), c.bytes.size());
        auto back = ParseUUID(c.text);
        ASSERT_TRUE(back.ok()) << c.text;
        EXPECT_EQ(*back, *u) << c.text;
    }
    EXPECT_EQ(CharacteristicUUID.String(), "2803");
    EXPECT_EQ(std::vector<uint8_t>(CharacteristicUUID.Bytes().begin(), CharacteristicUUID.Bytes().end()),
              (std::vector<uint8_t>{0x03, 0x28}));
    EXPECT_EQ(UUID32(0x11223344).String(), "11223344");
}

TEST(UUID, OnlyTwoFourOrSixteenBytesMakeAUUID) {
    for (std::size_t n : {0, 1, 3, 5, 15, 17}) EXPECT_FALSE(UUID::fromBytes(std::vector<uint8_t>(n))) << n;
}

TEST(UUID, EqualNeedsSameLengthAndBytes) {
    auto a = *UUID::fromBytes(std::vector<uint8_t>{0x0F, 0x18});
    auto prefix = *UUID::fromBytes(std::vector<uint8_t>{0x0F, 0x18, 0x00, 0x00});
    EXPECT_TRUE(a.Equal(BatteryUUID));
    EXPECT_FALSE(a.Equal(prefix));
    EXPECT_FALSE(prefix.Equal(a));
    EXPECT_FALSE(a.Equal(DeviceInfoUUID));
    EXPECT_FALSE(a.Equal(UUID()));
    EXPECT_TRUE(a < prefix);
    EXPECT_NE(std::hash<UUID>{}(a), std::hash<UUID>{}(prefix));
}

TEST(UUID, Parse) {
    auto u = ParseUUID("0000180F-0000-1000-8000-00805F9B34FB");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->Len(), 16u);
    EXPECT_EQ(u->String(), "0000180f00001000800000805f9b34fb");
    EXPECT_EQ(u->Bytes()[0], 0xFB);  // least significant first
    for (const char* bad : {"", "18", "180", "18000", "xyzw", "0000180f00001000800000805f9b34fb00", "12 4"}) {
        auto r = ParseUUID(bad);
        EXPECT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().text(), std::string("invalid uuid \"") + bad + "\"");
    }
}

TEST(Addr, HardwareAddressText) {
    std::array<uint8_t, 6> wire = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    HwAddr a = HwAddr::fromWire(wire);
    EXPECT_EQ(a.String(), "11:22:33:44:55:66");
    EXPECT_EQ(a.wire(), wire);
    EXPECT_EQ(HwAddr(std::array<uint8_t, 6>{0xAA, 0xBB, 0x0C, 0xD0, 0, 0xFF}).String(), "aa:bb:0c:d0:00:ff");

    struct Case {
        const char* text;
        const char* want;  // null: refused
    } cases[] = {
        {"11:22:33:44:55:66", "11:22:33:44:55:66"},
        {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
        {"aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:ff"},
        {"aa:bb-cc:dd:ee:ff", nullptr},
        {"aa:bb:cc:dd:ee", nullptr},
        {"aa:bb:cc:dd:ee:ff:00", nullptr},
        {"aa:bb:cc:dd:ee:fg", nullptr},
        {"aabbccddeeff", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto p = ParseHwAddr(c.text);
        if (!c.want) {
            EXPECT_FALSE(p) << c.text;
            continue;
        }
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->String(), c.want);
    }

    AddrPtr t = NewAddr("some text");
    EXPECT_EQ(t->String(), "some text");
    EXPECT_EQ(TextAddr("11:22:33:44:55:66").String(), a.String());
}

TEST(ATTError, Texts) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0x00, "success"},
        {0x01, "invalid handle"},
        {0x04, "invalid PDU"},
        {0x0A, "attribute not found"},
        {0x0E, "unlikely error"},
        {0x11, "insufficient resources"},
        {0x12, "reserved error code (0x12)"},
        {0x7F, "reserved error code (0x7F)"},
        {0x80, "application error code (0x80)"},
        {0x9F, "application error code (0x9F)"},
        {0xA0, "reserved error code (0xA0)"},
        {0xDF, "reserved error code (0xDF)"},
        {0xE0, "profile or service error"},
        {0xFF, "profile or service error"},
    };
    for (const auto& c : cases) {
        auto e = static_cast<ATTError>(c.code);
        EXPECT_EQ(ATTErrorText(e), c.text) << c.code;
        base::Error err = Err(e);
        EXPECT_EQ(err.text(), c.text);
        EXPECT_EQ(err.code(kATTDomain), c.code);
    }
}

TEST(ATTError, CodeSurvivesWrapping) {
    base::Error err = base::Error::wrap("can't read", Err(ATTError::ReadNotPermitted));
    EXPECT_EQ(err.text(), "can't read: read not permitted");
    EXPECT_EQ(AsATTError(err), ATTError::ReadNotPermitted);
    EXPECT_FALSE(AsATTError(base::Error("plain")));
    EXPECT_FALSE(AsATTError(base::Error("hci", base::ErrorCode{"hci", 2})));
}

TEST(Errors, NamedValues) {
    EXPECT_EQ(ErrDefaultDevice().text(), "default device is not set");
    EXPECT_EQ(ErrEIRPacketTooLong().text(), "max packet length is 31");
    EXPECT_TRUE(base::Error::wrap("scan", ErrDefaultDevice()).is(ErrDefaultDevice()));
    EXPECT_FALSE(base::Error("default device is not set").is(ErrDefaultDevice()));
    EXPECT_EQ(ContextKeyCCC, "ccc");
    EXPECT_EQ(ContextKeySig, "sig");
}

}  // namespace
}  // namespace ble
