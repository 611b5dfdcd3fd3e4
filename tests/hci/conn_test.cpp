// LE connections on a scripted controller: the ACL data path with its pool,
// reassembly, signaling and security manager answers, and Dial/Accept.
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <mutex>
#include <set>

#include "base/log.h"
#include "ble/hci/cmd/err_command.h"
#include "ble/hci/conn.h"
#include "engine.h"

namespace {

using namespace hcitest;
using ble::hci::Conn;

Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kNode = {0x01, 0x00, 0x00, 0x00, 0x00, 0xC1};  // c1:00:00:00:00:01, controller order

Bytes connComplete(uint16_t h, uint8_t role, const Bytes& peer = kNode, uint8_t status = 0, uint8_t type = 1) {
    return event(0x3E, cat({{0x01, status}, le16(h), {role, type}, peer, {0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}}));
}
Bytes disconnComplete(uint16_t h, uint8_t status = 0) { return event(0x05, cat({{status}, le16(h), {0x13}})); }
Bytes nocp(uint16_t h, uint16_t n) { return event(0x13, cat({{0x01}, le16(h), le16(n)})); }
// One ACL packet: pb 0b10 starts a frame, 0b01 continues one.
Bytes aclPkt(uint16_t h, uint8_t pb, const Bytes& data) {
    return cat({{0x02}, le16(uint16_t(h | (pb << 12))), le16(uint16_t(data.size())), data});
}
Bytes l2cap(uint16_t cid, const Bytes& payload) { return cat({le16(uint16_t(payload.size())), le16(cid), payload}); }
Bytes createConn(uint8_t peerType, const Bytes& peer = kNode) {
    return command(0x200D, cat({{0x04, 0x00, 0x04, 0x00, 0x00, peerType}, peer,
                                {0x00, 0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}}));
}

using testsupport::threadCount;

// An engine whose controller announces LE buffers of 27 bytes, 8 of them
// (a pool of 7).
struct Links : Engine {
    Links() {
        up({.leReadBufferSize = {0x00, 0x1B, 0x00, 0x08}});
        // Accept is waited on from now on, so peripheral links are kept.
        EXPECT_FALSE(hci->SetListenerTimeout(1ms));
        auto r = hci->Accept();
        EXPECT_EQ(r.error().text(), "listner timed out");
        EXPECT_FALSE(hci->SetListenerTimeout({}));
        // Without a listener time-out the caller's context bounds the wait.
        auto [shortCtx, stop] = base::withTimeout(base::Context::background(), 1ms);
        EXPECT_EQ(hci->Accept(shortCtx).error().text(), "listner timed out");
        auto [gone, cancel] = base::withCancel(base::Context::background());
        cancel();
        EXPECT_TRUE(hci->Accept(gone).error().is(base::ErrCanceled()));
    }
    ~Links() {
        // Every buffer is back in the pool once the links are gone.
        for (auto& c : hci->Conns()) fake->inject(disconnComplete(c->Handle()));
        EXPECT_TRUE(eventually([&] { return hci->Links() == 0; }));
        EXPECT_EQ(hci->pool()->available(), hci->pool()->count());
    }
    // A link a central opened to us.
    std::shared_ptr<Conn> peripheral(uint16_t h) {
        fake->inject(connComplete(h, 1));
        auto c = hci->Accept();
        EXPECT_TRUE(c);
        return std::static_pointer_cast<Conn>(*c);
    }
    Bytes read(Conn& c) {
        Bytes b(600);
        auto n = c.Read(b);
        EXPECT_TRUE(n) << n.error().text();
        b.resize(n ? *n : 0);
        return b;
    }
};

TEST(Conn, WritesAreCutToTheBufferLengthAndWaitForAFreeBuffer) {
    Links e;
    auto c = e.peripheral(0x0040);
    c->SetTxMTU(185);
    Bytes sdu(100);
    for (std::size_t i = 0; i < sdu.size(); ++i) sdu[i] = uint8_t(i);
    ASSERT_EQ(*c->Write(sdu), 100u);
    // 104 frame bytes in 27, 27, 27 and 23: the first starts the frame.
    Bytes frame = l2cap(0x0004, sdu);
    std::size_t off = 0;
    for (int i = 0; i < 4; ++i) {
        auto p = e.fake->nextAcl();
        ASSERT_TRUE(p);
        const std::size_t n = std::min<std::size_t>(27, frame.size() - off);
        EXPECT_EQ(*p, aclPkt(0x0040, i == 0 ? 0 : 1, Bytes(frame.begin() + long(off), frame.begin() + long(off + n))));
        off += n;
    }
    EXPECT_EQ(c->Outstanding(), 4u);
    EXPECT_EQ(e.hci->AclBuffersInUse(), 4u);

    // Three more fill the pool of 7; an eighth waits until any link's buffer returns.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Write(Bytes{0x52}));
    auto other = e.peripheral(0x0041);
    auto blocked = std::async(std::launch::async, [&] { return other->Write(Bytes{0x1B, 0x03, 0x00}); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(e.fake->nextAcl());
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(e.fake->nextAcl(1ms));
    e.fake->inject(nocp(0x0040, 1));
    ASSERT_TRUE(blocked.get());
    EXPECT_EQ(*e.fake->nextAcl(), aclPkt(0x0041, 0, l2cap(4, {0x1B, 0x03, 0x00})));

    // Counts for links that do not exist are skipped; an end returns all of a link's buffers at once.
    e.fake->inject(nocp(0x0099, 5));
    e.fake->inject(disconnComplete(0x0040));
    ASSERT_TRUE(eventually([&] { return e.hci->pool()->available() == 6u; }));
    EXPECT_FALSE(c->Write(Bytes{1}));
    EXPECT_TRUE(c->Write(Bytes(186)).error().is(ble::hci::ErrShortWrite()));  // over the MTU: nothing sent
}

TEST(Conn, AWriterWaitingForABufferStopsWhenItsLinkEnds) {
    Links e;
    auto c = e.peripheral(0x0040);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(c->Write(Bytes{0x52}));
    auto blocked = std::async(std::launch::async, [&] { return c->Write(Bytes{0x52}); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    e.fake->inject(disconnComplete(0x0040));
    auto r = blocked.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrClosed()));
}

// A controller that holds back Number Of Completed Packets: the writer gives
// up at its deadline and the link pays (ended, its buffers back).
TEST(Conn, AControllerThatKeepsItsBuffersCostsTheLinkNotTheWriter) {
    Links e;
    auto c = e.peripheral(0x0040);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(c->Write(Bytes{0x52}));
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(e.fake->nextAcl());
    e.fake->expect(command(0x0406, {0x40, 0x00, 0x13}), {cs(0x0406, 0x00), disconnComplete(0x0040)});
    auto r = c->WriteBy(Bytes{0x52}, base::Clock::now() + 50ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrDeadline())) << r.error().text();
    EXPECT_FALSE(e.fake->nextAcl(1ms));
    EXPECT_TRUE(c->Ended().waitFor(5s));
    ASSERT_TRUE(eventually([&] { return e.fake->left() == 0; }));
    EXPECT_EQ(e.hci->pool()->available(), e.hci->pool()->count());
    // Another link of the anchor sends at once.
    auto other = e.peripheral(0x0041);
    ASSERT_TRUE(other->WriteBy(Bytes{0x52}, base::Clock::now() + 5s));
    EXPECT_TRUE(e.fake->nextAcl());
}

TEST(Conn, ReassemblyPassesWholeFramesAndEndsInputOnBadOnes) {
    Links e;
    auto c = e.peripheral(0x0040);
    // One fragment, then a frame in three; the continuations may carry any split.
    e.fake->inject(aclPkt(0x0040, 2, l2cap(4, {0x0A, 0x03, 0x00})));
    Bytes big(60, 0xAB);
    big[0] = 0x0B;
    c->SetRxMTU(100);
    Bytes f = l2cap(4, big);
    e.fake->inject(aclPkt(0x0040, 2, Bytes(f.begin(), f.begin() + 27)));
    e.fake->inject(aclPkt(0x0040, 1, Bytes(f.begin() + 27, f.begin() + 50)));
    e.fake->inject(aclPkt(0x0040, 1, Bytes(f.begin() + 50, f.end())));
    EXPECT_EQ(e.read(*c), (Bytes{0x0A, 0x03, 0x00}));
    EXPECT_EQ(e.read(*c), big);
    e.fake->inject(aclPkt(0x0040, 2, l2cap(4, {0x0A, 0x03, 0x00})));
    Bytes small(2);
    EXPECT_EQ(c->Read(small).error().text(), "payload received exceeds sdu buffer: short buffer");

    struct Case {
        const char* name;
        std::vector<Bytes> packets;
    } bad[] = {
        {"ATT frame over rxMPS", {aclPkt(0x0041, 2, l2cap(4, Bytes(24)))}},
        {"a first fragment while one is incomplete",
         {aclPkt(0x0041, 2, cat({le16(10), le16(4), {1, 2}})), aclPkt(0x0041, 2, l2cap(4, {1}))}},
        {"a continuation without a start", {aclPkt(0x0041, 1, {1, 2, 3})}},
        {"no room for the L2CAP header", {aclPkt(0x0041, 2, {1, 2, 3})}},
    };
    for (const Case& k : bad) {
        SCOPED_TRACE(k.name);
        auto d = e.peripheral(0x0041);
        for (const Bytes& p : k.packets) e.fake->inject(p);
        Bytes b(100);
        auto r = d->Read(b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "input channel closed: closed pipe");
        e.fake->inject(disconnComplete(0x0041));
        ASSERT_TRUE(eventually([&] { return e.hci->Links() == 1; }));
    }
    // Other links read on.
    e.fake->inject(aclPkt(0x0040, 2, l2cap(4, {0x1B})));
    EXPECT_EQ(e.read(*c), Bytes{0x1B});
    // Frames on unknown channels and data for unknown links are dropped.
    e.fake->inject(aclPkt(0x0040, 2, l2cap(0x0041, {1})));
    e.fake->inject(aclPkt(0x0077, 2, l2cap(4, {1})));
    e.fake->inject(aclPkt(0x0040, 2, l2cap(4, {0x1D})));
    EXPECT_EQ(e.read(*c), Bytes{0x1D});
    EXPECT_FALSE(e.hci->Error());
}

TEST(Conn, SignalingAnswers) {
    Links e;
    e.fake->completeAcl(true);
    auto p = e.peripheral(0x0040);
    struct Case {
        const char* name;
        Bytes in;   // signaling payload
        Bytes out;  // the answer's signaling payload, or none
    } cases[] = {
        {"parameter update as peripheral", {0x12, 0x07, 0x08, 0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01},
         {0x01, 0x07, 0x02, 0x00, 0x00, 0x00}},
        {"disconnection of the ATT channel", {0x06, 0x03, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00},
         {0x07, 0x03, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00}},
        {"disconnection of another channel", {0x06, 0x04, 0x04, 0x00, 0x40, 0x00, 0x41, 0x00},
         {0x01, 0x04, 0x06, 0x00, 0x02, 0x00, 0x40, 0x00, 0x41, 0x00}},
        {"a response we never asked for", {0x13, 0x05, 0x02, 0x00, 0x00, 0x00}, {0x01, 0x05, 0x02, 0x00, 0x00, 0x00}},
        {"credit based request", {0x14, 0x06, 0x00, 0x00}, {}},
        {"too short to read", {0x06, 0x08, 0x02, 0x00, 0x04, 0x00}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        e.fake->inject(aclPkt(0x0040, 2, l2cap(5, k.in)));
        if (k.out.empty()) continue;
        auto w = e.fake->nextAcl();
        ASSERT_TRUE(w);
        EXPECT_EQ(*w, aclPkt(0x0040, 0, l2cap(5, k.out)));
    }
    // Longer than the signaling MTU: one reject, reason 1, with the MTU.
    Bytes longFrame = cat({{0x12, 0x09}, le16(596), Bytes(596)});
    e.fake->inject(aclPkt(0x0040, 2, l2cap(5, longFrame)));
    auto w = e.fake->nextAcl();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, aclPkt(0x0040, 0, l2cap(5, {0x01, 0x09, 0x04, 0x00, 0x01, 0x00, 0x03, 0x02})));

    // Security manager: every defined command is refused, others get nothing.
    e.fake->inject(aclPkt(0x0040, 2, l2cap(6, {0x01, 0x03, 0x00, 0x01, 0x10, 0x07, 0x07})));
    w = e.fake->nextAcl();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, (Bytes{0x02, 0x40, 0x00, 0x06, 0x00, 0x02, 0x00, 0x06, 0x00, 0x05, 0x05}));
    e.fake->inject(aclPkt(0x0040, 2, l2cap(6, {0x0F})));
    e.fake->inject(aclPkt(0x0040, 2, l2cap(6, {})));
    // A marker behind them: nothing was written before its answer.
    e.fake->inject(aclPkt(0x0040, 2, l2cap(6, {0x0B, 0x01})));
    EXPECT_EQ(*e.fake->nextAcl(), (Bytes{0x02, 0x40, 0x00, 0x06, 0x00, 0x02, 0x00, 0x06, 0x00, 0x05, 0x05}));
    EXPECT_EQ(e.fake->aclWaiting(), 0u);
}

// A dial that the controller completes; the link's handle is `h`.
std::shared_ptr<ble::Client> dial(Engine& e, uint16_t h, uint8_t type = 1, const Bytes& peer = kNode) {
    e.fake->expect(createConn(type, peer), {cs(0x200D, 0x00), connComplete(h, 0, peer, 0, type)});
    auto r = e.hci->Dial(base::Context::background(), ble::HwAddr::fromWire(std::span<const uint8_t, 6>(peer.data(), 6)));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : nullptr;
}

TEST(Conn, ParameterUpdateAsCentralIsPassedToTheController) {
    Links e;
    e.fake->completeAcl(true);
    testing::internal::CaptureStdout();
    auto client = dial(e, 0x0042);
    ASSERT_TRUE(client);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dial with Random!\n");
    e.fake->expect(command(0x2013, {0x42, 0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01, 0, 0, 0, 0}),
                   {cs(0x2013, 0x00)});
    e.fake->inject(aclPkt(0x0042, 2, l2cap(5, {0x12, 0x07, 0x08, 0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01})));
    auto w = e.fake->nextAcl();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, aclPkt(0x0042, 0, l2cap(5, {0x13, 0x07, 0x02, 0x00, 0x00, 0x00})));
    // The link's end shows on the client.
    e.fake->inject(disconnComplete(0x0042));
    EXPECT_TRUE(client->Disconnected().waitFor(5s));
}

TEST(Dial, AddressTypeAsLastHeardAndReadsOverTheLink) {
    Links e;
    e.fake->completeAcl(true);
    const Bytes pub = {0x02, 0x00, 0x00, 0x00, 0x00, 0xD0};
    // Heard as public here, it is dialled as public; never heard, as random.
    e.fake->inject(report(0x00, pub, {0x02, 0x01, 0x06}, -50, 0x00));
    ASSERT_TRUE(eventually([&] { return e.hci->Stats().reports.load() >= 1; }));
    testing::internal::CaptureStdout();
    auto client = dial(e, 0x0043, 0, pub);
    auto other = dial(e, 0x0044, 1, {0x03, 0x00, 0x00, 0x00, 0x00, 0xD0});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dial with Public!\nDial with Random!\n");
    ASSERT_TRUE(client && other);
    EXPECT_EQ(client->Addr()->String(), "d0:00:00:00:00:02");

    // A read goes out as one ATT PDU and its answer comes back through reassembly.
    auto read = std::async(std::launch::async, [&] {
        auto c = std::make_shared<ble::Characteristic>();
        c->ValueHandle = 0x0003;
        return client->ReadCharacteristic(c);
    });
    auto w = e.fake->nextAcl();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, aclPkt(0x0043, 0, l2cap(4, {0x0A, 0x03, 0x00})));
    e.fake->inject(aclPkt(0x0043, 2, l2cap(4, {0x0B, 'h', 'i'})));
    auto v = read.get();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, (Bytes{'h', 'i'}));
    for (auto h : {0x0043, 0x0044}) e.fake->inject(disconnComplete(uint16_t(h)));
    EXPECT_TRUE(client->Disconnected().waitFor(5s) && other->Disconnected().waitFor(5s));
}

TEST(Dial, TimeoutCancelsAndLateLinksAreHandledBoundedly) {
    Links e;
    ASSERT_FALSE(e.hci->SetDialerTimeout(30ms));
    const auto node = ble::HwAddr::fromWire(std::span<const uint8_t, 6>(kNode.data(), 6));
    testing::internal::CaptureStdout();
    // Cancelled in time: "connection canceled"; the creation's end (status 0x02) is ignored.
    e.fake->expect(createConn(1), {cs(0x200D, 0x00)});
    e.fake->expect(command(0x200E), {cc(0x200E), connComplete(0x0000, 0, kNode, 0x02)});
    auto r = e.hci->Dial(base::Context::background(), node);
    EXPECT_EQ(r.error().text(), "connection canceled");

    // Too late to cancel: the link that completes meanwhile is handed to the dial.
    e.fake->expect(createConn(1), {cs(0x200D, 0x00)});
    e.fake->expect(command(0x200E), {cc(0x200E, {0x0C}), connComplete(0x0045, 0)});
    r = e.hci->Dial(base::Context::background(), node);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)->Addr()->String(), "c1:00:00:00:00:01");
    e.fake->inject(disconnComplete(0x0045));
    EXPECT_TRUE((*r)->Disconnected().waitFor(5s));

    // Too late, and the link never comes: the dial still returns.
    e.fake->expect(createConn(1), {cs(0x200D, 0x00)});
    e.fake->expect(command(0x200E), {cc(0x200E, {0x0C})});
    r = e.hci->Dial(base::Context::background(), node);
    EXPECT_EQ(r.error().text(), "connection canceled");
    // When it does come after all, nobody waits: it is ended.
    e.fake->expect(command(0x0406, {0x46, 0x00, 0x13}), {cs(0x0406, 0x00)});
    e.fake->inject(connComplete(0x0046, 0));
    ASSERT_TRUE(eventually([&] { return e.fake->left() == 0; }));
    e.fake->inject(disconnComplete(0x0046));

    // A creation that fails ends the dial at once; a cancelled context cancels.
    ASSERT_FALSE(e.hci->SetDialerTimeout({}));
    e.fake->expect(createConn(1), {cs(0x200D, 0x00), connComplete(0x0000, 0, kNode, 0x3E)});
    r = e.hci->Dial(base::Context::background(), node);
    EXPECT_EQ(r.error().text(), "connection failed: " + std::string(ble::hci::ErrCommandText(0x3E)));
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    e.fake->expect(createConn(1), {cs(0x200D, 0x00)});
    e.fake->expect(command(0x200E), {cc(0x200E, {0x12})});
    auto pending = std::async(std::launch::async, [&, ctx = ctx] { return e.hci->Dial(ctx, node); });
    ASSERT_TRUE(eventually([&] { return e.fake->left() == 1; }));
    cancel();
    EXPECT_EQ(pending.get().error().text(), "cancel connection failed: " + std::string(ble::hci::ErrCommandText(0x12)));
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.hci->Dial(base::Context::background(), ble::TextAddr("nonsense")).error().text(), "invalid address");
}

TEST(Lifecycle, AnEngineThatEndsEndsItsLinksAndTheirThreads) {
    // The process-wide timer thread is there before the baseline.
    base::withTimeout(base::Context::background(), 1h).second();
    const std::size_t base = threadCount();
    for (int round = 0; round < 3; ++round) {
        Links e;
        e.fake->completeAcl(true);
        std::vector<std::shared_ptr<ble::Client>> clients;
        for (uint16_t h = 0x40; h < 0x48; ++h) clients.push_back(dial(e, h));
        // Half end by the controller's word, half when the engine ends: its
        // owner closes it while the line's reader runs, or the line is
        // dropped and the end may find the reader gone.
        for (uint16_t h = 0x40; h < 0x44; ++h) e.fake->inject(disconnComplete(h));
        for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(clients[i]->Disconnected().waitFor(5s));
        if (round == 1)
            e.fake->Close();
        else
            EXPECT_FALSE(e.hci->Close());
        for (auto& c : clients) {
            EXPECT_TRUE(c->Disconnected().waitFor(5s));
            auto ch = std::make_shared<ble::Characteristic>();
            ch->ValueHandle = 3;
            EXPECT_FALSE(c->ReadCharacteristic(ch));  // fails at once, never hangs
        }
        ASSERT_TRUE(e.hci->Done().waitFor(5s));
        EXPECT_EQ(e.hci->Links(), 0u);
    }
    EXPECT_TRUE(eventually([&] { return threadCount() <= base; }, 10s)) << threadCount() << " threads, " << base << " before";
}

TEST(Lifecycle, CloseAsksTheControllerAndAnUnknownLinkEndsHere) {
    Links e;
    auto c = e.peripheral(0x0040);
    e.fake->expect(command(0x0406, {0x40, 0x00, 0x13}), {cs(0x0406, 0x00)});
    EXPECT_FALSE(c->Close());
    EXPECT_FALSE(c->Ended().isSet());  // until the controller reports the end
    e.fake->inject(disconnComplete(0x0040));
    ASSERT_TRUE(c->Ended().waitFor(5s));
    EXPECT_FALSE(c->Close());  // nothing sent for an ended link

    auto d = e.peripheral(0x0041);
    e.fake->expect(command(0x0406, {0x41, 0x00, 0x13}), {cs(0x0406, 0x02)});
    EXPECT_FALSE(d->Close());
    EXPECT_TRUE(d->Ended().isSet());
    EXPECT_EQ(e.hci->Links(), 0u);
}

}  // namespace

namespace {

// A central that floods the anchor with signaling frames faster than the
// controller sends the answers: the answers wait for buffers, the worker
// with them, and its queue fills. What the engine must do for its own sake
// (turn advertising back on when a link ends) still happens.
TEST(Control, AdvertisingComesBackAfterASignalingFlood) {
    Links e;
    e.fake->expect(command(0x200A, {0x01}), {cc(0x200A)});
    ASSERT_FALSE(e.hci->Advertise());
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
    auto quiet = e.peripheral(0x0041);
    ASSERT_TRUE(eventually([&] { return e.fake->left() == 0; }));
    e.fake->expect(command(0x200A, {0x00}), {cc(0x200A)});
    auto flooder = e.peripheral(0x0040);
    ASSERT_TRUE(eventually([&] { return e.fake->left() == 0; }));

    // Each frame gets a Command Reject; the pool of 7 runs dry at once.
    for (int i = 0; i < 1000; ++i) e.fake->inject(aclPkt(0x0040, 2, l2cap(5, {0x0A, uint8_t(i), 0x00, 0x00})));
    ASSERT_TRUE(eventually([&] { return e.fake->aclWaiting() == 7; }));
    // The quiet link ends while the flood's answers wait.
    e.fake->expect(command(0x200A, {0x01}), {cc(0x200A)});
    e.fake->inject(disconnComplete(0x0041));
    // Behind it, a marker on the flooder's ATT channel: once read, the
    // reader has handled everything before it.
    e.fake->inject(aclPkt(0x0040, 2, l2cap(4, {0x1B, 0x01})));
    EXPECT_EQ(e.read(*flooder), (Bytes{0x1B, 0x01}));
    ASSERT_TRUE(quiet->Ended().isSet());

    // The controller catches up: the answers queued go out, and advertising
    // is turned on again.
    e.fake->completeAcl(true);
    e.fake->inject(nocp(0x0040, 7));
    EXPECT_TRUE(eventually([&] { return e.fake->left() == 0; })) << "advertising never resumed";
    e.fake->verify();
    // The answers beyond what the queue takes were dropped, and counted.
    EXPECT_TRUE(eventually([&] { return e.hci->DroppedJobs() + e.fake->aclWaiting() == 1000; }))
        << e.hci->DroppedJobs() << " dropped, " << e.fake->aclWaiting() << " answered";
    EXPECT_GT(e.hci->DroppedJobs(), 0u);
    // The flooder's end resumes advertising too (the fixture ends it).
    e.fake->answerRepeats(command(0x200A, {0x01}), {cc(0x200A)});
}

// The worker that serves incoming links is named after its anchor, as
// `top -H` shows it.
TEST(Control, TheWorkerCarriesItsAnchorsName) {
    Engine e;
    e.up();
    struct Seen {
        std::mutex mu;
        std::string name;
    };
    auto seen = std::make_shared<Seen>();
    e.hci->OnAccept([seen](std::shared_ptr<Conn>) {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        std::lock_guard lk(seen->mu);
        seen->name = buf;
    });
    e.fake->inject(connComplete(0x0040, 1));
    auto name = [&] {
        std::lock_guard lk(seen->mu);
        return seen->name;
    };
    EXPECT_TRUE(eventually([&] { return !name().empty(); })) << "the accept handler never ran";
    EXPECT_EQ(name(), "hci line1-03");
    e.hci->OnAccept(nullptr);
    e.fake->inject(disconnComplete(0x0040));
    EXPECT_TRUE(eventually([&] { return e.hci->Links() == 0; }));
}

// Two thousand centrals connect at once while the accept handler is busy:
// every link is either served or disconnected, none is left hanging.
TEST(Control, EveryIncomingLinkIsServedOrDisconnected) {
    Engine e;
    e.up();
    constexpr uint16_t kLinks = 2000;
    // The handlers queued may outlive the test's body: they share what they use.
    struct Shared {
        base::Event gate;
        std::mutex mu;
        std::set<uint16_t> served;
    };
    auto st = std::make_shared<Shared>();
    // Opened on every way out, before the engine goes.
    struct Opener {
        Shared& s;
        ~Opener() { s.gate.set(); }
    } opener{*st};
    e.hci->OnAccept([st](std::shared_ptr<Conn> c) {
        (void)st->gate.waitFor(60s);
        std::lock_guard lk(st->mu);
        st->served.insert(c->Handle());
    });
    for (uint16_t h = 0; h < kLinks; ++h)
        e.fake->answerRepeats(command(0x0406, cat({le16(h), {0x13}})), {cs(0x0406, 0x00), disconnComplete(h)});
    auto disconnected = [&] {
        std::set<uint16_t> out;
        for (const Bytes& w : e.fake->written())
            if (w.size() == 7 && w[1] == 0x06 && w[2] == 0x04) out.insert(uint16_t(w[4] | (w[5] << 8)));
        return out;
    };
    for (uint16_t h = 0; h < kLinks; ++h) e.fake->inject(connComplete(h, 1, addrN(h)));
    // Held until the reader took them all: each is a link still, or one it disconnected
    // (which, answered at once, may be gone already).
    auto taken = [&] {
        std::set<uint16_t> all = disconnected();
        for (auto& c : e.hci->Conns()) all.insert(c->Handle());
        return all.size();
    };
    EXPECT_TRUE(eventually([&] { return taken() == kLinks; }, 60s)) << taken() << " of " << kLinks << " taken";
    st->gate.set();

    auto nServed = [&] {
        std::lock_guard lk(st->mu);
        return st->served.size();
    };
    EXPECT_TRUE(eventually([&] { return nServed() + disconnected().size() == kLinks; }, 60s))
        << nServed() << " served, " << disconnected().size() << " disconnected of " << kLinks;
    EXPECT_TRUE(eventually([&] { return e.hci->Links() == nServed(); }));
    {
        std::lock_guard lk(st->mu);
        for (uint16_t h : disconnected()) EXPECT_FALSE(st->served.count(h)) << "handle " << h << " served and disconnected";
    }
    e.hci->OnAccept(nullptr);
    for (auto& c : e.hci->Conns()) e.fake->inject(disconnComplete(c->Handle()));
    EXPECT_TRUE(eventually([&] { return e.hci->Links() == 0; }));
}

}  // namespace

namespace {

// What peers send is logged within one budget per anchor, shared by its
// links and handed to their ATT users.
TEST(Control, OverTheAirDiagnosticsShareTheAnchorsBudget) {
    Links e;
    auto a = e.peripheral(0x0040), b = e.peripheral(0x0041);
    ASSERT_TRUE(e.hci->AirDiag());
    EXPECT_EQ(a->Diag(), e.hci->AirDiag());
    EXPECT_EQ(b->Diag(), e.hci->AirDiag());
    base::setLogLevel(spdlog::level::info);
    testing::internal::CaptureStdout();
    const auto from = base::Clock::now();
    for (int i = 0; i < 1000; ++i) e.fake->inject(aclPkt(i % 2 ? 0x0040 : 0x0041, 2, l2cap(0x0041, {uint8_t(i)})));
    e.fake->inject(aclPkt(0x0040, 2, l2cap(4, {0x1B})));
    EXPECT_EQ(e.read(*a), Bytes{0x1B});
    const auto windows = std::size_t((base::Clock::now() - from) / base::RateLimit::kWindow) + 2;
    const std::string out = testing::internal::GetCapturedStdout();
    base::setLogLevel(spdlog::level::warn);
    std::size_t lines = 0;
    for (auto at = out.find("unrecognized CID=0041"); at != std::string::npos; at = out.find("unrecognized CID=0041", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, windows * base::RateLimit::kBurst);
    EXPECT_EQ(lines + e.hci->AirDiag()->suppressed(), 1000u);
}

}  // namespace
