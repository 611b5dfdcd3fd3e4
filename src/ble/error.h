// ATT error codes as error values, and the package's named errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ble {

// One ATT error code as carried in an ATT Error Response. Any octet is a
// valid code; the names cover the defined ones.
enum class ATTError : uint8_t {
    Success = 0x00,
    InvalidHandle = 0x01,
    ReadNotPermitted = 0x02,
    WriteNotPermitted = 0x03,
    InvalidPDU = 0x04,
    InsufficientAuthentication = 0x05,
    RequestNotSupported = 0x06,
    InvalidOffset = 0x07,
    InsufficientAuthorization = 0x08,
    PrepareQueueFull = 0x09,
    AttributeNotFound = 0x0A,
    AttributeNotLong = 0x0B,
    InsufficientEncryptionKeySize = 0x0C,
    InvalidAttributeValueLength = 0x0D,
    Unlikely = 0x0E,
    InsufficientEncryption = 0x0F,
    UnsupportedGroupType = 0x10,
    InsufficientResources = 0x11,
};

// Domain of the typed code that an ATT error carries: err.code(kATTDomain).
inline constexpr std::string_view kATTDomain = "att";

std::string ATTErrorText(ATTError e);

// The error value of a code: its text, with the typed code {"att", code}.
base::Error Err(ATTError e);

// The ATT code carried by `err` or one of its causes.
std::optional<ATTError> AsATTError(const base::Error& err);

// "default device is not set"
const base::Error& ErrDefaultDevice();
// "max packet length is 31"
const base::Error& ErrEIRPacketTooLong();

}  // namespace ble
