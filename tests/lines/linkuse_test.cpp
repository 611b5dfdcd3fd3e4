#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/event.h"
#include "base/thread.h"
#include "ble/gatt.h"
#include "server/lines/linkuse.h"

namespace server {
namespace {

using namespace std::chrono_literals;

// A link whose close is seen at once; everything else it is asked fails.
class FakeClient final : public ble::Client {
public:
    std::atomic<int> cancels{0};
    base::Event cancelled;

    ble::AddrPtr Addr() const override { return ble::NewAddr("c1:00:00:00:00:01"); }
    base::Error CancelConnection() override {
        ++cancels;
        cancelled.set();
        ended_.set();
        return {};
    }
    base::Error ClearSubscriptions() override { return {}; }
    std::shared_ptr<ble::Conn> Conn() const override { return nullptr; }
    base::Event& Disconnected() override { return ended_; }
    base::Result<std::vector<std::shared_ptr<ble::Characteristic>>> DiscoverCharacteristics(
        const ble::UUIDFilter&, const std::shared_ptr<ble::Service>&) override {
        return no();
    }
    base::Result<std::vector<std::shared_ptr<ble::Descriptor>>> DiscoverDescriptors(
        const ble::UUIDFilter&, const std::shared_ptr<ble::Characteristic>&) override {
        return no();
    }
    base::Result<std::vector<std::shared_ptr<ble::Service>>> DiscoverIncludedServices(
        const ble::UUIDFilter&, const std::shared_ptr<ble::Service>&) override {
        return no();
    }
    base::Result<std::shared_ptr<ble::Profile>> DiscoverProfile(bool) override { return no(); }
    base::Result<std::vector<std::shared_ptr<ble::Service>>> DiscoverServices(const ble::UUIDFilter&) override {
        return no();
    }
    base::Result<int> ExchangeMTU(int) override { return no(); }
    std::string Name() const override { return "fake"; }
    std::shared_ptr<ble::Profile> Profile() const override { return nullptr; }
    base::Result<std::vector<uint8_t>> ReadCharacteristic(const std::shared_ptr<ble::Characteristic>&) override {
        return std::vector<uint8_t>{0x01};
    }
    base::Result<std::vector<uint8_t>> ReadDescriptor(const std::shared_ptr<ble::Descriptor>&) override { return no(); }
    base::Result<std::vector<uint8_t>> ReadLongCharacteristic(const std::shared_ptr<ble::Characteristic>&) override {
        return no();
    }
    int ReadRSSI() override { return 0; }
    base::Error Subscribe(const std::shared_ptr<ble::Characteristic>&, bool, ble::NotificationHandler) override {
        return {};
    }
    base::Error Unsubscribe(const std::shared_ptr<ble::Characteristic>&, bool) override { return {}; }
    base::Error WriteCharacteristic(const std::shared_ptr<ble::Characteristic>&, std::span<const uint8_t>,
                                    bool) override {
        return no();
    }
    base::Error WriteDescriptor(const std::shared_ptr<ble::Descriptor>&, std::span<const uint8_t>) override {
        return no();
    }

private:
    static base::Error no() { return base::Error("not here"); }
    base::Event ended_;
};

// The link's end task, started once the test has set the link up.
struct Watched {
    std::shared_ptr<FakeClient> fake = std::make_shared<FakeClient>();
    UsedClient link{fake, "line1-01"};
    base::Event stopping;
    base::TimedMutex cmdMu;
    std::atomic<int> result{-1};  // -1 running, 0 stopped, 1 ended
    base::Event done;
    base::Thread t;

    void start(base::Duration idle) {
        t = base::Thread("watch", [this, idle] {
            result = waitEndClosingIdle(link, stopping, idle, cmdMu) ? 1 : 0;
            done.set();
        });
    }
    ~Watched() {
        stopping.set();
        if (t.joinable()) t.join();
    }
};

std::shared_ptr<ble::Characteristic> valueAt(uint16_t h) {
    auto c = std::make_shared<ble::Characteristic>();
    c->ValueHandle = h;
    return c;
}

constexpr auto kIdle = 50ms;
// Several idle times: a link that would be closed is closed well within it.
constexpr auto kQuiet = 300ms;
constexpr auto kLong = 10s;

TEST(IdleClose, AnUnusedLinkIsClosedOnceAfterTheIdleTime) {
    const auto t0 = base::Clock::now();
    Watched w;
    w.start(kIdle);
    ASSERT_TRUE(w.done.waitFor(kLong));
    EXPECT_GE(base::Clock::now() - t0, kIdle);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(w.fake->cancels, 1);
    EXPECT_TRUE(w.link.closing());
}

TEST(IdleClose, ASubscriptionHoldsTheLinkUntilItIsGiven) {
    Watched w;
    ASSERT_FALSE(w.link.Subscribe(valueAt(3), false, nullptr));
    EXPECT_TRUE(w.link.inUse());
    w.start(kIdle);
    // Reads end, the subscription stays: still in use.
    ASSERT_TRUE(w.link.ReadCharacteristic(valueAt(3)));
    EXPECT_FALSE(w.fake->cancelled.waitFor(kQuiet));
    ASSERT_FALSE(w.link.Unsubscribe(valueAt(3), false));
    EXPECT_FALSE(w.link.inUse());
    EXPECT_TRUE(w.fake->cancelled.waitFor(kLong));
}

TEST(IdleClose, ABusyAnchorPostponesTheClose) {
    Watched w;
    w.cmdMu.lock();  // another node command of the anchor
    w.start(kIdle);
    EXPECT_FALSE(w.fake->cancelled.waitFor(kQuiet));
    w.cmdMu.unlock();
    EXPECT_TRUE(w.fake->cancelled.waitFor(kLong));
    EXPECT_EQ(w.fake->cancels, 1);
}

TEST(IdleClose, ZeroNeverClosesAndStoppingEndsTheWait) {
    Watched w;
    w.start(base::Duration::zero());
    EXPECT_FALSE(w.fake->cancelled.waitFor(kQuiet));
    w.stopping.set();
    ASSERT_TRUE(w.done.waitFor(kLong));
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.fake->cancels, 0);
}

}  // namespace
}  // namespace server
