// The GATT server: the default services' database, how service changes
// rebuild it, and what a link sees of a rebuild.
#include "ble/gatt/server.h"

#include <gtest/gtest.h>

#include "served.h"

namespace {

using fake::Bytes;
using fake::hex;
using served::Served;

struct Row {
    uint16_t h;
    uint16_t type;
    std::optional<Bytes> value;  // none: dynamic
    uint16_t endh = 0;
};

void expectRows(const ble::att::DB& db, const std::vector<Row>& rows) {
    ASSERT_EQ(db.attrs.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& a = db.attrs[i];
        const Row& r = rows[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(a.h, r.h);
        EXPECT_EQ(a.typ, ble::UUID16(r.type));
        EXPECT_EQ(a.endh, r.endh);
        ASSERT_EQ(a.isStatic(), r.value.has_value());
        if (r.value) {
            EXPECT_EQ(hex(*a.v), hex(*r.value));
        }
    }
}

const Bytes kName = {'T', 'a', 'v', 'i', 'k'};

std::vector<Row> defaultRows(uint16_t lastEnd = 0xFFFF) {
    return {
        {0x0001, 0x2800, Bytes{0x00, 0x18}, 0x000B},
        {0x0002, 0x2803, Bytes{0x02, 0x03, 0x00, 0x00, 0x2A}, 0x0003},
        {0x0003, 0x2A00, kName},
        {0x0004, 0x2803, Bytes{0x02, 0x05, 0x00, 0x01, 0x2A}, 0x0005},
        {0x0005, 0x2A01, Bytes{0x00, 0x80}},
        {0x0006, 0x2803, Bytes{0x02, 0x07, 0x00, 0x02, 0x2A}, 0x0007},
        {0x0007, 0x2A02, Bytes{0x00}},
        {0x0008, 0x2803, Bytes{0x02, 0x09, 0x00, 0x03, 0x2A}, 0x0009},
        {0x0009, 0x2A03, Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0x000A, 0x2803, Bytes{0x02, 0x0B, 0x00, 0x04, 0x2A}, 0x000B},
        {0x000B, 0x2A04, Bytes{0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0xD0, 0x07}},
        {0x000C, 0x2800, Bytes{0x01, 0x18}, lastEnd},
        {0x000D, 0x2803, Bytes{0x20, 0x0E, 0x00, 0x05, 0x2A}, 0x000F},
        {0x000E, 0x2A05, std::nullopt},
        {0x000F, 0x2902, std::nullopt},
    };
}

std::shared_ptr<ble::gatt::Server> newServer() {
    auto s = ble::gatt::NewServerWithNameAndHandler("Tavik", nullptr);
    EXPECT_TRUE(s);
    return *s;
}

// One service of one characteristic that reads 2A.
std::shared_ptr<ble::Service> oneReadable(uint16_t svc, uint16_t chr) {
    auto s = ble::NewService(ble::UUID16(svc));
    s->NewCharacteristic(ble::UUID16(chr))->SetValue(Bytes{0x2A});
    return s;
}

TEST(GATTServer, ANewServerHoldsTheDefaultServices) {
    auto g = newServer();
    EXPECT_EQ(g->Name(), "Tavik");
    expectRows(*g->DB(), defaultRows());
    const auto svcs = g->Services();
    ASSERT_EQ(svcs.size(), 2u);
    EXPECT_EQ(svcs[0]->UUID, ble::GAPUUID);
    EXPECT_EQ(svcs[1]->UUID, ble::GATTUUID);
    EXPECT_EQ(svcs[0]->Characteristics.size(), 5u);
    // Generic Access reads and cannot be written; Service Changed only indicates.
    for (const auto& c : svcs[0]->Characteristics) EXPECT_EQ(c->Property, ble::kCharRead);
    EXPECT_EQ(svcs[1]->Characteristics[0]->Property, ble::kCharIndicate);
}

TEST(GATTServer, SetServicesAppendsAfterTheDefaultsAndRemoveAllGoesBack) {
    auto g = newServer();
    EXPECT_FALSE(g->SetServices({oneReadable(0xFFE0, 0xFFE1)}));
    auto rows = defaultRows(0x000F);
    rows.push_back({0x0010, 0x2800, Bytes{0xE0, 0xFF}, 0xFFFF});
    rows.push_back({0x0011, 0x2803, Bytes{0x02, 0x12, 0x00, 0xE1, 0xFF}, 0x0012});
    rows.push_back({0x0012, 0xFFE1, Bytes{0x2A}});
    expectRows(*g->DB(), rows);

    EXPECT_FALSE(g->RemoveAllServices());
    expectRows(*g->DB(), defaultRows());
    EXPECT_EQ(g->Services().size(), 2u);

    EXPECT_FALSE(g->AddService(oneReadable(0xFFE0, 0xFFE1)));
    expectRows(*g->DB(), rows);
}

TEST(GATTServer, ARebuildReusesTheConfigurationDescriptor) {
    served::Probe p;
    auto g = newServer();
    auto svc = ble::NewService(ble::UUID16(0xFFD0));
    auto c = svc->NewCharacteristic(ble::UUID16(0xFFD1));
    c->HandleNotify(served::subHandler(p.notify));
    ASSERT_FALSE(g->AddService(svc));
    auto before = g->DB();
    ASSERT_EQ(c->Descriptors.size(), 1u);
    const auto cccd = c->CCCD;
    ASSERT_TRUE(cccd);
    EXPECT_EQ(cccd->Handle, 0x0013);

    // Another service in front moves it; the record keeps its one descriptor.
    ASSERT_FALSE(g->SetServices({oneReadable(0xFFE0, 0xFFE1), svc}));
    auto after = g->DB();
    ASSERT_EQ(c->Descriptors.size(), 1u);
    EXPECT_EQ(c->CCCD, cccd);
    EXPECT_EQ(c->Handle, 0x0014);
    EXPECT_EQ(c->ValueHandle, 0x0015);
    EXPECT_EQ(cccd->Handle, 0x0016);
    ASSERT_EQ(after->attrs.size(), 22u);
    EXPECT_EQ(after->attrs.back().typ, ble::ClientCharacteristicConfigUUID);

    // Each database's descriptor notifies from the value handle it was built with.
    for (auto [db, cfg, value] : {std::tuple{before, uint16_t(0x13), uint16_t(0x12)},
                                  std::tuple{after, uint16_t(0x16), uint16_t(0x15)}}) {
        Served s(db);
        EXPECT_EQ(hex(s.ask({0x12, uint8_t(cfg), 0x00, 0x01, 0x00})), hex({0x13}));
        (void)p.notify.send.trySend(Bytes{0x07});
        auto n = s.waitPDU(0x1B);
        ASSERT_TRUE(n);
        EXPECT_EQ(hex(*n), hex({0x1B, uint8_t(value), 0x00, 0x07}));
        auto r = p.notify.results.recvUntil(base::Clock::now() + fake::kDeadline);
        ASSERT_TRUE(r && *r);
    }
}

TEST(GATTServer, ALinkKeepsTheDatabaseItStartedWith) {
    auto g = newServer();
    Served early(g->DB());
    ASSERT_FALSE(g->AddService(oneReadable(0xFFE0, 0xFFE1)));
    Served late(g->DB());
    EXPECT_EQ(hex(early.ask({0x0A, 0x12, 0x00})), hex({0x01, 0x0A, 0x12, 0x00, 0x01}));
    EXPECT_EQ(hex(late.ask({0x0A, 0x12, 0x00})), hex({0x0B, 0x2A}));
    EXPECT_EQ(hex(late.ask({0x0A, 0x03, 0x00})), hex({0x0B, 'T', 'a', 'v', 'i', 'k'}));
    EXPECT_EQ(hex(late.ask({0x0A, 0x0B, 0x00})), hex({0x0B, 0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0xD0, 0x07}));
    EXPECT_EQ(hex(late.ask({0x0A, 0x0E, 0x00})), hex({0x01, 0x0A, 0x0E, 0x00, 0x02}));
}

TEST(GATTServer, ServiceChangedWaitsUntilUnsubscribed) {
    auto g = newServer();
    Served s(g->DB());
    const auto base = testsupport::threadCount();
    testing::internal::CaptureStderr();
    EXPECT_EQ(hex(s.ask({0x12, 0x0F, 0x00, 0x02, 0x00})), hex({0x13}));
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::threadCount() == base + 1; }));
    EXPECT_EQ(hex(s.ask({0x12, 0x0F, 0x00, 0x00, 0x00})), hex({0x13}));
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::threadCount() == base; }));
    EXPECT_EQ(hex(s.ask({0x12, 0x0F, 0x00, 0x01, 0x00})), hex({0x01, 0x12, 0x0F, 0x00, 0x0E}));
    const std::string err = testing::internal::GetCapturedStderr();
    const auto todo = err.find("TODO: indicate client when the services are changed\n");
    const auto gone = err.find("count: Notification unsubscribed\n");
    EXPECT_NE(todo, std::string::npos) << err;
    EXPECT_NE(gone, std::string::npos) << err;
    EXPECT_LT(todo, gone);
}

// Toggling the Service Changed configuration over and over costs a few log
// lines, not two a toggle.
TEST(GATTServer, ConfigurationTogglesAreLoggedAFewTimes) {
    auto g = newServer();
    auto diag = std::make_shared<base::RateLimit>("anchor 7");
    Served s(g->DB(), {}, diag);
    const auto base = testsupport::threadCount();
    testing::internal::CaptureStderr();
    const auto from = base::Clock::now();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(hex(s.ask({0x12, 0x0F, 0x00, 0x02, 0x00})), hex({0x13}));
        ASSERT_EQ(hex(s.ask({0x12, 0x0F, 0x00, 0x00, 0x00})), hex({0x13}));
    }
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::threadCount() == base; }));
    const auto took = base::Clock::now() - from;
    const std::string err = testing::internal::GetCapturedStderr();
    fake::expectLimited(fake::countOf(err, "TODO: indicate client when the services are changed\n") +
                            fake::countOf(err, "count: Notification unsubscribed\n"),
                        2000, took, *diag);
}

}  // namespace
