#include "ble/device/device.h"

#include "base/log.h"
#include "ble/att/server.h"
#include "ble/const.h"

namespace ble::device {

base::Result<std::shared_ptr<Device>> NewDevice(std::vector<Option> opts, hci::Settings s) {
    return NewDeviceWithNameAndHandler(std::string(kDefaultName), nullptr, std::move(opts), std::move(s));
}

base::Result<std::shared_ptr<Device>> NewDeviceWithNameAndHandler(const std::string& name,
                                                                  std::shared_ptr<NotifyHandler> h,
                                                                  std::vector<Option> opts, hci::Settings s) {
    auto engine = hci::NewHCI(opts, std::move(s));
    if (!engine) return base::Error::wrap("can't create hci", engine.error());
    std::shared_ptr<hci::HCI> e = *engine;
    if (base::Error err = e->Init()) {
        (void)e->Close();
        return base::Error::wrap("can't init hci", err);
    }
    auto server = gatt::NewServerWithNameAndHandler(name, std::move(h));
    if (!server) {
        (void)e->Close();
        return base::Error::wrap("can't create server", server.error());
    }
    return std::make_shared<Device>(std::move(e), std::move(*server));
}

namespace {

// Serves one link a central opened to the anchor: on the engine's worker, so
// no thread per anchor waits for links that mostly never come.
void serve(const std::shared_ptr<ble::Conn>& c, const std::shared_ptr<gatt::Server>& s, int mtu,
           base::TaskGroup& tasks) {
    c->SetContext(base::withValue(c->Context(), std::string(ContextKeyCCC), std::make_shared<CCCTable>()));
    c->SetRxMTU(mtu);
    s->Lock();
    auto srv = att::NewServer(s->DB(), c);
    s->Unlock();
    if (!srv) {
        base::plogf("can't create ATT server: {}", srv.error().text());
        (void)c->Close();
        return;
    }
    // Refused only while the device stops; the link then goes too.
    if (!tasks.spawn([srv = *srv] { srv->Loop(); })) (void)c->Close();
}

}  // namespace

Device::Device(std::shared_ptr<hci::HCI> h, std::shared_ptr<gatt::Server> s) : HCI(std::move(h)), Server(std::move(s)) {
    HCI->OnAccept([s = Server, tasks = tasks_](std::shared_ptr<ble::Conn> c) { serve(c, s, kAcceptRxMTU, *tasks); });
}

Device::~Device() {
    if (!stopped_.load()) (void)Stop();
}

base::Error Device::Stop() {
    stopped_.store(true);
    HCI->OnAccept(nullptr);
    base::Error err = HCI->Close();
    tasks_->stop();
    return err;
}

base::Error Device::advertiseUntilDone(const base::Context& ctx, base::Error started) {
    if (started) return started;
    ctx.done().wait();
    (void)HCI->StopAdvertising();
    return ctx.err();
}

base::Error Device::Advertise(const base::Context& ctx, const std::shared_ptr<ble::Advertisement>& a) {
    if (!a) return base::Error("no advertisement");
    return advertiseUntilDone(ctx, HCI->AdvertiseAdv(*a));
}

base::Error Device::AdvertiseNameAndServices(const base::Context& ctx, const std::string& name,
                                             std::span<const UUID> uuids) {
    return advertiseUntilDone(ctx, HCI->AdvertiseNameAndServices(name, uuids));
}

base::Error Device::AdvertiseMfgData(const base::Context& ctx, uint16_t id, std::span<const uint8_t> b) {
    return advertiseUntilDone(ctx, HCI->AdvertiseMfgData(id, b));
}

base::Error Device::AdvertiseServiceData16(const base::Context& ctx, uint16_t id, std::span<const uint8_t> b) {
    return advertiseUntilDone(ctx, HCI->AdvertiseServiceData16(id, b));
}

base::Error Device::AdvertiseIBeaconData(const base::Context& ctx, std::span<const uint8_t> b) {
    return advertiseUntilDone(ctx, HCI->AdvertiseIBeaconData(b));
}

base::Error Device::AdvertiseIBeacon(const base::Context& ctx, const UUID& u, uint16_t major, uint16_t minor,
                                     int8_t power) {
    return advertiseUntilDone(ctx, HCI->AdvertiseIBeacon(u, major, minor, power));
}

base::Error Device::StartScanning(bool allowDup, AdvHandler h) {
    HCI->SetAdvHandler(std::move(h));
    return HCI->Scan(allowDup);
}

base::Error Device::Scan(const base::Context& ctx, bool allowDup, AdvHandler h) {
    if (base::Error err = StartScanning(allowDup, std::move(h))) return err;
    ctx.done().wait();
    (void)StopScanning();
    return ctx.err();
}

base::Result<std::shared_ptr<Client>> Device::Dial(const base::Context& ctx, const ble::Addr& a) {
    auto c = HCI->Dial(ctx, a);
    if (!c) return base::Error::wrap("can't dial", c.error());
    return c;
}

}  // namespace ble::device
