// The process-wide default device and the operations that act on it. The
// gateway makes an anchor's device the default just before it calls one.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ble/advertisement.h"
#include "ble/client.h"
#include "ble/device.h"

namespace ble {

void SetDefaultDevice(std::shared_ptr<Device> d);
std::shared_ptr<Device> DefaultDevice();

// Each fails with ErrDefaultDevice when no default device is set. While one
// runs, an interrupt or terminate signal calls the cancel function that
// `ctx` carries under ContextKeySig, if any.
base::Error Scan(const base::Context& ctx, bool allowDup, AdvHandler h, AdvFilter f = nullptr);
base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx, const Addr& a);
base::Error AdvertiseNameAndServices(const base::Context& ctx, const std::string& name, std::span<const UUID> uuids);

}  // namespace ble
