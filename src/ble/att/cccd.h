// The Client Characteristic Configuration descriptor the database gives a
// characteristic that notifies or indicates.
#pragma once

#include "ble/gatt.h"

namespace ble::att {

// Makes `c`'s configuration descriptor serve `c` as it is now (handles,
// properties, handlers): the one it has already, or a new one appended to
// its descriptors. Call once `c`'s handles are set.
void attachCCCD(Characteristic& c);

}  // namespace ble::att
