/*
 * Each constructor captures its argument by value in a closure that calls the matching setter
 * later and passes on its error.
 */
#include "ble/option.h"

#include "ble/hci/cmd/cmd.h"

namespace ble {

Option OptDeviceID(int id) {
    return [id](DeviceOption& d) { return d.SetDeviceID(id); };
}

Option OptAnchorBus(std::shared_ptr<hci::socket::AnchorBus> bus) {
    return [bus = std::move(bus)](DeviceOption& d) { return d.SetAnchorBus(bus); };
}

Option OptConnParams(const hci::cmd::LECreateConnection& p) {
    return [p](DeviceOption& d) { return d.SetConnParams(p); };
}

}  // namespace ble
