#include "nodes.h"

#include "base/text.h"
#include "formats.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <span>
#include <cstring>
#include <fmt/format.h>
#include <set>

namespace sim {

namespace {

void put(Bytes& b, uint8_t type, std::span<const uint8_t> data) {
    b.push_back(static_cast<uint8_t>(data.size() + 1));
    b.push_back(type);
    b.insert(b.end(), data.begin(), data.end());
}

void putList(Bytes& b, uint8_t type, const std::vector<Bytes>& uuids) {
    if (uuids.empty()) return;
    Bytes all;
    for (auto& u : uuids) all.insert(all.end(), u.begin(), u.end());
    put(b, type, all);
}

using base::hexDigit;

// Keys of a mapping that are not in `known`, as an error.
base::Error unknownKeys(const YAML::Node& n, std::initializer_list<const char*> known, const std::string& where) {
    if (!n.IsMap()) return base::Error(where + ": not a mapping");
    for (auto it = n.begin(); it != n.end(); ++it) {
        auto k = it->first.as<std::string>();
        if (std::none_of(known.begin(), known.end(), [&](const char* s) { return k == s; }))
            return base::Error(fmt::format("{}: unknown key {}", where, k));
    }
    return {};
}

base::Result<std::vector<Bytes>> uuidList(const YAML::Node& n, std::size_t width, const std::string& where) {
    std::vector<Bytes> out;
    if (!n.IsSequence()) return base::Error(where + ": not a list");
    for (auto e : n) {
        auto u = parseUuid(e.as<std::string>(), width);
        if (!u) return base::Error::wrap(where, u.error());
        out.push_back(*u);
    }
    return out;
}

base::Result<AdFields> readAd(const YAML::Node& n, const std::string& where, const Address& addr) {
    if (auto e = unknownKeys(n, {"flags", "name", "short_name", "manufacturer", "beacon", "sensor", "services16",
                                 "services32", "services128", "service_data", "tx_power", "raw", "eddystone",
                                 "bthome", "ruuvi"},
                             where))
        return e;
    AdFields f;
    if (n["flags"]) f.flags = n["flags"].as<bool>();
    if (n["name"]) f.name = n["name"].as<std::string>();
    if (n["short_name"]) f.shortName = n["short_name"].as<bool>();
    if (n["manufacturer"]) {
        auto b = parseHex(n["manufacturer"].as<std::string>());
        if (!b) return base::Error::wrap(where + ": manufacturer", b.error());
        if (b->size() < 2) return base::Error(where + ": manufacturer data needs a company identifier");
        f.manufacturer = *b;
    }
    if (auto b = n["beacon"]) {
        if (auto e = unknownKeys(b, {"uuid", "major", "minor", "power"}, where + ": beacon")) return e;
        Beacon bc;
        auto u = parseUuid(b["uuid"] ? b["uuid"].as<std::string>() : "", 16);
        if (!u) return base::Error::wrap(where + ": beacon uuid", u.error());
        std::reverse(u->begin(), u->end());  // beacons carry it most significant first
        bc.uuid = *u;
        if (b["major"]) bc.major = b["major"].as<uint16_t>();
        if (b["minor"]) bc.minor = b["minor"].as<uint16_t>();
        if (b["power"]) bc.power = static_cast<int8_t>(b["power"].as<int>());
        f.beacon = bc;
    }
    if (auto s = n["sensor"]) {
        if (auto e = unknownKeys(s, {"handle", "unit", "name", "value", "step"}, where + ": sensor")) return e;
        Sensor sn;
        if (s["handle"]) sn.handle = static_cast<uint8_t>(s["handle"].as<int>() & 0x0F);
        if (s["unit"]) {
            auto u = s["unit"].as<std::string>();
            if (u == "V" || u == "H") sn.unit = 'H';
            else if (u == "CEL" || u == "U") sn.unit = 'U';
            else if (u.size() == 2 && hexDigit(u[0]) >= 0 && hexDigit(u[1]) >= 0)
                sn.unit = static_cast<uint8_t>(hexDigit(u[0]) * 16 + hexDigit(u[1]));
            else return base::Error(fmt::format("{}: sensor unit {} (V, CEL or two hex digits)", where, u));
        }
        if (s["name"]) sn.name = s["name"].as<std::string>();
        if (sn.name.size() > 10) return base::Error(where + ": sensor name longer than 10 bytes");
        if (s["value"]) sn.value = s["value"].as<float>();
        if (s["step"]) sn.step = s["step"].as<float>();
        f.sensor = sn;
    }
    static const std::pair<const char*, std::size_t> lists[] = {{"services16", 2}, {"services32", 4}, {"services128", 16}};
    for (auto [key, width] : lists) {
        if (!n[key]) continue;
        auto l = uuidList(n[key], width, where + ": " + key);
        if (!l) return l.error();
        (width == 2 ? f.services16 : width == 4 ? f.services32 : f.services128) = *l;
    }
    if (auto sd = n["service_data"]) {
        if (!sd.IsSequence()) return base::Error(where + ": service_data: not a list");
        for (auto e : sd) {
            if (auto err = unknownKeys(e, {"uuid", "data"}, where + ": service_data")) return err;
            auto text = e["uuid"] ? e["uuid"].as<std::string>() : "";
            std::size_t hexLen = std::count_if(text.begin(), text.end(), [](char c) { return hexDigit(c) >= 0; });
            auto u = parseUuid(text, hexLen == 4 ? 2 : hexLen == 8 ? 4 : 16);
            if (!u) return base::Error::wrap(where + ": service_data uuid", u.error());
            auto d = parseHex(e["data"] ? e["data"].as<std::string>() : "");
            if (!d) return base::Error::wrap(where + ": service_data data", d.error());
            f.serviceData.push_back({*u, *d});
        }
    }
    if (n["eddystone"]) {
        auto d = eddystoneFrame(n["eddystone"], where + ": eddystone");
        if (!d) return d.error();
        f.serviceData.push_back({Bytes{0xaa, 0xfe}, *d});
    }
    if (n["bthome"]) {
        auto d = bthomeFrame(n["bthome"], where + ": bthome");
        if (!d) return d.error();
        f.serviceData.push_back({Bytes{0xd2, 0xfc}, *d});
    }
    if (n["ruuvi"]) {
        if (!f.manufacturer.empty()) return base::Error(where + ": ruuvi and manufacturer both give the manufacturer data");
        auto d = ruuviFrame(n["ruuvi"], addr, where + ": ruuvi");
        if (!d) return d.error();
        f.manufacturer = *d;
    }
    if (n["tx_power"]) f.txPower = static_cast<int8_t>(n["tx_power"].as<int>());
    if (n["raw"]) {
        auto b = parseHex(n["raw"].as<std::string>());
        if (!b) return base::Error::wrap(where + ": raw", b.error());
        f.raw = *b;
    }
    return f;
}

}  // namespace

bool AdFields::empty() const {
    return !flags && name.empty() && manufacturer.empty() && !beacon && !sensor && services16.empty() &&
           services32.empty() && services128.empty() && serviceData.empty() && !txPower && raw.empty();
}

Bytes sensorFrame(const Sensor& s, float value) {
    Bytes m{0x7b, 0x01, s.handle, s.unit};
    m.resize(12, 0x00);  // reserved
    Bytes name(10, 0x00);
    std::copy_n(s.name.begin(), std::min<std::size_t>(s.name.size(), 10), name.begin());
    m.insert(m.end(), name.begin(), name.end());
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return m;
}

base::Result<Bytes> buildAd(const AdFields& f, float sensorValue) {
    Bytes b;
    if (f.flags) put(b, 0x01, Bytes{0x06});
    putList(b, 0x03, f.services16);
    putList(b, 0x05, f.services32);
    putList(b, 0x07, f.services128);
    if (f.txPower) put(b, 0x0A, Bytes{static_cast<uint8_t>(*f.txPower)});
    for (auto& sd : f.serviceData) {
        Bytes d = sd.uuid;
        d.insert(d.end(), sd.data.begin(), sd.data.end());
        put(b, sd.uuid.size() == 2 ? 0x16 : sd.uuid.size() == 4 ? 0x20 : 0x21, d);
    }
    if (f.beacon) {
        Bytes m{0x4c, 0x00, 0x02, 0x15};
        m.insert(m.end(), f.beacon->uuid.begin(), f.beacon->uuid.end());
        m.push_back(static_cast<uint8_t>(f.beacon->major >> 8));
        m.push_back(static_cast<uint8_t>(f.beacon->major));
        m.push_back(static_cast<uint8_t>(f.beacon->minor >> 8));
        m.push_back(static_cast<uint8_t>(f.beacon->minor));
        m.push_back(static_cast<uint8_t>(f.beacon->power));
        put(b, 0xFF, m);
    }
    if (f.sensor) put(b, 0xFF, sensorFrame(*f.sensor, sensorValue));
    if (!f.manufacturer.empty()) put(b, 0xFF, f.manufacturer);
    if (!f.name.empty()) put(b, f.shortName ? 0x08 : 0x09, base::bytesOf(f.name));
    b.insert(b.end(), f.raw.begin(), f.raw.end());
    if (b.size() > 31) return base::Error(fmt::format("advertising data of {} bytes, more than 31", b.size()));
    return b;
}

base::Result<Bytes> buildAd(const AdFields& f) { return buildAd(f, f.sensor ? f.sensor->value : 0.0f); }

std::string NodeSpec::deviceName() const {
    if (!adv.name.empty()) return adv.name;
    if (!scanResponse.name.empty()) return scanResponse.name;
    return label;
}

int NodeSpec::rssiAt(int anchor, int offset) const {
    auto it = rssiByAnchor.find(anchor);
    return it != rssiByAnchor.end() ? it->second : rssi + offset;
}

uint8_t eventType(const NodeSpec& n) {
    if (n.connectable) return 0;
    return n.scanResponse.empty() ? 3 : 2;
}

base::Result<Address> parseAddress(const std::string& text) {
    Address a{};
    auto bad = [&] { return base::Error(fmt::format("bad address {}", base::debugQuote(text))); };
    if (text.size() != 17) return bad();
    for (int i = 0; i < 6; ++i) {
        int hi = hexDigit(text[3 * i]), lo = hexDigit(text[3 * i + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':')) return bad();
        a[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return a;
}

std::string addressText(const Address& a) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

base::Result<Bytes> parseHex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') continue;
        if (hexDigit(c) < 0) return base::Error(fmt::format("bad hex {}", base::debugQuote(text)));
        digits += c;
    }
    if (digits.size() % 2)
        return base::Error(fmt::format("odd number of hex digits in {}", base::debugQuote(text)));
    Bytes b;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        b.push_back(static_cast<uint8_t>(hexDigit(digits[i]) * 16 + hexDigit(digits[i + 1])));
    return b;
}

base::Result<Bytes> parseUuid(const std::string& text, std::size_t width) {
    auto b = parseHex(text);
    if (!b || b->size() != width)
        return base::Error(fmt::format("bad uuid {}, want {} hex digits", base::debugQuote(text), 2 * width));
    std::reverse(b->begin(), b->end());
    return *b;
}

base::Result<NodeSpec> readNode(const YAML::Node& n, std::size_t index) {
    NodeSpec s;
    s.label = fmt::format("node {}", index + 1);
    try {
        if (auto e = unknownKeys(n, {"address", "random", "connectable", "interval_ms", "rssi", "rssi_spread",
                                     "rssi_at", "anchors", "flags", "name", "short_name", "manufacturer", "beacon", "sensor",
                                     "services16", "services32", "services128", "service_data", "tx_power", "raw",
                                     "eddystone", "bthome", "ruuvi", "scan_response", "gatt", "mtu", "faults", "central"},
                                 s.label))
            return e;
        auto a = parseAddress(n["address"] ? n["address"].as<std::string>() : "");
        if (!a) return base::Error::wrap(s.label, a.error());
        s.addr = *a;
        s.label += " " + addressText(s.addr);
        if (n["random"]) s.random = n["random"].as<bool>();
        if (n["connectable"]) s.connectable = n["connectable"].as<bool>();
        if (n["interval_ms"]) s.intervalMs = n["interval_ms"].as<double>();
        if (s.intervalMs < 1) return base::Error(s.label + ": interval_ms must be at least 1");
        if (n["rssi"]) s.rssi = n["rssi"].as<int>();
        if (n["rssi_spread"]) s.spread = std::abs(n["rssi_spread"].as<int>());
        if (n["anchors"]) s.anchors = n["anchors"].as<std::vector<int>>();
        if (auto r = n["rssi_at"]) {
            if (!r.IsMap()) return base::Error(s.label + ": rssi_at: want a mapping of anchor number to RSSI");
            for (auto it = r.begin(); it != r.end(); ++it) {
                const int a = it->first.as<int>(), v = it->second.as<int>();
                if (a < 1 || a > 25 || v < -127 || v > 20)
                    return base::Error(fmt::format("{}: rssi_at: anchor {} RSSI {}: want anchors 1 to 25, RSSI -127 to 20",
                                                   s.label, a, v));
                s.rssiByAnchor[a] = v;
            }
        }
        // The node's own keys minus the node-only ones are its advertising data.
        YAML::Node ad(YAML::NodeType::Map);
        for (auto it = n.begin(); it != n.end(); ++it) {
            static const std::set<std::string> nodeOnly{"address", "random",      "connectable", "interval_ms",
                                                        "rssi",    "rssi_spread", "anchors",     "scan_response", "rssi_at",
                                                        "gatt",    "mtu",         "faults",      "central"};
            if (!nodeOnly.contains(it->first.as<std::string>())) ad[it->first] = it->second;
        }
        auto adv = readAd(ad, s.label, s.addr);
        if (!adv) return adv.error();
        s.adv = *adv;
        if (n["scan_response"]) {
            auto sr = readAd(n["scan_response"], s.label + ": scan_response", s.addr);
            if (!sr) return sr.error();
            s.scanResponse = *sr;
        }
        if (n["gatt"]) {
            auto g = readGatt(n["gatt"], s.label);
            if (!g) return g.error();
            s.gatt = std::move(*g);
        }
        if (n["mtu"]) {
            int mtu = n["mtu"].as<int>();
            if (mtu < 23 || mtu > 517) return base::Error(s.label + ": mtu must be 23 to 517");
            s.mtu = static_cast<uint16_t>(mtu);
        }
        if (auto f = n["faults"]) {
            if (auto e = unknownKeys(f, {"att_silent", "malformed", "oversize", "disconnect_on_read",
                                         "signal_on_connect", "silent_on_write", "disconnect_on_write"},
                                     s.label + ": faults"))
                return e;
            if (f["att_silent"]) s.faults.attSilent = f["att_silent"].as<bool>();
            if (f["malformed"]) s.faults.malformed = f["malformed"].as<bool>();
            if (f["oversize"]) s.faults.oversize = f["oversize"].as<bool>();
            if (f["disconnect_on_read"]) s.faults.disconnectOnRead = f["disconnect_on_read"].as<int>();
            if (s.faults.disconnectOnRead < 0) return base::Error(s.label + ": faults: disconnect_on_read must not be negative");
            if (f["signal_on_connect"]) s.faults.signalOnConnect = f["signal_on_connect"].as<bool>();
            if (f["silent_on_write"]) s.faults.silentOnWrite = f["silent_on_write"].as<bool>();
            if (f["disconnect_on_write"]) s.faults.disconnectOnWrite = f["disconnect_on_write"].as<int>();
            if (s.faults.disconnectOnWrite < 0)
                return base::Error(s.label + ": faults: disconnect_on_write must not be negative");
        }
        if (n["central"]) {
            auto c = readCentral(n["central"], s.label + ": central");
            if (!c) return c.error();
            s.central = std::move(*c);
        }
        if (auto b = buildAd(s.adv); !b) return base::Error::wrap(s.label, b.error());
        if (auto b = buildAd(s.scanResponse); !b) return base::Error::wrap(s.label + ": scan_response", b.error());
    } catch (const YAML::Exception& e) {
        return base::Error(fmt::format("{}: {}", s.label, e.what()));
    }
    return s;
}

std::vector<NodeSpec> population(int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<NodeSpec> out;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < count; ++i) {
        NodeSpec n;
        n.addr = {0xd0, static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8), 0x00,
                  static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        n.intervalMs = pick(100, 2000);
        n.rssi = pick(-95, -45);
        n.spread = pick(2, 10);
        switch (i % 6) {
        case 0:  // beacon, not connectable
            n.connectable = false;
            n.adv.beacon = Beacon{Bytes{0xe2, 0xc5, 0x6d, 0xb5, 0xdf, 0xfb, 0x48, 0xd2, 0xb0, 0x60, 0xd0, 0xf5, 0xa7,
                                        0x10, 0x96, 0xe0},
                                  static_cast<uint16_t>(pick(1, 100)), static_cast<uint16_t>(i), -59};
            break;
        case 1:  // sensor frame, random address
            n.random = true;
            n.addr[0] = 0xc0 | static_cast<uint8_t>(i & 0x3f);
            n.adv.flags = true;
            n.adv.sensor = Sensor{static_cast<uint8_t>(i % 10), static_cast<uint8_t>(i % 12 == 1 ? 'U' : 'H'),
                                  fmt::format("q{}", i), i % 12 == 1 ? 21.5f : 3.3f, i % 12 == 1 ? 0.2f : 0.01f};
            break;
        case 2:  // named, battery and device information services, name in the scan response
            n.adv.flags = true;
            n.adv.services16 = {Bytes{0x0f, 0x18}, Bytes{0x0a, 0x18}};
            n.adv.txPower = static_cast<int8_t>(pick(-20, 4));
            n.scanResponse.name = fmt::format("Node-{}", i);
            break;
        case 3:  // 128-bit service with service data
            n.adv.flags = true;
            n.adv.services128 = {Bytes{0x9e, 0xca, 0xdc, 0x24, 0x0e, 0xe5, 0xa9, 0xe0, 0x93, 0xf3, 0xa3, 0xb5, 0x01,
                                       0x00, 0x40, 0x6e}};
            n.adv.serviceData = {{Bytes{0x1a, 0x18}, Bytes{static_cast<uint8_t>(i), 0x09}}};
            break;
        case 4:  // non-connectable manufacturer data from a random address
            n.connectable = false;
            n.random = true;
            n.addr[0] = 0xc0 | static_cast<uint8_t>(i & 0x3f);
            n.adv.manufacturer = {0x59, 0x00, static_cast<uint8_t>(i), 0xaa, 0xbb};
            break;
        default:  // named with a 32-bit service list
            n.adv.flags = true;
            n.adv.name = fmt::format("Tag{}", i);
            n.adv.services32 = {Bytes{0x78, 0x56, 0x34, 0x12}};
            break;
        }
        n.label = fmt::format("node {}", addressText(n.addr));
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace sim
