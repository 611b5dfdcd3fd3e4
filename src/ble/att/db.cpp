#include "ble/att/db.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "ble/att/cccd.h"

namespace ble::att {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const std::shared_ptr<spdlog::logger> l = base::logger("att");
    return l;
}

constexpr uint32_t kLastHandle = 0xFFFF;

}  // namespace

std::span<const attr> DB::subrange(uint16_t start, uint16_t end) const {
    const int first = std::max<int>(start, base);
    const int last = std::min<int>(end, int(base) + int(attrs.size()) - 1);
    if (first > last) return {};
    return std::span<const attr>(attrs).subspan(std::size_t(first - base), std::size_t(last - first + 1));
}

std::shared_ptr<const DB> NewDB(const std::vector<std::shared_ptr<Service>>& svcs, uint16_t base) {
    auto db = std::make_shared<DB>();
    db->base = base;
    auto& a = db->attrs;
    uint32_t h = base;
    auto next = [&]() -> uint16_t {
        if (h > kLastHandle) programmingError("attribute database exceeds handle 0xFFFF");
        return uint16_t(h++);
    };
    std::size_t lastDecl = 0;
    for (const auto& s : svcs) {
        lastDecl = a.size();
        a.push_back({next(), 0, PrimaryServiceUUID, std::vector<uint8_t>(s->UUID.Bytes().begin(), s->UUID.Bytes().end()), {}, {}});
        for (const auto& c : s->Characteristics) {
            const std::size_t decl = a.size();
            const uint16_t ch = next();
            const uint16_t vh = next();
            std::vector<uint8_t> dv{uint8_t(c->Property & 0xFF), uint8_t(vh), uint8_t(vh >> 8)};
            dv.insert(dv.end(), c->UUID.Bytes().begin(), c->UUID.Bytes().end());
            a.push_back({ch, 0, CharacteristicUUID, std::move(dv), {}, {}});
            a.push_back({vh, 0, c->UUID, c->Value, c->ReadHandler, c->WriteHandler});
            c->Handle = ch;
            c->ValueHandle = vh;
            if (c->NotifyHandler || c->IndicateHandler) attachCCCD(*c);
            for (const auto& d : c->Descriptors) {
                d->Handle = next();
                a.push_back({d->Handle, 0, d->UUID, d->Value, d->ReadHandler, d->WriteHandler});
            }
            a[decl].endh = a.back().h;
        }
        a[lastDecl].endh = a.back().h;
    }
    if (!a.empty()) a[lastDecl].endh = uint16_t(kLastHandle);
    DumpAttributes(a);
    return db;
}

void DumpAttributes(std::span<const attr> attrs) {
    if (!log()->should_log(spdlog::level::debug)) return;
    log()->debug("server db=\"Generating attribute table:\"");
    log()->debug("server db=\"handle   endh   type\"");
    for (const attr& a : attrs) {
        if (a.isStatic())
            log()->debug("server db=\"0x{:04X} 0x{:04X} 0x{} [{}]\"", a.h, a.endh, a.typ.String(), base::hexSpacedUpper(*a.v));
        else
            log()->debug("server db=\"0x{:04X} 0x{:04X} 0x{}\"", a.h, a.endh, a.typ.String());
    }
}

}  // namespace ble::att
