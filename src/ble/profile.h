// A peer's or our own attribute layout, and look-ups in it by UUID.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "ble/gatt.h"

namespace ble {

// Any one of the three record kinds, or nothing.
using Attr = std::variant<std::monostate, std::shared_ptr<Service>, std::shared_ptr<Characteristic>,
                          std::shared_ptr<Descriptor>>;

struct Profile {
    std::vector<std::shared_ptr<Service>> Services;

    // The first record of the kind whose UUID equals the target's, searching
    // services in order, then their characteristics, then their descriptors;
    // null when none matches.
    std::shared_ptr<Service> FindService(const Service& target) const;
    std::shared_ptr<Characteristic> FindCharacteristic(const Characteristic& target) const;
    std::shared_ptr<Descriptor> FindDescriptor(const Descriptor& target) const;
    std::shared_ptr<Service> FindService(const UUID& u) const;
    std::shared_ptr<Characteristic> FindCharacteristic(const UUID& u) const;
    std::shared_ptr<Descriptor> FindDescriptor(const UUID& u) const;

    // The same for a target of any kind; the result is of the target's kind
    // (null when nothing matches); an empty target gives nothing.
    Attr Find(const Attr& target) const;
};

}  // namespace ble
