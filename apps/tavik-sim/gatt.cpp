#include "gatt.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/text.h"
#include "nodes.h"

namespace sim {

// defaultGatt parses these and uses the results unchecked, so each must remain a well-formed
// 128-bit UUID.
const char* const kSimServiceUuid = "7a0c0001-5b1d-4e6a-9c3e-1f2d3c4b5a69";
const char* const kSimValueUuid = "7a0c0002-5b1d-4e6a-9c3e-1f2d3c4b5a69";
const char* const kSimLongUuid = "7a0c0003-5b1d-4e6a-9c3e-1f2d3c4b5a69";

namespace {

Bytes textBytes(const std::string& t) { return Bytes(t.begin(), t.end()); }

// Low byte first: 0x2803 becomes 03 28.
Bytes u16le(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// 4 hex digits: a 16-bit UUID; 32 (dashes allowed): a 128-bit one. ATT
// carries no 32-bit UUIDs.
base::Result<Bytes> attUuid(const std::string& text, const std::string& where) {
    // Only hex digits are counted, so dashes don't matter. Any count other than 4 is requested as
    // 16 bytes, which leaves the verdict on it to parseUuid.
    auto digits = std::count_if(text.begin(), text.end(), [](char c) { return base::hexDigit(c) >= 0; });
    auto u = parseUuid(text, digits == 4 ? 2 : 16);
    if (!u) return base::Error::wrap(where, u.error());
    return *u;
}

// The list replaces the default of read only: read and notify give 0x02 | 0x10 = 0x12, and an
// empty list gives a characteristic that can be neither read nor written.
base::Result<uint8_t> readProps(const YAML::Node& n, const std::string& where) {
    if (!n.IsSequence()) return base::Error(where + ": properties: not a list");
    uint8_t p = 0;
    for (auto e : n) {
        auto s = e.as<std::string>();
        if (s == "read") p |= kPropRead;
        else if (s == "write") p |= kPropWrite;
        else if (s == "write_without_response") p |= kPropWriteNoRsp;
        else if (s == "notify") p |= kPropNotify;
        else if (s == "indicate") p |= kPropIndicate;
        else
            return base::Error(fmt::format(
                "{}: property {} (read, write, write_without_response, notify or indicate)", where, s));
    }
    return p;
}

base::Result<CharSpec> readChar(const YAML::Node& n, const std::string& where) {
    if (!n.IsMap()) return base::Error(where + ": not a mapping");
    for (auto it = n.begin(); it != n.end(); ++it) {
        static const char* known[] = {"uuid", "value", "hex", "size", "properties", "notify_ms", "notify_burst",
                                      "counter", "stamp"};
        auto k = it->first.as<std::string>();
        if (std::none_of(std::begin(known), std::end(known), [&](const char* s) { return k == s; }))
            return base::Error(fmt::format("{}: unknown key {}", where, k));
    }
    CharSpec c;
    if (!n["uuid"]) return base::Error(where + ": uuid missing");
    auto u = attUuid(n["uuid"].as<std::string>(), where);
    if (!u) return u.error();
    c.uuid = *u;
    if (n["value"]) c.value = textBytes(n["value"].as<std::string>());
    if (n["hex"]) {
        auto b = parseHex(n["hex"].as<std::string>());
        if (!b) return base::Error::wrap(where + ": hex", b.error());
        c.value = *b;
    }
    if (n["size"]) {
        // A value of this many bytes: the given one repeated, or 0, 1, 2, ...
        int size = n["size"].as<int>();
        if (size < 0 || size > 512) return base::Error(where + ": size must be 0 to 512");
        Bytes v(static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = c.value.empty() ? static_cast<uint8_t>(i) : c.value[i % c.value.size()];
        c.value = std::move(v);
    }
    if (c.value.size() > 512) return base::Error(where + ": value longer than 512 bytes");
    if (n["properties"]) {
        auto p = readProps(n["properties"], where);
        if (!p) return p.error();
        c.props = *p;
    }
    if (n["notify_ms"]) c.notifyMs = n["notify_ms"].as<int>();
    if (c.notifyMs < 1) return base::Error(where + ": notify_ms must be at least 1");
    if (n["notify_burst"]) c.notifyBurst = n["notify_burst"].as<int>();
    if (c.notifyBurst < 1 || c.notifyBurst > 1000) return base::Error(where + ": notify_burst must be 1 to 1000");
    if (n["counter"]) c.counter = n["counter"].as<bool>();
    if (n["stamp"]) c.stamp = c.counter = n["stamp"].as<bool>();
    if (c.counter && c.value.size() < (c.stamp ? 12u : 4u)) c.value.resize(c.stamp ? 12 : 4);
    return c;
}

}  // namespace

const Attribute* GattTable::find(uint16_t handle) const {
    // Handles start at 1 and have no gaps, so handle h sits at index h - 1. Handle 0 is reserved
    // in ATT and yields null, as does one past the end. The pointer lasts only until attrs
    // changes.
    if (handle == 0 || handle > attrs.size()) return nullptr;
    return &attrs[handle - 1];
}

GattTable buildTable(const std::vector<ServiceSpec>& services) {
    GattTable t;
    auto add = [&](Bytes type, Bytes value) -> Attribute& {
        Attribute a;
        a.handle = static_cast<uint16_t>(t.attrs.size() + 1);
        a.type = std::move(type);
        a.value = std::move(value);
        t.attrs.push_back(std::move(a));
        return t.attrs.back();
    };
    for (auto& s : services) {
        const std::size_t decl = t.attrs.size();
        add(u16le(kPrimaryService), s.uuid);
        for (auto& c : s.chars) {
            const uint16_t valueHandle = static_cast<uint16_t>(t.attrs.size() + 2);
            Bytes d{c.props};
            auto h = u16le(valueHandle);
            d.insert(d.end(), h.begin(), h.end());
            d.insert(d.end(), c.uuid.begin(), c.uuid.end());
            add(u16le(kCharacteristic), d);
            Attribute& v = add(c.uuid, c.value);
            v.props = c.props;
            v.readable = c.props & kPropRead;
            v.writable = c.props & (kPropWrite | kPropWriteNoRsp);
            if (c.props & (kPropNotify | kPropIndicate)) {
                v.notifyMs = c.notifyMs;
                v.notifyBurst = c.notifyBurst;
                v.counter = c.counter;
                v.stamp = c.stamp;
                Attribute& cccd = add(u16le(kCccd), Bytes{0x00, 0x00});
                cccd.writable = true;
                cccd.valueHandle = valueHandle;
            }
        }
        t.attrs[decl].groupEnd = static_cast<uint16_t>(t.attrs.size());
    }
    return t;
}

// Conversion errors from yaml-cpp are not caught here or in the helpers, so the caller has to
// handle YAML::Exception.
base::Result<std::vector<ServiceSpec>> readGatt(const YAML::Node& n, const std::string& where) {
    if (!n.IsSequence()) return base::Error(where + ": gatt: not a list of services");
    std::vector<ServiceSpec> out;
    std::size_t attrs = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
        const std::string w = fmt::format("{}: gatt service {}", where, i + 1);
        const YAML::Node s = n[i];
        if (!s.IsMap()) return base::Error(w + ": not a mapping");
        for (auto it = s.begin(); it != s.end(); ++it) {
            auto k = it->first.as<std::string>();
            if (k != "uuid" && k != "characteristics") return base::Error(fmt::format("{}: unknown key {}", w, k));
        }
        if (!s["uuid"]) return base::Error(w + ": uuid missing");
        ServiceSpec sv;
        auto u = attUuid(s["uuid"].as<std::string>(), w);
        if (!u) return u.error();
        sv.uuid = *u;
        ++attrs;
        if (auto cs = s["characteristics"]) {
            if (!cs.IsSequence()) return base::Error(w + ": characteristics: not a list");
            for (std::size_t j = 0; j < cs.size(); ++j) {
                auto c = readChar(cs[j], fmt::format("{} characteristic {}", w, j + 1));
                if (!c) return c.error();
                // Must match what buildTable adds per characteristic: declaration and value, plus
                // a CCCD for notify or indicate.
                attrs += c->props & (kPropNotify | kPropIndicate) ? 3 : 2;
                sv.chars.push_back(std::move(*c));
            }
        }
        out.push_back(std::move(sv));
    }
    // Keeps handles within 16 bits; beyond that the casts in buildTable would wrap and repeat
    // handles.
    if (attrs > 0xFFFE) return base::Error(where + ": gatt: more attributes than handles");
    return out;
}

std::vector<ServiceSpec> defaultGatt(const std::string& deviceName) {
    auto uuid16 = [](uint16_t v) { return u16le(v); };
    auto uuid128 = [](const char* t) { return *parseUuid(t, 16); };
    Bytes name = textBytes(deviceName);
    const uint8_t rn = kPropRead | kPropNotify, rw = kPropRead | kPropWrite | kPropWriteNoRsp;
    Bytes longValue(120);
    // Byte i holds i, so a piece read from a wrong offset shows. At the default ATT MTU of 23 a
    // response carries 22 bytes, so 120 bytes take six requests, the last bringing 10.
    for (std::size_t i = 0; i < longValue.size(); ++i) longValue[i] = static_cast<uint8_t>(i);
    return {
        {uuid16(0x1800),
         {{uuid16(0x2A00), name, kPropRead, 1000}, {uuid16(0x2A01), Bytes{0x00, 0x00}, kPropRead, 1000}}},
        {uuid16(0x180F), {{uuid16(0x2A19), Bytes{0x64}, rn, 1000}}},
        {uuid128(kSimServiceUuid),
         {{uuid128(kSimValueUuid), textBytes("hello"), rw, 1000},
          {uuid128(kSimLongUuid), longValue, kPropRead, 1000}}},
    };
}

}  // namespace sim
