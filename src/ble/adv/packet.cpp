/*
 * Reads and builds Bluetooth advertising data. The readers walk the structures afresh on each call
 * and keep no parsed state; results that are spans or string views point into the bytes being
 * read, while ServiceData copies its data out. Building goes through closures: a builder captures
 * its values, and NewPacket runs the closures in order on an empty packet, where append checks the
 * 31-byte limit. Packets made from received bytes bypass that check.
 */
#include "ble/adv/packet.h"

#include "base/bytes.h"

namespace ble::adv {

const base::Error& ErrNotFit() {
    static const base::Error& e = base::Error::sentinel("data not fit");
    return e;
}

const base::Error& ErrInvalid() {
    static const base::Error& e = base::Error::sentinel("invalid argument");
    return e;
}

namespace {

// Cuts `d` into UUIDs of `width` bytes; a short tail is ignored.
void splitUUIDs(std::span<const uint8_t> d, std::size_t width, std::vector<UUID>& out) {
    // The loop bound gives fromBytesUnchecked exactly `width` bytes: 5 bytes at width 2 yield
    // UUIDs at offsets 0 and 2, and the fifth byte is left.
    for (std::size_t i = 0; i + width <= d.size(); i += width) out.push_back(UUID::fromBytesUnchecked(d.subspan(i, width)));
}

std::size_t uuidWidth(uint8_t type) {
    switch (type) {
        case kSomeUUID16:
        case kAllUUID16:
            return 2;
        case kSomeUUID32:
        case kAllUUID32:
            return 4;
        case kSomeUUID128:
        case kAllUUID128:
            return 16;
        default:
            return 0;
    }
}

}  // namespace

std::optional<std::span<const uint8_t>> View::Field(uint8_t t) const {
    for (const Structure& s : Structures(b_))
        if (s.type == t) return s.data;
    return std::nullopt;
}

std::string_view View::LocalName() const {
    std::optional<std::span<const uint8_t>> complete;
    for (const Structure& s : Structures(b_)) {
        if (s.type == kShortName)
            return {reinterpret_cast<const char*>(s.data.data()), s.data.size()};
        // A complete name is only remembered, because a shortened one further on still wins. The
        // span is copied, as `s` refers to storage that the iterator overwrites at its next step.
        if (s.type == kCompleteName && !complete) complete = s.data;
    }
    if (!complete) return {};
    return {reinterpret_cast<const char*>(complete->data()), complete->size()};
}

std::span<const uint8_t> View::ManufacturerData() const {
    if (auto d = Field(kManufacturerData)) return *d;
    return {};
}

TxPowerLevel View::TxPower() const {
    // The byte is signed: 0xF4 reads as -12. An empty structure is passed over, so a later one can
    // still supply the level.
    for (const Structure& s : Structures(b_))
        if (s.type == kTxPower && !s.data.empty()) return {int(int8_t(s.data[0])), true};
    return {};
}

void View::AppendUUIDs(std::vector<UUID>& out) const {
    // One walk takes the 16-bit lists and notes whether wider ones exist;
    // the rare wider lists cost one more walk each.
    bool has32 = false, has128 = false;
    for (const Structure& s : Structures(b_)) {
        std::size_t w = uuidWidth(s.type);
        if (w == 2)
            splitUUIDs(s.data, 2, out);
        else if (w == 4)
            has32 = true;
        else if (w == 16)
            has128 = true;
    }
    for (std::size_t width : {std::size_t(4), std::size_t(16)}) {
        if ((width == 4 && !has32) || (width == 16 && !has128)) continue;
        for (const Structure& s : Structures(b_))
            if (uuidWidth(s.type) == width) splitUUIDs(s.data, width, out);
    }
}

std::vector<UUID> View::UUIDs() const {
    std::vector<UUID> out;
    AppendUUIDs(out);
    return out;
}

void View::AppendServiceSol(std::vector<UUID>& out) const {
    std::optional<std::span<const uint8_t>> s16, s32, s128;
    for (const Structure& s : Structures(b_)) {
        if (s.type == kServiceSol16 && !s16) s16 = s.data;
        if (s.type == kServiceSol32 && !s32) s32 = s.data;
        if (s.type == kServiceSol128 && !s128) s128 = s.data;
    }
    if (s16) splitUUIDs(*s16, 2, out);
    if (s32) splitUUIDs(*s32, 4, out);
    if (s128) splitUUIDs(*s128, 16, out);
}

std::vector<UUID> View::ServiceSol() const {
    std::vector<UUID> out;
    AppendServiceSol(out);
    return out;
}

ServiceDataRefs View::ServiceDataViews() const {
    std::optional<std::span<const uint8_t>> d[3];
    for (const Structure& s : Structures(b_)) {
        int k = s.type == kServiceData16 ? 0 : s.type == kServiceData32 ? 1 : s.type == kServiceData128 ? 2 : -1;
        // The first structure of each type counts even when it is too short to use below; later
        // ones do not replace it.
        if (k >= 0 && !d[k]) d[k] = s.data;
    }
    static constexpr std::size_t kWidth[3] = {2, 4, 16};
    ServiceDataRefs r;
    for (int k = 0; k < 3; ++k) {
        // Data shorter than its UUID makes no entry.
        if (!d[k] || d[k]->size() < kWidth[k]) continue;
        // `count` moves only on a stored entry, so the items stay packed. Five bytes of 16-bit
        // service data split into a 2-byte UUID and 3 bytes of data.
        r.items[r.count++] = {UUID::fromBytesUnchecked(d[k]->first(kWidth[k])), d[k]->subspan(kWidth[k])};
    }
    return r;
}

std::vector<ble::ServiceData> View::ServiceData() const {
    std::vector<ble::ServiceData> out;
    ServiceDataRefs refs = ServiceDataViews();
    out.reserve(refs.size());
    for (const ServiceDataRef& r : refs) out.push_back({r.uuid, {r.data.begin(), r.data.end()}});
    return out;
}

base::Error Packet::append(uint8_t type, std::span<const uint8_t> data) {
    // Checked before any write, so a refusal changes nothing. An empty packet takes at most 29
    // data bytes (2 + 29 = 31), which also keeps the length byte within 8 bits.
    if (2 + data.size() + b_.size() > kMaxEIRPacketLength) return ErrNotFit();
    b_.push_back(uint8_t(1 + data.size()));
    b_.push_back(type);
    b_.insert(b_.end(), data.begin(), data.end());
    return {};
}

base::Result<Packet> NewPacket(std::span<const Field> fields) {
    Packet p;
    for (const Field& f : fields)
        if (base::Error err = p.Append(f)) return err;
    return p;
}

// Both parts are later walked as one run, so a zero length byte inside `a` ends the walk before
// `b` is reached.
Packet NewRawPacket(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    Packet p;
    p.b_.reserve(a.size() + b.size());
    p.b_.assign(a.begin(), a.end());
    p.b_.insert(p.b_.end(), b.begin(), b.end());
    return p;
}

namespace {

Field uuidList(const UUID& u, uint8_t t16, uint8_t t32, uint8_t t128) {
    return [u, t16, t32, t128](Packet& p) {
        uint8_t t = u.Len() == 2 ? t16 : u.Len() == 4 ? t32 : t128;
        return p.append(t, u.Bytes());
    };
}

}  // namespace

Field AllUUID(const UUID& u) { return uuidList(u, kAllUUID16, kAllUUID32, kAllUUID128); }
Field SomeUUID(const UUID& u) { return uuidList(u, kSomeUUID16, kSomeUUID32, kSomeUUID128); }

Field ManufacturerData(uint16_t id, std::span<const uint8_t> payload) {
    std::vector<uint8_t> d;
    d.reserve(2 + payload.size());
    base::ByteWriter(d).u16(id).bytes(payload);
    // `payload` was copied into `d`, which the closure owns, because the field may be applied
    // after the caller's buffer is gone.
    return [d = std::move(d)](Packet& p) { return p.append(kManufacturerData, d); };
}

Field ServiceData16(uint16_t id, std::span<const uint8_t> payload) {
    std::vector<uint8_t> d;
    d.reserve(2 + payload.size());
    base::ByteWriter(d).u16(id).bytes(payload);
    return [d = std::move(d)](Packet& p) {
        if (base::Error err = p.append(kAllUUID16, std::span(d).first(2))) return err;
        return p.append(kServiceData16, d);
    };
}

Field IBeaconData(std::span<const uint8_t> md) { return ManufacturerData(0x004C, md); }

Field IBeacon(const UUID& u, uint16_t major, uint16_t minor, int8_t power) {
    return [u, major, minor, power](Packet& p) -> base::Error {
        // The length is checked when the field is applied, so a UUID of the wrong size surfaces as
        // an error from NewPacket or Append.
        if (u.Len() != 16) return ErrInvalid();
        std::array<uint8_t, 23> b{};
        b[0] = 0x02;
        b[1] = 0x15;
        auto ub = u.Bytes();
        // The UUID goes in reversed from its Bytes() order, while major and minor go high byte
        // first: major 0x0102 gives 0x01, 0x02.
        for (std::size_t i = 0; i < 16; ++i) b[2 + i] = ub[15 - i];
        b[18] = uint8_t(major >> 8);
        b[19] = uint8_t(major);
        b[20] = uint8_t(minor >> 8);
        b[21] = uint8_t(minor);
        b[22] = uint8_t(power);
        return ManufacturerData(0x004C, b)(p);
    };
}

}  // namespace ble::adv
