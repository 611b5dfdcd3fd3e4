#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ble/device.h"
#include "ble/gatt.h"
#include "ble/handler.h"
#include "ble/hci/cmd/cmd.h"
#include "ble/option.h"
#include "ble/profile.h"

namespace ble {
namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<ReadHandler> reader() {
    return std::make_shared<ReadHandlerFunc>([](const Request&, ResponseWriter&) {});
}

TEST(Builders, PropertiesFollowTheHandlers) {
    auto c = NewCharacteristic(DeviceNameUUID);
    c->HandleWrite(std::make_shared<WriteHandlerFunc>([](const Request&, ResponseWriter&) {}));
    EXPECT_EQ(c->Property, 0x0C);

    auto d = NewCharacteristic(AppearanceUUID);
    Bytes v = {1, 2};
    d->SetValue(v).HandleNotify(std::make_shared<NotifyHandlerFunc>([](const Request&, Notifier&) {}));
    EXPECT_EQ(d->Property, 0x12);
    v[0] = 9;  // the record holds its own copy
    EXPECT_EQ(*d->Value, (Bytes{1, 2}));

    auto e = NewCharacteristic(BatteryUUID);
    e->HandleRead(reader()).HandleIndicate(std::make_shared<NotifyHandlerFunc>([](const Request&, Notifier&) {}));
    EXPECT_EQ(e->Property, 0x22);
    EXPECT_TRUE(e->ReadHandler);
    EXPECT_TRUE(e->IndicateHandler);

    auto s = NewService(GAPUUID);
    auto added = s->NewCharacteristic(DeviceNameUUID);
    auto desc = added->NewDescriptor(ClientCharacteristicConfigUUID);
    desc->SetValue(Bytes{});
    EXPECT_TRUE(desc->Value.has_value());  // an empty value counts as set
    EXPECT_EQ(desc->Property, kCharRead);
    ASSERT_EQ(s->Characteristics.size(), 1u);
    EXPECT_EQ(s->Characteristics[0], added);
    EXPECT_EQ(added->Descriptors.at(0), desc);
}

using BuildersDeathTest = ::testing::Test;

TEST_F(BuildersDeathTest, MisuseStopsTheProcess) {
    EXPECT_DEATH(NewCharacteristic(DeviceNameUUID)->HandleRead(reader()).SetValue(Bytes{1}),
                 "charactristic has been configured with a read handler");
    EXPECT_DEATH(NewCharacteristic(DeviceNameUUID)->SetValue(Bytes{}).HandleRead(reader()),
                 "charactristic has been configured with a static value");
    EXPECT_DEATH(NewDescriptor(DeviceNameUUID)->HandleRead(reader()).SetValue(Bytes{1}),
                 "descriptor has been configured with a read handler");
    EXPECT_DEATH(NewDescriptor(DeviceNameUUID)->SetValue(Bytes{1}).HandleRead(reader()),
                 "descriptor has been configured with a static value");
    EXPECT_DEATH(
        {
            auto s = NewService(GAPUUID);
            s->NewCharacteristic(DeviceNameUUID);
            s->AddCharacteristic(NewCharacteristic(UUID16(0x2A00)));
        },
        "service already contains a characteristic with UUID 2a00");
    EXPECT_DEATH(
        {
            auto c = NewCharacteristic(DeviceNameUUID);
            c->NewDescriptor(ClientCharacteristicConfigUUID);
            c->NewDescriptor(ClientCharacteristicConfigUUID);
        },
        "characteristic already contains a descriptor with UUID 2902");
}

TEST(Builders, SameUUIDInDifferentServicesIsFine) {
    auto a = NewService(GAPUUID), b = NewService(GATTUUID);
    a->NewCharacteristic(DeviceNameUUID);
    b->NewCharacteristic(DeviceNameUUID);
    a->NewCharacteristic(UUID32(0x2A00));  // other length, other UUID
    EXPECT_EQ(a->Characteristics.size(), 2u);
}

TEST(ResponseWriter, RoomIsCheckedBeforeWriting) {
    responseWriter w(5);
    EXPECT_EQ(w.Cap(), 5u);
    auto r = w.Write(Bytes{1, 2, 3});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 3u);
    auto refused = w.Write(Bytes{4, 5, 6});
    EXPECT_TRUE(refused.error().is(ErrShortWrite()));
    EXPECT_EQ(w.Len(), 3u);
    ASSERT_TRUE(w.Write(Bytes{4, 5}).ok());
    EXPECT_EQ(Bytes(w.Bytes().begin(), w.Bytes().end()), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_TRUE(w.Write(Bytes{}).ok());
    EXPECT_FALSE(w.Write(Bytes{6}).ok());

    responseWriter six(5);
    EXPECT_FALSE(six.Write(Bytes(6)).ok());
    EXPECT_EQ(six.Len(), 0u);

    EXPECT_EQ(w.Status(), ATTError::Success);
    w.SetStatus(ATTError::InvalidOffset);
    EXPECT_EQ(w.Status(), ATTError::InvalidOffset);
}

TEST(ResponseWriter, WithoutBufferRefusesEveryWrite) {
    responseWriter w;
    for (const Bytes& b : {Bytes{}, Bytes{1}}) {
        auto r = w.Write(b);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(AsATTError(r.error()), ATTError::RequestNotSupported);
    }
    EXPECT_EQ(w.Len(), 0u);
    EXPECT_EQ(w.Cap(), 0u);
}

TEST(Notifier, WritesThroughSendAndClosesOnce) {
    std::vector<Bytes> sent;
    auto n = NewNotifier([&](std::span<const uint8_t> b) -> base::Result<std::size_t> {
        sent.emplace_back(b.begin(), b.end());
        if (b.empty()) return base::ErrClosed();
        return b.size();
    });
    auto r = n->Write(Bytes{7, 8});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2u);
    EXPECT_TRUE(n->Write(Bytes{}).error().is(base::ErrClosed()));
    EXPECT_EQ(sent, (std::vector<Bytes>{{7, 8}, {}}));
    EXPECT_EQ(n->Cap(), 0);

    base::Context ctx = n->Context();
    EXPECT_FALSE(ctx.isDone());
    std::thread other([&] { EXPECT_TRUE(n->Close().ok()); });
    EXPECT_TRUE(n->Close().ok());
    other.join();
    EXPECT_TRUE(ctx.done().waitFor(std::chrono::seconds(5)));
    EXPECT_TRUE(ctx.err().is(base::ErrCanceled()));
    EXPECT_TRUE(n->Close().ok());
}

TEST(Profile, FindSearchesInOrder) {
    Profile empty;
    EXPECT_EQ(empty.FindService(BatteryUUID), nullptr);
    EXPECT_EQ(empty.FindCharacteristic(*NewCharacteristic(BatteryUUID)), nullptr);

    auto s1 = NewService(GAPUUID), s2 = NewService(BatteryUUID);
    auto c1 = s1->NewCharacteristic(DeviceNameUUID);
    auto c2 = s2->NewCharacteristic(UUID16(0x2A19));
    auto c3 = s2->NewCharacteristic(UUID16(0x2A1A));
    auto dOfC2 = c2->NewDescriptor(ClientCharacteristicConfigUUID);
    auto dOfC3 = c3->NewDescriptor(ClientCharacteristicConfigUUID);
    auto s3 = NewService(UUID16(0x1800));  // same UUID as s1, later
    Profile p{{s1, s2, s3}};

    EXPECT_EQ(p.FindService(*NewService(GAPUUID)), s1);
    EXPECT_EQ(p.FindCharacteristic(UUID16(0x2A1A)), c3);
    EXPECT_EQ(p.FindDescriptor(ClientCharacteristicConfigUUID), dOfC2);
    EXPECT_EQ(p.FindService(UUID32(0x1800)), nullptr);

    Attr found = p.Find(NewCharacteristic(DeviceNameUUID));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Characteristic>>(found));
    EXPECT_EQ(std::get<std::shared_ptr<Characteristic>>(found), c1);
    found = p.Find(NewDescriptor(UUID16(0x2901)));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Descriptor>>(found));
    EXPECT_EQ(std::get<std::shared_ptr<Descriptor>>(found), nullptr);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(p.Find(Attr{})));
    (void)dOfC3;
}

// Records which setter an option called.
class RecordingOptions : public DeviceOption {
public:
    std::vector<std::string> calls;
    int id = -1;
    uint16_t interval = 0;
    base::Error result;

    base::Error SetAdvParams(const hci::cmd::LESetAdvertisingParameters&) override { return note("adv"); }
    base::Error SetAnchorBus(std::shared_ptr<hci::socket::AnchorBus>) override { return note("bus"); }
    base::Error SetCentralRole() override { return note("central"); }
    base::Error SetConnParams(const hci::cmd::LECreateConnection& p) override {
        interval = p.ConnIntervalMin;
        return note("conn");
    }
    base::Error SetConnectedHandler(std::function<void(const hci::evt::LEConnectionComplete&)>) override {
        return note("connected");
    }
    base::Error SetDeviceID(int i) override {
        id = i;
        return note("id");
    }
    base::Error SetDialerTimeout(base::Duration) override { return note("dialer"); }
    base::Error SetDisconnectedHandler(std::function<void(const hci::evt::DisconnectionComplete&)>) override {
        return note("disconnected");
    }
    base::Error SetListenerTimeout(base::Duration) override { return note("listener"); }
    base::Error SetPeripheralRole() override { return note("peripheral"); }
    base::Error SetScanParams(const hci::cmd::LESetScanParameters&) override { return note("scan"); }

private:
    base::Error note(std::string s) {
        calls.push_back(std::move(s));
        return result;
    }
};

TEST(Options, CallTheSetterOfTheirKind) {
    RecordingOptions d;
    hci::cmd::LECreateConnection cc;
    cc.ConnIntervalMin = 0x18;
    std::vector<Option> opts = {OptDeviceID(3), OptAnchorBus(nullptr), OptConnParams(cc)};
    cc.ConnIntervalMin = 0;  // the option keeps its own copy
    for (const auto& o : opts) EXPECT_TRUE(o(d).ok());
    EXPECT_EQ(d.calls, (std::vector<std::string>{"id", "bus", "conn"}));
    EXPECT_EQ(d.id, 3);
    EXPECT_EQ(d.interval, 0x18);

    d.result = base::Error("not supported");
    EXPECT_EQ(OptDeviceID(1)(d).text(), "not supported");
}

}  // namespace
}  // namespace ble
