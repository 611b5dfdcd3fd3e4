// Keys of values that the stack keeps in a context.
#pragma once

#include <string_view>

namespace ble {

using ContextKey = std::string_view;

// Accepted connections carry a table uint16 -> uint16 under this key.
inline constexpr ContextKey ContextKeyCCC = "ccc";
// A caller may store a cancel function under this key; an interrupt or
// terminate signal then cancels the operation.
inline constexpr ContextKey ContextKeySig = "sig";

}  // namespace ble
