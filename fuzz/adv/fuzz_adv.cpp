// Runs every advertising-data parser over arbitrary bytes and checks the
// invariants that hold for any input; then the scan path's: the same bytes as
// a received report (and scan response), whose record written from its raw
// data must be the one its values give.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ble/adv/packet.h"
#include "ble/hci/adv.h"
#include "ble/hci/evt/evt.h"
#include "server/scan/scanrecord.h"

#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool inside(std::span<const uint8_t> part, const uint8_t* lo, const uint8_t* hi) {
    return part.empty() || (part.data() >= lo && part.data() + part.size() <= hi);
}

// A received advertisement: one report of an LE Advertising Report event.
std::shared_ptr<ble::hci::Advertisement> received(uint8_t type, std::span<const uint8_t> data, int8_t rssi) {
    const uint8_t head[] = {0x02, 0x01, type, 0x01, 0xF7, 0x21, 0xEB, 0xDE, 0x9A, 0xD3, uint8_t(data.size())};
    auto buf = std::make_shared<std::vector<uint8_t>>(sizeof head + data.size() + 1);
    std::copy(std::begin(head), std::end(head), buf->begin());
    std::copy(data.begin(), data.end(), buf->begin() + sizeof head);
    buf->back() = uint8_t(rssi);
    const ble::hci::evt::LEAdvertisingReport e(*buf);
    return std::make_shared<ble::hci::Advertisement>(buf, e, 0);
}

void scanPath(std::span<const uint8_t> in) {
    if (in.size() < 2) return;
    const uint8_t ctl = in[0];
    in = in.subspan(1);
    auto data = in.first(std::min<std::size_t>(in.size(), 31));
    auto rest = in.subspan(data.size());
    auto a = received(ctl & 0x04 ? 0 : uint8_t(ctl % 5), data, int8_t(ctl));
    if (ctl & 0x04) a->SetScanResponse(received(4, rest.first(std::min<std::size_t>(rest.size(), 31)), -1));
    const int anchor = 1 + (ctl >> 3) % 20;
    ble::AdvValues v;
    a->Values(v);
    std::string want = "x", got = "x";
    server::RecordParts wp, gp;
    server::appendRecordTail(want, "line1", anchor, v, &wp);
    ble::RawAdv raw;
    if (!a->Raw(raw)) return;
    server::appendRecordTail(got, "line1", anchor, raw, gp);
    check(got == want);
    check(gp.addrEnd <= got.size() && gp.mfgEnd <= got.size() && gp.svcEnd <= got.size() && gp.sdEnd <= got.size());
    check(got.substr(gp.addrBegin, gp.addrEnd - gp.addrBegin) == v.Addr);
    check(std::string(gp.name.begin(), gp.name.end()) == v.LocalName);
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

    scanPath(in);
    return 0;
}
