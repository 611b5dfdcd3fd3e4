/*
 * Checks the decoding of HCI events. ParseEvent splits raw bytes into a code and parameters, and
 * the view classes then read those parameters in place, without copying, so the byte vector has to
 * outlive the view. Check() returns an empty error when the layout holds, while the accessors
 * return optionals that stay empty where a value can't be read. The tests feed hand-written hex
 * and generated advertising events, first well formed, then cut short, mislabelled or with counts
 * that disagree with the size.
 */
#include "ble/hci/evt/evt.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ble/hci/cmd/cmd.h"

namespace evt = ble::hci::evt;
namespace cmd = ble::hci::cmd;

namespace {

// Reads hex tokens separated by white space; an empty string gives an empty vector. A token that
// doesn't start as a hex number makes std::stoul throw, which fails the test that holds the typo.
std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    std::istringstream in(s);
    std::string tok;
    while (in >> tok) out.push_back(uint8_t(std::stoul(tok, nullptr, 16)));
    return out;
}

// The first vector is taken by value, so the caller's copy stays as it was and can be used for
// further cases.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives the position of a view's part within its event. The part has to point into b, since the
// difference of pointers into separate arrays is undefined; a match with the expected offset shows
// that the view did not copy.
std::size_t offsetIn(const std::vector<uint8_t>& b, evt::Bytes part) { return std::size_t(part.data() - b.data()); }

TEST(ParseEvent, LengthMustMatch) {
    struct Case {
        std::string name, hex;
        bool ok;
    };
    // The second byte counts the bytes after it and has to match exactly. "0E 04" is followed by
    // four bytes and passes; with 03 or 05 in its place the same event is refused. The code itself
    // is not judged, as 0xFF passes.
    const Case cases[] = {
        {"command complete", "0E 04 01 03 0C 00", true},
        {"no parameters", "FF 00", true},
        {"length short of bytes", "0E 03 01 03 0C 00", false},
        {"length beyond bytes", "0E 05 01 03 0C 00", false},
        {"code only", "0E", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = unhex(c.hex);
        auto e = evt::ParseEvent(b);
        // An assertion rather than an expectation, because the lines below dereference the result.
        ASSERT_EQ(e.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(e->Code, b[0]);
            EXPECT_EQ(e->Params.size(), b.size() - 2);
            // Parameters start right after the code and length bytes, and still lie in the
            // caller's buffer.
            EXPECT_EQ(offsetIn(b, e->Params), 2u);
        }
    }
}

TEST(Views, FixedFields) {
    // Command Complete for Read Buffer Size, read through its reply record.
    const auto cc = unhex("01 05 10 00 1B 00 00 08 00 00 00");
    // Views take the parameters alone, without the code and length bytes that ParseEvent strips.
    evt::CommandComplete c(cc);
    ASSERT_FALSE(c.Check());
    EXPECT_EQ(c.NumHCICommandPackets(), 1);
    // Opcodes are little-endian: bytes 05 10 read as 0x1005.
    EXPECT_EQ(c.CommandOpcode(), cmd::ReadBufferSize::kOpCode);
    cmd::ReadBufferSizeRP rp;
    // What follows the opcode goes to the reply record as it stands, status byte first. There 1B
    // 00 gives 27 and 08 00 gives 8.
    ASSERT_FALSE(rp.Unmarshal(*c.ReturnParameters()));
    EXPECT_EQ(rp.Status, 0);
    EXPECT_EQ(rp.HCACLDataPacketLength, 27);
    EXPECT_EQ(rp.HCTotalNumACLDataPackets, 8);

    // Pure credit update: opcode 0, no return parameters.
    const auto credit = unhex("03 00 00");
    evt::CommandComplete c0(credit);
    ASSERT_FALSE(c0.Check());
    EXPECT_EQ(c0.NumHCICommandPackets(), 3);
    EXPECT_EQ(c0.CommandOpcode(), 0);
    // Present but empty: an event that ends right after its opcode still has return parameters, of
    // length zero.
    EXPECT_TRUE(c0.ReturnParameters()->empty());

    const auto cs = unhex("0C 01 0D 20");
    evt::CommandStatus s(cs);
    ASSERT_FALSE(s.Check());
    // The status leads here and the packet count comes second, whereas Command Complete starts
    // with the count.
    EXPECT_EQ(s.Status(), 0x0C);
    EXPECT_EQ(s.NumHCICommandPackets(), 1);
    EXPECT_EQ(s.CommandOpcode(), 0x200D);

    const auto dc = unhex("00 40 0F 13");
    evt::DisconnectionComplete d(dc);
    ASSERT_FALSE(d.Check());
    EXPECT_EQ(d.Status(), 0);
    // Two different non-zero bytes, 40 0F, so that reading them in the wrong order would give
    // 0x400F and fail.
    EXPECT_EQ(d.ConnectionHandle(), 0x0F40);
    EXPECT_EQ(d.Reason(), 0x13);

    const auto lc = unhex("01 00 40 00 01 01 66 55 44 33 22 11 18 00 02 00 48 01 05");
    evt::LEConnectionComplete l(lc);
    ASSERT_FALSE(l.Check());
    EXPECT_EQ(l.SubeventCode(), 0x01);
    EXPECT_EQ(l.Status(), 0);
    EXPECT_EQ(l.ConnectionHandle(), 0x0040);
    EXPECT_EQ(l.Role(), 1);
    EXPECT_EQ(l.PeerAddressType(), 1);
    ASSERT_TRUE(l.PeerAddress());
    // The address follows six single bytes: subevent, status, two of handle, role and address
    // type. It is handed out in stored order, so index 0 is 0x66, the byte that comes first in the
    // event.
    EXPECT_EQ(offsetIn(lc, *l.PeerAddress()), 6u);  // in place, as stored
    EXPECT_EQ((*l.PeerAddress())[0], 0x66);
    EXPECT_EQ(l.ConnInterval(), 0x18);
    EXPECT_EQ(l.ConnLatency(), 2);
    EXPECT_EQ(l.SupervisionTimeout(), 0x0148);
    EXPECT_EQ(l.MasterClockAccuracy(), 5);

    const auto ltk = unhex("05 41 00 01 02 03 04 05 06 07 08 09 0A");
    evt::LELongTermKeyRequest k(ltk);
    // Ten bytes follow the handle here, while the same event without them passes in
    // ShortEventsAreMalformed. The length check of this view is a minimum, not an exact size.
    ASSERT_FALSE(k.Check());
    EXPECT_EQ(k.SubeventCode(), 0x05);
    EXPECT_EQ(k.ConnectionHandle(), 0x0041);

    // After the count, handle and packet number alternate, four bytes an entry: 40 00 03 00, then
    // 41 00 01 01. Advertising reports are laid out differently, one field for all reports at a
    // time.
    const auto nocp = unhex("02 40 00 03 00 41 00 01 01");
    evt::NumberOfCompletedPackets n(nocp);
    ASSERT_FALSE(n.Check());
    EXPECT_EQ(n.NumberOfHandles(), 2);
    EXPECT_EQ(n.ConnectionHandle(0), 0x40);
    EXPECT_EQ(n.HCNumOfCompletedPackets(0), 3);
    EXPECT_EQ(n.ConnectionHandle(1), 0x41);
    EXPECT_EQ(n.HCNumOfCompletedPackets(1), 0x0101);
    // Index 2 is one past the last entry and gives an empty optional instead of a read beyond the
    // buffer.
    EXPECT_EQ(n.ConnectionHandle(2), std::nullopt);
}

// Every accessor of a view, counted when it yields a value.
struct ShortCase {
    // The name has to be spelled as the view spells it in its errors, because the test searches
    // for it. The bytes in full are the shortest event that passes, since a single byte less must
    // already fail.
    std::string name, full;
    // Both functions take bytes and build their own view, which lets one table hold views of
    // unrelated types.
    std::function<base::Error(evt::Bytes)> check;
    std::function<int(evt::Bytes)> present;
    // How many values present() counts on the full event. An accessor added to a case has to raise
    // this number too.
    int fields;
};

template <class V>
base::Error checkOf(evt::Bytes b) {
    // Turns the constructor and Check() into one plain function, so that a table row can name it
    // by type.
    return V(b).Check();
}

// A true adds 1 and a false 0, so the result is the number of accessors that gave a value.
int n(std::initializer_list<bool> v) {
    int k = 0;
    for (bool b : v) k += b;
    return k;
}

TEST(Views, ShortEventsAreMalformed) {
    const ShortCase cases[] = {
        {"CommandComplete", "01 05 10", checkOf<evt::CommandComplete>,
         [](evt::Bytes b) {
             evt::CommandComplete v(b);
             // The sample ends after the opcode, yet three values are counted, because empty
             // return parameters are still present.
             return n({bool(v.NumHCICommandPackets()), bool(v.CommandOpcode()), bool(v.ReturnParameters())});
         },
         3},
        {"CommandStatus", "00 01 0D 20", checkOf<evt::CommandStatus>,
         [](evt::Bytes b) {
             evt::CommandStatus v(b);
             // The conversion to bool asks whether the optional holds something, not whether the
             // value is non-zero. The status 00 in this sample therefore counts as one of the
             // three.
             return n({bool(v.Status()), bool(v.NumHCICommandPackets()), bool(v.CommandOpcode())});
         },
         3},
        {"DisconnectionComplete", "00 40 00 13", checkOf<evt::DisconnectionComplete>,
         [](evt::Bytes b) {
             evt::DisconnectionComplete v(b);
             return n({bool(v.Status()), bool(v.ConnectionHandle()), bool(v.Reason())});
         },
         3},
        {"LEConnectionComplete", "01 00 40 00 00 00 66 55 44 33 22 11 18 00 00 00 48 00 05",
         checkOf<evt::LEConnectionComplete>,
         [](evt::Bytes b) {
             evt::LEConnectionComplete v(b);
             return n({bool(v.SubeventCode()), bool(v.Status()), bool(v.ConnectionHandle()), bool(v.Role()),
                       bool(v.PeerAddressType()), bool(v.PeerAddress()), bool(v.ConnInterval()),
                       bool(v.ConnLatency()), bool(v.SupervisionTimeout()), bool(v.MasterClockAccuracy())});
         },
         10},
        {"LELongTermKeyRequest", "05 41 00", checkOf<evt::LELongTermKeyRequest>,
         [](evt::Bytes b) {
             evt::LELongTermKeyRequest v(b);
             return n({bool(v.SubeventCode()), bool(v.ConnectionHandle())});
         },
         2},
        {"NumberOfCompletedPackets", "01 40 00 03 00", checkOf<evt::NumberOfCompletedPackets>,
         [](evt::Bytes b) {
             evt::NumberOfCompletedPackets v(b);
             return n({bool(v.NumberOfHandles()), bool(v.ConnectionHandle(0)), bool(v.HCNumOfCompletedPackets(0))});
         },
         3},
        {"LEAdvertisingReport", "02 01 00 00 66 55 44 33 22 11 02 AA BB C4", checkOf<evt::LEAdvertisingReport>,
         [](evt::Bytes b) {
             evt::LEAdvertisingReport v(b);
             // One report takes ten bytes besides its data: type, address type, six of address,
             // length and RSSI. With the two leading bytes and two of data that makes the 14 bytes
             // of the sample.
             return n({bool(v.SubeventCode()), bool(v.NumReports()), bool(v.EventType(0)), bool(v.AddressType(0)),
                       bool(v.Address(0)), bool(v.LengthData(0)), bool(v.Data(0)), bool(v.RSSI(0))});
         },
         8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto full = unhex(c.full);
        EXPECT_FALSE(c.check(full)) << c.check(full).text();
        EXPECT_EQ(c.present(full), c.fields);
        // Tries each prefix, from no bytes at all up to one byte short of the full event.
        for (std::size_t len = 0; len < full.size(); ++len) {
            SCOPED_TRACE(len);
            // A heap copy of exactly `len` bytes, so a read past it is caught
            // by the address sanitizer build.
            const std::vector<uint8_t> cut(full.begin(), full.begin() + std::ptrdiff_t(len));
            auto err = c.check(cut);
            ASSERT_TRUE(err);
            EXPECT_NE(err.text().find(c.name + ": malformed event"), std::string::npos) << err.text();
            // At least one accessor has to come back empty on a cut event. Which one depends on
            // the cut, so just the count is compared.
            EXPECT_LT(c.present(cut), c.fields);
        }
    }
}

TEST(Views, WrongSubeventIsMalformed) {
    // These are the full 19 bytes of a connection event, so the wrong first byte is the sole
    // reason for the refusal.
    const auto b = unhex("02 00 40 00 00 00 66 55 44 33 22 11 18 00 00 00 48 00 05");
    EXPECT_EQ(evt::LEConnectionComplete(b).Check().text(),
              "LEConnectionComplete: malformed event: subevent 0x02, want 0x01");
    const auto ltk = unhex("01 41 00");
    EXPECT_TRUE(evt::LELongTermKeyRequest(ltk).Check());
}

TEST(Views, CountsThatDoNotAddUp) {
    const auto more = unhex("02 40 00 03 00");  // two entries announced, one present
    evt::NumberOfCompletedPackets v(more);
    // One count byte plus two entries of four bytes makes 9.
    EXPECT_EQ(v.Check().text(), "NumberOfCompletedPackets: malformed event: 2 handles take 9 bytes, have 5");
    EXPECT_EQ(v.ConnectionHandle(0), 0x40);  // what is there stays readable
    EXPECT_EQ(v.ConnectionHandle(1), std::nullopt);

    // Bytes beyond the announced entries are not read as entries.
    const auto trailing = unhex("01 40 00 03 00 41 00 01 00");
    evt::NumberOfCompletedPackets t(trailing);
    // One entry takes 5 bytes and 9 are there. Check() refuses the surplus, and the accessors stop
    // at the announced count although the bytes of a second entry could be read.
    EXPECT_TRUE(t.Check());
    EXPECT_EQ(t.HCNumOfCompletedPackets(0), 3);
    EXPECT_EQ(t.ConnectionHandle(1), std::nullopt);
    EXPECT_EQ(t.HCNumOfCompletedPackets(1), std::nullopt);
    const auto none = unhex("00");
    // A count of zero with nothing after it is a complete event, not a short one.
    EXPECT_FALSE(evt::NumberOfCompletedPackets(none).Check());
}

struct Report {
    uint8_t type, addrType;
    std::array<uint8_t, 6> addr;
    std::vector<uint8_t> data;
    int8_t rssi;
};

// Lays reports out field by field for all reports, as controllers send them.
std::vector<uint8_t> advEvent(const std::vector<Report>& rs) {
    // The count is a single byte, so at most 255 reports can be described; a longer list would be
    // cut to its low byte.
    std::vector<uint8_t> b{evt::kLEAdvertisingReport, uint8_t(rs.size())};
    for (auto& r : rs) b.push_back(r.type);
    for (auto& r : rs) b.push_back(r.addrType);
    for (auto& r : rs) b.insert(b.end(), r.addr.begin(), r.addr.end());
    for (auto& r : rs) b.push_back(uint8_t(r.data.size()));
    for (auto& r : rs) b.insert(b.end(), r.data.begin(), r.data.end());
    // RSSI is signed and stored as its two's complement byte, -60 as 0xC4 for example.
    for (auto& r : rs) b.push_back(uint8_t(r.rssi));
    return b;
}

TEST(AdvertisingReport, SingleReportLayout) {
    const auto b = unhex("02 01 00 01 66 55 44 33 22 11 03 02 01 06 C4");
    evt::LEAdvertisingReport v(b);
    ASSERT_FALSE(v.Check()) << v.Check().text();
    EXPECT_EQ(v.SubeventCode(), 0x02);
    EXPECT_EQ(v.NumReports(), 1);
    EXPECT_EQ(v.EventType(0), evt::kAdvInd);
    EXPECT_EQ(v.AddressType(0), evt::kAddrRandom);
    // Two leading bytes, the type and the address type put the address at 4. Its six bytes and the
    // length byte at 10 put the data at 11.
    EXPECT_EQ(offsetIn(b, *v.Address(0)), 4u);
    EXPECT_EQ(v.LengthData(0), 3);
    EXPECT_EQ(offsetIn(b, *v.Data(0)), 11u);
    EXPECT_EQ(v.Data(0)->size(), 3u);
    EXPECT_EQ(v.RSSI(0), -60);
    EXPECT_EQ(v.EventType(1), std::nullopt);
    EXPECT_EQ(v.Data(1), std::nullopt);
}

TEST(AdvertisingReport, TwoReportsOffsets) {
    const auto b = advEvent({
        {0, 0, {1, 2, 3, 4, 5, 6}, {0xA0, 0xA1, 0xA2}, -40},
        {4, 1, {7, 8, 9, 10, 11, 12}, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4}, -90},
    });
    evt::LEAdvertisingReport v(b);
    ASSERT_FALSE(v.Check());
    // Two reports have 2 types, 2 address types, 12 address bytes and 2 lengths, 18 in total after
    // the two leading bytes.
    EXPECT_EQ(offsetIn(b, *v.Data(0)), 2u + 18u);
    // The start of later data depends on the lengths before it: 20 plus the 3 bytes of report 0.
    EXPECT_EQ(offsetIn(b, *v.Data(1)), 23u);
    EXPECT_EQ(v.Data(1)->size(), 5u);
    EXPECT_EQ((*v.Data(1))[0], 0xB0);
    EXPECT_EQ(v.RSSI(0), -40);
    // Data ends at 28, so the two RSSI bytes sit at 28 and 29. Finding them takes the sum of all
    // data lengths.
    EXPECT_EQ(b[29], uint8_t(-90));
    EXPECT_EQ(v.RSSI(1), -90);
    EXPECT_EQ(v.EventType(1), evt::kScanRsp);
    EXPECT_EQ(v.AddressType(1), evt::kAddrRandom);
    EXPECT_EQ(offsetIn(b, *v.Address(1)), 2u + 4u + 6u);
}

TEST(AdvertisingReport, ManyReportsRoundTrip) {
    // 20 reports of different data lengths, close to a full 255-byte event.
    std::vector<Report> rs;
    for (int i = 0; i < 20; ++i) {
        // The first address byte is the report's own index, so an address read from the wrong
        // report shows up.
        Report r{uint8_t(i % 5), uint8_t(i & 1), {uint8_t(i), 1, 2, 3, 4, uint8_t(0xF0 + i)}, {}, int8_t(-i)};
        // The lengths cycle through 0, 2, 4, 1 and 3, which puts empty data in among the rest.
        // Twenty reports carry 40 data bytes, and the event comes to 2 + 200 + 40 = 242 bytes.
        for (int k = 0; k < (i * 7) % 5; ++k) r.data.push_back(uint8_t(i * 16 + k));
        rs.push_back(r);
    }
    const auto b = advEvent(rs);
    ASSERT_LE(b.size(), 255u);
    evt::LEAdvertisingReport v(b);
    ASSERT_FALSE(v.Check()) << v.Check().text();
    ASSERT_EQ(v.NumReports(), 20);
    for (std::size_t i = 0; i < rs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v.EventType(i), rs[i].type);
        EXPECT_EQ(v.AddressType(i), rs[i].addrType);
        EXPECT_TRUE(std::equal(v.Address(i)->begin(), v.Address(i)->end(), rs[i].addr.begin()));
        EXPECT_EQ(v.LengthData(i), rs[i].data.size());
        EXPECT_EQ(std::vector<uint8_t>(v.Data(i)->begin(), v.Data(i)->end()), rs[i].data);
        EXPECT_EQ(v.RSSI(i), rs[i].rssi);
    }
    EXPECT_EQ(v.EventType(20), std::nullopt);
}

TEST(AdvertisingReport, ZeroReports) {
    const auto b = unhex("02 00");
    evt::LEAdvertisingReport v(b);
    // Two bytes are a complete event when it announces no reports.
    EXPECT_FALSE(v.Check());
    EXPECT_EQ(v.NumReports(), 0);
    EXPECT_EQ(v.EventType(0), std::nullopt);
}

TEST(AdvertisingReport, InconsistentIsMalformed) {
    // The valid event of SingleReportLayout; several cases below are made from it by one change.
    const auto one = unhex("02 01 00 01 66 55 44 33 22 11 03 02 01 06 C4");
    struct Case {
        std::string name;
        std::vector<uint8_t> b;
        std::string text;  // empty: only "malformed" is checked
    };
    // The size has to be exactly 2 + 10 per report + the sum of the data lengths. One report
    // without data needs 12; with a length byte of 5 it needs 17, but 15 are there. A length that
    // is too small fails as well, since bytes are then left over.
    const Case cases[] = {
        {"empty", {}, "LEAdvertisingReport: malformed event: need 2 bytes, have 0"},
        {"subevent only", unhex("02"), ""},
        {"count without reports", unhex("02 01"),
         "LEAdvertisingReport: malformed event: 1 reports take at least 12 bytes, have 2"},
        {"two announced, one present", cat(unhex("02 02"), {one.begin() + 2, one.end()}), ""},
        {"data length beyond the end", unhex("02 01 00 01 66 55 44 33 22 11 05 02 01 06 C4"),
         "LEAdvertisingReport: malformed event: 1 reports with 5 data bytes take 17 bytes, have 15"},
        {"data length short of the data", unhex("02 01 00 01 66 55 44 33 22 11 01 02 01 06 C4"), ""},
        {"rssi missing", {one.begin(), one.end() - 1}, ""},
        {"trailing byte", cat(one, {0x00}), ""},
        {"no reports, extra bytes", unhex("02 00 05"), ""},
        {"255 reports announced", cat(unhex("02 FF"), std::vector<uint8_t>(40, 0x01)), ""},
        {"lengths overflow the byte", cat(unhex("02 01 00 00 01 02 03 04 05 06 FF"), std::vector<uint8_t>(200, 0)),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        evt::LEAdvertisingReport v(c.b);
        auto err = v.Check();
        ASSERT_TRUE(err);
        if (c.text.empty())
            EXPECT_NE(err.text().find("LEAdvertisingReport: malformed event: "), std::string::npos) << err.text();
        else
            EXPECT_EQ(err.text(), c.text);
        // After a failed check no report can be read, not even one whose bytes are present.
        // NumberOfCompletedPackets differs: its intact entries stay readable. Index 2 lies beyond
        // both reports of the two-report case.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(v.EventType(i), std::nullopt);
            EXPECT_EQ(v.AddressType(i), std::nullopt);
            EXPECT_EQ(v.Address(i), std::nullopt);
            EXPECT_EQ(v.LengthData(i), std::nullopt);
            EXPECT_EQ(v.Data(i), std::nullopt);
            EXPECT_EQ(v.RSSI(i), std::nullopt);
        }
    }
}

TEST(AdvertisingReport, WrongSubevent) {
    auto b = unhex("01 01 00 01 66 55 44 33 22 11 03 02 01 06 C4");
    EXPECT_EQ(evt::LEAdvertisingReport(b).Check().text(),
              "LEAdvertisingReport: malformed event: subevent 0x01, want 0x02");
}

}  // namespace
