// The simulated node's ATT server and the controller's ACL data path.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "acl.h"
#include "anchor.h"
#include "att.h"
#include "controller_setup.h"
#include "base/text.h"
#include "gatt.h"
#include "nodes.h"
#include "scenario.h"

namespace {

using sim::Bytes;

// The parse result is dereferenced unchecked, so pass well-formed hex only; a typo in a literal is
// not reported as a test failure with a message.
Bytes hex(const std::string& t) { return *sim::parseHex(t); }

// Half-open: range(0, 30) gives the thirty bytes 0x00 to 0x1d, and from >= to gives none. Because
// each byte equals its offset, a reply shows which part of the value it was cut from.
Bytes range(int from, int to) {
    Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
}

const char* kLong = "7a0c0001-5b1d-4e6a-9c3e-1f2d3c4b5a69";

// Handles: 1-3 Generic Access (name "Dev"); 4-7 Battery (value 6 notifies,
// CCCD 7); 8-12 a 128-bit service: long value 10 (bytes 0..29), write-only 12.
sim::GattTable table() {
    auto u128 = *sim::parseUuid(kLong, 16);
    Bytes dev{'D', 'e', 'v'};
    // Handles are given out in list order: one for a service, two for a characteristic
    // (declaration, then value), one more for a CCCD. The first service therefore takes 1 to 3 and
    // the second 4 to 7. The tests below hard-code these numbers, so an entry added anywhere but
    // at the end shifts them.
    return sim::buildTable({
        {{0x00, 0x18}, {{{0x00, 0x2A}, dev, sim::kPropRead, 1000}}},
        {{0x0F, 0x18}, {{{0x19, 0x2A}, {0x64}, sim::kPropRead | sim::kPropNotify, 50}}},
        {u128, {{u128, range(0, 30), sim::kPropRead, 1000}, {{0x3D, 0x2A}, {0x77}, sim::kPropWrite, 1000}}},
    });
}

// Keeps silence apart from a reply: "none" stands for a request the server leaves unanswered,
// which no hex string can be mistaken for.
std::string answer(sim::AttServer& s, const std::string& req) {
    auto r = s.handle(hex(req));
    return r ? base::hexLower(*r) : "none";
}

TEST(AttServer, AnswersEachRequestFromTheTable) {
    const std::string u = base::hexLower(*sim::parseUuid(kLong, 16));
    const std::pair<std::string, std::string> cases[] = {
        {"021700", "03f700"},
        {"0200", "0102000004"},                          // too short: invalid PDU
        {"040000ffff", "0104000001"},                       // start handle 0
        {"0405000400", "0104050001"},                       // start above end
        {"0401000300", "0501" "01000028" "02000328" "0300002a"},
        {"040a000a00", "0502" "0a00" + u},                  // 128-bit type: format 2
        {"0409000b00", "0501" "09000328"},                  // stops where the format would change
        {"040d00ffff", "01040d000a"},
        {"04ffffffff", "0104ffff0a"},
        {"060100ffff00280f18", "07" "04000700"},            // the service's group
        {"060100ffff0028aaaa", "01060100" "0a"},
        {"080100ffff002a", "0905" "0300" "446576"},
        {"080100ffff3d2a", "01080c0002"},                   // not readable
        {"080100ffff" + u, "0915" "0a00" + base::hexLower(range(0, 19))},  // cut to MTU - 4
        {"080100ffff1234", "010801000a"},
        {"080100ffff002a00", "0108000004"},                 // neither a 2- nor a 16-byte type
        {"100100ffff0028", "1106" "010003000018" "040007000f18"},
        {"100800ffff0028", "1114" "08000c00" + u},
        {"100100ffff0328", "0110010010"},                   // not a grouping type
        {"0a0300", "0b446576"},
        {"0a0000", "010a000001"},
        {"0a0d00", "010a0d0001"},
        {"0a0c00", "010a0c0002"},
        {"0a0a00", "0b" + base::hexLower(range(0, 22))},   // MTU - 1
        {"0c0a001600", "0d" + base::hexLower(range(22, 30))},
        {"0c0a001e00", "0d"},                               // offset at the end: nothing left
        {"0c0a001f00", "010c0a0007"},                       // past it: invalid offset
        {"0c0a00", "010c000004"},
        {"12030041", "0112030003"},                         // read-only
        {"120c004142", "13"},
        {"12070001", "011207000d"},                         // a CCCD takes two bytes
        {"1207000100", "13"},
        {"1207000200", "01120700fd"},                       // indications are not offered
        {"1207000400", "01120700fd"},                       // reserved bit
        {"12100000", "0112100001"},
        {"52030041", "none"},                               // commands are never answered
        {"d2030041", "none"},
        {"160c00000041", "170c00000041"},                   // prepare write: echoed
        {"1603000000", "0116030003"},                       // read-only
        {"16070000000100", "0116070003"},                   // CCCDs take single writes only
        {"160d000000", "01160d0001"},
        {"160c00", "0116000004"},
        {"1800", "19"},                                     // an empty queue cancelled
        {"1801", "19"},                                     // or written
        {"1802", "0118000004"},
        {"0e03000600", "010e000006"},
        {"30", "0130000006"},                               // unknown request
        {"1e", "none"},
        {"031700", "none"},                                 // a response is no request
        {"", "none"},
    };
    for (auto& [req, rsp] : cases) {
        sim::AttServer s(table(), 247);
        EXPECT_EQ(answer(s, req), rsp) << req;
    }
}

TEST(AttServer, MtuIsTheSmallerOfBothAndNeverBelow23) {
    // Fields are the server's MTU, the client's MTU request and the value bytes one read then
    // returns. Handle 10 holds 30 bytes and a read response spends one on its opcode, so an MTU of
    // 23 leaves 22, while 40 or 64 has room for all 30. The request 020502 carries 0x0205, or 517.
    const std::tuple<uint16_t, const char*, std::size_t> cases[] = {
        {247, "024000", 30},  // 64: the whole value in one read
        {247, "021600", 22},  // the client's 22 counts as 23
        {23, "020502", 22},   // the node's own 23 wins over 517
        {40, "020502", 30},
    };
    for (auto [serverMtu, req, readLen] : cases) {
        sim::AttServer s(table(), serverMtu);
        // Checks the opcode of the MTU response first, and by calling handle() also performs the
        // exchange that the read below depends on.
        ASSERT_EQ(s.handle(hex(req))->at(0), 0x03) << req;
        EXPECT_EQ(s.handle(hex("0a0a00"))->size(), 1 + std::min<std::size_t>(readLen, 30)) << req;
    }
    sim::AttServer s(table(), 247);
    s.handle(hex("024000"));
    EXPECT_EQ(s.clientMtu(), 64);
    // The same read by type that was cut to 19 bytes at MTU 23 now returns the whole value: the
    // entry length 0x20 is 2 handle bytes plus 30 value bytes, well within 64.
    EXPECT_EQ(answer(s, "080100ffff" + base::hexLower(*sim::parseUuid(kLong, 16))),
              "0920" "0a00" + base::hexLower(range(0, 30)));
}

TEST(AttServer, CccdSwitchesNotificationsAndIndications) {
    sim::AttServer s(table(), 247);
    EXPECT_TRUE(s.subscriptions().empty());
    // Writes 0x0001, low byte first, to the CCCD at handle 7. The resulting subscription names the
    // value's handle 6 and not the CCCD's, since that is what a notification has to carry.
    s.handle(hex("1207000100"));
    ASSERT_EQ(s.subscriptions().size(), 1u);
    EXPECT_EQ(s.subscriptions()[0].valueHandle, 6);
    EXPECT_FALSE(s.subscriptions()[0].indicate);
    EXPECT_EQ(s.subscriptions()[0].intervalMs, 50);
    // The flag picks only the opcode, 1b for a notification or 1d for an indication; handle and
    // value follow unchanged. The PDU is built from the table and not from the subscription, which
    // is why handle 10, without a CCCD, can be used further down.
    EXPECT_EQ(base::hexLower(s.valuePdu(6, false)), "1b060064");
    EXPECT_EQ(base::hexLower(s.valuePdu(6, true)), "1d060064");
    s.handle(hex("1207000000"));
    EXPECT_TRUE(s.subscriptions().empty());
    // A notification carries MTU - 3 bytes at most.
    EXPECT_EQ(s.valuePdu(10, false).size(), 23u);
}

// Parts are assembled in order at their offsets and stored only when the
// whole queue is good; a cancel or an error leaves the old value.
TEST(AttServer, PreparedWritesAreExecutedAllOrNothing) {
    struct Case {
        std::vector<std::string> parts;  // prepare requests for handle 12 (value 77)
        std::string execute, want, value;
    };
    const std::string p0 = "160c000000", p1 = "160c000200";
    const Case cases[] = {
        {{p0 + "0102", p1 + "0304"}, "1801", "19", "01020304"},
        {{p0 + "0102", "160c000100" + std::string("ff")}, "1801", "19", "01ff"},  // a later part overwrites
        {{p0 + "0102"}, "1800", "19", "77"},                                        // cancelled
        {{"160c000300aa"}, "1801", "01180c0007", "77"},                             // past the end: invalid offset
        {{p0 + std::string(2 * 300, 'a'), "160c002c01" + std::string(2 * 213, 'b')}, "1801", "01180c000d", "77"},
        {{p0 + std::string(2 * 300, 'a'), "160c002c01" + std::string(2 * 212, 'b')}, "1801", "19",
         std::string(600, 'a') + std::string(424, 'b')},                            // 512 bytes exactly
    };
    for (const auto& c : cases) {
        sim::AttServer s(table(), 517);
        s.handle(hex("020502"));
        for (const auto& p : c.parts) {
            auto echo = answer(s, p);
            EXPECT_EQ(echo, "17" + p.substr(2)) << p;
        }
        EXPECT_EQ(answer(s, c.execute), c.want) << c.parts[0];
        EXPECT_EQ(answer(s, "0c0c000000").substr(0, 2), "01");  // write-only: the value is checked below
        EXPECT_EQ(base::hexLower(s.table().find(12)->value), c.value) << c.parts[0];
        // The queue is empty afterwards.
        EXPECT_EQ(answer(s, "1801"), "19");
    }
    // The queue holds 64 parts.
    sim::AttServer s(table(), 247);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(answer(s, p0 + "01").substr(0, 2), "17");
    EXPECT_EQ(answer(s, p0 + "01"), "01160c0009");
}

TEST(Acl, FragmentsToTheAnnouncedLength) {
    // The L2CAP header adds 4 bytes, so 104 bytes are split at 27: three full packets make 81 and
    // the last one carries the remaining 23.
    Bytes payload(100, 0xAB);
    auto pkts = sim::fragment(0x0040, sim::l2capFrame(4, payload), 27);
    ASSERT_EQ(pkts.size(), 4u);
    const std::size_t sizes[] = {27, 27, 27, 23};
    Bytes joined;
    for (std::size_t i = 0; i < 4; ++i) {
        // handle 0x040 with first-flushable (0x20) or continuing (0x10) in the high byte
        EXPECT_EQ(base::hexLower(Bytes(pkts[i].begin(), pkts[i].begin() + 5)),
                  fmt::format("0240{:02x}{:02x}00", i == 0 ? 0x20 : 0x10, sizes[i]));
        // Five bytes precede the data: packet type, two for handle and flags, two for the data
        // length. Stripping them and joining the rest must give the frame back.
        EXPECT_EQ(pkts[i].size(), 5 + sizes[i]);
        joined.insert(joined.end(), pkts[i].begin() + 5, pkts[i].end());
    }
    // The header sits only in the first fragment and counts the payload without itself: 0x0064 is
    // 100, followed by channel 4.
    EXPECT_EQ(base::hexLower(Bytes(joined.begin(), joined.begin() + 4)), "64000400");
    // Edges: a frame of exactly one packet, an empty payload, a length of 1.
    EXPECT_EQ(sim::fragment(0x0EFF, sim::l2capFrame(4, Bytes(23)), 27).size(), 1u);
    // The first-packet flag shares a 16-bit field with the handle: 0x0EFF with 0x2000 is 0x2EFF,
    // sent as ff 2e. An empty payload still yields one packet, holding the 4-byte header with
    // length 0.
    EXPECT_EQ(base::hexLower(sim::fragment(0x0EFF, sim::l2capFrame(6, {}), 27)[0]), "02ff2e04000000" "0600");
    // Even the header may be split: 4 + 3 bytes at one byte per packet make 7 packets.
    EXPECT_EQ(sim::fragment(1, sim::l2capFrame(4, Bytes(3)), 1).size(), 7u);
}

TEST(Acl, ReassemblesFramesAndNamesWhatItDrops) {
    struct Case {
        const char* name;
        // Flag 0 starts a frame and 1 continues it. These are the host's flags; the packets
        // fragment() builds for the other direction start with 2 (0x20 in the high byte).
        std::vector<std::pair<uint8_t, std::string>> packets;  // boundary flag, data
        std::vector<std::string> frames;
        int problems;
    };
    // The length in the first two bytes decides when a frame is complete. In "three packets" the
    // first packet holds only that length, 5, so the frame ends after 4 + 5 = 9 bytes, reached
    // with the fourth packet. A frame that gets more than it announced is dropped whole and not
    // trimmed: "runs past its length" has 3 bytes where 2 were promised.
    const Case cases[] = {
        {"whole", {{0, "0300040001020300"}}, {}, 1},  // one byte too many
        {"one packet", {{0, "030004000a0300"}}, {"030004000a0300"}, 0},
        {"three packets", {{0, "0500"}, {1, "0400"}, {1, "0c0300"}, {1, "0000"}}, {"050004000c03000000"}, 0},
        {"continuation alone", {{1, "0a0300"}}, {}, 1},
        {"new start cuts one off", {{0, "05000400"}, {0, "010004001e"}}, {"010004001e"}, 1},
        {"runs past its length", {{0, "0200040001"}, {1, "0203"}, {0, "010004001e"}}, {"010004001e"}, 1},
        {"empty frame", {{0, "00000500"}}, {"00000500"}, 0},
    };
    for (auto& c : cases) {
        sim::Reassembler r;
        std::vector<std::string> frames;
        int problems = 0;
        for (auto& [pb, data] : c.packets) {
            // One call can return both a problem and a frame: in "new start cuts one off" the
            // second packet discards the unfinished frame and completes its own.
            auto res = r.feed(pb, hex(data));
            if (res.frame) frames.push_back(base::hexLower(*res.frame));
            problems += !res.problem.empty();
        }
        EXPECT_EQ(frames, c.frames) << c.name;
        EXPECT_EQ(problems, c.problems) << c.name;
        // Dropping must also clear the partial frame, or its bytes would be taken as the beginning
        // of whatever comes next.
        EXPECT_FALSE(r.pending()) << c.name;
    }
}

TEST(Acl, BufferAccountingAgainstTheAnnouncedCount) {
    sim::BufferAccount one(1);
    // The limit is shared by all links: with one buffer in use, neither the same handle nor
    // another one gets a second until complete() or drop() frees it.
    EXPECT_TRUE(one.take(0x40));
    EXPECT_FALSE(one.take(0x40));
    EXPECT_FALSE(one.take(0x41));
    auto done = one.complete();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], (std::pair<uint16_t, uint16_t>{0x40, 1}));
    // complete() hands over the counts and clears them, so a buffer is reported to the host once.
    EXPECT_TRUE(one.complete().empty());
    EXPECT_TRUE(one.take(0x41));
    one.drop(0x41);  // the link ended: freed without a report
    EXPECT_EQ(one.inUse(), 0);
    EXPECT_TRUE(one.complete().empty());

    sim::BufferAccount four(4);
    // Three packets for 0x40 and one for 0x41 fill the four buffers. Dropping 0x41 frees one,
    // which 0x42 takes, so the report lists 0x40 with 3 and 0x42 with 1. Its length byte 09 is one
    // count byte plus two entries of 4 bytes.
    for (uint16_t h : {0x40, 0x41, 0x40, 0x40}) EXPECT_TRUE(four.take(h));
    EXPECT_FALSE(four.take(0x41));
    four.drop(0x41);
    EXPECT_TRUE(four.take(0x42));
    auto d = four.complete();
    EXPECT_EQ(base::hexLower(sim::completedPackets(d)), "041309" "02" "40000300" "42000100");
    EXPECT_FALSE(sim::BufferAccount(0).take(0x40));
}

TEST(Acl, AHeldPacketIsReportedOnlyOnceReleased) {
    sim::BufferAccount two(2);
    EXPECT_TRUE(two.take(0x40));
    EXPECT_TRUE(two.take(0x40));
    // A hold marks one of the packets already taken on that handle; it takes no further buffer.
    // complete() then reports 2 - 1 = 1 and leaves the held one in use.
    two.hold(0x40);  // the second ends a frame a peer has not taken yet
    EXPECT_EQ(base::hexLower(sim::completedPackets(two.complete())), "041305" "01" "40000100");
    EXPECT_EQ(two.inUse(), 1);
    EXPECT_TRUE(two.take(0x41));
    EXPECT_FALSE(two.take(0x41));  // the held one still takes a buffer
    // release() itself reports nothing; it only makes the packet eligible for the next complete(),
    // which lists it together with the one for 0x41.
    two.release(0x40);
    two.release(0x40);  // more releases than holds change nothing
    EXPECT_EQ(base::hexLower(sim::completedPackets(two.complete())), "041309" "02" "40000100" "41000100");
    EXPECT_EQ(two.inUse(), 0);
    EXPECT_TRUE(two.take(0x42));
    two.hold(0x42);
    two.hold(0x42);  // never more held than taken
    two.drop(0x42);  // the link ended with it held
    EXPECT_EQ(two.inUse(), 0);
    // A release arriving after the link has ended must not bring a completion back for a handle
    // the host no longer knows.
    two.release(0x42);
    EXPECT_TRUE(two.complete().empty());
}

TEST(CentralScript, PatternsMatchByteForByteWithWildcards) {
    // Spaces, colons and hyphens all separate bytes, and patternText() writes the parsed pattern
    // back with spaces. A wildcard stands for exactly one byte, so a match also needs equal
    // length.
    auto p = sim::parsePattern("0b .. 61:76-69");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(sim::patternText(*p), "0b .. 61 76 69");
    EXPECT_TRUE(sim::matches(*p, Bytes{0x0b, 0x00, 0x61, 0x76, 0x69}));
    EXPECT_TRUE(sim::matches(*p, Bytes{0x0b, 0xff, 0x61, 0x76, 0x69}));
    EXPECT_FALSE(sim::matches(*p, Bytes{0x0b, 0x00, 0x61, 0x76, 0x68}));
    EXPECT_FALSE(sim::matches(*p, Bytes{0x0b, 0x00, 0x61, 0x76}));              // shorter
    EXPECT_FALSE(sim::matches(*p, Bytes{0x0b, 0x00, 0x61, 0x76, 0x69, 0x00}));  // longer
    EXPECT_FALSE(sim::parsePattern("0b 1"));
    // A wildcard covers a whole byte: one dot beside another character is an error and not a
    // half-byte wildcard.
    EXPECT_FALSE(sim::parsePattern("0b .x"));
    EXPECT_FALSE(sim::parsePattern("zz"));
}

base::Result<sim::Scenario> load(const std::string& text) { return sim::parseScenario(text); }

TEST(ScenarioCentral, ReadsTheScript) {
    auto sc = load(R"(
nodes:
  - address: c1:00:00:00:00:07
    random: true
    central:
      anchor: 2
      bridge: 3
      after_ms: 100
      repeat: 0
      disconnect: false
      steps:
        - {send: "0a 03 00", expect: "0b ..", timeout_ms: 250}
        - {expect: "1d 0e 00"}
        - {send: "0a 01 00 00", channel: 5, times: 300}
        - {send: "1e", disconnect: true}
  - {address: d0:00:00:00:00:01, central: {anchor: "c0:de:00:00:01:02", steps: [{disconnect: true}]}}
)");
    ASSERT_TRUE(sc) << sc.error().text();
    const auto& c = *sc->controller->nodes[0].central;
    EXPECT_EQ(c.anchor, 2);
    EXPECT_EQ(c.bridge, 3);
    EXPECT_FALSE(c.address);
    EXPECT_EQ(c.afterMs, 100);
    EXPECT_EQ(c.repeat, 0);
    EXPECT_FALSE(c.hangUp);
    ASSERT_EQ(c.steps.size(), 4u);
    EXPECT_EQ(*c.steps[0].send, (Bytes{0x0a, 0x03, 0x00}));
    EXPECT_EQ(c.steps[0].channel, 4);
    EXPECT_EQ(c.steps[0].times, 1);
    EXPECT_EQ(c.steps[2].channel, 5);
    EXPECT_EQ(c.steps[2].times, 300);
    EXPECT_EQ(sim::patternText(*c.steps[0].expect), "0b ..");
    EXPECT_EQ(c.steps[0].timeoutMs, 250);
    EXPECT_EQ(c.steps[1].timeoutMs, 5000);
    EXPECT_FALSE(c.steps[1].send);
    EXPECT_TRUE(c.steps[3].disconnect);
    const auto& d = *sc->controller->nodes[1].central;
    EXPECT_EQ(sim::addressText(*d.address), "c0:de:00:00:01:02");
    EXPECT_EQ(d.afterMs, -1);
    EXPECT_EQ(d.repeat, 1);
    EXPECT_TRUE(d.hangUp);
}

TEST(ScenarioCentral, BadScriptsAreRejectedWithTheirPlace) {
    const std::pair<const char*, const char*> cases[] = {
        {"{steps: [{send: 0a}]}", "central: anchor: want a number or an address"},
        {"{anchor: 26, steps: [{send: 0a}]}", "central: anchor must be 1 to 25, not 26"},
        {"{anchor: c0:de:00, steps: [{send: 0a}]}", "bad address"},
        {"{anchor: c0:de:00:00:00:01, bridge: 2, steps: [{send: 0a}]}", "bridge goes with an anchor number"},
        {"{anchor: 1, steps: []}", "central: steps: want a list of steps"},
        {"{anchor: 1, colour: red, steps: [{send: 0a}]}", "central: unknown key colour"},
        {"{anchor: 1, steps: [{timeout_ms: 5}]}", "step 1: want send, expect or disconnect"},
        {"{anchor: 1, steps: [{send: 0a, wait: 1}]}", "step 1: unknown key wait"},
        {"{anchor: 1, steps: [{send: \"\"}]}", "step 1: send: want 1 to 4096 bytes, not 0"},
        {"{anchor: 1, steps: [{send: 0a, expect: \"0b .\"}]}", "step 1: expect: odd number of digits"},
        {"{anchor: 1, steps: [{expect: 0b, timeout_ms: 0}]}", "step 1: timeout_ms must be 1 to 600000, not 0"},
        {"{anchor: 1, steps: [{disconnect: true}, {send: 0a}]}", "step 1: steps after a disconnect never run"},
        {"{anchor: 1, repeat: -1, steps: [{send: 0a}]}", "repeat must be 0 to 1000000"},
        {"{anchor: 1, steps: [{send: 0a, channel: 7}]}", "step 1: channel must be 4 to 6, not 7"},
        {"{anchor: 1, steps: [{send: 0a, times: 0}]}", "step 1: times must be 1 to 100000, not 0"},
        {"{anchor: 1, steps: [{expect: 0b, times: 2}]}", "step 1: channel and times go with send"},
    };
    for (auto [text, want] : cases) {
        auto sc = load(std::string("nodes: [{address: d0:00:00:00:00:01, central: ") + text + "}]");
        ASSERT_FALSE(sc) << text;
        EXPECT_NE(sc.error().text().find(want), std::string::npos) << text << " -> " << sc.error().text();
    }
}

TEST(ScenarioBridges, AddressesPerBridgeAndBuffersPerAnchor) {
    auto sc = load(R"(
anchors: 3
controller:
  address: c0:de:00:00:00:f0
  le_acl: {length: 100, count: 2}
  anchors:
    1: {address: 11:22:33:44:55:66, le_acl: {length: 251, count: 1}}
    2: {acl: {length: 64, count: 3}}
bridges:
  - {tcp_port: 0}
  - {udp_port: 0, anchors: 25}
  - {tcp_port: 0, address: "c0:de:00:00:10:00", anchors: 1}
)");
    ASSERT_TRUE(sc) << sc.error().text();
    const auto& c = *sc->controller;
    // An address set for an anchor replaces the computed one, but on bridge 1 only: anchor 1 of
    // bridge 2 still gets a sum. That sum is the controller address plus the anchor number plus
    // 0x100 for the second bridge, so anchor 25 there gives 0xf0 + 0x100 + 0x19 = 0x209, ending in
    // 02:09. Bridge 3 has a base address of its own and adds only the anchor.
    EXPECT_EQ(sim::addressText(c.addressOf(1, 1)), "11:22:33:44:55:66");  // per-anchor: bridge 1
    EXPECT_EQ(sim::addressText(c.addressOf(2, 1)), "c0:de:00:00:00:f2");
    EXPECT_EQ(sim::addressText(c.addressOf(1, 2)), "c0:de:00:00:01:f1");
    EXPECT_EQ(sim::addressText(c.addressOf(25, 2)), "c0:de:00:00:02:09");  // the sum carries
    EXPECT_EQ(sim::addressText(c.addressOf(1, 3)), "c0:de:00:00:10:01");
    // Splits the scenario into one per bridge. Each part has its own anchor count and ports, -1
    // marking a transport it does not use, and an empty bridge list so that it is not split again.
    auto b = sim::bridgeScenarios(*sc);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].bridge, 1);
    EXPECT_EQ(b[0].anchors, 3);  // the scenario's
    EXPECT_EQ(b[0].tcpPort, 0);
    EXPECT_EQ(b[0].udpPort, -1);
    EXPECT_EQ(b[1].anchors, 25);
    EXPECT_EQ(b[1].tcpPort, -1);
    EXPECT_EQ(b[2].bridge, 3);
    EXPECT_TRUE(b[2].bridges.empty());
    EXPECT_EQ(c.buffersOf(1).leAclLength, 251);
    EXPECT_EQ(c.buffersOf(1).leAclCount, 1);
    // Anchor 2 sets only its acl buffers; the LE values still come from the controller-wide
    // setting. An override replaces just the buffer kind it names.
    EXPECT_EQ(c.buffersOf(2).leAclLength, 100);
    EXPECT_EQ(c.buffersOf(2).aclLength, 64);
    EXPECT_EQ(c.buffersOf(2).aclCount, 3);
    EXPECT_EQ(c.buffersOf(3).leAclCount, 2);
    // One bridge: the scenario itself.
    auto one = load("anchors: 2");
    ASSERT_TRUE(one);
    ASSERT_EQ(sim::bridgeScenarios(*one).size(), 1u);
    EXPECT_EQ(sim::bridgeScenarios(*one)[0].tcpPort, 4001);
    EXPECT_EQ(sim::addressText(one->controller->addressOf(2)), "c0:de:00:00:00:02");
}

TEST(ScenarioLinks, LinkLimitPerAnchorAndRssiPerAnchor) {
    auto sc = load(R"(
anchors: 3
controller:
  max_links: 4
  anchors: {2: {max_links: 0}}
nodes:
  - {address: c1:00:00:00:00:01, rssi: -70, rssi_at: {3: -40}}
)");
    ASSERT_TRUE(sc) << sc.error().text();
    const auto& c = *sc->controller;
    EXPECT_EQ(c.maxLinksOf(1), 4);
    EXPECT_EQ(c.maxLinksOf(2), 0);
    EXPECT_EQ(c.maxLinksOf(3), 4);
    EXPECT_EQ(c.nodes[0].rssiAt(3, 7), -40) << "as set: no offset";
    EXPECT_EQ(c.nodes[0].rssiAt(1, 7), -63) << "rssi plus the offset";
    auto plain = load("anchors: 1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->controller->maxLinksOf(1), 32);
}

TEST(ScenarioBridges, BadBridgesAreRejected) {
    const std::pair<const char*, const char*> cases[] = {
        {"bridges: []", "bridges: want a list of bridges"},
        {"bridges: [{tcp_port: 0, anchors: 26}]", "bridge 1: anchors must be 1 to 25, not 26"},
        {"bridges: [{tcp_port: 0}, {tcp_port: 70000}]", "bridge 2: bad tcp port 70000"},
        {"bridges: [{tcp_port: 0}, {tcp_port: 0, address: c0:de:00:00:00:01}]",
         "bridge 1 anchor 2 and bridge 2 anchor 1 have the same address c0:de:00:00:00:02"},
        {"controller: {anchors: {2: {address: c0:de:00:00:00:01}}}",
         "bridge 1 anchor 1 and bridge 1 anchor 2 have the same address c0:de:00:00:00:01"},
        {"controller: {anchors: {1: {le_acl: 27}}}", "controller: anchor 1: le_acl: want {length, count}"},
        {"controller: {anchors: {1: {le_acl: {count: 256}}}}", "le_acl count: 256 is not within 0 to 255"},
        {"controller: {max_links: -1}", "controller: max_links: -1 is not within 0 to 3839"},
        {"controller: {anchors: {2: {max_links: 3840}}}", "controller: anchor 2: max_links: 3840 is not within"},
    };
    for (auto [text, want] : cases) {
        auto sc = load(text);
        ASSERT_FALSE(sc) << text;
        EXPECT_NE(sc.error().text().find(want), std::string::npos) << text << " -> " << sc.error().text();
    }
}

TEST(ScenarioGatt, ReadsTablesAndFaults) {
    auto sc = load(R"(
controller: {connect_ms: 0, complete_ms: 50}
nodes:
  - address: c1:00:00:00:00:01
    random: true
    mtu: 100
    faults: {att_silent: true, disconnect_on_read: 2}
    gatt:
      - uuid: 180f
        characteristics:
          - {uuid: 2a19, hex: "64", properties: [read, indicate], notify_ms: 20}
          - {uuid: 7a0c0003-5b1d-4e6a-9c3e-1f2d3c4b5a69, value: ab, size: 5}
  - {address: d0:00:00:00:00:02, scan_response: {name: Thermo}}
)");
    ASSERT_TRUE(sc) << sc.error().text();
    const auto& c = *sc->controller;
    EXPECT_EQ(c.connectMs, 0);
    EXPECT_EQ(c.completeMs, 50);
    const auto& n = c.nodes[0];
    EXPECT_EQ(n.mtu, 100);
    EXPECT_TRUE(n.faults.attSilent);
    EXPECT_EQ(n.faults.disconnectOnRead, 2);
    auto t = sim::buildTable(*n.gatt);
    // Attributes are indexed from 0 while handles start at 1, so attrs[3] is the CCCD at handle 4
    // and points back to value handle 3.
    ASSERT_EQ(t.attrs.size(), 6u);  // service, two declarations, two values, one CCCD
    // A declaration's value is the property byte, the value's handle and the UUID: 0x22 is read
    // (0x02) with indicate (0x20), then 0300 and 192a.
    EXPECT_EQ(base::hexLower(t.attrs[1].value), "2203" "00192a");
    EXPECT_EQ(t.attrs[3].valueHandle, 3);
    EXPECT_EQ(t.attrs[0].groupEnd, 6);
    // A size above the text's length repeats it: "ab" at size 5 becomes "ababa".
    EXPECT_EQ(base::hexLower(t.attrs[5].value), "6162616261");
    EXPECT_FALSE(c.nodes[1].gatt);
    // With no name of its own, the node takes the one in its scan response.
    EXPECT_EQ(c.nodes[1].deviceName(), "Thermo");
    // The default table names the node and ends with the long value.
    auto d = sim::buildTable(sim::defaultGatt("Thermo"));
    EXPECT_EQ(base::hexLower(d.find(3)->value), base::hexLower(Bytes{'T', 'h', 'e', 'r', 'm', 'o'}));
    EXPECT_EQ(d.attrs.back().value, range(0, 120));
}

TEST(ScenarioGatt, BadTablesAreRejectedWithTheirPlace) {
    const std::pair<const char*, const char*> cases[] = {
        {"gatt: {uuid: 180f}", "gatt: not a list"},
        {"gatt: [{uuid: 180f, colour: red}]", "gatt service 1: unknown key colour"},
        {"gatt: [{characteristics: []}]", "gatt service 1: uuid missing"},
        {"gatt: [{uuid: \"12345678\"}]", "bad uuid"},  // ATT has no 32-bit UUIDs
        {"gatt: [{uuid: 180f, characteristics: [{uuid: 2a19, properties: [fly]}]}]", "characteristic 1: property fly"},
        {"gatt: [{uuid: 180f, characteristics: [{uuid: 2a19, size: 513}]}]", "size must be 0 to 512"},
        {"gatt: [{uuid: 180f, characteristics: [{uuid: 2a19, notify_ms: 0}]}]", "notify_ms must be at least 1"},
        {"mtu: 22", "mtu must be 23 to 517"},
        {"faults: {deaf: true}", "faults: unknown key deaf"},
        {"rssi_at: [-50]", "rssi_at: want a mapping of anchor number to RSSI"},
        {"rssi_at: {26: -50}", "rssi_at: anchor 26 RSSI -50: want anchors 1 to 25, RSSI -127 to 20"},
        {"rssi_at: {1: 21}", "rssi_at: anchor 1 RSSI 21"},
    };
    for (auto [text, want] : cases) {
        auto sc = load(std::string("nodes: [{address: d0:00:00:00:00:01, ") + text + "}]");
        ASSERT_FALSE(sc) << text;
        EXPECT_NE(sc.error().text().find(want), std::string::npos) << text << " -> " << sc.error().text();
    }
}

// What a controller model sends, for waiting on.
struct Capture : sim::HciOut {
    bool sendHci(std::span<const uint8_t> p) override {
        // The model sends from its own threads while the test reads, so the list is touched only
        // under mu. The span is copied because its storage belongs to the caller.
        std::lock_guard lk(mu);
        got.emplace_back(p.begin(), p.end());
        cv.notify_all();
        return true;
    }
    bool sendText(std::string_view) override { return true; }
    // The predicate sees all packets since the start, so it also succeeds at once if they came
    // before the call. It runs with mu held and must not lock it again. The result is false after
    // 20 seconds.
    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return pred(got); });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> got;
};

std::size_t count(const std::vector<Bytes>& got, const std::string& prefix) {
    const Bytes p = hex(prefix);
    return std::count_if(got.begin(), got.end(), [&](const Bytes& b) {
        // The size test has to come first: std::equal would read past the end of a packet shorter
        // than the prefix.
        return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
    });
}

// Notifications run on timers while the host writes and the gateway goes
// away: the model stops cleanly with links, timers and completions in flight.
TEST(ControllerLinks, NotifyingLinkStopsWithTheModel) {
    auto sc = load(R"(
controller: {connect_ms: 0, complete_ms: 1}
nodes:
  - address: c1:00:00:00:00:01
    random: true
    gatt: [{uuid: 180f, characteristics: [{uuid: 2a19, hex: "64", properties: [read, notify], notify_ms: 1}]}]
)");
    ASSERT_TRUE(sc) << sc.error().text();
    auto out = std::make_shared<Capture>();
    auto model = sim::findModel("controller")(sim::AnchorContext{1, 6, out, false, &*sc});
    // LE Create Connection to the node's random address, which travels in reverse byte order:
    // 0100000000c1 is c1:00:00:00:00:01. The event awaited next assigns handle 0x0040, which the
    // data packets below rely on.
    model->onHci(hex("010d2019" "04000400" "0001" "0100000000c1" "00" "0600060000004800" "00000000"));
    ASSERT_TRUE(out->waitFor([](auto& g) { return count(g, "043e13010040000001") == 1; }));
    // CCCD on: 01 00 to handle 4, in two fragments.
    model->onHci(hex("0240000400" "05000400"));
    // The L2CAP header went ahead alone, announcing 5 bytes. This packet and the next carry the
    // continuing flag 0x10 and bring them: 12 0400, then 0100.
    model->onHci(hex("0240100300" "120400"));
    model->onHci(hex("0240100200" "0100"));
    // Waits for three independent things: the write response, at least 50 notifications, which
    // shows the timer repeating, and a completed-packets event for the link.
    ASSERT_TRUE(out->waitFor([](auto& g) {
        return count(g, "02402005000100040013") == 1 && count(g, "024020080004000400" "1b030064") >= 50 &&
               count(g, "041305014000") >= 1;
    }));
    // Reads meanwhile, more than the buffers hold: some are refused, the rest answered.
    for (int i = 0; i < 200; ++i) model->onHci(hex("0240000700" "03000400" "0a0300"));
    // Destroying the model with reads queued and the 1 ms timer running is the point of the test.
    // The capture is held by a shared pointer, so packets sent during the shutdown still have
    // somewhere to go.
    model.reset();
    std::lock_guard lk(out->mu);
    // How many of the 200 reads are answered depends on timing, so only some answer is required.
    EXPECT_GT(count(out->got, "0240200600" "020004000b64"), 0u);
}

}  // namespace
