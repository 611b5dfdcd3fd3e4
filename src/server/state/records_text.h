// Compact JSON texts of the records written straight into a buffer: byte
// for byte what toJson(r).dump() gives with invalid UTF-8 replaced, without
// building the JSON value first. The REST lists of a full node table are
// written this way, while the scan lock is held.
#pragma once

#include <string>
#include <string_view>

#include "server/state/records.h"

namespace server {

// A JSON string of `s`, invalid UTF-8 replaced.
void appendJsonString(std::string& out, std::string_view s);

void appendJson(std::string& out, const Router& r);
void appendJson(std::string& out, const Line& l);
void appendJson(std::string& out, const Node& n);

}  // namespace server
