#include "formats.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cmath>
#include <string_view>

#include "base/text.h"

namespace sim {
namespace {

base::Error unknown(const YAML::Node& n, std::initializer_list<std::string_view> known, const std::string& where) {
    if (!n.IsMap()) return base::Error(where + ": not a mapping");
    for (auto it = n.begin(); it != n.end(); ++it) {
        auto k = it->first.as<std::string>();
        bool ok = false;
        for (auto s : known) ok |= k == s;
        if (!ok) return base::Error(fmt::format("{}: unknown key {}", where, k));
    }
    return {};
}

base::Result<Bytes> hexOf(const YAML::Node& n, std::size_t size, const std::string& what) {
    std::string t = n ? n.as<std::string>() : "";
    Bytes b;
    for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
        int hi = base::hexDigit(t[i]), lo = base::hexDigit(t[i + 1]);
        if (hi < 0 || lo < 0) break;
        b.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    if (t.size() != 2 * size || b.size() != size)
        return base::Error(fmt::format("{}: want {} hex digits, got {}", what, 2 * size, base::debugQuote(t)));
    return b;
}

void be(Bytes& b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void le(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

int64_t scaled(const YAML::Node& n, double by) { return std::llround(n.as<double>() * by); }

base::Result<Bytes> encodeUrl(const std::string& url) {
    static constexpr std::string_view schemes[] = {"http://www.", "https://www.", "http://", "https://"};
    static constexpr std::string_view codes[] = {".com/", ".org/", ".edu/", ".net/", ".info/", ".biz/", ".gov/",
                                                 ".com",  ".org",  ".edu",  ".net",  ".info",  ".biz",  ".gov"};
    Bytes b;
    std::string_view rest(url);
    for (std::size_t i = 0; i < std::size(schemes); ++i)
        if (rest.starts_with(schemes[i])) {
            b.push_back(static_cast<uint8_t>(i));
            rest.remove_prefix(schemes[i].size());
            break;
        }
    if (b.empty()) return base::Error(fmt::format("url {} has no http:// or https:// scheme", base::debugQuote(url)));
    while (!rest.empty()) {
        bool coded = false;
        for (std::size_t i = 0; i < std::size(codes) && !coded; ++i)
            if (rest.starts_with(codes[i])) {
                b.push_back(static_cast<uint8_t>(i));
                rest.remove_prefix(codes[i].size());
                coded = true;
            }
        if (coded) continue;
        char c = rest.front();
        if (c <= 0x20 || c >= 0x7f) return base::Error(fmt::format("url {}: a byte URLs cannot carry", base::debugQuote(url)));
        b.push_back(static_cast<uint8_t>(c));
        rest.remove_prefix(1);
    }
    if (b.size() < 2 || b.size() > 18) return base::Error(fmt::format("url {} encodes to more than 17 bytes", base::debugQuote(url)));
    return b;
}

}  // namespace

base::Result<Bytes> eddystoneFrame(const YAML::Node& n, const std::string& where) {
    if (auto e = unknown(n, {"frame", "namespace", "instance", "url", "power", "voltage", "temperature", "count", "uptime"},
                         where))
        return e;
    std::string frame = n["frame"] ? n["frame"].as<std::string>() : "";
    auto power = static_cast<uint8_t>(static_cast<int8_t>(n["power"] ? n["power"].as<int>() : -20));
    Bytes b;
    if (frame == "uid") {
        auto ns = hexOf(n["namespace"], 10, where + ": namespace");
        if (!ns) return ns.error();
        auto in = hexOf(n["instance"], 6, where + ": instance");
        if (!in) return in.error();
        b = {0x00, power};
        b.insert(b.end(), ns->begin(), ns->end());
        b.insert(b.end(), in->begin(), in->end());
        b.insert(b.end(), {0x00, 0x00});
    } else if (frame == "url") {
        auto u = encodeUrl(n["url"] ? n["url"].as<std::string>() : "");
        if (!u) return base::Error::wrap(where, u.error());
        b = {0x10, power};
        b.insert(b.end(), u->begin(), u->end());
    } else if (frame == "tlm") {
        b = {0x20, 0x00};
        be(b, n["voltage"] ? static_cast<uint32_t>(scaled(n["voltage"], 1000)) : 0, 2);
        be(b, n["temperature"] ? static_cast<uint32_t>(scaled(n["temperature"], 256)) : 0x8000, 2);
        be(b, n["count"] ? n["count"].as<uint32_t>() : 0, 4);
        be(b, n["uptime"] ? static_cast<uint32_t>(scaled(n["uptime"], 10)) : 0, 4);
    } else {
        return base::Error(where + ": frame must be uid, url or tlm");
    }
    return b;
}

base::Result<Bytes> bthomeFrame(const YAML::Node& n, const std::string& where) {
    struct Obj {
        std::string_view key;
        uint8_t id;
        int size;
        double scale;
    };
    static constexpr Obj objs[] = {
        {"packet", 0x00, 1, 1},     {"battery", 0x01, 1, 1},      {"temperature", 0x02, 2, 100},
        {"humidity", 0x03, 2, 100}, {"pressure", 0x04, 3, 1},     {"illuminance", 0x05, 3, 100},
        {"count", 0x09, 1, 1},      {"voltage", 0x0C, 2, 1000},   {"co2", 0x12, 2, 1},
        {"door", 0x1A, 1, 1},       {"motion", 0x21, 1, 1},       {"window", 0x2D, 1, 1},
    };
    if (!n.IsMap() || n.size() == 0) return base::Error(where + ": a mapping of values");
    Bytes b{0x40};
    for (auto it = n.begin(); it != n.end(); ++it) {
        auto k = it->first.as<std::string>();
        const Obj* o = nullptr;
        for (const auto& x : objs)
            if (x.key == k) o = &x;
        if (!o) return base::Error(fmt::format("{}: unknown key {}", where, k));
        b.push_back(o->id);
        int64_t v = o->size == 1 && (k == "door" || k == "motion" || k == "window") ? it->second.as<bool>()
                                                                                  : scaled(it->second, o->scale);
        le(b, static_cast<uint32_t>(v), o->size);
    }
    return b;
}

base::Result<Bytes> ruuviFrame(const YAML::Node& n, const std::array<uint8_t, 6>& mac, const std::string& where) {
    if (auto e = unknown(n, {"temperature", "humidity", "pressure", "voltage", "tx_power", "movement", "sequence"},
                         where))
        return e;
    Bytes b{0x99, 0x04, 0x05};
    be(b, n["temperature"] ? static_cast<uint32_t>(scaled(n["temperature"], 200)) : 0x8000, 2);
    be(b, n["humidity"] ? static_cast<uint32_t>(scaled(n["humidity"], 400)) : 0xFFFF, 2);
    be(b, n["pressure"] ? static_cast<uint32_t>(n["pressure"].as<int64_t>() - 50000) : 0xFFFF, 2);
    for (int i = 0; i < 3; ++i) be(b, 0x8000, 2);  // acceleration not available
    uint32_t mv = n["voltage"] ? static_cast<uint32_t>(scaled(n["voltage"], 1000) - 1600) : 2047;
    uint32_t tx = n["tx_power"] ? static_cast<uint32_t>((n["tx_power"].as<int>() + 40) / 2) : 31;
    be(b, (mv & 2047) << 5 | (tx & 31), 2);
    b.push_back(n["movement"] ? static_cast<uint8_t>(n["movement"].as<int>()) : 0xFF);
    be(b, n["sequence"] ? n["sequence"].as<uint16_t>() : 0xFFFF, 2);
    b.insert(b.end(), mac.begin(), mac.end());
    return b;
}

}  // namespace sim
