/*
 * Checks the byte layout of HCI commands and replies without an engine or a controller. One static
 * table pairs filled-in commands with the packets they must produce. Two tests walk it, the first
 * encoding into a roomy buffer and the second into buffers of exact size and one byte less.
 * Replies go the other way: hex text is turned into bytes, unmarshalled into a record and compared
 * field by field. Both directions share the hex parser, so expected bytes can be written as spaced
 * hex.
 */
#include "ble/hci/cmd/cmd.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/text.h"

namespace cmd = ble::hci::cmd;

namespace {

using AnyCmd = std::variant<cmd::Disconnect, cmd::SetEventMask, cmd::Reset, cmd::WriteLEHostSupport,
                            cmd::ReadBufferSize, cmd::ReadBDADDR, cmd::ReadRSSI, cmd::LESetEventMask,
                            cmd::LEReadBufferSize, cmd::LESetAdvertisingParameters,
                            cmd::LEReadAdvertisingChannelTxPower, cmd::LESetAdvertisingData,
                            cmd::LESetScanResponseData, cmd::LESetAdvertiseEnable, cmd::LESetScanParameters,
                            cmd::LESetScanEnable, cmd::LECreateConnection, cmd::LECreateConnectionCancel,
                            cmd::LEConnectionUpdate, cmd::LELongTermKeyRequestNegativeReply>;

// Gives both tests one way to reach any command: the visitor wraps whichever alternative the
// variant holds. The rows passed in live in a static table, so the command outlasts the reference
// made from it.
cmd::CommandRef refOf(const AnyCmd& c) {
    return std::visit([](const auto& r) { return cmd::CommandRef(r); }, c);
}

// Splits on whitespace, so leading or doubled spaces do no harm and an empty string gives no
// bytes. A token that is not hex makes std::stoul throw, while one above FF would be cut to its
// low byte.
std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    std::istringstream in(s);
    std::string tok;
    while (in >> tok) out.push_back(uint8_t(std::stoul(tok, nullptr, 16)));
    return out;
}

// Each byte brings its own leading space, so the result can be appended straight to a packet
// string. Advertising data with 3 bytes set needs 28: one length byte, 3 data bytes and 28 zeros
// make the 32 parameter bytes.
std::string zeros(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " 00";
    return s;
}

struct Golden {
    AnyCmd c;
    uint16_t opcode;
    // Parameter bytes alone, without the 4-byte packet header: Disconnect has 3 here and 7 bytes
    // in its packet.
    int len;
    // Expected result of String(), and also the trace that names the row when a check fails.
    std::string text;
    std::string packet;  // whole command packet, "% X"
};

// One row per command: opcode, parameter length, text and the exact packet.
const std::vector<Golden>& goldens() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Multi-byte fields go out low byte first: handle 0x0040 becomes 40 00.
    static const std::vector<Golden> g = {
        {cmd::Disconnect{.ConnectionHandle = 0x0040, .Reason = 0x13}, 0x0406, 3, "Disconnect (0x01|0x0006)",
         "01 06 04 03 40 00 13"},
        {cmd::SetEventMask{.EventMask = 0x3DBFF807FFFBFFFF}, 0x0C01, 8, "Set Event Mask (0x03|0x0001)",
         "01 01 0C 08 FF FF FB FF 07 F8 BF 3D"},
        {cmd::Reset{}, 0x0C03, 0, "Reset (0x03|0x003)", "01 03 0C 00"},
        {cmd::WriteLEHostSupport{.LESupportedHost = 1, .SimultaneousLEHost = 0}, 0x0C6D, 2,
         "Write LE Host Support (0x03|0x006D)", "01 6D 0C 02 01 00"},
        {cmd::ReadBufferSize{}, 0x1005, 0, "Read Buffer Size (0x04|0x0005)", "01 05 10 00"},
        {cmd::ReadBDADDR{}, 0x1009, 0, "Read BD_ADDR (0x04|0x0009)", "01 09 10 00"},
        {cmd::ReadRSSI{.Handle = 0x0123}, 0x1405, 2, "Read RSSI (0x05|0x0005)", "01 05 14 02 23 01"},
        {cmd::LESetEventMask{.LEEventMask = 0x1F}, 0x2001, 8, "LE Set Event Mask (0x08|0x0001)",
         "01 01 20 08 1F 00 00 00 00 00 00 00"},
        {cmd::LEReadBufferSize{}, 0x2002, 0, "LE Read Buffer Size (0x08|0x0002)", "01 02 20 00"},
        {cmd::LESetAdvertisingParameters{.AdvertisingIntervalMin = 0x0640,
                                         .AdvertisingIntervalMax = 0x0C80,
                                         .AdvertisingType = 3,
                                         .OwnAddressType = 1,
                                         .DirectAddressType = 1,
                                         .DirectAddress = {1, 2, 3, 4, 5, 6},
                                         .AdvertisingChannelMap = 7,
                                         .AdvertisingFilterPolicy = 2},
         0x2006, 15, "LE Set Advertising Parameters (0x08|0x0006)",
         "01 06 20 0F 40 06 80 0C 03 01 01 01 02 03 04 05 06 07 02"},
        {cmd::LEReadAdvertisingChannelTxPower{}, 0x2007, 0, "LE Read Advertising Channel Tx Power (0x08|0x0007)",
         "01 07 20 00"},
        {cmd::LESetAdvertisingData{.AdvertisingDataLength = 3, .AdvertisingData = {0x02, 0x01, 0x06}}, 0x2008, 32,
         "LE Set Advertising Data (0x08|0x0008)", "01 08 20 20 03 02 01 06" + zeros(28)},
        {cmd::LESetScanResponseData{.ScanResponseDataLength = 31, .ScanResponseData = {0xAA, 0xBB}}, 0x2009, 32,
         "LE Set Scan Response Data (0x08|0x0009)", "01 09 20 20 1F AA BB" + zeros(29)},
        {cmd::LESetAdvertiseEnable{.AdvertisingEnable = 1}, 0x200A, 1, "LE Set Advertise Enable (0x08|0x000A)",
         "01 0A 20 01 01"},
        {cmd::LESetScanParameters{.LEScanType = 1,
                                  .LEScanInterval = 0x0010,
                                  .LEScanWindow = 0x0008,
                                  .OwnAddressType = 1,
                                  .ScanningFilterPolicy = 2},
         0x200B, 7, "LE Set Scan Parameters (0x08|0x000B)", "01 0B 20 07 01 10 00 08 00 01 02"},
        {cmd::LESetScanEnable{.LEScanEnable = 1, .FilterDuplicates = 1}, 0x200C, 2,
         "LE Set Scan Enable (0x08|0x000C)", "01 0C 20 02 01 01"},
        // OwnAddressType is followed directly by ConnIntervalMin: no padding.
        {cmd::LECreateConnection{.LEScanInterval = 0x0010,
                                 .LEScanWindow = 0x0008,
                                 .InitiatorFilterPolicy = 0,
                                 .PeerAddressType = 1,
                                 .PeerAddress = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11},
                                 .OwnAddressType = 1,
                                 .ConnIntervalMin = 0x0006,
                                 .ConnIntervalMax = 0x0018,
                                 .ConnLatency = 0x0002,
                                 .SupervisionTimeout = 0x0100,
                                 .MinimumCELength = 0x0001,
                                 .MaximumCELength = 0x0003},
         0x200D, 25, "LE Create Connection (0x08|0x000D)",
         "01 0D 20 19 10 00 08 00 00 01 66 55 44 33 22 11 01 06 00 18 00 02 00 00 01 01 00 03 00"},
        {cmd::LECreateConnectionCancel{}, 0x200E, 0, "LE Create Connection Cancel (0x08|0x000E)", "01 0E 20 00"},
        {cmd::LEConnectionUpdate{.ConnectionHandle = 0x0041,
                                 .ConnIntervalMin = 0x0006,
                                 .ConnIntervalMax = 0x0018,
                                 .ConnLatency = 0x0002,
                                 .SupervisionTimeout = 0x0100,
                                 .MinimumCELength = 0x0001,
                                 .MaximumCELength = 0x0003},
         0x2013, 14, "LE Connection Update (0x08|0x0013)",
         "01 13 20 0E 41 00 06 00 18 00 02 00 00 01 01 00 03 00"},
        {cmd::LELongTermKeyRequestNegativeReply{.ConnectionHandle = 0x0042}, 0x201B, 2,
         "LE Long Term Key Request Negative Reply (0x08|0x001B)", "01 1B 20 02 42 00"},
    };
    return g;
}

TEST(Command, GoldenPackets) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.text);
        cmd::CommandRef c = refOf(g.c);
        EXPECT_EQ(c.OpCode(), g.opcode);
        EXPECT_EQ(c.Len(), g.len);
        EXPECT_EQ(c.String(), g.text);

        // The engine's 64-byte command buffer; bytes past the packet untouched.
        std::vector<uint8_t> buf(64, 0xEE);
        auto n = cmd::Packet(c, buf);
        // Must stop the test here, since the lines below read the length out of the result. As an
        // ASSERT it also skips the rows that follow.
        ASSERT_TRUE(n.ok()) << n.error().text();
        const auto want = unhex(g.packet);
        ASSERT_EQ(*n, want.size());
        // Compared as text so that a mismatch prints both packets in readable hex.
        EXPECT_EQ(base::hexSpacedUpper({buf.data(), *n}), base::hexSpacedUpper(want));
        // The 0xEE filler shows stray writes: for Reset, bytes 4 to 63 must still hold it.
        for (std::size_t i = *n; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "wrote past the packet at " << i;
    }
}

TEST(Command, MarshalNeedsLenBytes) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.text);
        cmd::CommandRef c = refOf(g.c);
        const auto want = unhex(g.packet);
        const std::size_t len = std::size_t(c.Len());

        // Exactly Len() bytes: parameters only, as in the packet.
        std::vector<uint8_t> exact(len);
        ASSERT_FALSE(c.Marshal(exact));
        // Skips the indicator, two opcode bytes and the length byte. For Disconnect that leaves 40
        // 00 13; for a command without parameters both sides are empty.
        EXPECT_EQ(base::hexSpacedUpper(exact), base::hexSpacedUpper({want.data() + 4, len}));

        // A command without parameters has no shorter buffer, and len - 1 would wrap around to a
        // huge unsigned size.
        if (len > 0) {
            std::vector<uint8_t> small(len - 1, 0xEE);
            auto err = c.Marshal(small);
            EXPECT_TRUE(err.is(cmd::ErrShortBuffer())) << err.text();
            // The length has to be checked before the first byte is stored, or a refused call
            // would leave half a command behind.
            for (auto b : small) ASSERT_EQ(b, 0xEE) << "short buffer was written";
        }
        // One byte short of the whole packet. For Reset that is 3 bytes, too few even for the
        // header; for Disconnect it is 6, where the header fits but the last parameter does not.
        std::vector<uint8_t> pkt(want.size() - 1);
        auto n = cmd::Packet(c, pkt);
        ASSERT_FALSE(n.ok());
        EXPECT_TRUE(n.error().is(cmd::ErrShortBuffer()));
    }
}

// Fills a reply record from `bytes` and checks that every shorter prefix is
// refused without touching the record.
template <class R>
R parseAll(const std::string& hex) {
    // The text must hold exactly one record: with a byte too many, the longest prefix would be
    // accepted and the loop below would fail.
    const auto b = unhex(hex);
    // Runs from no bytes up to one less than the record, so a one-byte status record is tried with
    // empty input only.
    for (std::size_t n = 0; n < b.size(); ++n) {
        R r{};
        auto err = r.Unmarshal({b.data(), n});
        EXPECT_TRUE(err) << "accepted " << n << " of " << b.size() << " bytes";
        EXPECT_NE(err.text().find("short return parameters"), std::string::npos) << err.text();
    }
    // A longer reply must still parse, and the record returned to the caller comes from this
    // input, so its field checks also show that the extra byte did not shift anything.
    auto extra = b;
    extra.push_back(0x5A);  // beyond the record: ignored
    R r{};
    auto err = r.Unmarshal(extra);
    EXPECT_FALSE(err) << err.text();
    return r;
}

TEST(Reply, Unmarshal) {
    {
        // Splits as 00, 1B 00, 00, 08 00, 00 00: the synchronous length is a single byte between
        // two-byte fields.
        auto r = parseAll<cmd::ReadBufferSizeRP>("00 1B 00 00 08 00 00 00");
        EXPECT_EQ(r.Status, 0);
        EXPECT_EQ(r.HCACLDataPacketLength, 27);
        EXPECT_EQ(r.HCSynchronousDataPacketLength, 0);
        EXPECT_EQ(r.HCTotalNumACLDataPackets, 8);
        EXPECT_EQ(r.HCTotalNumSynchronousDataPackets, 0);
    }
    {
        // Non-zero high bytes catch swapped or dropped halves: 0A 01 must read as 0x010A, not
        // 0x0A01.
        auto r = parseAll<cmd::ReadBufferSizeRP>("00 FB 03 40 0A 01 05 02");
        EXPECT_EQ(r.HCACLDataPacketLength, 0x03FB);
        EXPECT_EQ(r.HCSynchronousDataPacketLength, 0x40);
        EXPECT_EQ(r.HCTotalNumACLDataPackets, 0x010A);
        EXPECT_EQ(r.HCTotalNumSynchronousDataPackets, 0x0205);
    }
    {
        // The address keeps the order in which its bytes arrive; nothing is reversed.
        auto r = parseAll<cmd::ReadBDADDRRP>("00 66 55 44 33 22 11");
        EXPECT_EQ(r.BDADDR, (cmd::Addr{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    }
    {
        auto r = parseAll<cmd::ReadRSSIRP>("00 41 00 C4");
        EXPECT_EQ(r.ConnectionHandle, 0x41);
        // The last byte is signed: C4 is 196, and 196 - 256 gives -60.
        EXPECT_EQ(r.RSSI, -60);
    }
    {
        // Here the packet count is one byte, unlike the two-byte counts of the other buffer reply,
        // so the record is 4 bytes long.
        auto r = parseAll<cmd::LEReadBufferSizeRP>("00 FB 00 03");
        EXPECT_EQ(r.HCLEDataPacketLength, 251);
        EXPECT_EQ(r.HCTotalNumLEDataPackets, 3);
    }
    {
        auto r = parseAll<cmd::LEReadAdvertisingChannelTxPowerRP>("00 F8");
        EXPECT_EQ(r.TransmitPowerLevel, -8);
    }
    // A non-zero status is no unmarshalling error: the record is filled and the status is left for
    // the caller to judge.
    EXPECT_EQ(parseAll<cmd::SetEventMaskRP>("0C").Status, 0x0C);
    EXPECT_EQ(parseAll<cmd::LESetEventMaskRP>("12").Status, 0x12);
    EXPECT_EQ(parseAll<cmd::WriteLEHostSupportRP>("01").Status, 0x01);
}

TEST(Reply, ThroughReplyRef) {
    cmd::ReadRSSIRP r;
    // The wrapper writes into r itself, so the fields are checked there and r has to outlive it.
    cmd::ReplyRef ref(r);
    const uint8_t ok[] = {0x00, 0x02, 0x01, 0x80};
    ASSERT_FALSE(ref.Unmarshal(ok));
    EXPECT_EQ(r.ConnectionHandle, 0x0102);
    // 0x80 is the lowest value a signed byte can hold.
    EXPECT_EQ(r.RSSI, -128);
    const uint8_t shortRP[] = {0x00, 0x02};
    // The message names the record type and both lengths, and this fixes its exact wording through
    // the wrapper.
    EXPECT_EQ(ref.Unmarshal(shortRP).text(), "ReadRSSIRP: short return parameters: want 4 bytes, have 2");
}

}  // namespace
