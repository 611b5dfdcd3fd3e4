#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "ble/hci/socket/capture.h"
#include "loopback.h"

using namespace ble::hci::socket;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

std::span<const uint8_t> view(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

uint32_t be32(const std::string& s, std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// The records of a btsnoop file after its header: (flags, payload).
std::vector<std::pair<uint32_t, std::string>> records(const std::string& file) {
    std::vector<std::pair<uint32_t, std::string>> out;
    std::size_t at = kBtsnoopHeaderSize;
    while (at + kBtsnoopRecordHead <= file.size()) {
        const uint32_t incl = be32(file, at + 4);
        EXPECT_EQ(be32(file, at), incl);
        out.emplace_back(be32(file, at + 8), file.substr(at + kBtsnoopRecordHead, incl));
        at += kBtsnoopRecordHead + incl;
    }
    EXPECT_EQ(at, file.size()) << "a record runs past the end";
    return out;
}

const std::vector<uint8_t> kReset{0x01, 0x03, 0x0C, 0x00};
const std::vector<uint8_t> kResetReply{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const std::vector<uint8_t> kAcl{0x02, 0x40, 0x00, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
const std::vector<uint8_t> kAdv{0x04, 0x3E, 0x04, 0x02, 0x01, 0x00, 0x00};

}  // namespace

TEST(Btsnoop, HeaderIsMagicVersionOneAndH4) {
    EXPECT_EQ(btsnoopHeader(), bytes({'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA}));
}

TEST(Btsnoop, RecordBytes) {
    std::string out;
    // One second and 2 µs after the Unix epoch: 0x00E03AB44A676000 + 1000002.
    appendBtsnoopRecord(out, CaptureDir::Sent, view(kReset), 1'000'002, 7);
    EXPECT_EQ(out, bytes({0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 7,              //
                          0x00, 0xE0, 0x3A, 0xB4, 0x4A, 0x76, 0xA2, 0x42,              //
                          0x01, 0x03, 0x0C, 0x00}));
    // Just before the Unix epoch.
    out.clear();
    appendBtsnoopRecord(out, CaptureDir::Received, view(kResetReply), -1, 0);
    EXPECT_EQ(out.substr(16, 8), bytes({0x00, 0xE0, 0x3A, 0xB4, 0x4A, 0x67, 0x5F, 0xFF}));
    EXPECT_EQ(out.size(), kBtsnoopRecordHead + kResetReply.size());
}

TEST(Btsnoop, FlagsByDirectionAndKind) {
    struct Case {
        CaptureDir dir;
        uint8_t kind;
        uint32_t flags;
    } cases[] = {
        {CaptureDir::Sent, 0x01, 2},      // command
        {CaptureDir::Received, 0x04, 3},  // event
        {CaptureDir::Sent, 0x02, 0},      // ACL data out
        {CaptureDir::Received, 0x02, 1},  // ACL data in
        {CaptureDir::Received, 0x03, 1},  // SCO data in
    };
    for (const Case& c : cases) {
        std::string out;
        const std::vector<uint8_t> p{c.kind, 0x00};
        appendBtsnoopRecord(out, c.dir, view(p), 0, 0);
        EXPECT_EQ(be32(out, 8), c.flags) << "kind " << int(c.kind);
    }
}

TEST(Capture, OffTakesNothingAndHasNoFile) {
    Capture c;
    c.record(CaptureDir::Sent, view(kReset), false);
    EXPECT_EQ(c.snapshot(), "");
    EXPECT_EQ(c.listen([](auto) {}), 0u);
    EXPECT_FALSE(c.status().on);
}

TEST(Capture, KeepsPacketsInOrderAndSkipsReportsUnlessAsked) {
    for (bool adv : {false, true}) {
        Capture c;
        c.start({.adv = adv});
        c.record(CaptureDir::Sent, view(kReset), false);
        c.record(CaptureDir::Received, view(kAdv), true);
        c.record(CaptureDir::Received, view(kResetReply), false);
        c.record(CaptureDir::Received, view(kAcl), false);
        const std::string file = c.snapshot();
        ASSERT_EQ(file.substr(0, kBtsnoopHeaderSize), btsnoopHeader());
        auto r = records(file);
        std::vector<std::string> want{std::string(kReset.begin(), kReset.end())};
        if (adv) want.emplace_back(kAdv.begin(), kAdv.end());
        want.emplace_back(kResetReply.begin(), kResetReply.end());
        want.emplace_back(kAcl.begin(), kAcl.end());
        ASSERT_EQ(r.size(), want.size()) << "adv " << adv;
        for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].second, want[i]) << i;
        EXPECT_EQ(c.status().packets, want.size());
    }
}

TEST(Capture, RingHoldsItsBoundAndTheNewestRecords) {
    Capture c;
    int64_t t = 0;
    c.setClock([&t] { return ++t; });
    c.start({.size = kCaptureMinSize});
    // Records of 24 + 7 bytes: about 132 fit; take far more, so the ring
    // wraps several times and records straddle its end.
    std::vector<uint8_t> p = kResetReply;
    for (int i = 0; i < 1000; ++i) {
        p[6] = static_cast<uint8_t>(i);
        c.record(CaptureDir::Received, view(p), false);
        ASSERT_LE(c.status().used, kCaptureMinSize);
    }
    const CaptureStatus s = c.status();
    EXPECT_EQ(s.size, kCaptureMinSize);
    EXPECT_EQ(s.held, kCaptureMinSize / 31);
    EXPECT_EQ(s.held + s.overwritten, 1000u);
    auto r = records(c.snapshot());
    ASSERT_EQ(r.size(), s.held);
    for (std::size_t i = 0; i < r.size(); ++i)
        EXPECT_EQ(static_cast<uint8_t>(r[i].second[6]), static_cast<uint8_t>(1000 - r.size() + i)) << i;
    c.stop();
    EXPECT_EQ(c.status().size, 0u);
    EXPECT_EQ(c.snapshot(), "");
}

TEST(Capture, LiveListenerGetsFileSoFarThenEachRecordThenEnd) {
    Capture c;
    c.start({});
    c.record(CaptureDir::Sent, view(kReset), false);
    std::vector<std::shared_ptr<const std::string>> got;
    const uint64_t id = c.listen([&got](std::shared_ptr<const std::string> s) { got.push_back(std::move(s)); });
    ASSERT_NE(id, 0u);
    c.record(CaptureDir::Received, view(kResetReply), false);
    EXPECT_EQ(c.status().liveClients, 1u);
    c.stop();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->substr(0, kBtsnoopHeaderSize), btsnoopHeader());
    EXPECT_EQ(records(*got[0]).size(), 1u);
    std::string rest = btsnoopHeader() + *got[1];
    ASSERT_EQ(records(rest).size(), 1u);
    EXPECT_EQ(records(rest)[0].first, 3u);
    EXPECT_EQ(got[2], nullptr);
}

// Two line threads recording while others switch the capture on and off with
// other sizes, download it and join and leave as live clients: every file and
// every live piece is whole records, each recorder's packets in their order.
TEST(Capture, RecordersSwitchesDownloadsAndListenersRacing) {
    // Each session's ring wraps, and says so once, on the process log.
    loopback::Captured err(loopback::Captured::Err);
    Capture c;
    c.start({.size = kCaptureMinSize});
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<uint64_t> snapshots{0}, pieces{0};
    // ACL data: handle = recorder, then its sequence number.
    auto packet = [](uint8_t who, uint32_t seq) {
        std::vector<uint8_t> p{0x02, who, 0x00, 0x04, 0x00};
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(seq >> (8 * i)));
        return p;
    };
    auto seqOf = [](const std::string& rec) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(rec[5 + i]);
        return v;
    };
    // Whole records after the header, each recorder's numbers rising; false otherwise.
    auto inOrder = [&](const std::string& file) {
        uint32_t last[2] = {0, 0};
        bool seen[2] = {false, false};
        std::size_t at = kBtsnoopHeaderSize;
        while (at + kBtsnoopRecordHead <= file.size()) {
            const uint32_t incl = be32(file, at + 4);
            if (incl != 9 || at + kBtsnoopRecordHead + incl > file.size()) return false;
            const std::string rec = file.substr(at + kBtsnoopRecordHead, incl);
            const int who = static_cast<uint8_t>(rec[1]);
            if (who > 1) return false;
            const uint32_t seq = seqOf(rec);
            if (seen[who] && seq <= last[who]) return false;
            seen[who] = true;
            last[who] = seq;
            at += kBtsnoopRecordHead + incl;
        }
        return at == file.size();
    };
    std::vector<std::thread> ts;
    for (uint8_t who = 0; who < 2; ++who)
        ts.emplace_back([&, who] {
            for (uint32_t seq = 1; !done; ++seq) {
                auto p = packet(who, seq);
                c.record(who ? CaptureDir::Received : CaptureDir::Sent, view(p), false);
            }
        });
    ts.emplace_back([&] {
        const std::size_t sizes[] = {kCaptureMinSize, 3 * kCaptureMinSize, 65536};
        for (int i = 0; !done; ++i) {
            if (i % 3 == 2) c.stop();
            else c.start({.size = sizes[i % 3]});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ts.emplace_back([&] {
        while (!done) {
            const std::string f = c.snapshot();
            const CaptureStatus st = c.status();
            if (st.used > st.size || (!f.empty() && (f.substr(0, kBtsnoopHeaderSize) != btsnoopHeader() || !inOrder(f))))
                ++bad;
            ++snapshots;
        }
    });
    ts.emplace_back([&] {
        while (!done) {
            // The listener runs under the capture's lock: it only collects.
            auto got = std::make_shared<std::vector<std::shared_ptr<const std::string>>>();
            const uint64_t id = c.listen([got](std::shared_ptr<const std::string> t) { got->push_back(std::move(t)); });
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            if (id) c.unlisten(id);
            std::string stream;
            for (auto& t : *got)
                if (t) stream += *t;
            if (!stream.empty() && !inOrder(stream)) ++bad;
            pieces += got->size();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    for (auto& t : ts) t.join();
    EXPECT_NE(err.take().find("capture ring of 4096 bytes is full"), std::string::npos);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(snapshots.load(), 0u);
    EXPECT_GT(pieces.load(), 0u);
    // Off or on, the capture still answers as before the race.
    c.start({});
    auto p = packet(0, 1);
    c.record(CaptureDir::Sent, view(p), false);
    EXPECT_EQ(records(c.snapshot()).size(), 1u);
}

TEST(Pcap, HeaderAndRecordsFromBtsnoop) {
    EXPECT_EQ(pcapHeader(), bytes({0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                   0xFF, 0xFF, 0, 0, 201, 0, 0, 0}));
    std::string bts;
    appendBtsnoopRecord(bts, CaptureDir::Sent, view(kReset), 3'000'005, 0);
    appendBtsnoopRecord(bts, CaptureDir::Received, view(kResetReply), 3'000'006, 0);
    const std::string want = bytes({3, 0, 0, 0, 5, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0,  //
                                    0x01, 0x03, 0x0C, 0x00,                                      //
                                    3, 0, 0, 0, 6, 0, 0, 0, 11, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 1,  //
                                    0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    EXPECT_EQ(pcapFromBtsnoop(bts), want);
    // A cut record is left out, never read past.
    EXPECT_EQ(pcapFromBtsnoop(std::string_view(bts).substr(0, bts.size() - 1)), want.substr(0, 24));
}
