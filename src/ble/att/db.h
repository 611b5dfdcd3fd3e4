// The attribute database a server answers from: the attributes of a list of
// services, in handle order. Built once and never changed, so servers read
// it without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ble/gatt.h"
#include "ble/handler.h"
#include "ble/uuid.h"

namespace ble::att {

// One attribute. Static when it has a value (possibly empty), dynamic
// otherwise.
struct attr {
    uint16_t h = 0;
    uint16_t endh = 0;  // service and characteristic declarations only
    UUID typ;
    std::optional<std::vector<uint8_t>> v;
    std::shared_ptr<ReadHandler> rh;
    std::shared_ptr<WriteHandler> wh;

    bool isStatic() const { return v.has_value(); }
};

struct DB {
    std::vector<attr> attrs;  // handles consecutive from base
    uint16_t base = 1;

    // Position of `h`, when the database holds it.
    std::optional<std::size_t> idx(int h) const {
        if (h < base || h >= int(base) + int(attrs.size())) return std::nullopt;
        return std::size_t(h - base);
    }
    const attr* at(int h) const {
        auto i = idx(h);
        return i ? &attrs[*i] : nullptr;
    }
    // The attributes with handles in [start, end], clipped to the database.
    std::span<const attr> subrange(uint16_t start, uint16_t end) const;
};

// Builds the database of `svcs` from handle `base` on, writes the handles
// into the records, gives each characteristic with a notify or indicate
// handler its configuration descriptor (reusing one it already has), and
// logs the table.
std::shared_ptr<const DB> NewDB(const std::vector<std::shared_ptr<Service>>& svcs, uint16_t base);

// Logs the table at debug level on the "att" logger.
void DumpAttributes(std::span<const attr> attrs);

}  // namespace ble::att
