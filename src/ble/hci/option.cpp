/*
 * Setters that store an engine's options under paramsMu_, so that a reader holding the same mutex
 * never sees one half written. They send nothing to the controller and check no values, so they
 * report success for whatever they are given; only the two role setters fail.
 */
#include "ble/hci/hci.h"

namespace ble::hci {

base::Error HCI::SetDeviceID(int id) {
    std::unique_lock lk(paramsMu_);
    id_ = id;
    return {};
}

// The bus held before is let go with paramsMu_ still locked. If that was its last reference,
// ~AnchorBus runs here and can wait up to two seconds for its tasks.
base::Error HCI::SetAnchorBus(std::shared_ptr<socket::AnchorBus> bus) {
    std::unique_lock lk(paramsMu_);
    bus_ = std::move(bus);
    return {};
}

base::Error HCI::SetDialerTimeout(base::Duration d) {
    std::unique_lock lk(paramsMu_);
    dialerTmo_ = d;
    return {};
}

base::Error HCI::SetListenerTimeout(base::Duration d) {
    std::unique_lock lk(paramsMu_);
    listenerTmo_ = d;
    return {};
}

// Replaces the whole command, not single fields: a field the caller leaves unset overwrites the
// earlier value.
base::Error HCI::SetConnParams(const cmd::LECreateConnection& p) {
    std::unique_lock lk(paramsMu_);
    params_.connParams = p;
    return {};
}

base::Error HCI::SetScanParams(const cmd::LESetScanParameters& p) {
    std::unique_lock lk(paramsMu_);
    params_.scanParams = p;
    return {};
}

base::Error HCI::SetAdvParams(const cmd::LESetAdvertisingParameters& p) {
    std::unique_lock lk(paramsMu_);
    params_.advParams = p;
    return {};
}

// Replaces the earlier handler; an empty function is stored as it is, and calling one throws
// std::bad_function_call.
base::Error HCI::SetConnectedHandler(std::function<void(const evt::LEConnectionComplete&)> f) {
    std::unique_lock lk(paramsMu_);
    connectedHandler_ = std::move(f);
    return {};
}

base::Error HCI::SetDisconnectedHandler(std::function<void(const evt::DisconnectionComplete&)> f) {
    std::unique_lock lk(paramsMu_);
    disconnectedHandler_ = std::move(f);
    return {};
}

// Fails without taking the lock or changing any state.
base::Error HCI::SetPeripheralRole() { return ErrNotSupported(); }
base::Error HCI::SetCentralRole() { return ErrNotSupported(); }

}  // namespace ble::hci
