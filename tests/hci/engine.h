// An engine wired to a scripted controller, and the bring-up script.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "ble/hci/hci.h"
#include "fake.h"
#include "support/wait.h"

namespace hcitest {

using namespace std::chrono_literals;

using testsupport::eventually;

// The engine's settings for a test: its reply time-out and diagnostics
// budget. The controller comes in as the line (fake->option()).
inline ble::hci::Settings settingsFor(base::Duration tmo, std::shared_ptr<base::RateLimit> diag = nullptr) {
    ble::hci::Settings s;
    s.replyTimeout = tmo;
    s.diag = std::move(diag);
    return s;
}

// Stays an aggregate so a test can override one reply by name, as in up({.leReadBufferSize =
// ...}), and keep the other defaults. A constructor here would break that.
struct InitReplies {
    Bytes bdaddr{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};  // controller order
    Bytes readBufferSize{0x00, 0x1B, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};
    // Status, little-endian buffer length, buffer count: 0x00FB is 251 bytes and 0x0F is 15
    // buffers.
    Bytes leReadBufferSize{0x00, 0xFB, 0x00, 0x0F};
    uint8_t txPower = 0x05;
};

// The whole bring-up, byte for byte.
inline void expectInit(FakeController& f, const InitReplies& r = {}) {
    f.expect(command(0x0C03), {cc(0x0C03)});
    // The reply leads with a zero status byte, then the six address bytes, seven in all.
    Bytes bd{0x00};
    bd.insert(bd.end(), r.bdaddr.begin(), r.bdaddr.end());
    f.expect(command(0x1009), {cc(0x1009, bd)});
    f.expect(command(0x1005), {cc(0x1005, r.readBufferSize)});
    f.expect(command(0x2002), {cc(0x2002, r.leReadBufferSize)});
    f.expect(command(0x2007), {cc(0x2007, {0x00, r.txPower})});
    f.expect(command(0x2001, {0x1F, 0, 0, 0, 0, 0, 0, 0}), {cc(0x2001)});
    f.expect(command(0x0C01, {0xFF, 0xFF, 0xFB, 0xFF, 0x07, 0xF8, 0xBF, 0x3D}), {cc(0x0C01)});
    f.expect(command(0x0C6D, {0x01, 0x00}), {cc(0x0C6D)});
    f.expect(command(0x2006, {0x40, 0x06, 0x40, 0x06, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x07, 0x00}), {cc(0x2006)});
    f.expect(command(0x200B, {0x01, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}), {cc(0x200B)});
}

struct Engine {
    explicit Engine(base::Duration tmo = 5s, int id = 3, std::shared_ptr<base::RateLimit> diag = nullptr,
                    std::vector<ble::Option> more = {})
        : fake(std::make_shared<FakeController>(id)), hci(make(id, tmo, std::move(diag), std::move(more))) {}
    ~Engine() {
        // Counters back at rest: nothing pending, credits restored. A control job
        // that a link's end started (advertising on again) may still be on its way.
        EXPECT_TRUE(eventually([&] { return hci->Pending() == 0; })) << hci->Pending() << " pending";
        fake->verify();
    }
    // Brings the engine up with the standard script.
    void up(const InitReplies& r = {}) {
        expectInit(*fake, r);
        ASSERT_FALSE(hci->Init());
        ASSERT_EQ(fake->left(), 0u);
    }

    // Must be declared before hci: members are initialised in declaration order, and make() reads
    // fake while hci is being built.
    std::shared_ptr<FakeController> fake;
    std::shared_ptr<ble::hci::HCI> hci;

private:
    std::shared_ptr<ble::hci::HCI> make(int id, base::Duration tmo, std::shared_ptr<base::RateLimit> diag,
                                        std::vector<ble::Option> more) {
        more.insert(more.begin(), {ble::OptDeviceID(id), fake->option()});
        return *ble::hci::NewHCI(std::span<const ble::Option>(more), settingsFor(tmo, std::move(diag)));
    }
};

// One LE Advertising Report event with a single report.
inline Bytes report(uint8_t type, const Bytes& addrWire, const Bytes& data, int8_t rssi = -60, uint8_t addrType = 0) {
    Bytes p{0x02, 0x01, type, addrType};
    p.insert(p.end(), addrWire.begin(), addrWire.end());
    // The length is one byte, so data must stay within 255 bytes; 256 would be announced as 0.
    p.push_back(uint8_t(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    // Signed value sent as its two's complement byte: -60 becomes 0xC4.
    p.push_back(uint8_t(rssi));
    return event(0x3E, p);
}

// A distinct controller-order address per number.
inline Bytes addrN(int n) { return {uint8_t(n), uint8_t(n >> 8), 0x00, 0xAA, 0xBB, 0xCC}; }

}  // namespace hcitest
