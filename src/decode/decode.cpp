#include "decode/decode.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "decode/bytes.h"
#include "decode/formats.h"

namespace decode {
namespace {

std::mutex keysMu;  // a leaf: held only to copy a key out
std::vector<std::pair<Mac, Key>> keys;
std::atomic<uint64_t> keysSet{0};  // times the keys were set: texts remembered before then are stale

// The text of the last frame decoded on this thread for a sender, in one of
// a few slots by its address: every anchor that hears an advertisement
// brings the same frame, and its observation the same again.
struct Memo {
    std::string mac;
    std::vector<uint8_t> frame;  // manufacturer data, then each service data's UUID and data, each after its length
    std::string text;            // `,"Decoded":{...}`, or empty
    uint64_t keys = 0;
    bool used = false;
};
constexpr std::size_t kMemos = 64;

void putString(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20 || c >= 0x7f) {
            // Bytes past ASCII are taken as Latin-1, so the text stays valid JSON whatever was sent.
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

void putFixed(std::string& out, int64_t n, uint8_t dec) {
    char buf[32];
    uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
    if (n < 0) out.push_back('-');
    if (dec == 0) {
        out.append(digits);
        return;
    }
    std::string padded(digits.size() <= dec ? dec + 1 - digits.size() : 0, '0');
    padded.append(digits);
    std::size_t point = padded.size() - dec;
    std::size_t end = padded.size();
    while (end > point && padded[end - 1] == '0') --end;
    out.append(padded, 0, point);
    if (end > point) {
        out.push_back('.');
        out.append(padded, point, end - point);
    }
}

void putReal(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char buf[32];
    // Values that came as a 32-bit float print as that float's shortest form (20.5, not 20.499999523).
    auto f = static_cast<float>(v);
    auto r = static_cast<double>(f) == v ? std::to_chars(buf, buf + sizeof buf, f) : std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

double Value::number() const {
    if (kind == Kind::Real) return real;
    return static_cast<double>(n) / std::pow(10.0, decimals);
}

const Value* Decoded::find(std::string_view key, uint8_t nth) const {
    for (const auto& v : values)
        if (v.key == key && v.nth == nth) return &v;
    return nullptr;
}

void Decoded::fixed(std::string_view key, int64_t n, uint8_t decimals) {
    Value v;
    v.key = key, v.kind = Value::Kind::Fixed, v.n = n, v.decimals = decimals;
    values.push_back(std::move(v));
}
void Decoded::real(std::string_view key, double r) {
    Value v;
    v.key = key, v.kind = Value::Kind::Real, v.real = r;
    values.push_back(std::move(v));
}
void Decoded::text(std::string_view key, std::string s) {
    Value v;
    v.key = key, v.kind = Value::Kind::Text, v.text = std::move(s);
    values.push_back(std::move(v));
}
void Decoded::boolean(std::string_view key, bool b) {
    Value v;
    v.key = key, v.kind = Value::Kind::Bool, v.n = b;
    values.push_back(std::move(v));
}

std::optional<Mac> parseMac(std::string_view t) {
    if (t.size() != 17) return std::nullopt;
    Mac m{};
    for (std::size_t i = 0; i < 6; ++i) {
        int hi = base::hexDigit(t[3 * i]), lo = base::hexDigit(t[3 * i + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && t[3 * i + 2] != ':')) return std::nullopt;
        m[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return m;
}

std::optional<Key> parseKey(std::string_view t) {
    if (t.size() != 32) return std::nullopt;
    Key k{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = base::hexDigit(t[2 * i]), lo = base::hexDigit(t[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        k[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return k;
}

void setKeys(std::vector<std::pair<Mac, Key>> k) {
    std::lock_guard lk(keysMu);
    keys = std::move(k);
    keysSet.fetch_add(1, std::memory_order_release);
}

std::optional<Key> keyFor(const Mac& mac) {
    std::lock_guard lk(keysMu);
    for (const auto& [m, k] : keys)
        if (m == mac) return k;
    return std::nullopt;
}

namespace {

// Decode's work into `d`, whose buffers a caller may keep from one frame to the next.
bool decodeInto(Decoded& d, std::span<const uint8_t> mfg, std::span<const ble::ServiceData> sd,
                std::string_view mac) {
    d.values.clear();
    auto start = [&d] {
        if (d.values.capacity() == 0) d.values.reserve(12);  // one allocation for any frame but a long BTHome one
    };
    for (const auto& s : sd) {
        if (s.UUID.Len() != 2) continue;
        auto b = s.UUID.Bytes();
        uint16_t u = static_cast<uint16_t>(b[0] | b[1] << 8);
        if (u == kBTHomeUuid) {
            start();
            auto m = parseMac(mac);
            if (parseBTHome(s.Data, m ? &*m : nullptr, d)) return true;
        } else if (u == kEddystoneUuid) {
            start();
            if (parseEddystone(s.Data, d)) return true;
        }
        d.values.clear();
    }
    if (mfg.size() >= 2) {
        bool ok = false;
        switch (mfg[0] | mfg[1] << 8) {
        case 0x004c: start(), ok = parseIBeacon(mfg, d); break;
        case 0x0499: start(), ok = parseRuuvi(mfg, d); break;
        case 0x017b: start(), ok = parseQuib(mfg, d); break;
        default: break;
        }
        if (ok) return true;
        d.values.clear();
    }
    return false;
}

}  // namespace

std::optional<Decoded> Decode(std::span<const uint8_t> mfg, std::span<const ble::ServiceData> sd,
                              std::string_view mac) {
    Decoded d;
    if (!decodeInto(d, mfg, sd, mac)) return std::nullopt;
    return d;
}

void appendJson(std::string& out, const Decoded& d) {
    out.append("{\"Format\":");
    putString(out, d.format);
    for (const auto& v : d.values) {
        out.append(",\"");
        out.append(v.key);
        if (v.nth > 1) {
            out.push_back('_');
            char buf[4];
            auto r = std::to_chars(buf, buf + sizeof buf, v.nth);
            out.append(buf, r.ptr);
        }
        out.append("\":");
        switch (v.kind) {
        case Value::Kind::Fixed: putFixed(out, v.n, v.decimals); break;
        case Value::Kind::Real: putReal(out, v.real); break;
        case Value::Kind::Text: putString(out, v.text); break;
        case Value::Kind::Bool: out.append(v.n ? "true" : "false"); break;
        }
    }
    out.push_back('}');
}

void AppendDecoded(std::string& out, std::span<const uint8_t> mfg, std::span<const ble::ServiceData> sd,
                   std::string_view mac) {
    // For benchmarks that weigh what decoding costs: the records as they were without it.
    static const bool off = [] {
        const char* v = std::getenv("TAVIK_NO_DECODE");
        return v && std::string_view(v) == "1";
    }();
    if (off) return;
    // Most records carry none of the formats: leave before building anything.
    if (sd.empty() && mfg.size() < 2) return;
    thread_local std::vector<uint8_t> frame;
    // Each part after its length: no two frames read the same.
    frame.assign({static_cast<uint8_t>(mfg.size() >> 8), static_cast<uint8_t>(mfg.size())});
    frame.insert(frame.end(), mfg.begin(), mfg.end());
    for (const auto& s : sd) {
        auto u = s.UUID.Bytes();
        frame.push_back(static_cast<uint8_t>(u.size()));
        frame.insert(frame.end(), u.begin(), u.end());
        frame.push_back(static_cast<uint8_t>(s.Data.size() >> 8));
        frame.push_back(static_cast<uint8_t>(s.Data.size()));
        frame.insert(frame.end(), s.Data.begin(), s.Data.end());
    }
    thread_local std::array<Memo, kMemos> memos;
    Memo& m = memos[std::hash<std::string_view>{}(mac) % kMemos];
    const uint64_t set = keysSet.load(std::memory_order_acquire);
    if (!m.used || m.keys != set || m.mac != mac || m.frame != frame) {
        // Kept per thread: a steady flow of sensor records allocates nothing here.
        thread_local Decoded d;
        m.text.clear();
        if (decodeInto(d, mfg, sd, mac)) {
            m.text.append(",\"Decoded\":");
            appendJson(m.text, d);
        }
        m.mac.assign(mac);
        m.frame.swap(frame);
        m.keys = set;
        m.used = true;
    }
    out.append(m.text);
}

}  // namespace decode
