#include "server/scan/scanrecord.h"

#include <charconv>
#include <cstring>

#include "base/text.h"
#include "ble/adv/packet.h"

namespace server {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes into room the caller made: no check or growth per character.
struct Out {
    char* p;

    void c(char x) { *p++ = x; }
    void s(std::string_view v) {
        std::memcpy(p, v.data(), v.size());
        p += v.size();
    }
    void num(int64_t v, std::size_t width = 0) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        const auto n = static_cast<std::size_t>(r.ptr - buf);
        for (std::size_t k = n; k < width; ++k) *p++ = ' ';
        s({buf, n});
    }
    void hex(const uint8_t* b, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            *p++ = kHex[b[i] >> 4];
            *p++ = kHex[b[i] & 15];
        }
    }
    // A UUID's text: its stored bytes reversed.
    void hexRev(const uint8_t* b, std::size_t n) {
        for (std::size_t i = n; i-- > 0;) {
            *p++ = kHex[b[i] >> 4];
            *p++ = kHex[b[i] & 15];
        }
    }
    // A UUID's text written as the hex codes of its characters: '0'..'9' -> 30..39, 'a'..'f' -> 61..66.
    void codesRev(const uint8_t* b, std::size_t n) {
        for (std::size_t i = n; i-- > 0;)
            for (unsigned d : {unsigned(b[i] >> 4), unsigned(b[i] & 15)}) {
                *p++ = d < 10 ? '3' : '6';
                *p++ = d < 10 ? char('0' + d) : char('1' + d - 10);
            }
    }
    void name(const char* b, std::size_t n) {
        // A line feed in a name would end the record early and make the rest
        // of the name read as a record of its own; carriage returns likewise
        // for readers that trim them.
        for (std::size_t i = 0; i < n; ++i) *p++ = b[i] == '\n' || b[i] == '\r' ? ' ' : b[i];
    }
    void head(std::string_view line, int anchor) {
        c(',');
        p = base::writeAnchorLongID(p, line, anchor);
        c(',');
    }
};

// Grows `out` by `bound` bytes of room, runs `fill` on it and keeps what it wrote.
template <class F>
void writeInto(std::string& out, std::size_t bound, F&& fill) {
    const std::size_t start = out.size();
    out.resize(start + bound);
    Out o{out.data() + start};
    fill(o, out.data());
    out.resize(static_cast<std::size_t>(o.p - out.data()));
}

std::size_t at(const Out& o, const char* base) { return static_cast<std::size_t>(o.p - base); }

struct Span {
    const uint8_t* d = nullptr;
    std::size_t n = 0;
    bool found = false;
    void take(std::span<const uint8_t> s) {
        if (found) return;
        d = s.data(), n = s.size(), found = true;
    }
};

constexpr std::size_t kWidths[3] = {2, 4, 16};

}  // namespace

void appendInt(std::string& out, int64_t v, std::size_t width) {
    writeInto(out, 24 + width, [&](Out& o, const char*) { o.num(v, width); });
}

void appendRecordTail(std::string& out, std::string_view line, int anchor, const ble::AdvValues& v,
                      RecordParts* parts) {
    std::size_t bound = 96 + line.size() + v.Addr.size() + v.LocalName.size() + 2 * v.ManufacturerData.size();
    for (const auto* l : {&v.Services, &v.SolicitedService, &v.OverflowService})
        for (const auto& u : *l) bound += 4 * u.Len() + 1;
    for (const auto& sd : v.ServiceData) bound += 4 * sd.UUID.Len() + 2 * sd.Data.size() + 4;
    RecordParts p;
    writeInto(out, bound, [&](Out& o, const char* base) {
        auto list = [&](const std::vector<ble::UUID>& l, bool codes) {
            o.c('[');
            for (std::size_t i = 0; i < l.size(); ++i) {
                if (i) o.c(' ');
                auto b = l[i].Bytes();
                codes ? o.codesRev(b.data(), b.size()) : o.hexRev(b.data(), b.size());
            }
            o.c(']');
        };
        o.head(line, anchor);
        p.addrBegin = at(o, base);
        o.s(v.Addr);
        p.addrEnd = at(o, base);
        o.c(',');
        o.num(v.RSSI, 3);
        o.s(v.Connectable ? ",C," : ",N,");
        p.mfgBegin = at(o, base);
        o.hex(v.ManufacturerData.data(), v.ManufacturerData.size());
        p.mfgEnd = at(o, base);
        o.c(',');
        p.svcBegin = at(o, base);
        list(v.Services, false);
        p.svcEnd = p.sdBegin = at(o, base);
        o.s(",[");
        for (std::size_t i = 0; i < v.ServiceData.size(); ++i) {
            if (i) o.c(' ');
            o.c('{');
            auto b = v.ServiceData[i].UUID.Bytes();
            o.codesRev(b.data(), b.size());
            o.c(' ');
            o.hex(v.ServiceData[i].Data.data(), v.ServiceData[i].Data.size());
            o.c('}');
        }
        o.c(']');
        p.sdEnd = at(o, base);
        o.c(',');
        list(v.SolicitedService, true);
        o.c(',');
        list(v.OverflowService, true);
        o.c(',');
        o.num(v.TxPowerLevel);
        o.c(',');
        o.name(v.LocalName.data(), v.LocalName.size());
        o.c('\n');
    });
    if (parts) *parts = p;
}

void appendRecordTail(std::string& out, std::string_view line, int anchor, const ble::RawAdv& r,
                      RecordParts& p) {
    namespace adv = ble::adv;
    // One walk notes every field; the first structure of a kind counts, but
    // for the service lists, which take every structure of their kind.
    Span mfg, sd[3], sol[3], shortName, complete;
    int tx = 0;
    bool haveTx = false;
    struct Svc {
        std::size_t width;
        const uint8_t* d;
        std::size_t n;
    };
    // A list entry takes at least 4 bytes of the at most 510: 128 hold them all.
    Svc svc[128];
    std::size_t nsvc = 0;
    for (const adv::Structure& s : adv::Structures(r.data)) {
        auto list = [&](std::size_t w) {
            if (s.data.size() >= w) svc[nsvc++] = {w, s.data.data(), s.data.size()};
        };
        switch (s.type) {
            case adv::kSomeUUID16: case adv::kAllUUID16: list(2); break;
            case adv::kSomeUUID32: case adv::kAllUUID32: list(4); break;
            case adv::kSomeUUID128: case adv::kAllUUID128: list(16); break;
            case adv::kShortName: shortName.take(s.data); break;
            case adv::kCompleteName: complete.take(s.data); break;
            case adv::kTxPower:
                if (!haveTx && !s.data.empty()) tx = int8_t(s.data[0]), haveTx = true;
                break;
            case adv::kServiceSol16: sol[0].take(s.data); break;
            case adv::kServiceSol32: sol[1].take(s.data); break;
            case adv::kServiceSol128: sol[2].take(s.data); break;
            case adv::kServiceData16: sd[0].take(s.data); break;
            case adv::kServiceData32: sd[1].take(s.data); break;
            case adv::kServiceData128: sd[2].take(s.data); break;
            case adv::kManufacturerData: mfg.take(s.data); break;
            default: break;
        }
    }
    const Span& nm = shortName.found ? shortName : complete;
    p.name = nm.found ? std::span<const uint8_t>(nm.d, nm.n) : std::span<const uint8_t>();

    // Each data byte yields at most 7 characters (a service UUID's byte: 2 as
    // hex plus 4 as character codes, and its share of the blanks).
    writeInto(out, 96 + line.size() + 7 * r.data.size(), [&](Out& o, const char* base) {
        auto services = [&](bool codes) {
            o.c('[');
            bool first = true;
            for (std::size_t w : kWidths)
                for (std::size_t k = 0; k < nsvc; ++k) {
                    if (svc[k].width != w) continue;
                    for (std::size_t i = 0; i + w <= svc[k].n; i += w) {
                        if (!first) o.c(' ');
                        first = false;
                        codes ? o.codesRev(svc[k].d + i, w) : o.hexRev(svc[k].d + i, w);
                    }
                }
            o.c(']');
        };
        o.head(line, anchor);
        p.addrBegin = at(o, base);
        for (std::size_t i = 0; i < 6; ++i) {
            if (i) o.c(':');
            o.hex(&r.addr[i], 1);
        }
        p.addrEnd = at(o, base);
        o.c(',');
        o.num(r.rssi, 3);
        o.s(r.connectable ? ",C," : ",N,");
        p.mfgBegin = at(o, base);
        o.hex(mfg.d, mfg.n);
        p.mfgEnd = at(o, base);
        o.c(',');
        p.svcBegin = at(o, base);
        services(false);
        p.svcEnd = p.sdBegin = at(o, base);
        o.s(",[");
        bool first = true;
        for (int k = 0; k < 3; ++k) {
            // Data shorter than its UUID makes no entry.
            if (!sd[k].found || sd[k].n < kWidths[k]) continue;
            if (!first) o.c(' ');
            first = false;
            o.c('{');
            o.codesRev(sd[k].d, kWidths[k]);
            o.c(' ');
            o.hex(sd[k].d + kWidths[k], sd[k].n - kWidths[k]);
            o.c('}');
        }
        o.c(']');
        p.sdEnd = at(o, base);
        o.s(",[");
        first = true;
        for (int k = 0; k < 3; ++k)
            for (std::size_t i = 0; sol[k].found && i + kWidths[k] <= sol[k].n; i += kWidths[k]) {
                if (!first) o.c(' ');
                first = false;
                o.codesRev(sol[k].d + i, kWidths[k]);
            }
        o.s("],");
        services(true);
        o.c(',');
        o.num(tx);
        o.c(',');
        o.name(reinterpret_cast<const char*>(p.name.data()), p.name.size());
        o.c('\n');
    });
}

}  // namespace server
