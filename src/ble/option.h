// Device options: setters that the HCI engine implements, and the option
// constructors the gateway uses when it creates a device.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/waiter.h"

namespace ble::hci::cmd {
struct LESetAdvertisingParameters;
struct LECreateConnection;
struct LESetScanParameters;
}  // namespace ble::hci::cmd
namespace ble::hci::evt {
class LEConnectionComplete;
class DisconnectionComplete;
}  // namespace ble::hci::evt
namespace ble::hci::socket {
class AnchorBus;
}

namespace ble {

class DeviceOption {
public:
    virtual ~DeviceOption() = default;
    virtual base::Error SetAdvParams(const hci::cmd::LESetAdvertisingParameters& p) = 0;
    virtual base::Error SetAnchorBus(std::shared_ptr<hci::socket::AnchorBus> bus) = 0;
    virtual base::Error SetCentralRole() = 0;
    virtual base::Error SetConnParams(const hci::cmd::LECreateConnection& p) = 0;
    virtual base::Error SetConnectedHandler(std::function<void(const hci::evt::LEConnectionComplete&)> f) = 0;
    virtual base::Error SetDeviceID(int id) = 0;
    virtual base::Error SetDialerTimeout(base::Duration d) = 0;
    virtual base::Error SetDisconnectedHandler(std::function<void(const hci::evt::DisconnectionComplete&)> f) = 0;
    virtual base::Error SetListenerTimeout(base::Duration d) = 0;
    virtual base::Error SetPeripheralRole() = 0;
    virtual base::Error SetScanParams(const hci::cmd::LESetScanParameters& p) = 0;
};

// Applied in order at device creation.
using Option = std::function<base::Error(DeviceOption&)>;

Option OptDeviceID(int id);
Option OptAnchorBus(std::shared_ptr<hci::socket::AnchorBus> bus);
Option OptConnParams(const hci::cmd::LECreateConnection& p);

}  // namespace ble
