#include "att.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/bytes.h"

namespace sim {

namespace {

// 16-bit UUIDs compare with their 128-bit form on the Bluetooth base UUID.
Bytes to128(std::span<const uint8_t> u) {
    if (u.size() != 2) return Bytes(u.begin(), u.end());
    Bytes b{0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    b[12] = u[0], b[13] = u[1];
    return b;
}

bool sameUuid(std::span<const uint8_t> a, std::span<const uint8_t> b) { return to128(a) == to128(b); }

void put16(Bytes& b, uint16_t v) { base::ByteWriter(b).u16(v); }

}  // namespace

AttServer::AttServer(GattTable table, uint16_t serverMtu)
    : t_(std::move(table)), serverMtu_(std::max<uint16_t>(serverMtu, kDefaultMtu)) {}

Bytes AttServer::error(uint8_t op, uint16_t handle, uint8_t code) const {
    Bytes b{0x01, op};
    put16(b, handle);
    b.push_back(code);
    return b;
}

std::optional<Bytes> AttServer::handle(std::span<const uint8_t> pdu) {
    if (pdu.empty()) return std::nullopt;
    const uint8_t op = pdu[0];
    const std::size_t n = pdu.size();
    auto h16 = [&](std::size_t at) { return base::le16(&pdu[at]); };
    auto range = [&](uint16_t s, uint16_t e) -> std::optional<Bytes> {
        if (s == 0 || s > e) return error(op, s, kAttInvalidHandle);
        return std::nullopt;
    };
    switch (op) {
    case 0x02:  // Exchange MTU
        if (n != 3) return error(op, 0, kAttInvalidPdu);
        clientMtu_ = h16(1);
        mtu_ = std::max<uint16_t>(kDefaultMtu, std::min(clientMtu_, serverMtu_));
        return Bytes{0x03, static_cast<uint8_t>(serverMtu_), static_cast<uint8_t>(serverMtu_ >> 8)};
    case 0x04:  // Find Information
        if (n != 5) return error(op, 0, kAttInvalidPdu);
        if (auto e = range(h16(1), h16(3))) return e;
        return findInformation(h16(1), h16(3));
    case 0x06:  // Find By Type Value
        if (n < 7) return error(op, 0, kAttInvalidPdu);
        if (auto e = range(h16(1), h16(3))) return e;
        return findByTypeValue(h16(1), h16(3), pdu.subspan(5, 2), pdu.subspan(7));
    case 0x08:  // Read By Type
    case 0x10:  // Read By Group Type
        if (n != 7 && n != 21) return error(op, 0, kAttInvalidPdu);
        if (auto e = range(h16(1), h16(3))) return e;
        return readByType(op, h16(1), h16(3), pdu.subspan(5));
    case 0x0A:    // Read
    case 0x0C: {  // Read Blob
        if (n != (op == 0x0A ? 3u : 5u)) return error(op, 0, kAttInvalidPdu);
        const Attribute* a = t_.find(h16(1));
        if (!a) return error(op, h16(1), kAttInvalidHandle);
        if (!a->readable) return error(op, a->handle, kAttReadNotPermitted);
        const std::size_t off = op == 0x0C ? h16(3) : 0;
        if (off > a->value.size()) return error(op, a->handle, kAttInvalidOffset);
        Bytes b{static_cast<uint8_t>(op + 1)};
        const std::size_t len = std::min<std::size_t>(a->value.size() - off, mtu_ - 1u);
        b.insert(b.end(), a->value.begin() + static_cast<long>(off), a->value.begin() + static_cast<long>(off + len));
        return b;
    }
    case 0x12:  // Write Request
    case 0x52: {  // Write Command: no answer, not even an error
        if (n < 3) return op == 0x12 ? std::optional(error(op, 0, kAttInvalidPdu)) : std::nullopt;
        bool ok = false;
        Bytes r = write(op, h16(1), pdu.subspan(3), ok);
        if (op == 0x52) return std::nullopt;
        return ok ? Bytes{0x13} : r;
    }
    case 0x16:  // Prepare Write
        if (n < 5) return error(op, 0, kAttInvalidPdu);
        return prepare(pdu);
    case 0x18:  // Execute Write
        if (n != 2 || pdu[1] > 1) return error(op, 0, kAttInvalidPdu);
        return execute(pdu[1]);
    case 0x0E:  // Read Multiple
    case 0x20:  // Read Multiple Variable
        return error(op, 0, kAttRequestNotSupported);
    default:
        // Commands (bit 6) are dropped silently; responses, notifications and
        // confirmations are not requests. Anything else is an unknown request.
        if ((op & 0x40) || (op < 0x20 && (op & 1)) || op == 0x1E) return std::nullopt;
        return error(op, 0, kAttRequestNotSupported);
    }
}

Bytes AttServer::findInformation(uint16_t start, uint16_t end) const {
    Bytes b{0x05, 0x00};
    std::size_t width = 0;
    for (auto& a : t_.attrs) {
        if (a.handle < start || a.handle > end) continue;
        if (width == 0) width = a.type.size(), b[1] = width == 2 ? 0x01 : 0x02;
        if (a.type.size() != width || b.size() + 2 + width > mtu_) break;
        put16(b, a.handle);
        b.insert(b.end(), a.type.begin(), a.type.end());
    }
    return width ? b : error(0x04, start, kAttNotFound);
}

Bytes AttServer::findByTypeValue(uint16_t start, uint16_t end, std::span<const uint8_t> type,
                                 std::span<const uint8_t> value) const {
    Bytes b{0x07};
    for (auto& a : t_.attrs) {
        if (a.handle < start || a.handle > end) continue;
        if (!sameUuid(a.type, type) || !std::equal(a.value.begin(), a.value.end(), value.begin(), value.end()))
            continue;
        if (b.size() + 4 > mtu_) break;
        put16(b, a.handle);
        put16(b, a.groupEnd ? a.groupEnd : a.handle);
    }
    return b.size() > 1 ? b : error(0x06, start, kAttNotFound);
}

Bytes AttServer::readByType(uint8_t op, uint16_t start, uint16_t end, std::span<const uint8_t> type) const {
    const bool group = op == 0x10;
    if (group && !sameUuid(type, Bytes{0x00, 0x28}) && !sameUuid(type, Bytes{0x01, 0x28}))
        return error(op, start, kAttUnsupportedGroupType);
    const std::size_t head = group ? 4 : 2;  // handle, and the group's end handle
    const std::size_t most = std::min<std::size_t>(mtu_ - 2u - head, 255 - head);
    Bytes b{static_cast<uint8_t>(op + 1), 0x00};
    std::size_t valueLen = 0;
    bool any = false;
    for (auto& a : t_.attrs) {
        if (a.handle < start || a.handle > end || !sameUuid(a.type, type)) continue;
        if (!a.readable) {
            if (!any) return error(op, a.handle, kAttReadNotPermitted);
            break;
        }
        const std::size_t len = std::min(a.value.size(), most);
        if (!any) valueLen = len, b[1] = static_cast<uint8_t>(head + len);
        else if (len != valueLen || b.size() + head + len > mtu_) break;
        any = true;
        put16(b, a.handle);
        if (group) put16(b, a.groupEnd);
        b.insert(b.end(), a.value.begin(), a.value.begin() + static_cast<long>(len));
    }
    return any ? b : error(op, start, kAttNotFound);
}

uint8_t AttServer::refusal(uint16_t handle, std::span<const uint8_t> value) const {
    if (handle == 0 || handle > t_.attrs.size()) return kAttInvalidHandle;
    const Attribute& a = t_.attrs[handle - 1];
    if (!a.writable) return kAttWriteNotPermitted;
    if ((a.valueHandle && value.size() != 2) || value.size() > 512) return kAttInvalidValueLength;
    if (a.valueHandle) {
        // Only what the characteristic's properties offer can be switched on.
        const uint8_t props = t_.find(a.valueHandle)->props;
        const uint16_t offered = (props & kPropNotify ? 1 : 0) | (props & kPropIndicate ? 2 : 0);
        if (base::le16(value.data()) & ~offered) return kAttCccdImproperlyConfigured;
    }
    return 0;
}

Bytes AttServer::write(uint8_t op, uint16_t handle, std::span<const uint8_t> value, bool& ok) {
    ok = false;
    if (uint8_t code = refusal(handle, value)) return error(op, handle, code);
    t_.attrs[handle - 1].value.assign(value.begin(), value.end());
    ok = true;
    return {};
}

// Queued as sent; the offsets are judged when the queue is executed.
Bytes AttServer::prepare(std::span<const uint8_t> pdu) {
    constexpr std::size_t kQueueParts = 64;
    const uint16_t handle = base::le16(&pdu[1]);
    if (handle == 0 || handle > t_.attrs.size()) return error(0x16, handle, kAttInvalidHandle);
    const Attribute& a = t_.attrs[handle - 1];
    if (!a.writable || a.valueHandle) return error(0x16, handle, kAttWriteNotPermitted);
    if (queue_.size() >= kQueueParts) return error(0x16, handle, kAttPrepareQueueFull);
    queue_.push_back({handle, base::le16(&pdu[3]), Bytes(pdu.begin() + 5, pdu.end())});
    Bytes echo(pdu.begin(), pdu.end());
    echo[0] = 0x17;
    return echo;
}

// All or nothing: every value is assembled and checked before any is stored.
Bytes AttServer::execute(uint8_t flags) {
    std::vector<Prepared> q = std::move(queue_);
    queue_.clear();
    if (flags == 0) return Bytes{0x19};
    std::map<uint16_t, Bytes> values;
    for (auto& p : q) {
        auto [it, fresh] = values.try_emplace(p.handle, t_.attrs[p.handle - 1].value);
        Bytes& v = it->second;
        if (p.offset > v.size()) return error(0x18, p.handle, kAttInvalidOffset);
        v.resize(p.offset);
        v.insert(v.end(), p.part.begin(), p.part.end());
    }
    for (auto& [h, v] : values)
        if (uint8_t code = refusal(h, v)) return error(0x18, h, code);
    for (auto& [h, v] : values) t_.attrs[h - 1].value = std::move(v);
    return Bytes{0x19};
}

std::vector<AttServer::Subscription> AttServer::subscriptions() const {
    std::vector<Subscription> out;
    for (auto& a : t_.attrs) {
        if (!a.valueHandle || a.value.size() != 2) continue;
        const uint16_t bits = base::le16(a.value.data());
        const Attribute* v = t_.find(a.valueHandle);
        if (bits & 3) out.push_back({a.valueHandle, (bits & 1) == 0, v->notifyMs, v->notifyBurst});
    }
    return out;
}

void AttServer::count(uint16_t valueHandle) {
    if (valueHandle == 0 || valueHandle > t_.attrs.size()) return;
    Attribute& a = t_.attrs[valueHandle - 1];
    if (!a.counter || a.value.size() < 4) return;
    const uint32_t n = base::le32(a.value.data()) + 1;
    for (int i = 0; i < 4; ++i) a.value[static_cast<std::size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    if (!a.stamp || a.value.size() < 12) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    for (int i = 0; i < 8; ++i) a.value[static_cast<std::size_t>(4 + i)] = static_cast<uint8_t>(uint64_t(us) >> (8 * i));
}

Bytes AttServer::valuePdu(uint16_t valueHandle, bool indicate) const {
    Bytes b{static_cast<uint8_t>(indicate ? 0x1D : 0x1B)};
    put16(b, valueHandle);
    if (const Attribute* a = t_.find(valueHandle)) {
        const std::size_t len = std::min<std::size_t>(a->value.size(), mtu_ - 3u);
        b.insert(b.end(), a->value.begin(), a->value.begin() + static_cast<long>(len));
    }
    return b;
}


}  // namespace sim
