// Runs every advertising-data parser over arbitrary bytes and checks the
// invariants that hold for any input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ble/adv/packet.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(std::span<const uint8_t> part, const uint8_t* lo, const uint8_t* hi) {
    return part.empty() || (part.data() >= lo && part.data() + part.size() <= hi);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ble::adv;
    // Exact-size copy so that any read past the end is caught.
    auto buf = std::make_unique<uint8_t[]>(size);
    if (size) std::memcpy(buf.get(), data, size);
    std::span<const uint8_t> in(buf.get(), size);
    const uint8_t* lo = buf.get();
    const uint8_t* hi = buf.get() + size;

    std::size_t walked = 0;
    for (const Structure& s : Structures(in)) {
        check(inside(s.data, lo, hi));
        walked += s.data.size() + 2;
    }
    check(walked <= size);

    View v(in);
    auto name = v.LocalName();
    check(name.empty() || (reinterpret_cast<const uint8_t*>(name.data()) >= lo &&
                           reinterpret_cast<const uint8_t*>(name.data()) + name.size() <= hi));
    check(inside(v.ManufacturerData(), lo, hi));
    auto tx = v.TxPower();
    check(tx.present || tx.power == 0);
    check(tx.power >= -128 && tx.power <= 127);
    for (const auto& u : v.UUIDs()) check(u.Len() == 2 || u.Len() == 4 || u.Len() == 16);
    check(v.UUIDs().size() <= size / 2);
    for (const auto& u : v.ServiceSol()) check(u.Len() == 2 || u.Len() == 4 || u.Len() == 16);
    auto refs = v.ServiceDataViews();
    check(refs.size() <= 3);
    for (const auto& r : refs) check(inside(r.data, lo, hi));
    auto sd = v.ServiceData();
    check(sd.size() == refs.size());
    for (uint8_t t : {kFlags, kCompleteName, kManufacturerData})
        if (auto f = v.Field(t)) check(inside(*f, lo, hi));

    // Building never takes a packet past 31 bytes, whatever the payload.
    Packet p;
    (void)p.Append(ManufacturerData(0x0059, in.first(size < 40 ? size : 40)));
    (void)p.Append(ServiceData16(0x180F, in.first(size < 8 ? size : 8)));
    (void)p.append(kCompleteName, in.first(size < 20 ? size : 20));
    check(p.Len() <= kMaxEIRPacketLength);
    return 0;
}
