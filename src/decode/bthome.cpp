#include <openssl/evp.h>

#include <memory>

#include "decode/bytes.h"
#include "decode/formats.h"

namespace decode {
namespace {

enum class Type : uint8_t { U, S, Bool, Text, Raw, Dimmer };

// One object kind: its value is raw * mult / 10^dec, in the unit the README lists.
struct Object {
    uint8_t id;
    uint8_t size;  // bytes after the id; 0 for length-prefixed texts
    Type type;
    int32_t mult;
    uint8_t dec;
    std::string_view key;
};

// Pressure is given in Pa (the frame's 0.01 hPa), every other value in the frame's own unit.
constexpr Object kObjects[] = {
    {0x00, 1, Type::U, 1, 0, "packet"},
    {0x01, 1, Type::U, 1, 0, "battery"},
    {0x02, 2, Type::S, 1, 2, "temperature"},
    {0x03, 2, Type::U, 1, 2, "humidity"},
    {0x04, 3, Type::U, 1, 0, "pressure"},
    {0x05, 3, Type::U, 1, 2, "illuminance"},
    {0x06, 2, Type::U, 1, 2, "mass_kg"},
    {0x07, 2, Type::U, 1, 2, "mass_lb"},
    {0x08, 2, Type::S, 1, 2, "dewpoint"},
    {0x09, 1, Type::U, 1, 0, "count"},
    {0x0A, 3, Type::U, 1, 3, "energy"},
    {0x0B, 3, Type::U, 1, 2, "power"},
    {0x0C, 2, Type::U, 1, 3, "voltage"},
    {0x0D, 2, Type::U, 1, 0, "pm2_5"},
    {0x0E, 2, Type::U, 1, 0, "pm10"},
    {0x0F, 1, Type::Bool, 1, 0, "generic"},
    {0x10, 1, Type::Bool, 1, 0, "power_on"},
    {0x11, 1, Type::Bool, 1, 0, "opening"},
    {0x12, 2, Type::U, 1, 0, "co2"},
    {0x13, 2, Type::U, 1, 0, "tvoc"},
    {0x14, 2, Type::U, 1, 2, "moisture"},
    {0x15, 1, Type::Bool, 1, 0, "battery_low"},
    {0x16, 1, Type::Bool, 1, 0, "battery_charging"},
    {0x17, 1, Type::Bool, 1, 0, "carbon_monoxide"},
    {0x18, 1, Type::Bool, 1, 0, "cold"},
    {0x19, 1, Type::Bool, 1, 0, "connectivity"},
    {0x1A, 1, Type::Bool, 1, 0, "door"},
    {0x1B, 1, Type::Bool, 1, 0, "garage_door"},
    {0x1C, 1, Type::Bool, 1, 0, "gas"},
    {0x1D, 1, Type::Bool, 1, 0, "heat"},
    {0x1E, 1, Type::Bool, 1, 0, "light"},
    {0x1F, 1, Type::Bool, 1, 0, "lock"},
    {0x20, 1, Type::Bool, 1, 0, "moisture_detected"},
    {0x21, 1, Type::Bool, 1, 0, "motion"},
    {0x22, 1, Type::Bool, 1, 0, "moving"},
    {0x23, 1, Type::Bool, 1, 0, "occupancy"},
    {0x24, 1, Type::Bool, 1, 0, "plug"},
    {0x25, 1, Type::Bool, 1, 0, "presence"},
    {0x26, 1, Type::Bool, 1, 0, "problem"},
    {0x27, 1, Type::Bool, 1, 0, "running"},
    {0x28, 1, Type::Bool, 1, 0, "safety"},
    {0x29, 1, Type::Bool, 1, 0, "smoke"},
    {0x2A, 1, Type::Bool, 1, 0, "sound"},
    {0x2B, 1, Type::Bool, 1, 0, "tamper"},
    {0x2C, 1, Type::Bool, 1, 0, "vibration"},
    {0x2D, 1, Type::Bool, 1, 0, "window"},
    {0x2E, 1, Type::U, 1, 0, "humidity"},
    {0x2F, 1, Type::U, 1, 0, "moisture"},
    {0x3A, 1, Type::U, 1, 0, "button"},
    {0x3C, 2, Type::Dimmer, 1, 0, "dimmer"},
    {0x3D, 2, Type::U, 1, 0, "count"},
    {0x3E, 4, Type::U, 1, 0, "count"},
    {0x3F, 2, Type::S, 1, 1, "rotation"},
    {0x40, 2, Type::U, 1, 3, "distance"},  // mm, given in m
    {0x41, 2, Type::U, 1, 1, "distance"},
    {0x42, 3, Type::U, 1, 3, "duration"},
    {0x43, 2, Type::U, 1, 3, "current"},
    {0x44, 2, Type::U, 1, 2, "speed"},
    {0x45, 2, Type::S, 1, 1, "temperature"},
    {0x46, 1, Type::U, 1, 1, "uv_index"},
    {0x47, 2, Type::U, 1, 1, "volume"},
    {0x48, 2, Type::U, 1, 3, "volume"},  // mL, given in L
    {0x49, 2, Type::U, 1, 3, "volume_flow_rate"},
    {0x4A, 2, Type::U, 1, 1, "voltage"},
    {0x4B, 3, Type::U, 1, 3, "gas"},
    {0x4C, 4, Type::U, 1, 3, "gas"},
    {0x4D, 4, Type::U, 1, 3, "energy"},
    {0x4E, 4, Type::U, 1, 3, "volume"},
    {0x4F, 4, Type::U, 1, 3, "water"},
    {0x50, 4, Type::U, 1, 0, "timestamp"},
    {0x51, 2, Type::U, 1, 3, "acceleration"},
    {0x52, 2, Type::U, 1, 3, "gyroscope"},
    {0x53, 0, Type::Text, 1, 0, "text"},
    {0x54, 0, Type::Raw, 1, 0, "raw"},
    {0x55, 4, Type::U, 1, 3, "volume_storage"},
    {0x56, 2, Type::U, 1, 0, "conductivity"},
    {0x57, 1, Type::S, 1, 0, "temperature"},
    {0x58, 1, Type::S, 35, 2, "temperature"},
    {0x59, 1, Type::S, 1, 0, "count"},
    {0x5A, 2, Type::S, 1, 0, "count"},
    {0x5B, 4, Type::S, 1, 0, "count"},
    {0x5C, 4, Type::S, 1, 2, "power"},
    {0x5D, 2, Type::S, 1, 3, "current"},
    {0x5E, 2, Type::U, 1, 2, "direction"},
    {0x5F, 2, Type::U, 1, 1, "precipitation"},
    {0x60, 1, Type::U, 1, 0, "channel"},
    {0x61, 2, Type::U, 1, 0, "rotational_speed"},
    {0xF0, 2, Type::U, 1, 0, "device_type"},
    {0xF1, 4, Type::U, 1, 0, "firmware"},
    {0xF2, 3, Type::U, 1, 0, "firmware"},
};

// A table indexed by object id, built once.
struct Table {
    const Object* by[256] = {};
    constexpr Table() {
        for (const auto& o : kObjects) by[o.id] = &o;
    }
};
constexpr Table kTable;

uint8_t nthOf(const Decoded& d, std::string_view key) {
    uint8_t n = 1;
    for (const auto& v : d.values)
        if (v.key == key) n = static_cast<uint8_t>(v.nth + 1);
    return n;
}

// The objects of a plain payload. An id the table does not know ends the
// walk (its length is unknown) and keeps what came before; an object cut
// short spoils the whole frame.
bool objects(std::span<const uint8_t> p, Decoded& out) {
    const std::size_t had = out.values.size();
    std::size_t i = 0;
    while (i < p.size()) {
        const Object* o = kTable.by[p[i]];
        if (!o) break;
        ++i;
        std::size_t size = o->size;
        if (size == 0) {  // length-prefixed
            if (i >= p.size()) return false;
            size = p[i++];
        }
        if (p.size() - i < size) return false;
        auto b = p.subspan(i, size);
        i += size;
        uint8_t nth = nthOf(out, o->key);
        switch (o->type) {
        case Type::U: out.fixed(o->key, int64_t(le(b, 0, size)) * o->mult, o->dec); break;
        case Type::S: out.fixed(o->key, sext(le(b, 0, size), unsigned(8 * size)) * o->mult, o->dec); break;
        case Type::Bool: out.boolean(o->key, b[0] != 0); break;
        case Type::Dimmer:  // event 1 turns left, 2 right, by b[1] steps
            out.fixed(o->key, b[0] == 1 ? -int64_t(b[1]) : b[0] == 2 ? int64_t(b[1]) : 0);
            break;
        case Type::Text: {
            std::string s;
            for (uint8_t c : b) s.push_back(static_cast<char>(c));
            out.text(o->key, std::move(s));
            break;
        }
        case Type::Raw: {
            std::string s;
            for (uint8_t c : b) {
                s.push_back(kHex[c >> 4]);
                s.push_back(kHex[c & 15]);
            }
            out.text(o->key, std::move(s));
            break;
        }
        }
        out.values.back().nth = nth;
    }
    return out.values.size() > had;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CCM with a 4-byte tag and no associated data; false when the tag
// does not match.
bool decrypt(const Key& key, const uint8_t (&nonce)[13], std::span<const uint8_t> ct,
             std::span<const uint8_t> tag, uint8_t* plain) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
    if (!c) return false;
    int len = 0;
    return EVP_DecryptInit_ex(c.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_CCM_SET_IVLEN, 13, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_CCM_SET_TAG, 4, const_cast<uint8_t*>(tag.data())) == 1 &&
           EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
           EVP_DecryptUpdate(c.get(), nullptr, &len, nullptr, static_cast<int>(ct.size())) == 1 &&
           EVP_DecryptUpdate(c.get(), plain, &len, ct.data(), static_cast<int>(ct.size())) == 1;
}

}  // namespace

bool parseBTHome(std::span<const uint8_t> d, const Mac* mac, Decoded& out) {
    // device information: bit 0 encrypted, bit 2 sent on a trigger, bits 5-7 version 2
    if (d.empty() || (d[0] >> 5) != 2) return false;
    // Written straight into `out`, whose buffers the caller may keep; taken back if the frame is bad.
    Decoded& got = out;
    const std::size_t had = out.values.size();
    auto bad = [&] {
        out.values.erase(out.values.begin() + static_cast<std::ptrdiff_t>(had), out.values.end());
        return false;
    };
    if (!(d[0] & 1)) {
        if (!objects(d.subspan(1), got)) return bad();
    } else {
        // info, ciphertext, 4-byte counter, 4-byte tag
        if (!mac || d.size() < 1 + 1 + 4 + 4) return false;
        auto key = keyFor(*mac);
        if (!key) return false;
        std::size_t n = d.size() - 9;
        uint8_t nonce[13];
        std::copy(mac->begin(), mac->end(), nonce);
        nonce[6] = 0xD2, nonce[7] = 0xFC, nonce[8] = d[0];
        std::copy_n(d.data() + 1 + n, 4, nonce + 9);
        uint8_t plain[255];
        if (!decrypt(*key, nonce, d.subspan(1, n), d.subspan(1 + n + 4, 4), plain)) return false;
        if (!objects(std::span<const uint8_t>(plain, n), got)) return bad();
        got.fixed("counter", le(d, 1 + n, 4));
    }
    out.format = "bthome";
    return true;
}

}  // namespace decode
