// One LE connection's input: ACL packets (fragments of L2CAP frames on the
// ATT, signaling, SMP and other channels) from a peer, read by the engine's
// reassembly and its GATT client's receive task. Each input dials a link, feeds
// it, makes one read (answered by the bridge), and ends it. After each input
// the engine must still read, its error state must be clear, the read must
// have returned, and every ACL buffer must be back in the pool.
//
// Input: a run of packets, each a control byte, a length byte and that many
// data bytes. Control bits 0-1 are the packet boundary flags; bit 2 gives
// the packet a length field that disagrees with its data (by bits 3-7).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "../pipe.h"
#include "ble/hci/conn.h"
#include "ble/hci/hci.h"

namespace hci = ble::hci;
using fuzzpipe::Bytes;
using fuzzpipe::must;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kHandle = 0x0040;

Bytes event(uint8_t code, Bytes params) {
    Bytes b{0x04, code, uint8_t(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

// Answers each command with a Command Complete of status 0 (LE Read Buffer
// Size: 27 bytes, 4 buffers), gives every ACL packet back with Number Of
// Completed Packets, and answers an ATT Read Request with a short value.
class Pipe final : public fuzzpipe::Bridge {
protected:
    void onWrite(std::span<const uint8_t> p) override {
        if (p.size() >= 4 && p[0] == 0x01 && p[1] == 0x0D && p[2] == 0x20) {
            // LE Create Connection: the node answers at once.
            push(event(0x0F, {0x00, 0x01, 0x0D, 0x20}));
            push(event(0x3E, {0x01, 0x00, uint8_t(kHandle), uint8_t(kHandle >> 8), 0x00, 0x01, 0x01, 0x02, 0x03,
                              0x04, 0x05, 0xC6, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
        } else if (p.size() >= 4 && p[0] == 0x01) {
            const bool bufferSize = p[1] == 0x02 && p[2] == 0x20;
            push(event(0x0E, {0x01, p[1], p[2], 0x00, 0x1B, 0x00, uint8_t(bufferSize ? 4 : 0), 0x08, 0x00, 0x00,
                              0x00}));
        } else if (p.size() >= 5 && p[0] == 0x02) {
            const uint16_t h = uint16_t(p[1] | (p[2] << 8)) & 0x0FFF;
            push(event(0x13, {0x01, uint8_t(h), uint8_t(h >> 8), 0x01, 0x00}));
            // A whole Read Request on the ATT channel: 4 + 3 bytes.
            if (p.size() == 12 && p[7] == 0x04 && p[8] == 0x00 && p[9] == 0x0A)
                push({0x02, uint8_t(h), uint8_t(0x20 | (h >> 8)), 0x07, 0x00, 0x03, 0x00, 0x04, 0x00, 0x0B, 'o',
                      'k'});
        }
    }
};

bool eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

struct Rig {
    Pipe pipe;
    std::shared_ptr<hci::HCI> engine;

    Rig() {
        hci::Settings s;
        s.gatt.requestTimeout = 200ms;
        engine = fuzzpipe::engineOn(pipe, std::move(s));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = new Rig;  // lives for the whole run: its threads do
    Pipe& pipe = rig->pipe;
    static const uint8_t node[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC6};
    auto dialed = rig->engine->Dial(base::Context::background(), ble::HwAddr::fromWire(std::span<const uint8_t, 6>(node)));
    must(bool(dialed));
    std::shared_ptr<ble::Client> client = *dialed;

    std::size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t ctl = data[at];
        const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
        const uint16_t field = (ctl & 0x04) ? uint16_t(n + (ctl >> 3)) : uint16_t(n);
        Bytes pkt{0x02, uint8_t(kHandle), uint8_t(((ctl & 0x03) << 4) | (kHandle >> 8)), uint8_t(field),
                  uint8_t(field >> 8)};
        pkt.insert(pkt.end(), data + at + 2, data + at + 2 + n);
        pipe.push(std::move(pkt));
        at += 2 + n;
    }
    // A request made after it all returns, with the value or an error. The
    // bridge's answer comes after the packets above; so does the end of the
    // link below, which the engine must take and report.
    auto c = std::make_shared<ble::Characteristic>();
    c->ValueHandle = 3;
    (void)client->ReadCharacteristic(c);

    pipe.push(event(0x05, {0x00, uint8_t(kHandle), uint8_t(kHandle >> 8), 0x13}));
    must(client->Disconnected().waitFor(10s));
    must(eventually([&] { return rig->engine->Links() == 0 && rig->engine->AclBuffersInUse() == 0; }));
    must(!rig->engine->Done().isSet());
    must(!rig->engine->Error());
    return 0;
}
