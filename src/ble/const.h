// Keys of values that the stack keeps in a context.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

namespace ble {

using ContextKey = std::string_view;

// Accepted connections carry a table uint16 -> uint16 under this key, held
// as std::shared_ptr<CCCTable>: a characteristic's declaration handle to the
// configuration value its peer wrote.
inline constexpr ContextKey ContextKeyCCC = "ccc";
using CCCTable = std::map<uint16_t, uint16_t>;
// A caller may store a cancel function under this key; an interrupt or
// terminate signal then cancels the operation.
inline constexpr ContextKey ContextKeySig = "sig";

}  // namespace ble
