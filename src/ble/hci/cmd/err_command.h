// Controller status codes as errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace ble::hci {

// Domain of the typed code an ErrCommand carries: err.code("hci") is the status.
inline constexpr std::string_view kErrCommandDomain = "hci";

// Text of a controller status; codes beyond the table read as 0x1F's text.
std::string_view ErrCommandText(uint8_t status);

// A non-zero status from the controller as an error; its text is the
// status text and its code {"hci", status}, so two of them compare equal
// exactly when their statuses do.
base::Error ErrCommand(uint8_t status);

// The status carried by `err` (or one of its causes), if it is an ErrCommand.
std::optional<uint8_t> AsErrCommand(const base::Error& err);

}  // namespace ble::hci
