// The attribute table a virtual node serves once an anchor connects to it:
// services, characteristics and descriptors laid out with handles from 1, as
// a peripheral's GATT server would expose them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace YAML {
class Node;
}

namespace sim {

using Bytes = std::vector<uint8_t>;

// Characteristic properties, as in the declaration's first byte.
enum CharProps : uint8_t {
    kPropRead = 0x02,
    kPropWriteNoRsp = 0x04,
    kPropWrite = 0x08,
    kPropNotify = 0x10,
    kPropIndicate = 0x20,
};

// Attribute types the table uses (16-bit UUIDs).
constexpr uint16_t kPrimaryService = 0x2800;
constexpr uint16_t kSecondaryService = 0x2801;
constexpr uint16_t kCharacteristic = 0x2803;
constexpr uint16_t kCccd = 0x2902;

struct Attribute {
    uint16_t handle = 0;
    Bytes type;   // 2 or 16 bytes, least significant first
    Bytes value;
    bool readable = true, writable = false;
    uint16_t groupEnd = 0;     // service declarations: the last handle of the service
    uint16_t valueHandle = 0;  // CCCDs: the value they switch
    int notifyMs = 0;          // characteristic values that notify: the interval
    int notifyBurst = 1;       // and how many go out each time
    bool counter = false;      // each one carries the next count in its first 4 bytes
    bool stamp = false;        // and its send time in the next 8
    uint8_t props = 0;         // characteristic values: their properties
};

struct GattTable {
    std::vector<Attribute> attrs;  // ascending handles, no gaps
    const Attribute* find(uint16_t handle) const;
};

// One characteristic as the scenario states it.
struct CharSpec {
    Bytes uuid;  // 2 or 16 bytes, least significant first
    Bytes value;
    uint8_t props = kPropRead;
    int notifyMs = 1000;
    // Notifications sent each interval (a flooding node sends many).
    int notifyBurst = 1;
    // The value's first 4 bytes count the notifications and indications sent, least significant first.
    bool counter = false;
    // Bytes 4 to 11 hold the time it was sent, in microseconds since the epoch.
    bool stamp = false;
};

struct ServiceSpec {
    Bytes uuid;
    std::vector<CharSpec> chars;
};

// Lays the services out: declaration, then per characteristic its
// declaration, value and, when it notifies or indicates, a CCCD.
GattTable buildTable(const std::vector<ServiceSpec>& services);

// A node's `gatt:` list.
base::Result<std::vector<ServiceSpec>> readGatt(const YAML::Node& n, const std::string& where);

// What a connectable node without `gatt:` serves: Generic Access with the
// device name, Battery with a notifying level, and a service with a
// readable-writable value and a 120-byte one that takes Read Blob to read.
std::vector<ServiceSpec> defaultGatt(const std::string& deviceName);

// The 128-bit UUIDs of the default table's own service (printed order).
extern const char* const kSimServiceUuid;
extern const char* const kSimValueUuid;
extern const char* const kSimLongUuid;

}  // namespace sim
