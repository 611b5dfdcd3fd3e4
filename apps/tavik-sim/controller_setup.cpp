#include "controller_setup.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <fmt/format.h>

#include "scenario.h"

namespace sim {

namespace {

// Integers in decimal or 0x hexadecimal.
base::Result<long> parseInt(std::string t, long lo, long hi, const std::string& what) {
    // The sign is taken off first so that it can stand before a hexadecimal prefix: -0x10 leaves
    // 0x10, then 10 in base 16, and ends as -16.
    int base = 10;
    bool neg = !t.empty() && t[0] == '-';
    std::string_view v(t);
    if (neg) v.remove_prefix(1);
    // More than two characters are required, so a bare 0x stays decimal and is refused below,
    // where parsing stops at the x.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2), base = 16;
    long x = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x, base);
    // The whole text must be used up: 12ab stops at the a and is refused, as are an empty text and
    // a number too large for long.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size())
        return base::Error(fmt::format("{}: {} is not a number", what, t));
    if (neg) x = -x;
    if (x < lo || x > hi) return base::Error(fmt::format("{}: {} is not within {} to {}", what, t, lo, hi));
    return x;
}

// Keeps empty parts, so the result has one part more than there are separators: "3:" gives "3" and
// "", and an empty string gives one empty part. Callers rely on this when they check the number of
// parts.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto i = s.find(sep, start);
        // With no separator left, i is npos and the length is huge; substr cuts it at the end of
        // the string, which yields the last part.
        out.push_back(s.substr(start, i - start));
        if (i == std::string::npos) return out;
        start = i + 1;
    }
}

// Combines the kinds into Malformed bits: length and reports give 1 | 4 = 5. A repeated kind
// changes nothing, and an empty one, as left by a trailing comma, is an error.
base::Result<unsigned> malformedKinds(const std::vector<std::string>& kinds, const std::string& where) {
    unsigned bits = 0;
    for (auto& k : kinds) {
        if (k == "length") bits |= kBadLength;
        else if (k == "short") bits |= kShortReply;
        else if (k == "reports") bits |= kBadReports;
        else if (k == "unknown") bits |= kUnknownEvent;
        else return base::Error(fmt::format("{}: malformed kind {} (length, short, reports or unknown)", where, k));
    }
    return bits;
}

base::Result<int> anchorNumber(const std::string& t, const std::string& what) {
    // Anchor numbers run from 1 to 25 in both the scenario and the options, so this is the one
    // place that keeps map keys in range.
    auto n = parseInt(t, 1, 25, what + " anchor");
    if (!n) return n.error();
    return static_cast<int>(*n);
}

// `acl` or `le_acl`: {length, count}.
base::Result<std::pair<uint16_t, uint16_t>> readBuffers(const YAML::Node& v, const std::string& key,
                                                         const std::string& where) {
    if (!v.IsMap()) return base::Error(fmt::format("{}: {}: want {{length, count}}", where, key));
    // Numbers are read as strings so that parseInt can accept hexadecimal. A missing length
    // becomes 27 and a missing count 8, whatever the controller-wide setting is.
    auto len = parseInt(v["length"] ? v["length"].as<std::string>() : "27", 1, 0xFFFF, where + ": " + key + " length");
    if (!len) return len.error();
    // The le_acl count ends up in a uint8_t, so its limit is 0xFF; the callers' narrowing cast
    // depends on that. A count of 0 is allowed, a length of 0 is not.
    auto cnt = parseInt(v["count"] ? v["count"].as<std::string>() : "8", 0, key == "acl" ? 0xFFFF : 0xFF,
                        where + ": " + key + " count");
    if (!cnt) return cnt.error();
    return std::pair{static_cast<uint16_t>(*len), static_cast<uint16_t>(*cnt)};
}

base::Error readAnchor(const YAML::Node& n, AnchorSetup& a, const std::string& where) {
    if (!n.IsMap()) return base::Error(where + ": not a mapping");
    for (auto it = n.begin(); it != n.end(); ++it) {
        auto key = it->first.as<std::string>();
        YAML::Node v = it->second;
        if (key == "address") {
            auto ad = parseAddress(v.as<std::string>());
            if (!ad) return base::Error::wrap(where, ad.error());
            a.address = *ad;
        } else if (key == "silent") {
            a.faults.silent = v.as<bool>();
        } else if (key == "status") {
            if (!v.IsMap()) return base::Error(where + ": status: want a mapping of opcode to status");
            for (auto s = v.begin(); s != v.end(); ++s) {
                auto op = parseInt(s->first.as<std::string>(), 0, 0xFFFF, where + ": status opcode");
                if (!op) return op.error();
                auto st = parseInt(s->second.as<std::string>(), 0, 0xFF, where + ": status");
                if (!st) return st.error();
                a.faults.status[static_cast<uint16_t>(*op)] = static_cast<uint8_t>(*st);
            }
        } else if (key == "malformed") {
            auto kinds = v.IsSequence() ? v.as<std::vector<std::string>>() : split(v.as<std::string>(), ',');
            auto bits = malformedKinds(kinds, where);
            if (!bits) return bits.error();
            a.faults.malformed |= *bits;
        } else if (key == "acl" || key == "le_acl") {
            auto b = readBuffers(v, key, where);
            if (!b) return b.error();
            if (key == "acl") a.aclLength = b->first, a.aclCount = b->second;
            else a.leAclLength = b->first, a.leAclCount = static_cast<uint8_t>(b->second);
        } else if (key == "drop_reply") {
            auto list = v.IsSequence() ? v.as<std::vector<int>>() : std::vector<int>{v.as<int>()};
            a.faults.dropReply.insert(a.faults.dropReply.end(), list.begin(), list.end());
        } else if (key == "max_links") {
            auto n = parseInt(v.as<std::string>(), 0, 0x0EFF, where + ": max_links");
            if (!n) return n.error();
            a.maxLinks = static_cast<int>(*n);
        } else {
            return base::Error(fmt::format("{}: unknown key {}", where, key));
        }
    }
    return {};
}

}  // namespace

// Bridges count from 1. An address given to a single anchor wins, but only on bridge 1, since
// otherwise the same address would appear once per bridge.
Address ControllerSetup::addressOf(int anchor, int bridge) const {
    if (auto it = anchors.find(anchor); bridge == 1 && it != anchors.end() && it->second.address)
        return *it->second.address;
    auto own = bridgeBases.find(bridge);
    Address a = own != bridgeBases.end() ? own->second : addressBase;
    // The offset is added to the address as one big-endian number, byte 5 being the lowest. With
    // the default base, anchor 3 of bridge 2 has offset 3 + 256 = 259: byte 5 becomes 3, the carry
    // 1 goes to byte 4, and the address ends in 01:03. A bridge with its own base adds the anchor
    // number alone. A carry out of byte 0 is dropped.
    unsigned carry = static_cast<unsigned>(anchor) + (own != bridgeBases.end() ? 0u : 256u * unsigned(bridge - 1));
    for (int i = 5; i >= 0 && carry; --i) {
        unsigned v = a[i] + carry;
        a[i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
    return a;
}

const AnchorFaults& ControllerSetup::faultsOf(int anchor) const {
    // A shared empty object lets the function return a reference without adding a map entry for an
    // anchor that has none.
    static const AnchorFaults none;
    auto it = anchors.find(anchor);
    return it == anchors.end() ? none : it->second.faults;
}

Buffers ControllerSetup::buffersOf(int anchor) const {
    Buffers b = buffers;
    auto it = anchors.find(anchor);
    if (it == anchors.end()) return b;
    const AnchorSetup& a = it->second;
    // Each field falls back by itself, so an anchor with only acl set still gets the controller's
    // LE values.
    b.aclLength = a.aclLength.value_or(b.aclLength), b.aclCount = a.aclCount.value_or(b.aclCount);
    b.leAclLength = a.leAclLength.value_or(b.leAclLength), b.leAclCount = a.leAclCount.value_or(b.leAclCount);
    return b;
}

int ControllerSetup::maxLinksOf(int anchor) const {
    auto it = anchors.find(anchor);
    return it != anchors.end() && it->second.maxLinks ? *it->second.maxLinks : maxLinks;
}

// An anchor list alone starts nothing; flood.on must be set as well.
bool ControllerSetup::floods(int anchor) const {
    return flood.on && (flood.anchors.empty() || std::find(flood.anchors.begin(), flood.anchors.end(), anchor) !=
                                                     flood.anchors.end());
}

base::Error readControllerSetup(const YAML::Node& root, ControllerSetup& s) {
    try {
        if (auto c = root["controller"]) {
            if (!c.IsMap()) return base::Error("controller: not a mapping");
            for (auto it = c.begin(); it != c.end(); ++it) {
                auto key = it->first.as<std::string>();
                YAML::Node v = it->second;
                if (key == "address") {
                    auto a = parseAddress(v.as<std::string>());
                    if (!a) return base::Error::wrap("controller", a.error());
                    s.addressBase = *a;
                } else if (key == "credits") {
                    auto n = parseInt(v.as<std::string>(), 0, 255, "controller: credits");
                    if (!n) return n.error();
                    s.credits = static_cast<int>(*n);
                } else if (key == "acl" || key == "le_acl") {
                    auto b = readBuffers(v, key, "controller");
                    if (!b) return b.error();
                    if (key == "acl") s.buffers.aclLength = b->first, s.buffers.aclCount = b->second;
                    else s.buffers.leAclLength = b->first, s.buffers.leAclCount = static_cast<uint8_t>(b->second);
                } else if (key == "tx_power") {
                    auto n = parseInt(v.as<std::string>(), -127, 127, "controller: tx_power");
                    if (!n) return n.error();
                    s.txPower = static_cast<int8_t>(*n);
                } else if (key == "connect_ms" || key == "complete_ms") {
                    auto n = parseInt(v.as<std::string>(), 0, 60000, "controller: " + key);
                    if (!n) return n.error();
                    (key == "connect_ms" ? s.connectMs : s.completeMs) = static_cast<int>(*n);
                } else if (key == "max_links") {
                    auto n = parseInt(v.as<std::string>(), 0, 0x0EFF, "controller: max_links");
                    if (!n) return n.error();
                    s.maxLinks = static_cast<int>(*n);
                } else if (key == "anchors") {
                    if (!v.IsMap()) return base::Error("controller: anchors: want a mapping by anchor number");
                    for (auto a = v.begin(); a != v.end(); ++a) {
                        auto n = anchorNumber(a->first.as<std::string>(), "controller: anchors:");
                        if (!n) return n.error();
                        if (auto e = readAnchor(a->second, s.anchors[*n], fmt::format("controller: anchor {}", *n)))
                            return e;
                    }
                } else {
                    return base::Error("controller: unknown key " + key);
                }
            }
        }
        if (auto ns = root["nodes"]) {
            if (!ns.IsSequence()) return base::Error("nodes: not a list");
            for (std::size_t i = 0; i < ns.size(); ++i) {
                auto n = readNode(ns[i], i);
                if (!n) return n.error();
                s.nodes.push_back(std::move(*n));
            }
        }
        if (auto p = root["population"]) {
            int count = p["count"] ? p["count"].as<int>() : 0;
            uint32_t seed = p["seed"] ? p["seed"].as<uint32_t>() : 1;
            if (count < 0 || count > 65535) return base::Error("population: count must be 0 to 65535");
            auto more = population(count, seed);
            s.nodes.insert(s.nodes.end(), more.begin(), more.end());
        }
        if (auto f = root["flood"]) {
            s.flood.on = f["on"] ? f["on"].as<bool>() : true;
            if (f["anchors"]) s.flood.anchors = f["anchors"].as<std::vector<int>>();
            if (f["rate"]) s.flood.rate = f["rate"].as<double>();
            if (f["per_event"]) s.flood.perEvent = f["per_event"].as<int>();
            if (f["addresses"]) s.flood.addresses = f["addresses"].as<int>();
        }
    } catch (const YAML::Exception& e) {
        return base::Error(e.what());
    }
    if (s.flood.perEvent < 1 || s.flood.perEvent > 8) return base::Error("flood: per_event must be 1 to 8");
    if (s.flood.addresses < 1 || s.flood.addresses > 255) return base::Error("flood: addresses must be 1 to 255");
    if (s.flood.rate < 0) return base::Error("flood: rate must not be negative");
    return {};
}

base::Error addSilent(ControllerSetup& s, const std::string& arg) {
    auto n = anchorNumber(arg, "--silent");
    if (!n) return n.error();
    // Creates the anchor's entry if the scenario had none; otherwise its other settings stay as
    // they are.
    s.anchors[*n].faults.silent = true;
    return {};
}

// For example 3:0x0c03:0x0c makes anchor 3's entry for opcode 0x0c03 equal to 0x0c, replacing one
// from the scenario. All three parts are parsed before s is touched, so a bad argument changes
// nothing.
base::Error addStatus(ControllerSetup& s, const std::string& arg) {
    auto p = split(arg, ':');
    if (p.size() != 3) return base::Error(fmt::format("--status {}: want ANCHOR:OPCODE:STATUS", arg));
    auto n = anchorNumber(p[0], "--status");
    if (!n) return n.error();
    auto op = parseInt(p[1], 0, 0xFFFF, "--status opcode");
    if (!op) return op.error();
    auto st = parseInt(p[2], 0, 0xFF, "--status status");
    if (!st) return st.error();
    s.anchors[*n].faults.status[static_cast<uint16_t>(*op)] = static_cast<uint8_t>(*st);
    return {};
}

base::Error addMalformed(ControllerSetup& s, const std::string& arg) {
    auto p = split(arg, ':');
    if (p.size() != 2) return base::Error(fmt::format("--malformed {}: want ANCHOR:KIND[,KIND]", arg));
    auto n = anchorNumber(p[0], "--malformed");
    if (!n) return n.error();
    auto bits = malformedKinds(split(p[1], ','), "--malformed");
    if (!bits) return bits.error();
    // Merged with the scenario's kinds: short (2) there and length,reports (5) here give 7.
    s.anchors[*n].faults.malformed |= *bits;
    return {};
}

base::Error addDropReply(ControllerSetup& s, const std::string& arg) {
    auto p = split(arg, ':');
    if (p.size() != 2) return base::Error(fmt::format("--drop-reply {}: want ANCHOR:N", arg));
    auto n = anchorNumber(p[0], "--drop-reply");
    if (!n) return n.error();
    // Commands are numbered from 1, and the upper limit of 2^30 keeps the number within int.
    auto k = parseInt(p[1], 1, 1 << 30, "--drop-reply command number");
    if (!k) return k.error();
    s.anchors[*n].faults.dropReply.push_back(static_cast<int>(*k));
    return {};
}

// Must run after readControllerSetup for the options to win, because that function overwrites the
// address base and flood values with its own.
base::Error applyControllerOptions(const ControllerOptions& o, ControllerSetup& s) {
    if (!o.addressBase.empty()) {
        auto a = parseAddress(o.addressBase);
        if (!a) return base::Error::wrap("--address-base", a.error());
        s.addressBase = *a;
    }
    for (auto& x : o.silent)
        if (auto e = addSilent(s, x)) return e;
    for (auto& x : o.status)
        if (auto e = addStatus(s, x)) return e;
    for (auto& x : o.malformed)
        if (auto e = addMalformed(s, x)) return e;
    for (auto& x : o.dropReply)
        if (auto e = addDropReply(s, x)) return e;
    // Adds to the scenario's nodes instead of replacing them; 0 and the default -1 both add none.
    if (o.population > 0) {
        auto more = population(o.population, 1);
        s.nodes.insert(s.nodes.end(), more.begin(), more.end());
    }
    // Any flood option turns the flood on, even over "on: false" in the scenario. A rate of 0
    // counts as given, as it means unlimited speed; only a negative one is taken as not set.
    if (o.flood || o.floodRate >= 0 || o.floodPerEvent > 0 || !o.floodAnchors.empty()) s.flood.on = true;
    if (o.floodRate >= 0) s.flood.rate = o.floodRate;
    if (o.floodPerEvent > 0) s.flood.perEvent = o.floodPerEvent;
    // Replaces the scenario's anchor list and doesn't extend it.
    if (!o.floodAnchors.empty()) s.flood.anchors = o.floodAnchors;
    // Checked again because the option may have just replaced a value that passed before: 9 fails
    // here.
    if (s.flood.perEvent < 1 || s.flood.perEvent > 8) return base::Error("flood: per_event must be 1 to 8");
    return {};
}

// Creates the settings on first use, so later calls return the same object. The reference holds
// only while sc.controller still owns it.
ControllerSetup& controllerSetup(Scenario& sc) {
    if (!sc.controller) sc.controller = std::make_shared<ControllerSetup>();
    return *sc.controller;
}

}  // namespace sim
