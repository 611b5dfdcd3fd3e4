// The anchor's packet dispatch: one engine, brought up once against a bridge
// that answers every command, is fed arbitrary packets (the input is a run of
// packets, each a length byte and that many bytes). After each input a
// command must still get its answer (it comes after every packet of the
// input, so the reader handled them and is still reading) and the engine
// must hold no error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../pipe.h"
#include "ble/hci/hci.h"

namespace hci = ble::hci;
using fuzzpipe::Bytes;
using fuzzpipe::must;

namespace {

// The command the target sends after each input.
constexpr uint16_t kCheckOp = 0x200A;  // LE Set Advertising Enable

// An input's Command Complete or Status for the check's command would
// answer it in the bridge's place: such a packet gets another opcode.
void maskCheckOp(Bytes& b) {
    const std::size_t at = b.size() >= 6 && b[0] == 0x04 && b[1] == 0x0E ? 4
                           : b.size() >= 7 && b[0] == 0x04 && b[1] == 0x0F ? 5
                                                                             : 0;
    if (at && uint16_t(b[at] | (b[at + 1] << 8)) == kCheckOp) b[at] ^= 0x80;
}

// Answers each command with a Command Complete of status 0 and return
// parameters long enough for every reply record.
class Pipe final : public fuzzpipe::Bridge {
protected:
    void onWrite(std::span<const uint8_t> p) override {
        if (p.size() >= 4 && p[0] == 0x01)
            push({0x04, 0x0E, 11, 0x01, p[1], p[2], 0x00, 0x1B, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00});
    }
};

struct Rig {
    Pipe pipe;
    std::shared_ptr<hci::HCI> engine;

    Rig() {
        engine = fuzzpipe::engineOn(pipe);
        // Reports reach a handler that reads every field, and scan responses
        // are paired through the history.
        engine->SetAdvHandler([](const std::shared_ptr<ble::Advertisement>& a, const std::shared_ptr<hci::socket::AnchorBus>&, int) {
            ble::AdvValues v;
            a->Values(v);
            (void)a->LocalName();
            (void)a->ServiceData();
        });
        must(!engine->Scan(true));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = new Rig;  // lives for the whole run: its threads do
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        Bytes pkt(data + at + 1, data + at + 1 + n);
        maskCheckOp(pkt);
        rig->pipe.push(pkt);
        at += 1 + n;
    }
    must(!rig->engine->StopAdvertising());
    must(!rig->engine->Done().isSet());
    must(!rig->engine->Error());
    return 0;
}
