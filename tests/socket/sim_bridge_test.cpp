// The bus and the channel socket against the simulated bridge, in-process,
// with a model plugged in the way a controller model will be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "anchor.h"
#include "ble/hci/socket/socket.h"
#include "bridge.h"
#include "loopback.h"

using namespace ble::hci::socket;
using loopback::eventually;
using namespace std::chrono_literals;

namespace {

// Answers every command packet with a Command Complete for its opcode.
class EchoController : public sim::AnchorModel {
public:
    explicit EchoController(sim::AnchorContext c) : c_(std::move(c)) {}
    void onHci(std::span<const uint8_t> p) override {
        // The shortest command is four bytes: packet type 0x01, a two-byte opcode and the
        // parameter length.
        if (p.size() < 4 || p[0] != 0x01) return;
        // The opcode is copied back in its wire order, and the anchor number sits where the status
        // would be, so a test can tell who answered. Command 01 09 10 00 at anchor 3 gives 04 0E
        // 04 01 09 10 03.
        const uint8_t ev[] = {0x04, 0x0E, 0x04, 0x01, p[1], p[2], static_cast<uint8_t>(c_.anchor)};
        c_.out->sendHci(ev);
    }

private:
    sim::AnchorContext c_;
};

sim::AnchorFactory echo() {
    return [](const sim::AnchorContext& c) { return std::make_unique<EchoController>(c); };
}

// A running simulated bridge with a bus connected to it. The bridge is declared first, so it is
// destroyed after this struct has let go of the bus.
struct SimLine {
    sim::Bridge bridge;
    std::shared_ptr<ErrChan> errs = std::make_shared<ErrChan>(100);
    std::shared_ptr<AnchorBus> bus;

    // Callers capture the output: the bridge starts talking at once.
    SimLine(bool udp, sim::Scenario sc) : bridge(withFreePorts(sc), echo()) {
        base::Error e = bridge.start();
        // The scenario asks for port 0, so the port to dial is read only after start().
        int port = udp ? bridge.udpPort() : bridge.tcpPort();
        bus = NewAnchorBus("line1", "127.0.0.1:" + std::to_string(port), sc.anchors);
        if (!e) e = bus->AnchorBusInit(udp, errs);
        // Reports whichever step failed first, since a failed start skips the bus init. ASSERT
        // macros return from the function and cannot be used in a constructor.
        EXPECT_FALSE(e) << e.text();
    }
    static sim::Scenario withFreePorts(sim::Scenario sc) {
        sc.tcpPort = 0;
        sc.udpPort = 0;
        return sc;
    }
};

}  // namespace

// The parameter is SimLine's udp flag: false runs over TCP, true over UDP.
class SimBridge : public testing::TestWithParam<bool> {};

TEST_P(SimBridge, CommandsAreAnsweredOnTheAnchorsOwnChannel) {
    sim::Scenario sc;
    sc.anchors = 3;
    sc.faults.garbage = 100;
    sc.faults.badCrc = 1;
    sc.faults.unknownChannel = true;
    testing::internal::CaptureStdout();  // the sim's "gateway connected" and the codec's diagnostics
    testing::internal::CaptureStderr();
    SimLine l(GetParam(), sc);
    auto s1 = NewSocket(1, l.bus), s3 = NewSocket(3, l.bus);
    const uint8_t reset[] = {0x01, 0x03, 0x0C, 0x00};
    const uint8_t readBdAddr[] = {0x01, 0x09, 0x10, 0x00};
    // Anchor 3 is written and read before anchor 1, so answers delivered by arrival or to the
    // wrong channel would show up in the bytes below.
    ASSERT_TRUE(s3->Write(readBdAddr));
    ASSERT_TRUE(s1->Write(reset));
    uint8_t buf[64];
    auto n3 = s3->Read(buf);
    ASSERT_TRUE(n3);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n3), (std::vector<uint8_t>{0x04, 0x0E, 0x04, 0x01, 0x09, 0x10, 3}));
    auto n1 = s1->Read(buf);
    ASSERT_TRUE(n1);
    // Byte 4 is the low opcode byte of the reset command, and byte 6 is the answering anchor.
    EXPECT_EQ(buf[4], 0x03);
    EXPECT_EQ(buf[6], 1);
    // The boot texts reach the error stream despite the faults sent before them.
    for (int a = 1; a <= 3; ++a) {
        auto line = l.errs->recvUntil(base::Clock::now() + 5s);
        ASSERT_TRUE(line);
        EXPECT_THAT(*line, testing::MatchesRegex("[0-9]+: Anchor:  " + std::to_string(a) + " says: boot\n"));
    }
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Shows that a damaged frame really reached the decoder while the answers above still came
    // through.
    EXPECT_THAT(err, testing::HasSubstr("ryx crc error"));
    // Channel 0x0B belongs to anchor 2, which was sent no command, so nothing may be queued there.
    EXPECT_EQ(l.bus->PayloadGet(0x0B)->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SimBridge, testing::Values(false, true),
                         [](const auto& i) { return i.param ? "udp" : "tcp"; });

// TCP only, as UDP has no connection whose end the bus could notice.
TEST(SimBridgeTcp, BridgeHangingUpTakesTheLineDown) {
    sim::Scenario sc;
    sc.anchors = 2;
    sc.faults.closeAfter = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SimLine l(false, sc);
    auto s = NewSocket(2, l.bus);
    ASSERT_TRUE(s->Write(std::vector<uint8_t>{0x01, 0x03, 0x0C, 0x00}));
    // The result is kept and checked after both captures end; a failure printed earlier would
    // vanish into the captured output.
    bool down = eventually([&] { return !l.bus->Connected(); });
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(down);
    EXPECT_THAT(err, testing::HasSubstr("client connection closed!"));
}
