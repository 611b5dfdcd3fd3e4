#include "ble/error.h"

#include <fmt/format.h>

#include <array>

namespace ble {

namespace {

constexpr std::array<std::string_view, 0x12> errName = {
    "success",
    "invalid handle",
    "read not permitted",
    "write not permitted",
    "invalid PDU",
    "insufficient authentication",
    "request not supported",
    "invalid offset",
    "insufficient authorization",
    "prepare queue full",
    "attribute not found",
    "attribute not long",
    "insufficient encryption key size",
    "invalid attribute value length",
    "unlikely error",
    "insufficient encryption",
    "unsupported group type",
    "insufficient resources",
};

}  // namespace

std::string ATTErrorText(ATTError e) {
    auto c = static_cast<unsigned>(e);
    if (c < errName.size()) return std::string(errName[c]);
    if (c >= 0x80 && c <= 0x9F) return fmt::format("application error code (0x{:02X})", c);
    if (c >= 0xE0) return "profile or service error";
    return fmt::format("reserved error code (0x{:02X})", c);
}

base::Error Err(ATTError e) {
    return base::Error(ATTErrorText(e), base::ErrorCode{kATTDomain, static_cast<int>(e)});
}

std::optional<ATTError> AsATTError(const base::Error& err) {
    if (auto v = err.code(kATTDomain)) return static_cast<ATTError>(*v);
    return std::nullopt;
}

const base::Error& ErrDefaultDevice() {
    static const base::Error& e = base::Error::sentinel("default device is not set");
    return e;
}

const base::Error& ErrEIRPacketTooLong() {
    static const base::Error& e = base::Error::sentinel("max packet length is 31");
    return e;
}

}  // namespace ble
