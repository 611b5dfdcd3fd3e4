// The anchor's packet dispatch: one engine, brought up once against a pipe
// that answers every command, is fed arbitrary packets (the input is a run of
// packets, each a length byte and that many bytes). After each input the
// reader must have handled every packet and still be reading, and a command
// must still get its answer when the engine holds no error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../pipe.h"
#include "ble/hci/hci.h"

namespace hci = ble::hci;
using fuzzpipe::Bytes;

namespace {

void must(bool ok) {
    if (!ok) __builtin_trap();
}

// Answers each command with a Command Complete of status 0 and return
// parameters long enough for every reply record.
class Pipe final : public fuzzpipe::QueuePipe {
public:
    base::Result<std::size_t> Write(std::span<const uint8_t> p) override {
        if (p.size() >= 4 && p[0] == 0x01)
            push({0x04, 0x0E, 11, 0x01, p[1], p[2], 0x00, 0x1B, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00});
        return p.size();
    }
};

struct Rig {
    std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
    std::shared_ptr<hci::HCI> engine;

    Rig() {
        hci::Settings s = fuzzpipe::settingsFor(pipe);
        engine = *hci::NewHCI({ble::OptDeviceID(1)}, std::move(s));
        must(!engine->Init());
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
        rig->pipe->push(Bytes(data + at + 1, data + at + 1 + n));
        at += 1 + n;
    }
    rig->pipe->drained();
    must(!rig->engine->Done().isSet());
    // A well-formed event clears what a handler left in the error state; the
    // command path then answers again.
    rig->pipe->push({0x04, 0x3E, 0x0A, 0x03, 0x00, 0x40, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01});
    rig->pipe->drained();
    must(!rig->engine->Error());
    must(!rig->engine->StopAdvertising());
    return 0;
}
