#include "central_script.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/text.h"
#include "nodes.h"

namespace sim {

namespace {

constexpr std::size_t kMaxPdu = 4096;

base::Error onlyKeys(const YAML::Node& n, std::initializer_list<const char*> known, const std::string& where) {
    if (!n.IsMap()) return base::Error(where + ": not a mapping");
    for (auto it = n.begin(); it != n.end(); ++it) {
        auto k = it->first.as<std::string>();
        if (std::none_of(known.begin(), known.end(), [&](const char* s) { return k == s; }))
            return base::Error(fmt::format("{}: unknown key {}", where, k));
    }
    return {};
}

base::Result<int> bounded(const YAML::Node& v, int lo, int hi, const std::string& what) {
    const int x = v.as<int>();
    if (x < lo || x > hi) return base::Error(fmt::format("{} must be {} to {}, not {}", what, lo, hi, x));
    return x;
}

base::Result<CentralStep> readStep(const YAML::Node& n, const std::string& where) {
    if (auto e = onlyKeys(n, {"send", "channel", "times", "expect", "timeout_ms", "disconnect"}, where)) return e;
    CentralStep s;
    if (n["send"]) {
        auto b = parseHex(n["send"].as<std::string>());
        if (!b) return base::Error::wrap(where + ": send", b.error());
        if (b->empty() || b->size() > kMaxPdu)
            return base::Error(fmt::format("{}: send: want 1 to {} bytes, not {}", where, kMaxPdu, b->size()));
        s.send = std::move(*b);
    }
    if (n["channel"]) {
        auto c = bounded(n["channel"], 4, 6, where + ": channel");
        if (!c) return c.error();
        s.channel = uint16_t(*c);
    }
    if (n["times"]) {
        auto t = bounded(n["times"], 1, 100000, where + ": times");
        if (!t) return t.error();
        s.times = *t;
    }
    if ((n["channel"] || n["times"]) && !s.send) return base::Error(where + ": channel and times go with send");
    if (n["expect"]) {
        auto p = parsePattern(n["expect"].as<std::string>());
        if (!p) return base::Error::wrap(where + ": expect", p.error());
        if (p->empty()) return base::Error(where + ": expect: no bytes");
        s.expect = std::move(*p);
    }
    if (n["timeout_ms"]) {
        auto t = bounded(n["timeout_ms"], 1, 600000, where + ": timeout_ms");
        if (!t) return t.error();
        s.timeoutMs = *t;
    }
    if (n["disconnect"]) s.disconnect = n["disconnect"].as<bool>();
    if (!s.send && !s.expect && !s.disconnect) return base::Error(where + ": want send, expect or disconnect");
    return s;
}

}  // namespace

base::Result<Pattern> parsePattern(const std::string& text) {
    std::string t;
    for (char c : text)
        if (c != ' ' && c != ':' && c != '-') t += c;
    if (t.size() % 2) return base::Error(fmt::format("odd number of digits in {}", base::debugQuote(text)));
    Pattern p;
    for (std::size_t i = 0; i < t.size(); i += 2) {
        if (t[i] == '.' && t[i + 1] == '.') {
            p.push_back(-1);
            continue;
        }
        const int hi = base::hexDigit(t[i]), lo = base::hexDigit(t[i + 1]);
        if (hi < 0 || lo < 0)
            return base::Error(
                fmt::format("bad byte {} in {}", base::debugQuote(t.substr(i, 2)), base::debugQuote(text)));
        p.push_back(hi * 16 + lo);
    }
    return p;
}

bool matches(const Pattern& p, std::span<const uint8_t> pdu) {
    if (p.size() != pdu.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] >= 0 && p[i] != pdu[i]) return false;
    return true;
}

std::string patternText(const Pattern& p) {
    std::string s;
    for (int b : p) {
        if (!s.empty()) s += ' ';
        s += b < 0 ? std::string("..") : fmt::format("{:02x}", b);
    }
    return s;
}

base::Result<CentralSpec> readCentral(const YAML::Node& n, const std::string& where) {
    if (auto e = onlyKeys(n, {"anchor", "bridge", "after_ms", "repeat", "disconnect", "steps"}, where)) return e;
    CentralSpec c;
    if (!n["anchor"]) return base::Error(where + ": anchor: want a number or an address");
    const auto target = n["anchor"].as<std::string>();
    if (target.find(':') != std::string::npos) {
        auto a = parseAddress(target);
        if (!a) return base::Error::wrap(where + ": anchor", a.error());
        c.address = *a;
    } else {
        auto a = bounded(n["anchor"], 1, 25, where + ": anchor");
        if (!a) return a.error();
        c.anchor = *a;
    }
    if (n["bridge"]) {
        if (c.address) return base::Error(where + ": bridge goes with an anchor number, not an address");
        auto b = bounded(n["bridge"], 1, 64, where + ": bridge");
        if (!b) return b.error();
        c.bridge = *b;
    }
    if (n["after_ms"]) {
        auto t = bounded(n["after_ms"], 0, 3600000, where + ": after_ms");
        if (!t) return t.error();
        c.afterMs = *t;
    }
    if (n["repeat"]) {
        auto r = bounded(n["repeat"], 0, 1000000, where + ": repeat");
        if (!r) return r.error();
        c.repeat = *r;
    }
    if (n["disconnect"]) c.hangUp = n["disconnect"].as<bool>();
    const auto steps = n["steps"];
    if (!steps || !steps.IsSequence() || steps.size() == 0) return base::Error(where + ": steps: want a list of steps");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto s = readStep(steps[i], fmt::format("{}: step {}", where, i + 1));
        if (!s) return s.error();
        if (s->disconnect && i + 1 != steps.size())
            return base::Error(fmt::format("{}: step {}: steps after a disconnect never run", where, i + 1));
        c.steps.push_back(std::move(*s));
    }
    return c;
}

}  // namespace sim
