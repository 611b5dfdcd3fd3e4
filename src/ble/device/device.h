// One anchor as a BLE device: its HCI engine and its GATT server.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ble/addr.h"
#include "ble/device.h"
#include "base/tasks.h"
#include "ble/gatt.h"
#include "ble/gatt/server.h"
#include "ble/handler.h"
#include "ble/hci/hci.h"
#include "ble/option.h"

namespace ble::device {

// The device name every anchor serves unless told otherwise.
inline constexpr std::string_view kDefaultName = "Tavik";
// The ATT receive MTU of every accepted link.
inline constexpr int kAcceptRxMTU = 515;

class Device final : public ble::Device {
public:
    // Every link a central opens to the anchor is served from the GATT
    // server's database.
    Device(std::shared_ptr<hci::HCI> h, std::shared_ptr<gatt::Server> s);
    // Stops the device when nobody did.
    ~Device() override;

    base::Error AddService(const std::shared_ptr<Service>& s) override { return Server->AddService(s); }
    base::Error RemoveAllServices() override { return Server->RemoveAllServices(); }
    base::Error SetServices(const std::vector<std::shared_ptr<Service>>& ss) override { return Server->SetServices(ss); }

    // Closes the engine (its reader stops and its socket closes), then waits
    // for the links it served to end with it.
    base::Error Stop() override;

    // Each starts advertising, waits for the context and then switches
    // advertising off; a failure to start is returned at once.
    base::Error Advertise(const base::Context& ctx, const std::shared_ptr<ble::Advertisement>& a) override;
    base::Error AdvertiseNameAndServices(const base::Context& ctx, const std::string& name,
                                         std::span<const UUID> uuids) override;
    base::Error AdvertiseMfgData(const base::Context& ctx, uint16_t id, std::span<const uint8_t> b) override;
    base::Error AdvertiseServiceData16(const base::Context& ctx, uint16_t id, std::span<const uint8_t> b) override;
    base::Error AdvertiseIBeaconData(const base::Context& ctx, std::span<const uint8_t> b) override;
    base::Error AdvertiseIBeacon(const base::Context& ctx, const UUID& u, uint16_t major, uint16_t minor,
                                 int8_t power) override;

    // Installs `h` (it stays installed), scans until the context is done,
    // then switches scanning off.
    base::Error Scan(const base::Context& ctx, bool allowDup, AdvHandler h) override;

    base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx, const ble::Addr& a) override;

    base::Error StartScanning(bool allowDup, AdvHandler h) override;
    base::Error StopScanning() override { return HCI->StopScanning(); }
    base::Error StartAdvertisingNameAndServices(const std::string& name, std::span<const UUID> uuids) override {
        return HCI->AdvertiseNameAndServices(name, uuids);
    }
    base::Error StopAdvertising() override { return HCI->StopAdvertising(); }

    HwAddr Address() const { return HwAddr(HCI->Addr()); }

    const std::shared_ptr<hci::HCI> HCI;
    const std::shared_ptr<gatt::Server> Server;

private:
    base::Error advertiseUntilDone(const base::Context& ctx, base::Error started);

    std::atomic<bool> stopped_{false};
    // One task per served link; shared with the engine's accept handler,
    // which may run once more after the device is gone (and is then refused).
    const std::shared_ptr<base::TaskGroup> tasks_ = std::make_shared<base::TaskGroup>("att server");
};

// A device with the default name and no notify handler.
base::Result<std::shared_ptr<Device>> NewDevice(std::vector<Option> opts = {}, hci::Settings s = {});
// Creates and initialises the engine, then the server. `s` changes engine
// settings (tests only).
base::Result<std::shared_ptr<Device>> NewDeviceWithNameAndHandler(const std::string& name,
                                                                  std::shared_ptr<NotifyHandler> h,
                                                                  std::vector<Option> opts, hci::Settings s = {});

}  // namespace ble::device
