#include "ble/gatt/client.h"

#include <gtest/gtest.h>


#include <future>
#include <thread>

#include "ble/error.h"
#include "fake_conn.h"
#include "support/wait.h"

using fake::Bytes;
using namespace std::chrono_literals;

namespace {

// Signed, so that a test can subtract from a baseline and compare without wrapping.
int taskCount() { return int(testsupport::threadCount()); }

// At most: a thread joined just before the baseline was taken may still be
// on its way out of the process list then (for long under an emulator).
bool waitTasks(int want) {
    // Polls, because a thread leaves the process list some time after its work has ended; a single
    // reading could fail by chance.
    return testsupport::eventually([&] { return taskCount() <= want; }, fake::kDeadline);
}

// Attribute types 0x2800 (primary service) and 0x2803 (characteristic declaration), low byte first
// as ATT sends them.
const Bytes kPrimary = {0x00, 0x28};
const Bytes kCharDecl = {0x03, 0x28};

// Takes the first part by value, so the shared constants stay as they are and calls can be nested
// in a script line.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a characteristic by hand, so a test can read or subscribe without scripting a discovery
// first. The CCCD is its last attribute, and Value stays unset until a read fills it.
std::shared_ptr<ble::Characteristic> charAt(uint16_t valueHandle, uint16_t cccd) {
    auto c = std::make_shared<ble::Characteristic>();
    c->ValueHandle = valueHandle;
    c->EndHandle = cccd;
    c->CCCD = std::make_shared<ble::Descriptor>();
    c->CCCD->UUID = ble::ClientCharacteristicConfigUUID;
    c->CCCD->Handle = cccd;
    return c;
}

// The fixture keeps its own reference to the connection, so a test can still inspect it after the
// client is gone.
class GATTClient : public testing::Test {
protected:
    void SetUp() override { c = ble::gatt::NewClient(conn, {std::chrono::seconds(10)}); }
    // The client goes first, so whatever it writes while shutting down is in the record before the
    // script is checked. Tests that already dropped it lose nothing: resetting an empty pointer
    // does nothing.
    void TearDown() override {
        c.reset();
        conn->verify();
    }

    // One battery service at 0x0001-0x0004: level at 0x0003 with its CCCD at 0x0004.
    void scriptSmallProfile() {
        // Entry length 6 is start handle, end handle and a 16-bit UUID: 0x0001 to 0x0004, 0x180F.
        // The search goes on at end + 1 = 0x0005, where error 0x0A (attribute not found) ends it
        // normally.
        conn->expect(cat({0x10, 0x01, 0x00, 0xFF, 0xFF}, kPrimary), {{0x11, 0x06, 0x01, 0x00, 0x04, 0x00, 0x0F, 0x18}});
        conn->expect(cat({0x10, 0x05, 0x00, 0xFF, 0xFF}, kPrimary), {{0x01, 0x10, 0x05, 0x00, 0x0A}});
        // Entry length 7 is declaration handle 0x0002, properties 0x12 (read and notify), value
        // handle 0x0003 and UUID 0x2A19. The next request starts after the value, at 0x0004.
        conn->expect(cat({0x08, 0x01, 0x00, 0x04, 0x00}, kCharDecl), {{0x09, 0x07, 0x02, 0x00, 0x12, 0x03, 0x00, 0x19, 0x2A}});
        conn->expect(cat({0x08, 0x04, 0x00, 0x04, 0x00}, kCharDecl), {{0x01, 0x08, 0x04, 0x00, 0x0A}});
        // Descriptors are sought from value handle + 1 to the end of the characteristic, here just
        // 0x0004. Format 0x01 means 16-bit UUIDs; the one found is 0x2902, the CCCD.
        conn->expect({0x04, 0x04, 0x00, 0x04, 0x00}, {{0x05, 0x01, 0x04, 0x00, 0x02, 0x29}});
    }

    std::shared_ptr<fake::Conn> conn = std::make_shared<fake::Conn>();
    std::shared_ptr<ble::Client> c;
};

TEST_F(GATTClient, ServicesInOneResponseStopAtTheLastHandle) {
    // The second service ends at 0xFFFF. There is no handle after it, and adding one would wrap to
    // 0, so a second request must not follow.
    conn->expect(cat({0x10, 0x01, 0x00, 0xFF, 0xFF}, kPrimary),
                 {{0x11, 0x06, 0x01, 0x00, 0x05, 0x00, 0x00, 0x18, 0x06, 0x00, 0xFF, 0xFF, 0x0F, 0x18}});
    auto r = c->DiscoverServices(std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0]->UUID, ble::GAPUUID);
    EXPECT_EQ((*r)[0]->Handle, 0x0001);
    EXPECT_EQ((*r)[0]->EndHandle, 0x0005);
    EXPECT_EQ((*r)[1]->UUID, ble::BatteryUUID);
    EXPECT_EQ((*r)[1]->EndHandle, 0xFFFF);
    EXPECT_EQ(conn->written().size(), 1u);
    EXPECT_EQ(c->Profile()->Services.size(), 2u);
}

// The filter works on the results, not on the requests: the whole handle range is still walked,
// and the battery service is dropped from the list.
TEST_F(GATTClient, ServicesOverSeveralResponsesWithAFilter) {
    Bytes wide(16);
    for (int i = 0; i < 16; ++i) wide[i] = uint8_t(0xA0 + i);
    conn->expect(cat({0x10, 0x01, 0x00, 0xFF, 0xFF}, kPrimary), {{0x11, 0x06, 0x01, 0x00, 0x05, 0x00, 0x0F, 0x18}});
    // Length 0x14 is 20: two handles and a 16-byte UUID. One response has a single entry length,
    // so 16-bit and 128-bit services come in separate responses.
    conn->expect(cat({0x10, 0x06, 0x00, 0xFF, 0xFF}, kPrimary), {cat({0x11, 0x14, 0x06, 0x00, 0x10, 0x00}, wide)});
    conn->expect(cat({0x10, 0x11, 0x00, 0xFF, 0xFF}, kPrimary), {{0x01, 0x10, 0x11, 0x00, 0x0A}});
    auto u128 = ble::UUID::fromBytes(wide).value();
    auto r = c->DiscoverServices(std::vector<ble::UUID>{u128});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]->UUID, u128);
    EXPECT_EQ((*r)[0]->Handle, 0x0006);
    EXPECT_EQ((*r)[0]->EndHandle, 0x0010);
}

TEST_F(GATTClient, BadServiceEntriesAreRefused) {
    // An end handle below the start would walk backwards for ever.
    conn->expect(cat({0x10, 0x01, 0x00, 0xFF, 0xFF}, kPrimary), {{0x11, 0x06, 0x05, 0x00, 0x02, 0x00, 0x0F, 0x18}});
    EXPECT_TRUE(c->DiscoverServices(std::nullopt).error().is(ble::att::ErrInvalidResponse()));
    // Length 5 leaves one byte for the UUID after the two handles, which fits neither the 2-byte
    // nor the 16-byte form.
    conn->expect(cat({0x10, 0x01, 0x00, 0xFF, 0xFF}, kPrimary), {{0x11, 0x05, 0x01, 0x00, 0x02, 0x00, 0x0F}});
    EXPECT_TRUE(c->DiscoverServices(std::nullopt).error().is(ble::att::ErrInvalidResponse()));
    // Only "attribute not found" ends a search quietly; another code, here 0x0E, must reach the
    // caller. The request starts at 0x0001 again, so the failed calls before it left no position
    // behind.
    conn->expect(cat({0x10, 0x01, 0x00, 0xFF, 0xFF}, kPrimary), {{0x01, 0x10, 0x01, 0x00, 0x0E}});
    EXPECT_EQ(ble::AsATTError(c->DiscoverServices(std::nullopt).error()), ble::ATTError::Unlikely);
}

TEST_F(GATTClient, CharacteristicsAndDescriptorsWithinTheirHandles) {
    auto s = std::make_shared<ble::Service>();
    s->UUID = ble::BatteryUUID;
    s->Handle = 0x0001;
    s->EndHandle = 0x0008;
    // Two declarations with one UUID: a peer may do so.
    conn->expect(cat({0x08, 0x01, 0x00, 0x08, 0x00}, kCharDecl),
                 {{0x09, 0x07, 0x02, 0x00, 0x12, 0x03, 0x00, 0x19, 0x2A, 0x05, 0x00, 0x02, 0x06, 0x00, 0x19, 0x2A}});
    // The last value handle was 0x0006, so the search resumes at 0x0007, still inside the service.
    conn->expect(cat({0x08, 0x07, 0x00, 0x08, 0x00}, kCharDecl), {{0x01, 0x08, 0x07, 0x00, 0x0A}});
    auto r = c->DiscoverCharacteristics(std::nullopt, s);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    auto a = (*r)[0], b = (*r)[1];
    EXPECT_EQ(a->Handle, 0x0002);
    EXPECT_EQ(a->Property, 0x12);
    EXPECT_EQ(a->ValueHandle, 0x0003);
    // A characteristic ends just before the next declaration, 0x0005 - 1 = 0x0004; the last one
    // runs to the end of the service, 0x0008.
    EXPECT_EQ(a->EndHandle, 0x0004);
    EXPECT_EQ(b->ValueHandle, 0x0006);
    EXPECT_EQ(b->EndHandle, 0x0008);
    EXPECT_EQ(b->UUID, ble::UUID16(0x2A19));

    // The CCCD is found even when the filter leaves it out of the list.
    conn->expect({0x04, 0x04, 0x00, 0x04, 0x00}, {{0x05, 0x01, 0x04, 0x00, 0x02, 0x29}});
    auto d = c->DiscoverDescriptors(std::vector<ble::UUID>{ble::UUID16(0x2901)}, a);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_TRUE(d->empty());
    ASSERT_TRUE(a->CCCD);
    EXPECT_EQ(a->CCCD->Handle, 0x0004);

    conn->expect({0x04, 0x07, 0x00, 0x08, 0x00}, {{0x05, 0x01, 0x07, 0x00, 0x02, 0x29, 0x08, 0x00, 0x01, 0x29}});
    d = c->DiscoverDescriptors(std::nullopt, b);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_EQ(d->size(), 2u);
    EXPECT_EQ((*d)[1]->Handle, 0x0008);
    EXPECT_EQ((*d)[1]->UUID, ble::UUID16(0x2901));
    // Compares pointers: the CCCD is the same object as the list entry, not a copy.
    EXPECT_EQ(b->CCCD, (*d)[0]);

    // Value handle at the end: nothing to ask.
    auto last = std::make_shared<ble::Characteristic>();
    last->ValueHandle = last->EndHandle = 0x0009;
    EXPECT_TRUE(c->DiscoverDescriptors(std::nullopt, last));
    // Two requests for characteristics and two for descriptors; the last call added none.
    EXPECT_EQ(conn->written().size(), 4u);
}

TEST_F(GATTClient, SubscriptionBitsAndRouting) {
    auto noCCCD = std::make_shared<ble::Characteristic>();
    // Without a CCCD there is nowhere to write the bits, so the call must fail before it sends a
    // PDU.
    noCCCD->ValueHandle = 3;
    EXPECT_EQ(c->Subscribe(noCCCD, false, [](auto) {}).text(), "CCCD not found");
    EXPECT_TRUE(conn->written().empty());

    auto ch = charAt(0x0003, 0x0004);
    std::mutex mu;
    std::vector<std::string> got;
    // The tag shows which handler ran. Handlers run while the test thread waits, so the list is
    // locked on both sides.
    auto record = [&](std::string who) {
        return [&, who](std::span<const uint8_t> v) {
            std::lock_guard lk(mu);
            got.push_back(who + fake::hex(Bytes(v.begin(), v.end())));
        };
    };
    conn->expect({0x12, 0x04, 0x00, 0x01, 0x00}, {{0x13}});
    EXPECT_FALSE(c->Subscribe(ch, false, record("n1 ")));
    // Bit 0 is notify and bit 1 is indicate. Adding indications writes 0x0003, since 0x0002 alone
    // would switch the notifications off.
    conn->expect({0x12, 0x04, 0x00, 0x03, 0x00}, {{0x13}});
    EXPECT_FALSE(c->Subscribe(ch, true, record("i ")));
    // The call succeeds, but the first handler stays: the later notifications are expected under
    // "n1", not "n2".
    EXPECT_FALSE(c->Subscribe(ch, false, record("n2 ")));  // already on: nothing written
    EXPECT_EQ(conn->written().size(), 2u);

    // Capture has to start before the injection, or the message about handle 0x0009 could be
    // missed.
    testing::internal::CaptureStderr();
    conn->inject({0x1B, 0x09, 0x00, 0xCC});  // nobody subscribed to 0x0009
    conn->inject({0x1B, 0x03, 0x00, 0xAA});
    // An indication is answered with a confirmation, 0x1E. The script is empty here, so that write
    // is recorded without being compared with a scripted one.
    conn->inject({0x1D, 0x03, 0x00, 0xBB});
    conn->inject({0x1B, 0x03});  // too short
    // The shortest valid notification: opcode, handle and an empty value. It is delivered, and
    // shows up as the bare tag "n1 ".
    conn->inject({0x1B, 0x03, 0x00});
    auto delivered = [&] {
        std::lock_guard lk(mu);
        return got.size();
    };
    // Of the five PDUs three reach a handler. The last one injected is among them, so the wait
    // also covers the two that are dropped.
    auto deadline = std::chrono::steady_clock::now() + fake::kDeadline;
    while (delivered() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Got an unregistered notification"), std::string::npos) << log;
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(got, (std::vector<std::string>{"n1 AA", "i BB", "n1 "}));
    }

    // Taking indicate out of 0x0003 leaves 0x0001, so notifications stay on.
    conn->expect({0x12, 0x04, 0x00, 0x01, 0x00}, {{0x13}});
    EXPECT_FALSE(c->Unsubscribe(ch, true));
    EXPECT_FALSE(c->Unsubscribe(ch, true));  // already off: nothing written
    // The peer refuses with 0x03, write not permitted. The subscription must stay in the table, so
    // that the next call sends the write again.
    conn->expect({0x12, 0x04, 0x00, 0x00, 0x00}, {{0x01, 0x12, 0x04, 0x00, 0x03}});
    EXPECT_EQ(ble::AsATTError(c->ClearSubscriptions()), ble::ATTError::WriteNotPermitted);
    conn->expect({0x12, 0x04, 0x00, 0x00, 0x00}, {{0x13}});
    EXPECT_FALSE(c->ClearSubscriptions());
    EXPECT_FALSE(c->ClearSubscriptions());  // table empty: nothing written
    // Two subscribe writes, the confirmation, one unsubscribe and two clears make six.
    EXPECT_EQ(conn->written().size(), 6u);  // the indication's 1E among them
}

TEST_F(GATTClient, LongReadUsesBlobsAtTheTransmitMTU) {
    Bytes value(50);
    for (int i = 0; i < 50; ++i) value[i] = uint8_t(i);
    auto part = [&](uint8_t op, int from, int n) { return cat({op}, Bytes(value.begin() + from, value.begin() + from + n)); };
    // With an MTU of 23 a response holds the opcode and 22 value bytes. The blob offsets are
    // therefore 22 (0x16) and 44 (0x2C), and the last part, 6 bytes, is short and ends the read:
    // 22 + 22 + 6 = 50.
    conn->expect({0x0A, 0x03, 0x00}, {part(0x0B, 0, 22)});
    conn->expect({0x0C, 0x03, 0x00, 0x16, 0x00}, {part(0x0D, 22, 22)});
    conn->expect({0x0C, 0x03, 0x00, 0x2C, 0x00}, {part(0x0D, 44, 6)});
    auto ch = charAt(0x0003, 0x0004);
    auto r = c->ReadLongCharacteristic(ch);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, value);
    EXPECT_EQ(ch->Value, value);

    // An error in the middle stores nothing.
    auto other = charAt(0x0007, 0x0008);
    conn->expect({0x0A, 0x07, 0x00}, {part(0x0B, 0, 22)});
    conn->expect({0x0C, 0x07, 0x00, 0x16, 0x00}, {{0x01, 0x0C, 0x07, 0x00, 0x07}});
    EXPECT_EQ(ble::AsATTError(c->ReadLongCharacteristic(other).error()), ble::ATTError::InvalidOffset);
    EXPECT_FALSE(other->Value);
}

TEST_F(GATTClient, LongReadEndsWhenAFullFirstAnswerIsNotLong) {
    Bytes value(22, 0x5A);
    conn->expect({0x0A, 0x03, 0x00}, {cat({0x0B}, value)});
    conn->expect({0x0C, 0x03, 0x00, 0x16, 0x00}, {{0x01, 0x0C, 0x03, 0x00, 0x0B}});
    auto r = c->ReadLongCharacteristic(charAt(0x0003, 0x0004));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, value);
}

// No blob is asked once 512 bytes are in, and a peer that serves more
// than that gets cut at 512.
TEST_F(GATTClient, LongReadStopsAt512Bytes) {
    conn->expect({0x0A, 0x03, 0x00}, {cat({0x0B}, Bytes(22, 0x01))});
    for (int off = 22; off < 512; off += 22)
        conn->expect({0x0C, 0x03, 0x00, uint8_t(off), uint8_t(off >> 8)}, {cat({0x0D}, Bytes(22, 0x01))});
    auto r = c->ReadLongCharacteristic(charAt(0x0003, 0x0004));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->size(), 512u);
}

// Values past one PDU go as prepared writes of MTU-5 bytes and one execute;
// a part the peer refuses or echoes wrong cancels the queue.
TEST_F(GATTClient, LongWritesArePreparedThenExecuted) {
    Bytes value(40);
    for (int i = 0; i < 40; ++i) value[i] = uint8_t(i);
    auto prep = [&](int off, int n) {
        return cat({0x16, 0x03, 0x00, uint8_t(off), 0x00}, Bytes(value.begin() + off, value.begin() + off + n));
    };
    auto echo = [&](int off, int n) { auto b = prep(off, n); b[0] = 0x17; return b; };
    auto ch = charAt(0x0003, 0x0004);
    conn->expect(prep(0, 18), {echo(0, 18)});
    conn->expect(prep(18, 18), {echo(18, 18)});
    conn->expect(prep(36, 4), {echo(36, 4)});
    conn->expect({0x18, 0x01}, {{0x19}});
    EXPECT_FALSE(c->WriteCharacteristic(ch, value, false));

    conn->expect(prep(0, 18), {echo(0, 18)});
    conn->expect(prep(18, 18), {{0x01, 0x16, 0x03, 0x00, 0x09}});
    conn->expect({0x18, 0x00}, {{0x19}});
    EXPECT_EQ(ble::AsATTError(c->WriteCharacteristic(ch, value, false)), ble::ATTError::PrepareQueueFull);

    auto bent = echo(0, 18);
    bent.back() ^= 0xFF;
    conn->expect(prep(0, 18), {bent});
    conn->expect({0x18, 0x00}, {{0x19}});
    EXPECT_TRUE(c->WriteCharacteristic(ch, value, false).is(ble::att::ErrInvalidResponse()));

    // Nothing is sent for a value no write can carry.
    const auto sent = conn->written().size();
    EXPECT_EQ(c->WriteCharacteristic(ch, Bytes(21), true).text(),
              "value of 21 bytes does not fit one write without response (at most 20)");
    EXPECT_EQ(c->WriteCharacteristic(ch, Bytes(513), false).text(), "value of 513 bytes is longer than 512");
    EXPECT_EQ(conn->written().size(), sent);
    // 20 bytes still fit one write.
    conn->expect(cat({0x12, 0x03, 0x00}, Bytes(20, 0x01)), {{0x13}});
    EXPECT_FALSE(c->WriteCharacteristic(ch, Bytes(20, 0x01), false));
}

TEST_F(GATTClient, ReadsAndWritesStoreAndSend) {
    auto ch = charAt(0x0003, 0x0004);
    conn->expect({0x0A, 0x03, 0x00}, {{0x0B, 0x64}});
    EXPECT_EQ(c->ReadCharacteristic(ch).value(), Bytes{0x64});
    EXPECT_EQ(ch->Value, Bytes{0x64});
    conn->expect({0x0A, 0x04, 0x00}, {{0x0B, 0x01, 0x00}});
    EXPECT_EQ(c->ReadDescriptor(ch->CCCD).value(), (Bytes{0x01, 0x00}));
    EXPECT_EQ(ch->CCCD->Value, (Bytes{0x01, 0x00}));
    // 0x52 is a write without response, so no reply is scripted and the call must return without
    // waiting for one. The 0x12 request below does need its 0x13.
    conn->expect({0x52, 0x03, 0x00, 0x05});
    EXPECT_FALSE(c->WriteCharacteristic(ch, Bytes{0x05}, true));
    conn->expect({0x12, 0x03, 0x00, 0x06}, {{0x13}});
    EXPECT_FALSE(c->WriteCharacteristic(ch, Bytes{0x06}, false));
}

TEST_F(GATTClient, CancelConnectionEndsAnOperationThatWaits) {
    conn->expect({0x0A, 0x03, 0x00});  // never answered
    auto read = std::async(std::launch::async, [&] { return c->ReadCharacteristic(charAt(3, 4)).error(); });
    // The cancel must meet a request already on its way; without this wait it could run before the
    // read had started.
    ASSERT_TRUE(conn->waitWritten(1));
    EXPECT_FALSE(c->CancelConnection());
    ASSERT_EQ(read.wait_for(fake::kDeadline), std::future_status::ready);
    EXPECT_EQ(read.get().text(), "ATT request failed: closed pipe");
    EXPECT_TRUE(c->Disconnected().isSet());
}

TEST_F(GATTClient, ProfileIsDiscoveredOnceUnlessForced) {
    scriptSmallProfile();
    auto p = c->DiscoverProfile(false);
    ASSERT_TRUE(p) << p.error().text();
    auto sent = conn->written().size();
    // Two requests for services, two for characteristics and one for descriptors. The second call
    // returns the same profile object and sends nothing.
    EXPECT_EQ(sent, 5u);
    auto again = c->DiscoverProfile(false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);
    EXPECT_EQ(conn->written().size(), sent);

    // A forced discovery repeats all five requests, so the script is needed again.
    scriptSmallProfile();
    auto forced = c->DiscoverProfile(true);
    ASSERT_TRUE(forced) << forced.error().text();
    ASSERT_EQ((*forced)->Services.size(), 1u);
    auto& s = (*forced)->Services[0];
    ASSERT_EQ(s->Characteristics.size(), 1u);
    EXPECT_EQ(s->Characteristics[0]->CCCD->Handle, 0x0004);
    EXPECT_EQ(c->Profile(), *forced);
}

TEST_F(GATTClient, ProfileErrorsNameTheirStage) {
    const Bytes svcReq = cat({0x10, 0x01, 0x00, 0xFF, 0xFF}, kPrimary);
    // The service runs to 0xFFFF, so no second service request has to be scripted.
    const Bytes oneSvc = {0x11, 0x06, 0x01, 0x00, 0xFF, 0xFF, 0x0F, 0x18};
    const Bytes charReq = cat({0x08, 0x01, 0x00, 0xFF, 0xFF}, kCharDecl);
    const Bytes oneChar = {0x09, 0x07, 0x02, 0x00, 0x12, 0x03, 0x00, 0x19, 0x2A};
    const Bytes refused = {0x01, 0x00, 0x00, 0x00, 0x0E};
    // Each case lets one more stage succeed before the refusal. In the third, the value is at
    // 0x0003, so both the next characteristic search and the descriptor search start at 0x0004.
    struct Case {
        std::vector<std::pair<Bytes, Bytes>> script;
        std::string text;
    } cases[] = {
        {{{svcReq, refused}}, "can't discover services: unlikely error"},
        {{{svcReq, oneSvc}, {charReq, refused}}, "can't discover characteristics: unlikely error"},
        {{{svcReq, oneSvc}, {charReq, oneChar}, {cat({0x08, 0x04, 0x00, 0xFF, 0xFF}, kCharDecl), {0x01, 0x08, 0x04, 0x00, 0x0A}},
          {{0x04, 0x04, 0x00, 0xFF, 0xFF}, refused}},
         "can't discover descriptors: unlikely error"},
    };
    for (auto& k : cases) {
        for (auto& [req, rsp] : k.script) conn->expect(req, {rsp});
        EXPECT_EQ(c->DiscoverProfile(true).error().text(), k.text);
        // A failed discovery leaves no profile, not even the services found before the error.
        EXPECT_FALSE(c->Profile());
    }
}

TEST_F(GATTClient, DestroyingAnOpenClientClosesItsConnectionAndJoins) {
    c.reset();
    EXPECT_TRUE(conn->closed());
    // Taken after the fixture's client is gone, so its threads do not raise the baseline and hide
    // a leak.
    const int base = taskCount();
    // Many rounds make a leak plain: one thread left per client would end 50 above the baseline.
    for (int i = 0; i < 50; ++i) {
        auto conn2 = std::make_shared<fake::Conn>();
        auto cl = ble::gatt::NewClient(conn2);
        conn2->expect({0x0A, 0x01, 0x00}, {{0x0B, 0x01}});
        ASSERT_TRUE(cl->ReadCharacteristic(charAt(1, 2)));
        cl.reset();
        EXPECT_TRUE(conn2->closed());
    }
    EXPECT_TRUE(waitTasks(base)) << taskCount() << " tasks, baseline " << base;

    // A client whose link already dropped is torn down without a close.
    auto conn3 = std::make_shared<fake::Conn>();
    auto cl = ble::gatt::NewClient(conn3);
    conn3->Close();
    EXPECT_TRUE(cl->ReadCharacteristic(charAt(1, 2)).error());
    cl.reset();
    EXPECT_TRUE(waitTasks(base));
}

TEST_F(GATTClient, LastReferenceDroppedInsideAHandler) {
    auto ch = charAt(0x0003, 0x0004);
    conn->expect({0x12, 0x04, 0x00, 0x01, 0x00}, {{0x13}});
    std::shared_ptr<ble::Client> owner = c;
    c.reset();
    // Taken while the client is still alive, so its threads are counted; at least two of them must
    // be gone at the end.
    const int base = taskCount();
    // The handler drops the last reference, so the client is destroyed from within its own
    // callback. Once the notification is injected the test must not touch owner, which is reset on
    // another thread.
    ASSERT_FALSE(owner->Subscribe(ch, false, [&](auto) { owner.reset(); }));
    conn->inject({0x1B, 0x03, 0x00, 0x01});
    auto deadline = std::chrono::steady_clock::now() + fake::kDeadline;
    while (!conn->closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(conn->closed());
    // The connection closes before the threads have necessarily ended, so the count is polled
    // separately.
    EXPECT_TRUE(waitTasks(base - 2)) << taskCount();
}

}  // namespace
