#include "server/scan/adv.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "base/batch.h"
#include "base/event.h"
#include "ble/hci/adv.h"
#include "ble/hci/socket/bus.h"
#include "server/scan/scanevents.h"
#include "server/state/scanfeed.h"
#include "server/state/server.h"
#include "server/scan/scanrecord.h"

using namespace std::chrono_literals;
using server::AnchorData;
using server::LineChan;
using server::Node;
using server::Scanner;

namespace {

constexpr int64_t T = 1678000000123;
const std::string kMac = "d3:9a:de:eb:21:f7";

struct FakeAdv : ble::Advertisement {
    std::string addr = kMac;
    bool connectable = false;
    int rssi = -67;
    std::vector<uint8_t> mfg;
    std::vector<ble::UUID> services, solicited, overflow;
    std::vector<ble::ServiceData> serviceData;
    int tx = 0;
    std::string name;

    ble::AddrPtr Addr() const override { return ble::NewAddr(addr); }
    bool Connectable() const override { return connectable; }
    std::span<const uint8_t> Data() const override { return {}; }
    std::string LocalName() const override { return name; }
    std::vector<uint8_t> ManufacturerData() const override { return mfg; }
    std::vector<ble::UUID> OverflowService() const override { return overflow; }
    int RSSI() const override { return rssi; }
    std::vector<ble::ServiceData> ServiceData() const override { return serviceData; }
    std::vector<ble::UUID> Services() const override { return services; }
    std::vector<ble::UUID> SolicitedService() const override { return solicited; }
    int TxPowerLevel() const override { return tx; }
};

FakeAdv beacon() {
    FakeAdv a;
    a.mfg = {0x4c, 0x00, 0x02, 0x15};
    return a;
}

const ble::UUID kUUID128 = *ble::UUID::fromBytes(std::vector<uint8_t>{
    0xfb, 0x34, 0x9b, 0x5f, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x0d, 0x18, 0x00, 0x00});

std::vector<std::string> splitFields(const std::string& rec) {
    std::vector<std::string> f;
    std::size_t b = 0;
    for (;;) {
        auto e = rec.find(',', b);
        if (e == std::string::npos) {
            f.push_back(rec.substr(b));
            return f;
        }
        f.push_back(rec.substr(b, e - b));
        b = e + 1;
    }
}

}  // namespace

TEST(ScanRecord, Forms) {
    struct Case {
        const char* what;
        std::function<void(FakeAdv&)> change;
        int anchor;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"beacon example", [](FakeAdv&) {}, 3,
         "1678000000123,line1-03,d3:9a:de:eb:21:f7,-67,N,4c000215,[],[],[],[],0,\n"},
        {"rssi -9 gets a blank", [](FakeAdv& a) { a.rssi = -9; }, 3,
         "1678000000123,line1-03,d3:9a:de:eb:21:f7, -9,N,4c000215,[],[],[],[],0,\n"},
        {"rssi -105 is wider than three", [](FakeAdv& a) { a.rssi = -105; }, 3,
         "1678000000123,line1-03,d3:9a:de:eb:21:f7,-105,N,4c000215,[],[],[],[],0,\n"},
        {"rssi 5 gets two blanks", [](FakeAdv& a) { a.rssi = 5; }, 3,
         "1678000000123,line1-03,d3:9a:de:eb:21:f7,  5,N,4c000215,[],[],[],[],0,\n"},
        {"no manufacturer data: two commas meet", [](FakeAdv& a) { a.mfg.clear(); }, 3,
         "1678000000123,line1-03,d3:9a:de:eb:21:f7,-67,N,,[],[],[],[],0,\n"},
        {"connectable, anchor 12, tx power and name",
         [](FakeAdv& a) {
             a.connectable = true;
             a.tx = -12;
             a.name = "Tag";
         },
         12, "1678000000123,line1-12,d3:9a:de:eb:21:f7,-67,C,4c000215,[],[],[],[],-12,Tag\n"},
        {"service lists: plain in 7, character codes in 9 and 10",
         [](FakeAdv& a) {
             a.services = {ble::UUID16(0x180f), ble::UUID16(0x1809)};
             a.solicited = a.services;
             a.overflow = a.services;
         },
         3,
         "1678000000123,line1-03,d3:9a:de:eb:21:f7,-67,N,4c000215,[180f 1809],[],"
         "[31383066 31383039],[31383066 31383039],0,\n"},
        {"service data 180f 64", [](FakeAdv& a) { a.serviceData = {{ble::UUID16(0x180f), {0x64}}}; }, 3,
         "1678000000123,line1-03,d3:9a:de:eb:21:f7,-67,N,4c000215,[],[{31383066 64}],[],[],0,\n"},
        {"32- and 128-bit uuids, service data with no bytes",
         [](FakeAdv& a) {
             a.services = {ble::UUID32(0x1234abcd), kUUID128};
             a.serviceData = {{ble::UUID32(0x0000feed), {}}, {kUUID128, {0xaa, 0xbb}}};
         },
         3,
         "1678000000123,line1-03,d3:9a:de:eb:21:f7,-67,N,4c000215,"
         "[1234abcd 0000180d00001000800000805f9b34fb],"
         "[{3030303066656564 } "
         "{3030303031383064303030303130303038303030303038303566396233346662 aabb}],[],[],0,\n"},
    };
    for (const auto& c : cases) {
        FakeAdv a = beacon();
        c.change(a);
        EXPECT_EQ(server::scanRecord(T, "line1", c.anchor, a), c.want) << c.what;
    }
}

namespace {

// A received advertisement: one report of an LE Advertising Report event.
std::shared_ptr<ble::hci::Advertisement> received(uint8_t type, std::vector<uint8_t> data, int8_t rssi,
                                                 uint8_t last = 0xF7) {
    const uint8_t head[] = {0x02, 0x01, type, 0x01, last, 0x21, 0xEB, 0xDE, 0x9A, 0xD3, uint8_t(data.size())};
    auto buf = std::make_shared<std::vector<uint8_t>>(sizeof head + data.size() + 1);
    std::copy(std::begin(head), std::end(head), buf->begin());
    std::copy(data.begin(), data.end(), buf->begin() + sizeof head);
    buf->back() = uint8_t(rssi);
    const ble::hci::evt::LEAdvertisingReport e(*buf);
    return std::make_shared<ble::hci::Advertisement>(buf, e, 0);
}

// AD structures of the kinds a record shows, some cut short, empty or
// running past the end, and a few unknown ones.
std::vector<uint8_t> randomData(std::mt19937& rng, std::size_t max) {
    static constexpr uint8_t kTypes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x14,
                                         0x15, 0x16, 0x1F, 0x20, 0x21, 0xFF, 0x2A, 0x00};
    std::vector<uint8_t> d;
    while (d.size() < max && rng() % 8 != 0) {
        const uint8_t type = kTypes[rng() % std::size(kTypes)];
        std::size_t n = rng() % 19;
        if (rng() % 5 == 0) n = 16 + rng() % 3;  // room for a 128-bit UUID
        d.push_back(uint8_t(rng() % 23 == 0 ? rng() % 40 : n + 1));  // now and then a wrong length
        d.push_back(type);
        for (std::size_t i = 0; i < n; ++i) d.push_back(uint8_t(rng() % 4 == 0 ? "\n\r,a"[rng() % 4] : rng()));
    }
    if (d.size() > max) d.resize(max);
    return d;
}

}  // namespace

// The scan path writes a record from the raw data in one walk: text, the
// parts the node keeps and the name must be what the values give, whatever
// the data holds, with or without a scan response.
TEST(ScanRecord, RawWalkWritesWhatTheValuesGive) {
    std::mt19937 rng(7);
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> cases = {
        {{}, {}},
        {{0x02, 0x01, 0x06, 0x1a, 0xff, 0x4c, 0x00, 0x02, 0x15, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
          0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x00, 0x01, 0x00, 0x02, 0xc5},
         {}},
        {{0x05, 0x03, 0x0f, 0x18, 0x1a, 0x18, 0x04, 0x16, 0x0f, 0x18, 0x64, 0x02, 0x0a, 0xf4},
         {0x08, 0x09, 'S', 'e', 'n', 's', 'o', 'r', '1', 0x03, 0x08, 'S', '1'}},
        // Two 16-bit lists and a 32-bit one: every list counts, by width.
        {{0x03, 0x05, 0x01, 0x02, 0x03, 0x04, 0x03, 0x02, 0x0a, 0x18, 0x04, 0x03, 0x0f, 0x18, 0x20}, {}},
        // A short name after a complete one wins; service data shorter than its UUID makes no entry.
        {{0x03, 0x09, 'a', 'b', 0x02, 0x08, 'c', 0x02, 0x16, 0x01, 0x03, 0x20, 0x01, 0x02}, {}},
        {{0x00, 0x02, 0xff, 0x01}, {0x1f, 0xff, 0x01}},
    };
    for (int i = 0; i < 3000; ++i) cases.push_back({randomData(rng, 31), rng() % 3 ? std::vector<uint8_t>{} : randomData(rng, 31)});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [data, response] = cases[i];
        const uint8_t type = response.empty() ? uint8_t(rng() % 5) : 0;
        auto a = received(type, data, int8_t(rng()), uint8_t(i));
        if (!response.empty()) a->SetScanResponse(received(4, response, -1, uint8_t(i)));
        const int anchor = int(i % 22);
        ble::AdvValues v;
        a->Values(v);
        std::string want = "x", got = "x";
        server::RecordParts wp, gp;
        server::appendRecordTail(want, "line7", anchor, v, &wp);
        ble::RawAdv raw;
        ASSERT_TRUE(a->Raw(raw));
        server::appendRecordTail(got, "line7", anchor, raw, gp);
        ASSERT_EQ(got, want) << "case " << i;
        auto cut = [](const std::string& s, std::size_t b, std::size_t e) { return s.substr(b, e - b); };
        EXPECT_EQ(cut(got, gp.addrBegin, gp.addrEnd), v.Addr);
        EXPECT_EQ(cut(got, gp.mfgBegin, gp.mfgEnd), cut(want, wp.mfgBegin, wp.mfgEnd));
        EXPECT_EQ(cut(got, gp.svcBegin, gp.svcEnd), cut(want, wp.svcBegin, wp.svcEnd));
        EXPECT_EQ(cut(got, gp.sdBegin, gp.sdEnd), cut(want, wp.sdBegin, wp.sdEnd));
        EXPECT_EQ(std::string(gp.name.begin(), gp.name.end()), v.LocalName) << "case " << i;
    }
}

// Anchors below 10 get a leading zero in every place that writes the long
// form: the record (both ways of writing it), the identifier function and
// the scan stream's anchor filter, which must select the record's anchor.
TEST(ScanRecord, AnchorNumbersInTheLongForm) {
    const std::pair<int, const char*> cases[] = {{1, "line1-01"}, {9, "line1-09"}, {10, "line1-10"}, {20, "line1-20"}};
    for (const auto& [n, want] : cases) {
        EXPECT_EQ(server::anchorLongID("line1", n), want);
        EXPECT_EQ(splitFields(server::scanRecord(T, "line1", n, beacon()))[1], want) << n;

        auto a = received(0, {0x02, 0x01, 0x06}, -50);
        ble::AdvValues v;
        a->Values(v);
        ble::RawAdv raw;
        ASSERT_TRUE(a->Raw(raw));
        std::string fromValues, fromRaw;
        server::RecordParts parts;
        server::appendRecordTail(fromValues, "line1", n, v, nullptr);
        server::appendRecordTail(fromRaw, "line1", n, raw, parts);
        EXPECT_EQ(splitFields(fromValues)[1], want) << n;
        EXPECT_EQ(splitFields(fromRaw)[1], want) << n;

        for (const std::string& given : {std::string(want), server::anchorShortID("line1", n)}) {
            auto f = server::ScanFilter::parse("anchor=" + given);
            ASSERT_TRUE(f) << given;
            server::ScanItem item;
            item.anchorID = splitFields(fromRaw)[1];
            EXPECT_TRUE(server::passes(*f, item)) << given;
        }
    }
}

TEST(ScanRecord, NameWithCommasOrLineBreaksStaysInTheLastField) {
    FakeAdv a = beacon();
    a.services = {ble::UUID16(0x180f)};
    const std::string plain = server::scanRecord(T, "line1", 3, a);
    a.name = "a,b";
    auto withComma = splitFields(server::scanRecord(T, "line1", 3, a));
    auto base = splitFields(plain);
    ASSERT_EQ(withComma.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(withComma.begin(), withComma.begin() + 11),
              std::vector<std::string>(base.begin(), base.begin() + 11));
    EXPECT_EQ(withComma[11], "a");
    EXPECT_EQ(withComma[12], "b\n");

    // A line feed would cut the record in two on the stream.
    a.name = "x\n1,line9-01\r";
    std::string rec = server::scanRecord(T, "line1", 3, a);
    EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 1);
    EXPECT_EQ(rec.find('\r'), std::string::npos);
    EXPECT_THAT(rec, testing::EndsWith(",0,x 1,line9-01 \n"));
}

TEST(ScanRecord, WriteLogQueuesTheRecord) {
    LineChan out(2);
    FakeAdv a = beacon();
    ASSERT_TRUE(server::writeLog(out, T, a, "line1", 3));
    EXPECT_EQ(out.tryRecv(), server::scanRecord(T, "line1", 3, a));
    out.close();
    EXPECT_FALSE(server::writeLog(out, T, a, "line1", 3));
}

TEST(SightingToReplace, OldestFirstAmongEqualsEntryZeroWhenNoneOlder) {
    auto list = [](std::vector<int64_t> ts) {
        std::vector<AnchorData> l;
        for (auto t : ts) l.push_back(AnchorData{"line1-1", -50, t});
        return l;
    };
    struct Case {
        std::vector<int64_t> ts;
        int64_t now;
        std::size_t want;
    };
    const std::vector<Case> cases = {
        {{T, T, T, T, T}, T + 10, 0},            // all equally old: the first
        {{T + 10, T, T, T, T}, T + 20, 1},       // entry 0 newer
        {{T + 10, T + 20, T + 30, T + 40, T}, T + 50, 4},
        {{T + 10, T + 20, T + 5, T + 40, T + 5}, T + 50, 2},  // equally oldest: the first of them
        {{T, T, T, T, T}, T, 0},                 // same millisecond: none older
        {{T + 10, T + 10, T, T, T}, T, 0},       // none older than now
        {{T + 10, T + 10, T, T, T}, T - 5, 0},   // clock went back
    };
    for (const auto& c : cases) EXPECT_EQ(server::sightingToReplace(list(c.ts), c.now), c.want) << c.now - T;
    auto noTime = list({T, T, T, T, T});
    noTime[3].Timestamp.reset();
    EXPECT_EQ(server::sightingToReplace(noTime, T + 1), 3u);
}

namespace {

std::vector<int64_t> times(const Node& n) {
    std::vector<int64_t> v;
    for (const auto& d : *n.AnchorList) v.push_back(d.Timestamp.value_or(-1));
    return v;
}

}  // namespace

TEST(WriteNode, FirstSightingFillsFiveEntriesAndEveryKey) {
    auto s = server::NewServer();
    FakeAdv a = beacon();
    a.services = {ble::UUID16(0x180f), ble::UUID16(0x1809)};
    a.serviceData = {{ble::UUID16(0x180f), {0x64}}};
    server::writeNode(*s, T, a, "line1", 3);

    ASSERT_EQ(s->Nodes.count(kMac), 1u);
    const Node& n = *s->Nodes[kMac];
    const AnchorData first{"line1-3", -67, T};
    EXPECT_EQ(*n.AnchorList, std::vector<AnchorData>(5, first));
    EXPECT_EQ(n.LastAnchor, "line1-3");
    EXPECT_EQ(n.LastTime, T);
    EXPECT_EQ(n.ManufactorData, "4c000215");
    EXPECT_EQ(n.Services, "[180f 1809]");
    EXPECT_EQ(n.ServiceData, ",[{31383066 64}]");
    EXPECT_EQ(n.Name, "");
    EXPECT_EQ(n.Connectable, false);

    auto j = server::toJson(n);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, testing::ElementsAre("AnchorList", "Connectable", "LastAnchor", "LastTime", "MAC",
                                           "ManufactorData", "Name", "ServiceData", "Services"));
    EXPECT_EQ(j["AnchorList"].size(), 5u);
    EXPECT_EQ(j["AnchorList"][4], (server::Json{{"AnchorID", "line1-3"}, {"RSSI", -67}, {"Timestamp", T}}));
    EXPECT_EQ(j["MAC"], kMac);
}

TEST(WriteNode, SightingsRotateOldestFirst) {
    auto s = server::NewServer();
    FakeAdv a = beacon();
    server::writeNode(*s, T, a, "line1", 3);
    const Node& n = *s->Nodes[kMac];

    a.rssi = -50;
    server::writeNode(*s, T + 10, a, "line1", 1);
    EXPECT_EQ(times(n), (std::vector<int64_t>{T + 10, T, T, T, T}));
    EXPECT_EQ((*n.AnchorList)[0], (AnchorData{"line1-1", -50, T + 10}));
    EXPECT_EQ((*n.AnchorList)[1], (AnchorData{"line1-3", -67, T}));
    EXPECT_EQ(n.LastAnchor, "line1-1");
    EXPECT_EQ(n.LastTime, T + 10);

    server::writeNode(*s, T + 20, a, "line1", 1);
    EXPECT_EQ(times(n), (std::vector<int64_t>{T + 10, T + 20, T, T, T}));
    for (int k = 3; k <= 7; ++k) server::writeNode(*s, T + 10 * k, a, "line1", 1);
    // Every entry replaced once more; the oldest (entry 0 at T+60) goes next.
    EXPECT_EQ(times(n), (std::vector<int64_t>{T + 60, T + 70, T + 30, T + 40, T + 50}));
    server::writeNode(*s, T + 80, a, "line1", 1);
    EXPECT_EQ(times(n), (std::vector<int64_t>{T + 60, T + 70, T + 80, T + 40, T + 50}));
    // Not merged by anchor: one anchor fills every entry.
    for (const auto& d : *n.AnchorList) EXPECT_EQ(d.AnchorID, "line1-1");
}

TEST(WriteNode, SameMillisecondReplacesEntryZero) {
    auto s = server::NewServer();
    FakeAdv a = beacon();
    server::writeNode(*s, T, a, "line1", 3);
    a.rssi = -40;
    server::writeNode(*s, T, a, "line2", 7);
    const auto& l = *s->Nodes[kMac]->AnchorList;
    EXPECT_EQ(l[0], (AnchorData{"line2-7", -40, T}));
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(l[i], (AnchorData{"line1-3", -67, T}));
    a.rssi = -30;
    server::writeNode(*s, T, a, "line2", 7);
    EXPECT_EQ(l[0].RSSI, -30);
    EXPECT_EQ(l[1].RSSI, -67);
}

TEST(WriteNode, LatestValuesWinButANameIsKept) {
    auto s = server::NewServer();
    FakeAdv a = beacon();
    a.connectable = true;
    a.name = "Tag";
    a.services = {ble::UUID16(0x180f)};
    a.serviceData = {{ble::UUID16(0x180f), {0x64}}};
    server::writeNode(*s, T, a, "line1", 3);
    EXPECT_EQ(s->Nodes[kMac]->Name, "Tag");

    FakeAdv bare;  // a later report carrying less
    server::writeNode(*s, T + 1, bare, "line1", 3);
    const Node& n = *s->Nodes[kMac];
    EXPECT_EQ(n.Name, "Tag");
    EXPECT_EQ(n.ManufactorData, "");
    EXPECT_EQ(n.Services, "[]");
    EXPECT_EQ(n.ServiceData, ",[]");
    EXPECT_EQ(n.Connectable, false);

    bare.name = "Tag2";
    server::writeNode(*s, T + 2, bare, "line1", 3);
    EXPECT_EQ(n.Name, "Tag2");

    FakeAdv other;
    other.addr = "11:22:33:44:55:66";
    server::writeNode(*s, T + 3, other, "line1", 3);
    EXPECT_EQ(s->Nodes.size(), 2u);
    EXPECT_EQ(s->Nodes["11:22:33:44:55:66"]->MAC, "11:22:33:44:55:66");
}

TEST(WriteNode, ShortStoredListIsMadeFiveLong) {
    auto s = server::NewServer();
    auto n = std::make_shared<Node>();
    n->MAC = kMac;
    n->AnchorList.emplace(std::vector<AnchorData>{{"line1-2", -70, T - 100}, {"line1-2", -70, T - 50}});
    s->Nodes[kMac] = n;
    FakeAdv a = beacon();
    server::writeNode(*s, T, a, "line1", 3);
    ASSERT_EQ(n->AnchorList->size(), 5u);
    EXPECT_EQ((*n->AnchorList)[0], (AnchorData{"line1-3", -67, T}));
    n->AnchorList->clear();
    server::writeNode(*s, T + 1, a, "line1", 3);
    EXPECT_EQ(*n->AnchorList, std::vector<AnchorData>(5, AnchorData{"line1-3", -67, T + 1}));
}

namespace {

struct Harness {
    std::shared_ptr<server::Server> svr = server::NewServer();
    std::shared_ptr<LineChan> out;
    std::atomic<int64_t> now{T};
    base::Event clockRead;
    std::shared_ptr<Scanner> sc;
    std::shared_ptr<ble::hci::socket::AnchorBus> bus = ble::hci::socket::NewAnchorBus("line1", "127.0.0.1:1", 3);
    ble::AdvHandler handler;

    explicit Harness(std::size_t cap) : out(std::make_shared<LineChan>(cap)) {
        sc = std::make_shared<Scanner>(svr,
                                       [this] {
                                           clockRead.set();
                                           return now.load();
                                       },
                                       out);
        handler = Scanner::bind(sc);
    }
};

}  // namespace

TEST(AdvHandler, RecordAndNodeCarryTheSameTime) {
    Harness h(server::kStreamCap);
    auto a = std::make_shared<FakeAdv>(beacon());
    h.handler(a, h.bus, 3);
    h.now = T + 7;
    a->rssi = -9;
    h.handler(a, h.bus, 3);

    EXPECT_EQ(h.out->tryRecv(), "1678000000123,line1-03,d3:9a:de:eb:21:f7,-67,N,4c000215,[],[],[],[],0,\n");
    EXPECT_EQ(h.out->tryRecv(), "1678000000130,line1-03,d3:9a:de:eb:21:f7, -9,N,4c000215,[],[],[],[],0,\n");
    std::lock_guard lk(h.svr->advMutex);
    const Node& n = *h.svr->Nodes.at(kMac);
    EXPECT_EQ(n.LastTime, T + 7);
    EXPECT_EQ((*n.AnchorList)[0], (AnchorData{"line1-3", -9, T + 7}));
}

TEST(AdvHandler, FullQueueMakesTheHandlerWaitWithoutDropping) {
    constexpr std::size_t kCap = 4;
    Harness h(kCap);
    for (std::size_t i = 0; i < kCap; ++i) ASSERT_EQ(h.out->trySend("filler " + std::to_string(i) + "\n"),
                                                     base::SendResult::Ok);
    auto a = std::make_shared<FakeAdv>(beacon());
    base::Event firstDone;
    std::thread first([&] {
        h.handler(a, h.bus, 3);
        firstDone.set();
    });
    // The clock is read under the scan lock, right before the record is queued.
    ASSERT_TRUE(h.clockRead.waitFor(5s));
    EXPECT_FALSE(firstDone.isSet());
    const bool lockFree = h.svr->advMutex.try_lock();
    if (lockFree) h.svr->advMutex.unlock();
    EXPECT_FALSE(lockFree) << "the waiting handler must hold the scan lock";
    EXPECT_EQ(h.out->size(), kCap);

    // A second report queues up behind the scan lock.
    auto b = std::make_shared<FakeAdv>(beacon());
    b->addr = "11:22:33:44:55:66";
    base::Event secondDone;
    std::thread second([&] {
        h.handler(b, h.bus, 2);
        secondDone.set();
    });

    // On a failed assertion, release the handlers so the threads can be joined.
    struct Release {
        Harness& h;
        std::thread &a, &b;
        ~Release() {
            h.out->close();
            if (a.joinable()) a.join();
            if (b.joinable()) b.join();
        }
    } release{h, first, second};

    std::vector<std::string> got;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.size() < kCap + 2) {
        auto line = h.out->recvUntil(deadline);
        ASSERT_TRUE(line) << "only " << got.size() << " lines arrived";
        got.push_back(*line);
    }
    ASSERT_TRUE(firstDone.waitFor(5s));
    ASSERT_TRUE(secondDone.waitFor(5s));
    for (std::size_t i = 0; i < kCap; ++i) EXPECT_EQ(got[i], "filler " + std::to_string(i) + "\n");
    EXPECT_EQ(got[kCap], "1678000000123,line1-03,d3:9a:de:eb:21:f7,-67,N,4c000215,[],[],[],[],0,\n");
    EXPECT_EQ(got[kCap + 1], "1678000000123,line1-02,11:22:33:44:55:66,-67,N,4c000215,[],[],[],[],0,\n");
    std::lock_guard lk(h.svr->advMutex);
    EXPECT_EQ(h.svr->Nodes.size(), 2u);
}

TEST(AdvHandler, ConcurrentReportsAllArriveWhole) {
    constexpr int kThreads = 4, kEach = 500;
    Harness h(8);
    std::atomic<int64_t> tick{0};
    h.sc = std::make_shared<Scanner>(h.svr, [&] { return T + tick++; }, h.out);
    h.handler = Scanner::bind(h.sc);

    std::vector<std::string> got;
    std::thread reader([&] {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (got.size() < std::size_t(kThreads * kEach)) {
            auto line = h.out->recvUntil(deadline);
            if (!line) break;
            got.push_back(*line);
        }
        h.out->close();  // a short count must not leave the report threads waiting
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            auto a = std::make_shared<FakeAdv>(beacon());
            a->addr = fmt::format("00:00:00:00:00:{:02x}", t);
            for (int i = 0; i < kEach; ++i) h.handler(a, h.bus, t + 1);
        });
    for (auto& t : ts) t.join();
    reader.join();
    ASSERT_EQ(got.size(), std::size_t(kThreads * kEach));
    // Records leave in lock order, which is also clock order.
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_THAT(got[i], testing::StartsWith(std::to_string(T + int64_t(i)) + ",line1-0")) << i;
    std::lock_guard lk(h.svr->advMutex);
    ASSERT_EQ(h.svr->Nodes.size(), std::size_t(kThreads));
    for (const auto& [mac, n] : h.svr->Nodes) EXPECT_EQ(n->AnchorList->size(), 5u);
}

TEST(AdvHandler, OneScannerPerServer) {
    auto s1 = server::NewServer();
    auto s2 = server::NewServer();
    EXPECT_EQ(server::scannerOf(s1), server::scannerOf(s1));
    EXPECT_NE(server::scannerOf(s1), server::scannerOf(s2));
    EXPECT_EQ(server::scannerOf(s1)->server(), s1);
    EXPECT_TRUE(server::makeAdvHandler(s1));
}

namespace {
struct CollectingSink : server::ScanSink {
    std::vector<std::string> seen;
    void offer(const server::ScanEvent& e) noexcept override {
        std::string s;
        server::appendScanJson(s, e);
        seen.push_back(std::move(s));
    }
};
}  // namespace

TEST(ScanFeed, SubscribersGetEachRecordAsJsonInStreamOrderUntilRemoved) {
    Harness h(server::kStreamCap);
    auto sink = std::make_shared<CollectingSink>();
    h.svr->scanFeed.add(sink);

    auto a = std::make_shared<FakeAdv>(beacon());
    a->connectable = true;
    a->name = "T\"ag\n5";
    a->services = {ble::UUID16(0x180f), kUUID128};
    a->serviceData = {{ble::UUID16(0x180f), {0x64}}};
    h.handler(a, h.bus, 3);
    h.now = T + 1;
    auto b = std::make_shared<FakeAdv>();
    b->rssi = -9;
    h.handler(b, h.bus, 12);
    h.svr->scanFeed.remove(sink.get());
    h.handler(b, h.bus, 12);

    ASSERT_EQ(sink->seen.size(), 2u);
    EXPECT_EQ(sink->seen[0],
              R"({"Timestamp":1678000000123,"Line":"line1","AnchorID":"line1-03","MAC":"d3:9a:de:eb:21:f7","RSSI":-67,)"
              R"("Connectable":true,"Name":"T\"ag\n5","ManufactorData":"4c000215",)"
              R"("Services":["180f","0000180d00001000800000805f9b34fb"],"ServiceData":[{"UUID":"180f","Data":"64"}]})");
    EXPECT_EQ(sink->seen[1],
              R"({"Timestamp":1678000000124,"Line":"line1","AnchorID":"line1-12","MAC":"d3:9a:de:eb:21:f7","RSSI":-9,)"
              R"("Connectable":false,"Name":"","ManufactorData":"","Services":[],"ServiceData":[]})");
    // Every JSON text parses.
    for (const auto& s : sink->seen) EXPECT_TRUE(nlohmann::json::accept(s)) << s;
}

// Sensor values the data carries follow the raw fields, which keep their text.
TEST(ScanFeed, DecodedValuesFollowTheRawFields) {
    Harness h(server::kStreamCap);
    auto sink = std::make_shared<CollectingSink>();
    h.svr->scanFeed.add(sink);
    auto a = std::make_shared<FakeAdv>();
    a->serviceData = {{ble::UUID16(0xfcd2), {0x40, 0x01, 0x57, 0x02, 0x85, 0x08}}};
    h.handler(a, h.bus, 1);
    auto b = std::make_shared<FakeAdv>();
    b->mfg = {0x4c, 0x00, 0x02, 0x15, 0xe2, 0xc5, 0x6d, 0xb5, 0xdf, 0xfb, 0x48, 0xd2, 0xb0,
              0x60, 0xd0, 0xf5, 0xa7, 0x10, 0x96, 0xe0, 0x00, 0x01, 0x00, 0x02, 0xc5};
    h.handler(b, h.bus, 1);
    h.svr->scanFeed.remove(sink.get());

    ASSERT_EQ(sink->seen.size(), 2u);
    EXPECT_EQ(sink->seen[0],
              R"({"Timestamp":1678000000123,"Line":"line1","AnchorID":"line1-01","MAC":"d3:9a:de:eb:21:f7","RSSI":-67,)"
              R"("Connectable":false,"Name":"","ManufactorData":"","Services":[],)"
              R"("ServiceData":[{"UUID":"fcd2","Data":"400157028508"}],)"
              R"("Decoded":{"Format":"bthome","battery":87,"temperature":21.81}})");
    EXPECT_THAT(sink->seen[1], testing::EndsWith(
        R"("ServiceData":[],"Decoded":{"Format":"ibeacon","uuid":"e2c56db5-dffb-48d2-b060-d0f5a71096e0",)"
        R"("major":1,"minor":2,"power":-59}})"));
    for (const auto& s : sink->seen) EXPECT_TRUE(nlohmann::json::accept(s)) << s;
}

// Inside a batch (the line's scan worker) records wait for its end and leave
// as one queue item, in order, with one clock reading; nodes, subscribers
// and the records counter see them only then, in the same order.
TEST(AdvHandler, ABatchLeavesAsOneItemInOrder) {
    Harness h(server::kStreamCap);
    auto sink = std::make_shared<CollectingSink>();
    h.svr->scanFeed.add(sink);
    auto a = std::make_shared<FakeAdv>(beacon());
    auto b = std::make_shared<FakeAdv>(beacon());
    b->addr = "11:22:33:44:55:66";
    b->rssi = -9;
    {
        base::Batch batch;
        h.handler(a, h.bus, 1);
        h.handler(b, h.bus, 2);
        h.handler(a, h.bus, 3);
        EXPECT_EQ(h.out->size(), 0u);
        EXPECT_FALSE(h.clockRead.isSet());
        EXPECT_TRUE(sink->seen.empty());
        EXPECT_EQ(h.bus->Stats(1).records, 0u);
        std::lock_guard lk(h.svr->advMutex);
        EXPECT_TRUE(h.svr->Nodes.empty());
        h.now = T + 5;
    }
    h.svr->scanFeed.remove(sink.get());
    EXPECT_EQ(h.out->tryRecv(),
              "1678000000128,line1-01,d3:9a:de:eb:21:f7,-67,N,4c000215,[],[],[],[],0,\n"
              "1678000000128,line1-02,11:22:33:44:55:66, -9,N,4c000215,[],[],[],[],0,\n"
              "1678000000128,line1-03,d3:9a:de:eb:21:f7,-67,N,4c000215,[],[],[],[],0,\n");
    EXPECT_EQ(h.out->tryRecv(), std::nullopt);
    ASSERT_EQ(sink->seen.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(sink->seen[std::size_t(i)], testing::HasSubstr(fmt::format(R"("AnchorID":"line1-0{}")", i + 1)));
    for (int n : {1, 2, 3}) EXPECT_EQ(h.bus->Stats(n).records, 1u);
    std::lock_guard lk(h.svr->advMutex);
    ASSERT_EQ(h.svr->Nodes.size(), 2u);
    const Node& n = *h.svr->Nodes.at(kMac);
    EXPECT_EQ(n.LastAnchor, "line1-3");
    EXPECT_EQ(n.LastTime, T + 5);
    EXPECT_EQ(n.ManufactorData, "4c000215");
}

// Received advertisements take the raw path: a long batch leaves as one
// item, in order, each record as the values would write it, and the nodes
// get their texts, name and flags from it.
TEST(AdvHandler, ALongBatchOfReceivedReportsLeavesAsOneItemInOrder) {
    Harness h(server::kStreamCap);
    std::string want;
    {
        base::Batch batch;
        for (int i = 0; i < 600; ++i) {
            std::vector<uint8_t> data{0x05, 0xff, 0x59, 0x00, uint8_t(i), 0x01, 0x03, 0x03, 0x0f, 0x18,
                                      0x05, 0x09, 'T',  'a',  'g',  uint8_t('0' + i % 10)};
            auto a = received(i % 2 ? 0x00 : 0x03, data, int8_t(-40 - i % 50), uint8_t(i % 7));
            const int anchor = 1 + i % 3;
            h.handler(a, h.bus, anchor);
            ble::AdvValues v;
            a->Values(v);
            want += std::to_string(T);
            server::appendRecordTail(want, "line1", anchor, v, nullptr);
        }
        EXPECT_EQ(h.out->size(), 0u);
    }
    std::string got;
    std::vector<std::size_t> pieces;
    while (auto item = h.out->tryRecv()) {
        pieces.push_back(std::size_t(std::count(item->begin(), item->end(), '\n')));
        got += *item;
    }
    EXPECT_EQ(pieces, (std::vector<std::size_t>{600}));
    EXPECT_EQ(got, want);
    EXPECT_EQ(h.bus->Stats(1).records + h.bus->Stats(2).records + h.bus->Stats(3).records, 600u);
    std::lock_guard lk(h.svr->advMutex);
    EXPECT_EQ(h.svr->Nodes.size(), 7u);
    // The last sighting of d3:9a:de:eb:21:02 was report 597: connectable, anchor 1.
    const Node& n = *h.svr->Nodes.at("d3:9a:de:eb:21:02");
    EXPECT_EQ(n.Name, "Tag7");
    EXPECT_EQ(n.ManufactorData, "59005501");
    EXPECT_EQ(n.Services, "[180f]");
    EXPECT_EQ(n.ServiceData, ",[]");
    EXPECT_TRUE(n.Connectable);
    EXPECT_EQ(n.LastAnchor, "line1-1");
    EXPECT_EQ(n.LastTime, T);
}
