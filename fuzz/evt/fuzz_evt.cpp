// Feeds arbitrary bytes to every event view. Input: one event packet without
// its indicator (code, length, parameters); the parameters are also read by
// every view regardless of the code, so each view sees every shape.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ble/hci/cmd/cmd.h"
#include "ble/hci/evt/evt.h"

namespace evt = ble::hci::evt;
namespace cmd = ble::hci::cmd;

namespace {

void must(bool ok) {
    if (!ok) __builtin_trap();
}

// A span handed out by a view lies inside the event.
void inside(evt::Bytes all, evt::Bytes part) {
    must(part.data() >= all.data() && part.data() + part.size() <= all.data() + all.size());
}

// When Check() passes every fixed accessor has a value.
template <class V, class F>
void fixed(evt::Bytes p, F&& fields) {
    V v(p);
    const bool ok = !v.Check();
    const bool all = fields(v);
    if (ok) must(all);
    if (p.size() < V::kMinLen) must(!ok);
}

void advReport(evt::Bytes p) {
    evt::LEAdvertisingReport v(p);
    const bool ok = !v.Check();
    const std::size_t n = v.NumReports().value_or(0);
    std::size_t dataSum = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        auto t = v.EventType(i);
        auto at = v.AddressType(i);
        auto a = v.Address(i);
        auto l = v.LengthData(i);
        auto d = v.Data(i);
        auto r = v.RSSI(i);
        const bool any = t || at || a || l || d || r;
        const bool all = t && at && a && l && d && r;
        if (i == n || (!ok && p.size() >= 2 && p[0] == evt::kLEAdvertisingReport)) must(!any);
        if (!any) continue;
        must(all);
        inside(p, *a);
        inside(p, *d);
        must(d->size() == *l);
        dataSum += d->size();
    }
    if (ok) must(p.size() == 2 + 10 * n + dataSum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const evt::Bytes in(data, size);
    if (auto e = evt::ParseEvent(in)) {
        must(e->Params.size() + 2 == size);
        inside(in, e->Params);
    }
    const evt::Bytes p = size ? in.subspan(1) : in;

    fixed<evt::CommandComplete>(p, [&](const evt::CommandComplete& v) {
        auto rp = v.ReturnParameters();
        if (rp) {
            inside(p, *rp);
            // Return parameters go through the reply records.
            cmd::ReadBufferSizeRP a;
            cmd::ReadBDADDRRP b;
            cmd::ReadRSSIRP c;
            cmd::LEReadBufferSizeRP d;
            cmd::LEReadAdvertisingChannelTxPowerRP e;
            must(!a.Unmarshal(*rp) == (rp->size() >= 8));
            must(!b.Unmarshal(*rp) == (rp->size() >= 7));
            must(!c.Unmarshal(*rp) == (rp->size() >= 4));
            must(!d.Unmarshal(*rp) == (rp->size() >= 4));
            must(!e.Unmarshal(*rp) == (rp->size() >= 2));
        }
        return v.NumHCICommandPackets() && v.CommandOpcode() && rp;
    });
    fixed<evt::CommandStatus>(p, [](const evt::CommandStatus& v) {
        return v.Status() && v.NumHCICommandPackets() && v.CommandOpcode();
    });
    fixed<evt::DisconnectionComplete>(p, [](const evt::DisconnectionComplete& v) {
        return v.Status() && v.ConnectionHandle() && v.Reason();
    });
    fixed<evt::NumberOfCompletedPackets>(p, [](const evt::NumberOfCompletedPackets& v) {
        bool all = bool(v.NumberOfHandles());
        const std::size_t n = v.NumberOfHandles().value_or(0);
        for (std::size_t i = 0; i <= n; ++i) {
            auto h = v.ConnectionHandle(i);
            auto c = v.HCNumOfCompletedPackets(i);
            if (i == n) must(!h && !c);
            else all = all && h && c;
        }
        return all;
    });
    fixed<evt::LEConnectionComplete>(p, [&](const evt::LEConnectionComplete& v) {
        auto a = v.PeerAddress();
        if (a) inside(p, *a);
        return v.SubeventCode() && v.Status() && v.ConnectionHandle() && v.Role() && v.PeerAddressType() && a &&
               v.ConnInterval() && v.ConnLatency() && v.SupervisionTimeout() && v.MasterClockAccuracy();
    });
    fixed<evt::LELongTermKeyRequest>(p, [](const evt::LELongTermKeyRequest& v) {
        return v.SubeventCode() && v.ConnectionHandle();
    });
    advReport(p);
    return 0;
}
