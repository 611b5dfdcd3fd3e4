/*
 * Looks up attributes by UUID with linear scans that skip null entries and stop at the first
 * match. The overloads taking a record pass only its UUID on, and Find picks the search by the
 * kind the variant holds.
 */
#include "ble/profile.h"

namespace ble {

std::shared_ptr<Service> Profile::FindService(const UUID& u) const {
    for (const auto& s : Services)
        if (s && s->UUID == u) return s;
    return nullptr;
}

std::shared_ptr<Characteristic> Profile::FindCharacteristic(const UUID& u) const {
    for (const auto& s : Services) {
        if (!s) continue;
        for (const auto& c : s->Characteristics)
            if (c && c->UUID == u) return c;
    }
    return nullptr;
}

// Searches depth-first across the whole profile: a descriptor UUID that repeats under several
// characteristics, such as 0x2902, gives only the one under the first characteristic that has it.
std::shared_ptr<Descriptor> Profile::FindDescriptor(const UUID& u) const {
    for (const auto& s : Services) {
        if (!s) continue;
        for (const auto& c : s->Characteristics) {
            if (!c) continue;
            for (const auto& d : c->Descriptors)
                if (d && d->UUID == u) return d;
        }
    }
    return nullptr;
}

std::shared_ptr<Service> Profile::FindService(const Service& t) const { return FindService(t.UUID); }
std::shared_ptr<Characteristic> Profile::FindCharacteristic(const Characteristic& t) const {
    return FindCharacteristic(t.UUID);
}
std::shared_ptr<Descriptor> Profile::FindDescriptor(const Descriptor& t) const { return FindDescriptor(t.UUID); }

Attr Profile::Find(const Attr& target) const {
    struct Visit {
        const Profile& p;
        Attr operator()(std::monostate) const { return {}; }
        Attr operator()(const std::shared_ptr<Service>& s) const {
            // The typed null keeps both branches one type, so a null target or a miss yields an
            // Attr holding a null Service pointer, not monostate.
            return s ? p.FindService(s->UUID) : std::shared_ptr<Service>();
        }
        Attr operator()(const std::shared_ptr<Characteristic>& c) const {
            return c ? p.FindCharacteristic(c->UUID) : std::shared_ptr<Characteristic>();
        }
        Attr operator()(const std::shared_ptr<Descriptor>& d) const {
            return d ? p.FindDescriptor(d->UUID) : std::shared_ptr<Descriptor>();
        }
    };
    return std::visit(Visit{*this}, target);
}

}  // namespace ble
